/*
 * Path and file helpers over Poco and POSIX calls, together with the choice of the temporary and
 * data folders. The queries FileExists, IsDirectory, GetFileInfo and GetModified normalise their
 * path first and answer false when Poco throws. Temporary folders are set up once, on first
 * request, by Folders(), which goes through SystemTempFolder and MakeSharedFolder and then claims
 * a folder for this process. Failure on that path ends the program, so GetTempFolder has no error
 * answer.
 */
#include "IOUtils.h"

#include "TextConv.h"
#include "TextFormat.h"

#include "QzClock.h"
#include "QzLog.h"
#include "QzProcessFolder.h"
#include "QzUnicode.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <mutex>

namespace {

constexpr const char* kLogSource = "Common\\IOUtils";
constexpr int kTempFolderLogLine = 778;
constexpr int kGenerateTempLogLine = 913;
constexpr int kTempFolderCheckLogLine = 790;
constexpr int kMaxTempNameTries = 99;
constexpr int kMaxSharedFolderTries = 100;

void LogError(const std::string& message, int line)
{
    if (qz::GetLogLevel() >= 3)
        qz::WriteLogRaw(message, kLogSource, line, 3);
}

// Turns each backslash into '/', so that ParsePath knows a single separator. A backslash that is
// really part of a file name here becomes a level boundary as well.
std::string Backslashes(std::string path)
{
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

// Paths are parsed by the rules of this system's notation: '/' separates, a leading '/'
// makes the path absolute, empty and "." levels vanish and ".." takes back the level before
// it (never above the root). There are no drives, and "~" is an ordinary name.
struct ParsedPath {
    bool absolute = false;
    std::vector<std::string> dirs;
    std::string name; // empty when the path names a folder
};

// Splits at each '/' and then folds the levels from left to right. "a/./b/../c.txt" gives dirs {a}
// and name "c.txt"; "/x/" gives dirs {x} and no name.
ParsedPath ParsePath(const std::string& forward)
{
    ParsedPath parsed;
    parsed.absolute = !forward.empty() && forward[0] == '/';
    std::vector<std::string> levels;
    std::size_t start = 0;
    // The comparison includes size() so that a trailing '/' yields one more, empty level. That
    // level is then the last one, which makes "a/" a folder and not a file named "a".
    while (start <= forward.size()) {
        std::size_t end = forward.find('/', start);
        if (end == std::string::npos)
            end = forward.size();
        levels.push_back(forward.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::string& level = levels[i];
        bool last = i + 1 == levels.size();
        if (level.empty() || level == ".")
            continue;
        if (level == "..") {
            // A ".." that cannot be taken back is kept in a relative path, so "../../a" stays as
            // it is, and dropped in an absolute one, so "/../a" becomes "/a".
            if (!parsed.dirs.empty() && parsed.dirs.back() != "..")
                parsed.dirs.pop_back();
            else if (!parsed.absolute)
                parsed.dirs.push_back(level);
            continue;
        }
        if (last)
            parsed.name = level;
        else
            parsed.dirs.push_back(level);
    }
    return parsed;
}

std::string ToText(const ParsedPath& parsed)
{
    std::string text = parsed.absolute ? "/" : "";
    for (const std::string& dir : parsed.dirs)
        text += dir + "/";
    text += parsed.name;
    // Paths that fold away completely, such as "." or "a/..", become "./". An empty result from
    // NormalizeFileName thus means that its input was empty.
    return text.empty() ? std::string("./") : text;
}

std::string Utf8(const wchar_t* path) { return WideCStrToUtf8(path); }

// POCO keeps only whole seconds of a file time here; file times are compared to the
// microsecond, so they are read and set directly.
Poco::Timestamp ModifiedTime(const std::string& path)
{
    // stat follows links, so the time is that of the file a link points to. Failure is thrown as a
    // Poco exception, and callers need to be inside a try block.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        throw Poco::FileNotFoundException(path);
    return Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(info.st_mtim.tv_sec) * 1000000 +
                           info.st_mtim.tv_nsec / 1000);
}

bool SetModifiedTime(const std::string& path, Poco::Timestamp modified)
{
    Poco::Timestamp::TimeVal us = modified.epochMicroseconds();
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT; // access time stays
    times[1].tv_sec = static_cast<time_t>(us / 1000000);
    times[1].tv_nsec = static_cast<long>(us % 1000000) * 1000;
    // utimensat wants nanoseconds from 0 to 999999999, but division rounds toward zero for times
    // before 1970. -1500000 us first gives -1 s and -500000000 ns, which this turns into -2 s and
    // +500000000 ns.
    if (times[1].tv_nsec < 0) {
        times[1].tv_sec -= 1;
        times[1].tv_nsec += 1000000000;
    }
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool GetModified(const std::string& path, Poco::Timestamp& modified)
{
    std::string normal = NormalizeFileName(path);
    if (normal.empty())
        return false;
    try {
        Poco::File file(normal);
        if (!file.exists())
            return false;
        modified = ModifiedTime(normal);
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

// A folder we may keep temporary files in: ours, a real folder (not a link), and private.
bool IsPrivateFolder(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid())
        return false;
    // A folder of ours that is open to others, say with mode 0755, is narrowed to 0700 and
    // accepted; it is rejected when chmod fails.
    if ((info.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

// Nothing can go on without a temporary folder. The log line alone may be filtered out, so
// the user is told on standard error which folder failed and why.
[[noreturn]] void EndForTempFolder(const std::string& folder, const char* reason)
{
    std::fprintf(stderr, "%s: cannot use the temporary folder \"%s\": %s\n", program_invocation_short_name,
                 qz::Printable(folder).c_str(), reason);
    LogError("can't get temp folder", kTempFolderLogLine);
    std::exit(1);
}

const std::string& SystemTempFolder()
{
    // The initialiser runs once even with several threads calling, so the folder is looked up and
    // checked a single time per process.
    static const std::string folder = [] {
        std::string path;
        try {
            path = Poco::Path::temp();
        } catch (const Poco::Exception&) {
            path.clear();
        }
        if (path.empty())
            EndForTempFolder(path, "no temporary folder is set");
        struct stat info {};
        // Unlike the check in IsPrivateFolder, stat is right here: the system's temporary folder
        // may itself be a link.
        if (stat(path.c_str(), &info) != 0)
            EndForTempFolder(path, std::strerror(errno));
        if (!S_ISDIR(info.st_mode))
            EndForTempFolder(path, "not a folder");
        return path;
    }();
    return folder;
}

// The user's shared folder: "<temp>/qz-<uid>/". Somebody else may have taken that name
// first; then a fresh private folder beside it serves instead.
std::string MakeSharedFolder(const std::string& temp)
{
    // Normalising removes the double '/' when temp already ends in one: "/tmp/" and user id 1000
    // give "/tmp/qz-1000/".
    const std::string path = NormalizeFileName(FormatA("%s/qz-%u/", temp, static_cast<unsigned>(getuid())));
    // The form without the final '/' is needed for lstat, which would otherwise follow a link of
    // that name and report its target.
    const std::string ours = path.substr(0, path.size() - 1);
    for (int attempt = 1;; ++attempt) {
        // Only a name taken by somebody else calls for another folder; a temporary folder we
        // cannot write in leaves none to take.
        if (mkdir(ours.c_str(), 0700) != 0 && errno != EEXIST)
            EndForTempFolder(ours, std::strerror(errno));
        if (IsPrivateFolder(ours))
            return path;
        // Removed between the two calls by another process that ended: make it again.
        struct stat info {};
        if (lstat(ours.c_str(), &info) != 0 && errno == ENOENT && attempt < kMaxSharedFolderTries)
            continue;
        break;
    }
    LogError("temp folder " + qz::Printable(path) + " is not private to this user; using another", kTempFolderCheckLogLine);
    // mkdtemp replaces the six X characters in place and creates the folder with mode 0700. The
    // pattern must therefore be writable and end in them, and the '/' is added afterwards.
    std::string pattern = NormalizeFileName(FormatA("%s/qz-%u-XXXXXX", temp, static_cast<unsigned>(getuid())));
    if (mkdtemp(pattern.data()) == nullptr)
        EndForTempFolder(pattern, std::strerror(errno));
    return pattern + "/";
}

struct TempFolders {
    std::wstring shared;
    std::wstring own;
};

// Both folders at once: this process's lock in the shared folder keeps another process that
// ends from removing the shared folder while this one uses it.
const TempFolders& Folders()
{
    static const TempFolders folders = [] {
        const std::string& temp = SystemTempFolder();
        for (int attempt = 1;; ++attempt) {
            const std::string shared = MakeSharedFolder(temp);
            std::string own;
            if (qz::ClaimProcessFolder(shared, own)) {
                // Clearing out folders of ended processes waits until this process has claimed its
                // own.
                qz::RemoveEndedProcessFolders(shared);
                return TempFolders{utf2Wide(shared), utf2Wide(own)};
            }
            // Another process removed the shared folder, left empty, as it ended: make it again.
            if (errno != ENOENT || attempt == kMaxSharedFolderTries)
                EndForTempFolder(shared, std::strerror(errno));
        }
    }();
    return folders;
}

} // namespace

// Works on the text alone and never looks at the disk, so ".." takes back the level before it even
// where that level is a link. A trailing '/' survives: "a\..\b\" becomes "b/", while "a/../b"
// becomes "b".
std::string NormalizeFileName(const std::string& path)
{
    if (path.empty())
        return std::string();
    return ToText(ParsePath(Backslashes(path)));
}

// The last dot starts the extension, and the dot stays with it: "/a/b.tar.gz" gives "/a/", "b.tar"
// and ".gz", and ".profile" gives an empty name and the extension ".profile". A bare file name
// gets an empty directory, not "./".
SplitPathParts SplitPath(const std::string& path)
{
    ParsedPath parsed = ParsePath(Backslashes(path));
    std::string directory = parsed.absolute ? "/" : "";
    for (const std::string& dir : parsed.dirs)
        directory += dir + "/";
    std::string name = parsed.name, extension;
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        extension = name.substr(dot);
        name.erase(dot);
    }
    SplitPathParts parts;
    // A path's bytes need not be UTF-8; wide2utf gives them back.
    parts.directory = qz::PathToWide(directory);
    parts.name = qz::PathToWide(name);
    parts.extension = qz::PathToWide(extension);
    return parts;
}

bool SplitDirAndFile(const wchar_t* path, std::wstring& folder, std::wstring& file)
{
    SplitPathParts parts = SplitPath(Utf8(path));
    folder = FormatW(L"%s%s", parts.drive, parts.directory);
    file = FormatW(L"%s%s", parts.name, parts.extension);
    return true;
}

bool IsPlainFileName(const std::wstring& name)
{
    if (name.empty() || name == L"." || name == L"..")
        return false;
    // The count of 3 makes the NUL part of the set; built from the literal alone, the string would
    // end before it.
    return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

// True for a folder too; use IsDirectory to tell them apart.
bool FileExists(const std::string& path)
{
    std::string normal = NormalizeFileName(path);
    if (normal.empty())
        return false;
    try {
        return Poco::File(normal).exists();
    } catch (const Poco::Exception&) {
        return false;
    }
}

bool IsDirectory(const wchar_t* path)
{
    if (!path || !*path)
        return false;
    std::string normal = NormalizeFileName(Utf8(path));
    try {
        Poco::File file(normal);
        // The order matters, as isDirectory throws for a missing path.
        return file.exists() && file.isDirectory();
    } catch (const Poco::Exception&) {
        return false;
    }
}

// Makes missing parents as well; a folder that already exists counts as success.
bool CreateDirectories(const std::string& path)
{
    std::string normal = NormalizeFileName(path);
    if (normal.empty())
        return false;
    try {
        Poco::File(normal).createDirectories();
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

bool MakeWritable(const std::string& path)
{
    std::string normal = NormalizeFileName(path);
    if (normal.empty())
        return false;
    try {
        Poco::File file(normal);
        if (!file.exists())
            return false;
        file.setWriteable(true);
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

// Reports nothing, so a caller that depends on the file being gone has to check. The removal is
// not recursive: a folder with contents stays, and the exception for it is swallowed.
void DeleteFileIfExists(const char* path)
{
    if (!path)
        return;
    std::string normal = NormalizeFileName(path);
    if (normal.empty())
        return;
    try {
        Poco::File file(normal);
        if (file.exists())
            file.remove(false);
    } catch (const Poco::FileException&) {
    }
}

bool GetFileInfo(const char* path, FileInfo& info)
{
    std::string normal = NormalizeFileName(path ? path : "");
    if (normal.size() <= 1)
        return false;
    try {
        Poco::File file(normal);
        if (!file.exists())
            return false;
        // The size is stored before ModifiedTime, which may still throw, so info is meaningful
        // only after a true answer.
        info.size = static_cast<uint64_t>(file.getSize());
        info.modified = ModifiedTime(normal);
        info.path = utf2Wide(normal);
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

bool SetFileTime(const char* path, Poco::Timestamp modified)
{
    std::string normal = NormalizeFileName(path ? path : "");
    if (normal.empty())
        return false;
    try {
        Poco::File file(normal);
        if (!file.exists())
            return false;
        return SetModifiedTime(normal, modified);
    } catch (const Poco::FileException&) {
        return false;
    }
}

// Fractions of a second are cut off: 1700000000900000 us gives 1700000000. A missing or unreadable
// file gives 0.
int64_t GetFileTimeSec(const std::wstring& path)
{
    Poco::Timestamp modified;
    if (!GetModified(wide2utf(path), modified))
        return 0;
    return modified.epochMicroseconds() / 1000000;
}

bool SameFileTime(const wchar_t* a, const wchar_t* b)
{
    Poco::Timestamp ta, tb;
    // Two missing files do not count as the same; both times must be readable.
    return GetModified(Utf8(a), ta) && GetModified(Utf8(b), tb) && ta == tb;
}

void CopyFileTime(const wchar_t* source, const wchar_t* target)
{
    Poco::Timestamp modified;
    // When the source time cannot be read, the target keeps its own. Neither failure is reported.
    if (GetModified(Utf8(source), modified))
        SetFileTime(Utf8(target).c_str(), modified);
}

// The first call of either kind creates both folders.
std::wstring GetTempFolder(bool perProcess) { return perProcess ? Folders().own : Folders().shared; }

std::wstring GenerateTempFile(const wchar_t* folder)
{
    int64_t ticks = 0;
    QueryPerformanceCounter(&ticks);
    // The low 32 bits of the clock are enough, since they only choose where the search for a free
    // name begins.
    return GenerateTempFile(folder, static_cast<uint32_t>(ticks));
}

std::wstring GenerateTempFile(const wchar_t* folder, uint32_t firstCounter)
{
    // A folder passed in must end in '/', because the name is appended directly: "/tmp/x/" with
    // counter 255 gives "/tmp/x/movedfile000000ff.tmp".
    std::wstring base = folder ? std::wstring(folder) : GetTempFolder(true);
    uint32_t counter = firstCounter;
    // The unsigned counter wraps from ffffffff to 00000000, so any starting value allows all the
    // tries.
    for (int attempt = 0; attempt < kMaxTempNameTries; ++attempt, ++counter) {
        std::wstring name = FormatW(L"%s%s%08x%s", base, L"movedfile", counter, L".tmp");
        std::string path = wide2utf(name);
        // Exclusive create: an existing file is never opened, truncated or removed.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Any error moves on to the next number, not just a taken name. A folder that is missing
        // or not writable therefore uses up all the tries and ends in the log line and an empty
        // result.
        if (fd < 0)
            continue;
        close(fd);
        // The file served only to show that the name was free and the folder writable. The caller
        // receives a name without a file and has to create it.
        unlink(path.c_str());
        return name;
    }
    LogError(FormatA("GenerateTempFile falied for %s %s", qz::Printable(wide2utf(base)), std::wstring(L"movedfile")),
             kGenerateTempLogLine);
    return std::wstring();
}

std::wstring GetAppDataFolder()
{
    std::string folder;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG rules demand, and HOME decides instead,
    // followed by the user's passwd entry.
    if (dataHome && dataHome[0] == '/') {
        folder = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd* entry = getpwuid(getuid());
            home = entry ? entry->pw_dir : nullptr;
        }
        if (home && *home)
            folder = std::string(home) + "/.local/share";
    }
    if (folder.empty())
        return std::wstring();
    folder = NormalizeFileName(folder);
    CreateDirectories(folder);
    // The result carries no trailing '/', so callers add one before appending a name. The size
    // test keeps the root "/" from becoming empty.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return utf2Wide(folder);
}

// Only appends text, so path must end in '/'. "a/b/" becomes "a/b/../", which NormalizeFileName
// folds to "a/".
std::wstring AppendUpDir(const std::wstring& path) { return path + L"../"; }
