// A stream over a byte buffer in memory: reads from a position, writes append.
#pragma once

#include "BasicQzStream.h"

#include <cstddef>
#include <cstdint>

class CMemFileSZ : public BasicQzStream {
public:
    CMemFileSZ() : CMemFileSZ(nullptr, 0) {}
    // A stream over a copy of the data.
    CMemFileSZ(const void* data, std::size_t length);
    virtual ~CMemFileSZ();
    CMemFileSZ(const CMemFileSZ&) = delete;
    CMemFileSZ& operator=(const CMemFileSZ&) = delete;

    uint32_t Read(void* buffer, uint32_t count) override;
    // False when the buffer could not grow; nothing is written then.
    bool Write(const void* data, uint32_t count) override;
    void SeekToBegin() override { m_position = 0; }
    int64_t GetLength() override { return static_cast<int64_t>(m_end - m_begin); }
    int64_t BytesLeft() override { return static_cast<int64_t>((m_end - m_begin) - m_position); }

    const unsigned char* GetData() const { return m_begin; }
    std::size_t GetSize() const { return static_cast<std::size_t>(m_end - m_begin); }
    std::size_t GetCapacity() const { return static_cast<std::size_t>(m_capacityEnd - m_begin); }

private:
    static constexpr std::size_t kInlineBytes = 64;

    bool Grow(std::size_t needed);

    unsigned char* m_begin;
    unsigned char* m_end;
    unsigned char* m_capacityEnd;
    alignas(16) unsigned char m_inline[kInlineBytes];
    std::size_t m_position = 0;
};
