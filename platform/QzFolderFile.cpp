/*
 * Writes files into a folder of the user's own, recognises them later and removes or maps them
 * only while they are still the same files. WriteFileInFolder works relative to one open folder
 * descriptor and hands out a FileIdentity taken after the last write. The caller keeps that
 * identity and passes it to the checking, mapping and removal functions, which compare it with
 * what the path names at that moment. Files registered for removal share one list under a mutex,
 * which is emptied at program exit or on request.
 */
#include "QzFolderFile.h"

#include "QzTextSet.h"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz {

namespace {

// A NUL inside the name is refused because c_str() would end there: "a\0b" would pass as one name
// and create "a".
bool IsPlainComponent(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Closes on every path out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return m_fd; }
    // The close result, which reports a late write error.
    bool Close()
    {
        const int fd = m_fd;
        // Cleared before the close, so the destructor cannot close the same number again after
        // another open has been given it.
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

// A trailing '/' would make the system follow a link at the last component.
std::string WithoutTrailingSlashes(std::string folder)
{
    // Stops at one character so that the root stays "/"; "/data/x//" becomes "/data/x".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

bool IsOwnDirectory(const struct stat& info)
{
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

FileIdentity IdentityOf(const struct stat& info)
{
    // Joins seconds and nanoseconds into one number: 2 s and 5 ns give 2000000005.
    return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                        static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec,
                        static_cast<int64_t>(info.st_size)};
}

bool SameIdentity(const FileIdentity& a, const FileIdentity& b)
{
    return a.device == b.device && a.inode == b.inode && a.changeTimeNs == b.changeTimeNs && a.sizeBytes == b.sizeBytes;
}

// Files to remove at exit, an identity for each path's id. Never destroyed: exit handlers may
// run after static destructors.
struct ExitRemovals {
    std::mutex mutex;
    TextSet paths;
    std::deque<FileIdentity> identities;
};

ExitRemovals& Removals()
{
    static ExitRemovals* removals = new ExitRemovals();
    return *removals;
}

// Holds the mutex for the whole pass and empties both lists at the end, so a later run finds
// nothing to do. It serves the exit handlers as well as RemoveRegisteredFilesNow.
void RemoveRegisteredFiles()
{
    ExitRemovals& removals = Removals();
    std::lock_guard<std::mutex> lock(removals.mutex);
    // The id is the index into both lists, which pairs a path with its identity.
    for (uint32_t id = 0; id < removals.paths.size() && id < removals.identities.size(); ++id) {
        const std::string path = removals.paths.Text(id);
        if (IsSameRegularFile(path, removals.identities[id]))
            ::unlink(path.c_str());
    }
    removals.paths.clear();
    // Swapping with an empty temporary also gives the storage back.
    std::deque<FileIdentity>().swap(removals.identities);
}

} // namespace

bool IsOwnPrivateFolder(const std::string& folder)
{
    struct stat info;
    return !folder.empty() && ::lstat(WithoutTrailingSlashes(folder).c_str(), &info) == 0 && IsOwnDirectory(info);
}

bool WriteFileInFolder(const std::string& folder, const std::string& name, const void* data, std::size_t size,
                       FileIdentity* written)
{
    if (!IsPlainComponent(name) || folder.empty()) {
        errno = EINVAL;
        return false;
    }
    // Everything below goes through this descriptor rather than the path, so renaming or replacing
    // the folder afterwards cannot send the file elsewhere.
    FileDescriptor dir(
        ::open(WithoutTrailingSlashes(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (dir.Get() < 0 || ::fstat(dir.Get(), &info) != 0)
        return false;
    // Checked on the opened folder, not by a second look at the path, which could name something
    // else by then.
    if (!IsOwnDirectory(info)) {
        errno = EPERM;
        return false;
    }
    // A fresh file every time: an entry left under the name could be a link to elsewhere.
    if (::unlinkat(dir.Get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return false;
    // O_EXCL makes this fail with EEXIST when an entry appears between the unlink and the open.
    // Mode 0600 leaves the file to its owner alone.
    FileDescriptor file(
        ::openat(dir.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.Get() < 0)
        return false;
    struct stat made;
    if (::fstat(file.Get(), &made) != 0) {
        // The unlink may change errno, so the first error is kept and put back for the caller.
        const int error = errno;
        ::unlinkat(dir.Get(), name.c_str(), 0);
        errno = error;
        return false;
    }
    // What a failed write made goes again (a full disk leaves a part or an empty file), unless
    // something else has taken the name meanwhile.
    const auto removeMade = [&](int error) {
        // Device and inode are compared with those of the file made above. The error comes in by
        // value because the calls here can overwrite errno, and the result is always false so that
        // callers can return it directly.
        struct stat now;
        if (::fstatat(dir.Get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
            now.st_ino == made.st_ino)
            ::unlinkat(dir.Get(), name.c_str(), 0);
        errno = error;
        return false;
    };
    if (!S_ISREG(made.st_mode))
        return removeMade(EINVAL);
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    // A write may take fewer bytes than asked: of 10 bytes, 6 may go first and 4 on the next turn.
    // A size of 0 skips the loop and leaves an empty file.
    while (done < size) {
        const ssize_t wrote = ::write(file.Get(), bytes + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return removeMade(errno);
        // No progress without an error would repeat forever, so it counts as a full disk.
        if (wrote == 0)
            return removeMade(ENOSPC);
        done += static_cast<std::size_t>(wrote);
    }
    // The identity is read after the last write, since each write changes the size and change
    // time, and before the close, which ends the descriptor.
    if (::fstat(file.Get(), &info) != 0)
        return removeMade(errno);
    if (!file.Close())
        return removeMade(errno);
    // Set only on full success; after a failure the caller's identity is unchanged.
    if (written)
        *written = IdentityOf(info);
    return true;
}

bool IsSameRegularFile(const std::string& path, const FileIdentity& identity)
{
    struct stat info;
    // lstat describes a link itself, so a link fails the S_ISREG test even when its target is a
    // regular file.
    if (path.empty() || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return SameIdentity(IdentityOf(info), identity);
}

bool IdentifyRegularFile(const std::string& path, FileIdentity& identity)
{
    struct stat info;
    if (path.empty() || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    // Reached only for a regular file, so a false result leaves identity untouched.
    identity = IdentityOf(info);
    return true;
}

MappedFile::~MappedFile()
{
    if (m_data)
        ::munmap(const_cast<unsigned char*>(m_data), m_size);
}

bool MapSameRegularFile(const std::string& path, const FileIdentity& identity, MappedFile& mapped)
{
    // One object holds one mapping; filling it again would lose the address needed to unmap the
    // first.
    if (mapped.m_data || path.empty())
        return false;
    // Not followed at its last component and never blocking, as the identity's own check.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    // The checks use the opened descriptor, so the file examined is the one mapped. Empty files
    // are turned away because mmap refuses a length of 0.
    if (fd.Get() < 0 || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
        return false;
    if (!SameIdentity(IdentityOf(info), identity))
        return false;
    const std::size_t size = static_cast<std::size_t>(info.st_size);
    // The mapping stays valid after fd closes on return; from then on the MappedFile owns it.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
    if (data == MAP_FAILED)
        return false;
    // Read once from start to end by the decoders.
    ::madvise(data, size, MADV_SEQUENTIAL);
    mapped.m_data = static_cast<const unsigned char*>(data);
    mapped.m_size = size;
    return true;
}

void RemoveFileAtExit(const std::string& path, const FileIdentity& identity)
{
    // The static's initializer runs once, even with several threads, so each handler is registered
    // a single time however many files follow.
    static const bool registered = [] {
        std::atexit(RemoveRegisteredFiles);
        std::at_quick_exit(RemoveRegisteredFiles);
        return true;
    }();
    (void)registered;
    ExitRemovals& removals = Removals();
    std::lock_guard<std::mutex> lock(removals.mutex);
    // An id below the identity count belongs to a path registered before, whose identity is
    // replaced; a new path's identity goes to the end. This keeps the two lists in step.
    const uint32_t id = removals.paths.Add(path);
    if (id < removals.identities.size())
        removals.identities[id] = identity;
    else
        removals.identities.push_back(identity);
}

void RemoveRegisteredFilesNow()
{
    RemoveRegisteredFiles();
}

} // namespace qz
