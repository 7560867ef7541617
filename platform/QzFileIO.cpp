/*
 * Opens and reads files by path, and finds the path of the running program. Both reading functions
 * go through OpenRegularFile, which checks the file after opening it and hands back a descriptor
 * only for a regular one. In this group a failure is reported through errno, kept across the
 * close, and DescribeOpenError turns such a value into words.
 */
#include "QzFileIO.h"

#include "QzUnicode.h"
#include "QzWin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

FILE* fopen_utf8(const char* path, const char* mode)
{
    if (!path || !mode)
        return nullptr;
    return std::fopen(path, mode);
}

int remove_utf8(const char* path)
{
    if (!path)
        return -1;
    return std::remove(path);
}

DWORD GetModuleFileNameW(HINSTANCE, wchar_t* path, DWORD capacity)
{
    if (!path || capacity == 0)
        return 0;
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        path[0] = 0;
        return 0;
    }
    // The folder it was installed in need not be UTF-8: its bytes are kept.
    std::wstring wide = qz::PathToWide(std::string(buffer, static_cast<std::size_t>(length)));
    // Too long for the buffer: cut and terminate, as the caller's buffer allows.
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(wide.size(), capacity - 1));
    // With capacity 4 and a longer path, 3 characters and the terminator are written and 3 is
    // returned.
    std::copy_n(wide.data(), count, path);
    path[count] = 0;
    return count;
}

namespace qz {

int OpenRegularFile(const char* path, FileAccess access, bool create)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO with no other end; it is cleared again once
    // the file is known to be regular. O_TRUNC is left out because emptying must wait for the same
    // check.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    flags |= access == FileAccess::Read ? O_RDONLY : O_WRONLY;
    if (access == FileAccess::Write && create)
        flags |= O_CREAT;
    const int fd = ::open(path, flags, 0666);
    if (fd < 0)
        return -1;
    struct stat info;
    int error = 0;
    // Asks the descriptor, not the path, so the answer holds for the file opened even if the path
    // is replaced meanwhile.
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (S_ISDIR(info.st_mode))
        error = EISDIR;
    else if (!S_ISREG(info.st_mode))
        error = kErrorNotRegularFile;
    else if (access == FileAccess::Write && ::ftruncate(fd, 0) != 0)
        error = errno;
    else if (const int status = ::fcntl(fd, F_GETFL); status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = error;
        return -1;
    }
    return fd;
}

bool ReadRegularFile(const char* path, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    const int fd = OpenRegularFile(path, FileAccess::Read);
    if (fd < 0)
        return false;
    int error = 0;
    struct stat info;
    try {
        // The size is only a first guess; a file that reports 0 is still read by the loop.
        if (::fstat(fd, &info) == 0 && info.st_size > 0)
            bytes.resize(static_cast<std::size_t>(info.st_size));
        std::size_t got = 0;
        // To the end, also when the file has changed size since fstat.
        for (;;) {
            // A 10000-byte file fills its buffer, which grows by 5000 so that the next read can
            // return 0 and show the end. The final resize cuts it back to 10000.
            if (got == bytes.size())
                bytes.resize(got + std::max<std::size_t>(got / 2, 4096));
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    } catch (const std::bad_alloc&) {
        // Caught here so that the descriptor is still closed below.
        error = ENOMEM;
    }
    ::close(fd);
    if (error != 0) {
        bytes.clear();
        bytes.shrink_to_fit();
        errno = error;
        return false;
    }
    return true;
}

FILE* OpenRegularFileForReading(const char* path)
{
    const int fd = OpenRegularFile(path, FileAccess::Read);
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // to close.
    FILE* file = ::fdopen(fd, "r");
    if (!file) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

std::string DescribeOpenError(int error)
{
    if (error == EISDIR)
        return "it is a folder";
    if (error == kErrorNotRegularFile)
        return "it is not a regular file";
    return std::strerror(error);
}

} // namespace qz
