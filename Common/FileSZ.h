// A stream over a file.
#pragma once

#include "BasicQzStream.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

class CFileSZ : public BasicQzStream {
public:
    // Bits of the Open mode.
    static constexpr uint32_t kRead = 0;
    static constexpr uint32_t kWrite = 1;
    static constexpr uint32_t kCreate = 0x1000;

    CFileSZ();
    virtual ~CFileSZ();
    CFileSZ(const CFileSZ&) = delete;
    CFileSZ& operator=(const CFileSZ&) = delete;

    uint32_t Read(void* buffer, uint32_t count) override;
    bool Write(const void* data, uint32_t count) override;
    void SeekToBegin() override;
    int64_t GetLength() override;
    int64_t BytesLeft() override;
    // False when buffered output could not be written out.
    virtual bool Close();

    // mode & 3: 0 read, 1 write (which always starts the file empty); a missing file fails
    // unless mode has kCreate. Only a regular file opens: a folder, FIFO, socket or device
    // fails at once, without blocking.
    bool Open(const char* utf8Path, uint32_t mode);
    // The errno of the last failed Open (qz::DescribeOpenError tells it), 0 after a success.
    int GetOpenError() const { return m_openError; }
    int64_t GetPosition();
    // origin 0 begin, 1 current, 2 end (anything else: begin).
    int64_t Seek(int64_t offset, int origin);
    int64_t SeekToEnd();

    const std::string& GetPath() const { return m_path; }

private:
    std::string m_path;
    std::unique_ptr<std::streambuf> m_buffer;
    std::unique_ptr<std::istream> m_input;
    std::unique_ptr<std::ostream> m_output;
    std::istream* m_in = nullptr;
    std::ostream* m_out = nullptr;
    int m_openError = 0;
};
