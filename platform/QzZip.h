// Whole-buffer compression in the zlib format (RFC 1950): a compressed file is exactly
// the zlib stream of its original bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class CZip {
public:
    // logErrors: failures are written to the log (level 3).
    explicit CZip(bool logErrors);

    // Compresses source into destination; source and destination may be the same file,
    // which is then replaced only once the compressed copy is complete. removeSource
    // deletes a distinct source after success.
    bool ZipFile(const wchar_t* source, const wchar_t* destination, bool removeSource);

    // Compresses bytes into the object's buffer.
    bool ZipBuffer(const void* bytes, std::size_t length);
    const unsigned char* GetBuffer() const { return m_data.data(); }
    std::size_t GetLength() const { return m_data.size(); }

private:
    bool m_logErrors;
    std::vector<unsigned char> m_data;
};

class CUnZip {
public:
    explicit CUnZip(bool logErrors);
    ~CUnZip();
    CUnZip(const CUnZip&) = delete;
    CUnZip& operator=(const CUnZip&) = delete;

    // Unpacks one complete zlib stream, ignoring (and logging) any bytes after its end; false
    // for a damaged or cut-short stream, and for output that memory cannot hold: more than
    // the output limit or half of physical memory, or more than the address space that can
    // be reserved (qz::ReservableBytes).
    bool UnZipBuffer(const void* bytes, int length);
    const unsigned char* GetBuffer() const { return m_data; }
    std::size_t GetLength() const { return m_length; }
    // For a reader that passes the output once, front to back: the memory of the output
    // before offset goes back to the system, which then reads as zero. Only whole pages go,
    // so a little before offset may stay; what was given back stays given back.
    void GiveBackBefore(std::size_t offset);
    // The bytes from the start that have been given back.
    std::size_t GetGivenBack() const { return m_givenBack; }

    enum class Failure { None, Damaged, OutOfMemory };
    Failure GetFailure() const { return m_failure; }
    // After Failure::OutOfMemory: how many bytes had been unpacked when more was needed, which
    // is the largest block that could be reserved (0: not even a megabyte could), and the
    // most output the try allowed.
    std::size_t GetUnpackedBeforeFailure() const { return m_unpackedBeforeFailure; }
    std::size_t GetOutputAllowed() const { return m_outputLimit; }

    // The bytes after the end of the stream that the last unpack ignored.
    std::size_t GetBytesAfterStream() const { return m_bytesAfterStream; }
    // Their log line (level 3), for an unpack made quietly where the line would come out of
    // its order.
    static void LogBytesAfterStream(std::size_t bytes);

    // The largest output accepted besides what memory allows; tests lower it.
    void SetOutputLimit(std::size_t maxBytes) { m_limit = maxBytes; }
    // Half of physical memory: more output than that is refused as memory that cannot be had.
    static std::size_t MemoryLimit();

private:
    bool Fail(Failure failure, const std::string& what);
    void Release();

    bool m_logErrors;
    std::size_t m_limit;
    unsigned char* m_data = nullptr;
    std::size_t m_blockBytes = 0;
    std::size_t m_length = 0;
    std::size_t m_givenBack = 0;
    Failure m_failure = Failure::None;
    std::size_t m_unpackedBeforeFailure = 0;
    std::size_t m_outputLimit = 0;
    std::size_t m_bytesAfterStream = 0;
};
