// Writing a file into a private folder without following symbolic links, for names that come
// from outside (packages), and removing such files when the program ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qz {

// Which file a path named when it was written. A file put there later differs: the inode
// number alone can be reused at once, so its change time and size count too.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t changeTimeNs = 0;
    int64_t sizeBytes = 0;
};

// True when folder is a real directory (not a link) owned by this user.
bool IsOwnPrivateFolder(const std::string& folder);

// Writes size bytes into a new file folder/name. Whatever the name held before (a file, a
// hard or symbolic link, a FIFO) is unlinked first and the file is created exclusively, so
// nothing is ever written through an existing entry. name must be one plain component; the
// folder must pass IsOwnPrivateFolder and is not followed when it is a link. written, when
// given, receives the new file's identity. False, with errno saying why, when anything fails;
// a file it made is then removed again.
bool WriteFileInFolder(const std::string& folder, const std::string& name, const void* data, std::size_t size,
                       FileIdentity* written = nullptr);

// True when path names a regular file, not through a link at its last component, that is
// the one identity describes.
bool IsSameRegularFile(const std::string& path, const FileIdentity& identity);

// The identity of the regular file path names now, not through a link at its last component;
// false for anything else.
bool IdentifyRegularFile(const std::string& path, FileIdentity& identity);

// The bytes of a regular file, mapped read-only; unmapped when it goes.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const unsigned char* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }

private:
    friend bool MapSameRegularFile(const std::string& path, const FileIdentity& identity, MappedFile& mapped);
    const unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
};

// Maps path when it is the non-empty regular file identity describes (as IsSameRegularFile
// tells), else false. Only for files this program wrote into a folder of its own: a file that
// shrinks while it is mapped faults on the next read.
bool MapSameRegularFile(const std::string& path, const FileIdentity& identity, MappedFile& mapped);

// Removes path when the program ends through std::exit (or a return from main) or
// std::quick_exit, provided it is still the file identity describes: a file that someone
// else has put there since is left alone. Registering a path again updates its identity.
// Thread-safe.
void RemoveFileAtExit(const std::string& path, const FileIdentity& identity);

// Does now what the end of the program does for the files registered so far: removes each
// one that is still the file registered, and forgets them all. For a process that reads one
// package after another and must keep nothing of each.
void RemoveRegisteredFilesNow();

} // namespace qz
