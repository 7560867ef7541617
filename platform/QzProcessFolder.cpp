#include "QzProcessFolder.h"

#include "QzFolderFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

namespace qz {

namespace {

constexpr const char* kLockSuffix = ".lock";
// Other ids to try when a lock under the process id is held: by a process that is removing
// what an ended one left, or by a child an ended process forked.
constexpr int kMaxIdTries = 64;

std::string WithoutTrailingSlashes(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

bool IsOwn(const struct stat& info) { return info.st_uid == ::geteuid(); }

int OpenOwnFolder(const std::string& path)
{
    Descriptor fd(::open(WithoutTrailingSlashes(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (fd.Get() < 0 || ::fstat(fd.Get(), &info) != 0)
        return -1;
    if (!IsOwn(info)) {
        errno = EPERM;
        return -1;
    }
    return fd.Release();
}

bool IsProcessId(const std::string& id)
{
    std::size_t digits = 0;
    while (digits < id.size() && id[digits] >= '0' && id[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 20)
        return false;
    if (digits == id.size())
        return true;
    std::size_t more = digits + 1;
    if (id[digits] != '-' || more == id.size())
        return false;
    for (; more < id.size(); ++more) {
        if (id[more] < '0' || id[more] > '9')
            return false;
    }
    return id.size() - digits <= 21;
}

// Everything below name in the folder at, and name itself. Links are removed, never followed.
bool RemoveTreeAt(int at, const std::string& name)
{
    Descriptor fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0)
        return ::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT;
    DIR* dir = ::fdopendir(fd.Get());
    if (!dir)
        return false;
    const int dirFd = fd.Release();
    // Listed first: entries removed while the listing goes on may be missed or repeated.
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName == "." || entryName == "..")
            continue;
        struct stat info;
        const bool folder =
            ::fstatat(dirFd, entryName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        entries.emplace_back(entryName, folder);
    }
    bool removed = true;
    for (const auto& [entryName, folder] : entries) {
        if (folder)
            removed = RemoveTreeAt(dirFd, entryName) && removed;
        else if (::unlinkat(dirFd, entryName.c_str(), 0) != 0 && errno != ENOENT)
            removed = false;
    }
    ::closedir(dir);
    return (::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && removed;
}

// True when name in the folder at is still the file fd has open: nobody removed or replaced
// the lock between its open and its locking.
bool IsStillEntry(int at, const std::string& name, int fd)
{
    struct stat named, opened;
    return ::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// The lock of id, opened (made when missing) and taken without waiting; -1 when it is held,
// is not an own regular file, or was swapped for another meanwhile. Whoever holds it may make
// or remove the folder id.
int TakeLock(int parent, const std::string& id)
{
    const std::string name = id + kLockSuffix;
    Descriptor lock(::openat(parent, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat info;
    if (lock.Get() < 0 || ::fstat(lock.Get(), &info) != 0)
        return -1;
    if (!S_ISREG(info.st_mode) || !IsOwn(info)) {
        errno = EPERM;
        return -1;
    }
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0)
        return -1;
    if (!IsStillEntry(parent, name, lock.Get())) {
        errno = EAGAIN;
        return -1;
    }
    return lock.Release();
}

// Removes the folder id that the holder of its lock left, when it is an own real folder.
bool RemoveLeftFolder(int parent, const std::string& id)
{
    struct stat info;
    if (::fstatat(parent, id.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode) || !IsOwn(info))
        return false;
    return RemoveTreeAt(parent, id);
}

// The claim of this process. Never destroyed: exit handlers may run after static destructors.
struct Claim {
    std::mutex mutex;
    pid_t pid = 0;
    std::string parent;
    std::string id;
    int lockFd = -1;
};

Claim& TheClaim()
{
    static Claim* claim = new Claim();
    return *claim;
}

void ReleaseLocked(Claim& claim)
{
    if (claim.pid != ::getpid() || claim.lockFd < 0)
        return;
    // Files registered for removal at exit may lie in parent itself, which could not go before them.
    RemoveRegisteredFilesNow();
    Descriptor parent(OpenOwnFolder(claim.parent));
    if (parent.Get() >= 0) {
        RemoveLeftFolder(parent.Get(), claim.id);
        ::unlinkat(parent.Get(), (claim.id + kLockSuffix).c_str(), 0);
    }
    ::close(claim.lockFd);
    claim.lockFd = -1;
    claim.pid = 0;
    // Only an empty folder goes: what other processes or later runs keep there stays.
    if (parent.Get() >= 0)
        ::rmdir(WithoutTrailingSlashes(claim.parent).c_str());
}

void ReleaseAtExit() { ReleaseProcessFolder(); }

} // namespace

bool ClaimProcessFolder(const std::string& parent, std::string& folder)
{
    Claim& claim = TheClaim();
    std::lock_guard<std::mutex> guard(claim.mutex);
    const pid_t pid = ::getpid();
    if (claim.pid == pid && claim.lockFd >= 0) {
        folder = claim.parent + claim.id + "/";
        return true;
    }
    // Held over from the process this one was forked from: that one's, not ours.
    if (claim.lockFd >= 0)
        ::close(claim.lockFd);
    claim.lockFd = -1;
    claim.pid = 0;

    Descriptor at(OpenOwnFolder(parent));
    if (at.Get() < 0)
        return false;
    const std::string base = parent.empty() || parent.back() == '/' ? parent : parent + "/";
    for (int attempt = 0; attempt < kMaxIdTries; ++attempt) {
        const std::string id = std::to_string(pid) + (attempt == 0 ? "" : "-" + std::to_string(attempt));
        Descriptor lock(TakeLock(at.Get(), id));
        if (lock.Get() < 0) {
            if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EPERM)
                continue;
            return false;
        }
        const std::string lockName = id + kLockSuffix;
        if (!RemoveLeftFolder(at.Get(), id) || ::mkdirat(at.Get(), id.c_str(), 0700) != 0) {
            const int error = errno;
            ::unlinkat(at.Get(), lockName.c_str(), 0);
            if (error == EEXIST || error == ENOTEMPTY || error == EPERM)
                continue;
            errno = error;
            return false;
        }
        static const bool registered = [] {
            std::atexit(ReleaseAtExit);
            std::at_quick_exit(ReleaseAtExit);
            return true;
        }();
        (void)registered;
        claim.pid = pid;
        claim.parent = base;
        claim.id = id;
        claim.lockFd = lock.Release();
        folder = base + id + "/";
        return true;
    }
    errno = EBUSY;
    return false;
}

int RemoveEndedProcessFolders(const std::string& parent)
{
    Descriptor at(OpenOwnFolder(parent));
    if (at.Get() < 0)
        return 0;
    std::string own;
    {
        Claim& claim = TheClaim();
        std::lock_guard<std::mutex> guard(claim.mutex);
        if (claim.pid == ::getpid() && claim.lockFd >= 0)
            own = claim.id;
    }
    std::set<std::string> ids;
    {
        Descriptor listed(::openat(at.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = listed.Get() >= 0 ? ::fdopendir(listed.Get()) : nullptr;
        if (!dir)
            return 0;
        listed.Release();
        const std::size_t suffix = std::char_traits<char>::length(kLockSuffix);
        while (const dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kLockSuffix) == 0)
                name.resize(name.size() - suffix);
            if (IsProcessId(name) && name != own)
                ids.insert(name);
        }
        ::closedir(dir);
    }
    int removed = 0;
    for (const std::string& id : ids) {
        Descriptor lock(TakeLock(at.Get(), id));
        if (lock.Get() < 0)
            continue;
        // A name that is not an own folder stays as it is; a folder that could not go whole is
        // tried again by a later start, which makes its lock anew.
        const bool folderGone = RemoveLeftFolder(at.Get(), id);
        if (::unlinkat(at.Get(), (id + kLockSuffix).c_str(), 0) == 0 && folderGone)
            ++removed;
    }
    return removed;
}

namespace {

bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The folder's descriptor while the claim holds, else -1 with errno set.
int OpenClaimedFolder(const Claim& claim, const std::string& name)
{
    if (!IsPlainName(name)) {
        errno = EINVAL;
        return -1;
    }
    if (claim.pid != ::getpid() || claim.lockFd < 0) {
        errno = ECANCELED;
        return -1;
    }
    return OpenOwnFolder(claim.parent + claim.id);
}

} // namespace

int CreateProcessFolderFile(const std::string& name)
{
    Claim& claim = TheClaim();
    std::lock_guard<std::mutex> guard(claim.mutex);
    Descriptor folder(OpenClaimedFolder(claim, name));
    if (folder.Get() < 0)
        return -1;
    return ::openat(folder.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool RenameProcessFolderFile(const std::string& from, const std::string& to)
{
    Claim& claim = TheClaim();
    std::lock_guard<std::mutex> guard(claim.mutex);
    if (!IsPlainName(to)) {
        errno = EINVAL;
        return false;
    }
    Descriptor folder(OpenClaimedFolder(claim, from));
    return folder.Get() >= 0 && ::renameat(folder.Get(), from.c_str(), folder.Get(), to.c_str()) == 0;
}

bool RemoveProcessFolderFile(const std::string& name)
{
    Claim& claim = TheClaim();
    std::lock_guard<std::mutex> guard(claim.mutex);
    Descriptor folder(OpenClaimedFolder(claim, name));
    return folder.Get() >= 0 && ::unlinkat(folder.Get(), name.c_str(), 0) == 0;
}

void ReleaseProcessFolder()
{
    Claim& claim = TheClaim();
    std::lock_guard<std::mutex> guard(claim.mutex);
    ReleaseLocked(claim);
}

} // namespace qz
