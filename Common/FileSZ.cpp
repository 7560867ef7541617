/*
 * Implements the byte stream over one file, open either for reading or for writing. Open gets a
 * descriptor, wraps it in a stdio_filebuf and puts an istream or ostream on top; m_in or m_out
 * then shows the direction, and both are null while closed. Close undoes this, and Open calls it
 * first, so an object can be reused.
 */
#include "FileSZ.h"

#include "IOUtils.h"

#include "QzFileIO.h"

#include <ext/stdio_filebuf.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <ostream>

CFileSZ::CFileSZ() = default;

CFileSZ::~CFileSZ() { Close(); }

namespace {
using FileBuffer = __gnu_cxx::stdio_filebuf<char>;
constexpr std::size_t kBufferBytes = 64 * 1024;
} // namespace

bool CFileSZ::Open(const char* utf8Path, uint32_t mode)
{
    Close();
    m_openError = 0;
    m_path = NormalizeFileName(utf8Path ? utf8Path : "");
    uint32_t direction = mode & 3;
    // Direction values 2 and 3 are refused with EINVAL, but an empty path is reported first, as
    // ENOENT.
    if (direction > kWrite || m_path.empty()) {
        m_openError = m_path.empty() ? ENOENT : EINVAL;
        return false;
    }
    const bool reading = direction == kRead;
    const int fd = qz::OpenRegularFile(m_path.c_str(), reading ? qz::FileAccess::Read : qz::FileAccess::Write,
                                       (mode & kCreate) != 0);
    if (fd < 0) {
        m_openError = errno;
        return false;
    }
    const std::ios::openmode streamMode = std::ios::binary | (reading ? std::ios::in : std::ios::out);
    auto buffer = std::make_unique<FileBuffer>(fd, streamMode, kBufferBytes);
    if (!buffer->is_open()) {
        // The buffer did not take the descriptor, so it must be closed here. errno is saved before
        // that, as close can change it.
        m_openError = errno ? errno : EIO;
        ::close(fd);
        return false;
    }
    if (reading) {
        m_input = std::make_unique<std::istream>(buffer.get());
        m_in = m_input.get();
    } else {
        m_output = std::make_unique<std::ostream>(buffer.get());
        m_out = m_output.get();
    }
    m_buffer = std::move(buffer);
    return true;
}

bool CFileSZ::Close()
{
    bool ok = true;
    if (m_output) {
        m_output->flush();
        ok = !m_output->fail();
    }
    // Closing reports a late write error; for reading it says nothing that matters.
    if (m_buffer && !static_cast<FileBuffer*>(m_buffer.get())->close() && m_output)
        ok = false;
    // The streams hold a raw pointer to the buffer and so go before it.
    m_output.reset();
    m_input.reset();
    m_buffer.reset();
    m_in = nullptr;
    m_out = nullptr;
    return ok;
}

uint32_t CFileSZ::Read(void* buffer, uint32_t count)
{
    if (!m_in || !buffer || count == 0)
        return 0;
    // A read that hits the end sets the stream's fail state; further reads then return 0 until a
    // seek or position query clears it.
    m_in->read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
    return static_cast<uint32_t>(m_in->gcount());
}

bool CFileSZ::Write(const void* data, uint32_t count)
{
    if (!m_out)
        return false;
    if (count == 0)
        return true;
    if (!data)
        return false;
    m_out->write(static_cast<const char*>(data), static_cast<std::streamsize>(count));
    // Success means the stream accepted the bytes. They may still be in the buffer, so the answer
    // of Close matters too.
    return !m_out->fail();
}

int64_t CFileSZ::GetPosition()
{
    if (m_in) {
        // Without the clear, tellg would answer -1 after a read had run past the end.
        m_in->clear();
        return static_cast<int64_t>(m_in->tellg());
    }
    if (m_out) {
        m_out->clear();
        return static_cast<int64_t>(m_out->tellp());
    }
    return 0;
}

int64_t CFileSZ::Seek(int64_t offset, int origin)
{
    std::ios::seekdir dir = origin == 1 ? std::ios::cur : origin == 2 ? std::ios::end : std::ios::beg;
    if (m_in) {
        m_in->clear();
        m_in->seekg(offset, dir);
    }
    if (m_out) {
        m_out->clear();
        m_out->seekp(offset, dir);
    }
    return GetPosition();
}

int64_t CFileSZ::SeekToEnd() { return Seek(0, 2); }

void CFileSZ::SeekToBegin() { Seek(0, 0); }

int64_t CFileSZ::GetLength()
{
    int64_t position = GetPosition();
    int64_t length = SeekToEnd();
    Seek(position, 0);
    return length;
}

int64_t CFileSZ::BytesLeft()
{
    if (!m_in)
        return 0;
    // GetLength moves to the end but restores the position, so the two calls can run in either
    // order. With a length of 100 and position 40, 60 is left.
    int64_t left = GetLength() - GetPosition();
    return left > 0 ? left : 0;
}
