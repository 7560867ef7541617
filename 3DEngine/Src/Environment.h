// The folders of the environment a universe was opened with, and the path services the
// texture manager, the material-table loader and the geometry save use.
#pragma once

#include "QzFolderFile.h"
#include "QzTextSet.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CFileSZ;

class CEnvironment {
public:
    CEnvironment() = default;
    virtual ~CEnvironment() = default;

    void AddGeometryPath(const wchar_t* folder);
    void AddImagePath(const wchar_t* folder);
    void AddSoundPath(const wchar_t* folder);
    // The image-path list at the start of a scene file's second section. False when the
    // list is cut short or announces more folders than the file holds.
    bool ReadImagePaths(CFileSZ& file);

    void SetEnvironmentFile(const wchar_t* file);
    void SetFromPath(const wchar_t* path);
    std::wstring GetDefaultFile() const { return m_fullPath; }

    // Names from scene files and packages reach files only through these two, and only
    // below the environment file's folder, which stands for the working folder: a name is
    // found as FindFileBelow finds it there. The answer is the regular file's path, else
    // empty.
    // ResolveFile logs a name that finds nothing, FindFile leaves that to its caller.
    std::wstring ResolveFile(const wchar_t* name) const;
    std::wstring FindFile(const wchar_t* name) const;
    // Logs, at level 3 and once per name and folder, that name finds no file below folder,
    // the environment's folder when empty. Texture loads call it from worker threads.
    void TellMissing(const std::wstring& name, const std::wstring& folder = std::wstring()) const;
    // A file a style package wrote into its unpack folder in this run, so that its image is
    // read only while it is still the file written.
    void AddUnpackedFile(const std::wstring& name, const std::wstring& path, const qz::FileIdentity& identity);
    // The identity of the file a package wrote at path in this run; false for any other path.
    bool FindUnpackedFile(const std::wstring& path, qz::FileIdentity& identity) const;
    std::wstring MakeRelative(const wchar_t* path) const;

    const std::vector<std::wstring>& GeometryPaths() const { return m_geometryPaths; }
    // Decoded from their packed form.
    std::vector<std::wstring> ImagePaths() const;
    const std::vector<std::wstring>& SoundPaths() const { return m_soundPaths; }
    const std::wstring& BaseFolder() const { return m_baseFolder; }
    const std::wstring& EnvironmentFile() const { return m_environmentFile; }

private:
    std::vector<std::wstring> m_geometryPaths;
    void AppendImagePath(const std::wstring& folder);

    // Nothing looks files up through the image paths, and a scene file may list millions of
    // them: each is kept as its length and characters in 7-bit groups, low first, a set
    // high bit marking one more group, about a byte per byte stored.
    std::string m_imagePaths;
    std::vector<std::wstring> m_soundPaths;
    std::wstring m_baseFolder;
    std::wstring m_environmentFile;
    std::wstring m_fullPath;
    // The folder of the environment file, kept when the base folder is emptied.
    std::wstring m_environmentFolder;
    // A package may write hundreds of thousands of files: names and paths are kept as UTF-8
    // in compact sets, each file as the ids it is known by.
    struct UnpackedPath {
        // The last name added for the path, and how many names are written there now.
        uint32_t lastName;
        uint32_t names;
    };
    qz::TextSet m_unpackedNames;
    qz::TextSet m_unpackedPaths;
    // By name id: where the name was written last and that file's identity; by path id.
    std::deque<uint32_t> m_unpackedFilePaths;
    std::deque<qz::FileIdentity> m_unpackedIdentities;
    std::deque<UnpackedPath> m_unpackedPathNames;
    mutable std::mutex m_toldMutex;
    mutable std::set<std::wstring> m_toldMissing;
};

// The path below a folder that a name stored in a file stands for, with '/' between its
// components and without "." components; empty when it can stand for none. A backslash
// separates as '/' does. A name written with a drive stands for its last component. An
// absolute name, one with a ".." component or a NUL, one that ends in a separator and an
// empty one stand for nothing.
std::wstring StoredNamePath(const std::wstring& name);

// The regular file that name (as StoredNamePath reads it) names below folder, at any depth,
// reached through no link that leads out of folder; its path is folder joined with the name,
// else empty. start (components ending in '/') comes between the two and stays below folder
// like the name. A component not there as written is the entry equal to it ignoring case,
// Unicode's simple case mapping, the first in byte order when several are.
std::wstring FindFileBelow(const std::wstring& folder, const std::wstring& name,
                           const std::wstring& start = std::wstring());

// path written relative to baseFolder: one "../" per folder of the base that the path does
// not share, then the rest of the path's folder lower-cased, then its file name.
std::wstring MakeRelativePath(const std::wstring& path, const std::wstring& baseFolder);

// The default name of material n: "MatName<n>".
std::wstring MakeMatName(int n);
