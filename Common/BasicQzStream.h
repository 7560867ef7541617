// The byte-stream interface every binary format is read and written through.
#pragma once

#include <cstdint>

class BasicQzStream {
public:
    // Copies up to count bytes; returns the number copied (short at the end).
    virtual uint32_t Read(void* buffer, uint32_t count) = 0;
    // True only when all count bytes were written.
    virtual bool Write(const void* data, uint32_t count) = 0;
    virtual void SeekToBegin() = 0;
    virtual int64_t GetLength() = 0;
    // Bytes a Read can still return from the current position; lets readers check an
    // announced size before allocating for it.
    virtual int64_t BytesLeft() = 0;

protected:
    // Streams are destroyed through their concrete type.
    ~BasicQzStream() = default;
};
