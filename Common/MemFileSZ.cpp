/*
 * Keeps the bytes of a stream in a 64-byte buffer inside the object until they outgrow it, then in
 * a heap block. The constructor and Write both go through Grow before copying. The read position
 * is an offset, so it stays valid when Grow moves the data.
 */
#include "MemFileSZ.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

CMemFileSZ::CMemFileSZ(const void* data, std::size_t length)
    : m_begin(m_inline), m_end(m_inline), m_capacityEnd(m_inline + kInlineBytes)
{
    if (length == 0 || !data)
        return;
    if (!Grow(length))
        throw std::bad_alloc();
    std::memcpy(m_begin, data, length);
    m_end = m_begin + length;
}

CMemFileSZ::~CMemFileSZ()
{
    if (m_begin != m_inline)
        std::free(m_begin);
}

bool CMemFileSZ::Grow(std::size_t needed)
{
    std::size_t capacity = GetCapacity();
    if (needed <= capacity)
        return true;
    std::size_t size = GetSize();
    std::size_t doubled = capacity <= (SIZE_MAX - 1) / 2 ? 2 * capacity + 1 : SIZE_MAX;
    // From a capacity of 64, needing 65 bytes allocates 129, while needing 200 allocates 200.
    std::size_t target = std::max(doubled, needed);
    unsigned char* block;
    if (m_begin == m_inline) {
        block = static_cast<unsigned char*>(std::malloc(target));
        if (block)
            std::memcpy(block, m_inline, size);
    } else {
        block = static_cast<unsigned char*>(std::realloc(m_begin, target));
    }
    if (!block)
        return false;
    // The members change only after the allocation succeeded, so a failed Grow leaves the old
    // bytes in place.
    m_begin = block;
    m_end = block + size;
    m_capacityEnd = block + target;
    return true;
}

uint32_t CMemFileSZ::Read(void* buffer, uint32_t count)
{
    // Cannot underflow: Read never advances past the end and the size never shrinks.
    std::size_t left = GetSize() - m_position;
    std::size_t k = std::min<std::size_t>(left, count);
    if (k == 0 || !buffer)
        return 0;
    std::memcpy(buffer, m_begin + m_position, k);
    m_position += k;
    return static_cast<uint32_t>(k);
}

bool CMemFileSZ::Write(const void* data, uint32_t count)
{
    if (count == 0)
        return true;
    std::size_t size = GetSize();
    if (!data || count > SIZE_MAX - size || !Grow(size + count))
        return false;
    std::memcpy(m_end, data, count);
    m_end += count;
    return true;
}
