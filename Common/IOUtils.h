// File names and files: normalising and splitting paths, testing and creating files and
// folders, file times, the temporary and application-data folders, unique temporary names.
// Paths are UTF-8; wide paths are converted first. POCO exceptions never leave these functions.
#pragma once

#include <Poco/Timestamp.h>

#include <cstdint>
#include <string>

struct SplitPathParts {
    std::wstring drive;
    std::wstring directory;
    std::wstring name;
    std::wstring extension;

    std::wstring Folder() const { return drive + directory; }
};

struct FileInfo {
    Poco::Timestamp modified;
    uint64_t size = 0;
    std::wstring path;
};

// '\\' becomes '/', then the path is parsed and written back in this system's notation;
// a relative path stays relative. Empty stays empty.
std::string NormalizeFileName(const std::string& path);
SplitPathParts SplitPath(const std::string& path);
bool SplitDirAndFile(const wchar_t* path, std::wstring& folder, std::wstring& file);
// True for a name that can only mean a file directly inside a folder: not empty, not "." or
// "..", and without '/', '\\' or NUL. Names read from files must be such before they are
// joined to a folder.
bool IsPlainFileName(const std::wstring& name);

bool FileExists(const std::string& path);
bool IsDirectory(const wchar_t* path);
bool CreateDirectories(const std::string& path);
bool MakeWritable(const std::string& path);
void DeleteFileIfExists(const char* path);

bool GetFileInfo(const char* path, FileInfo& info);
bool SetFileTime(const char* path, Poco::Timestamp modified);
int64_t GetFileTimeSec(const std::wstring& path);
bool SameFileTime(const wchar_t* a, const wchar_t* b);
void CopyFileTime(const wchar_t* source, const wchar_t* target);

// perProcess: this process's own folder inside the user's shared one. Both end in '/',
// are private to the user (mode 0700) and are cached for the life of the process. The first
// call also removes the folders that ended processes left in the shared one; this process's
// folder, and the shared one when it is left empty, go when the program ends.
// Ends the process (exit code 1) when the system temporary folder cannot be found.
std::wstring GetTempFolder(bool perProcess);
// A name in folder (the per-process folder when null) that did not exist when probed; the
// caller creates the file. Empty when no name could be had.
std::wstring GenerateTempFile(const wchar_t* folder);
// The same, probing from a given counter instead of the clock's.
std::wstring GenerateTempFile(const wchar_t* folder, uint32_t firstCounter);
// The user's local application-data folder, created when missing, without a trailing '/'.
std::wstring GetAppDataFolder();
std::wstring AppendUpDir(const std::wstring& path);
