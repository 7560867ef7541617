// C-library file calls that take UTF-8 paths (file names here are bytes, UTF-8 by convention).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

FILE* fopen_utf8(const char* path, const char* mode);
int remove_utf8(const char* path);

namespace qz {

// The error OpenRegularFile reports for a FIFO, socket or device; a folder gives EISDIR.
constexpr int kErrorNotRegularFile = 0x7051;

enum class FileAccess { Read, Write };

// Opens path only when it names a regular file, so that a folder, FIFO, socket or device can
// neither block the open nor be read as an endless file. The open itself never waits; reads
// and writes on the descriptor then block as usual. Writing creates the file when create is
// set and always starts it empty (only once it is known to be regular). -1 on failure, with
// errno set (kErrorNotRegularFile or EISDIR for what is no regular file).
int OpenRegularFile(const char* path, FileAccess access, bool create = false);
// The whole of a regular file, read through one descriptor (OpenRegularFile), so the path
// is never opened twice; false with errno set, and bytes empty, on failure.
bool ReadRegularFile(const char* path, std::vector<unsigned char>& bytes);
// OpenRegularFile for reading, as a stdio stream; null with errno set on failure.
FILE* OpenRegularFileForReading(const char* path);
// Why an open failed, for a person: the system's text, or what the file is instead.
std::string DescribeOpenError(int error);

} // namespace qz
