// Whole-buffer compression in the zlib format (RFC 1950): a compressed file is exactly
// the zlib stream of its original bytes.
#pragma once

#include <cstddef>
#include <memory>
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

    // Unpacks one complete zlib stream; false for a damaged or cut-short stream, for bytes
    // after its end, and for output that an int length cannot hold.
    bool UnZipBuffer(const void* bytes, int length);
    const unsigned char* GetBuffer() const { return m_data.get(); }
    int GetLength() const { return static_cast<int>(m_length); }

    // The largest output accepted; tests lower it to exercise the limit.
    void SetOutputLimit(std::size_t maxBytes) { m_limit = maxBytes; }

private:
    bool Fail(const char* what);

    bool m_logErrors;
    std::size_t m_limit;
    struct FreeBytes {
        void operator()(unsigned char* p) const;
    };
    std::unique_ptr<unsigned char[], FreeBytes> m_data;
    std::size_t m_length = 0;
};
