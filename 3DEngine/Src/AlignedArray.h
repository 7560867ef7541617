// A growable array of plain values in 64-byte aligned storage, so the four-at-a-time SSE
// paths over vertices and face normals read whole 16-byte lanes from aligned blocks. Large
// arrays sit on huge pages (QzHugePages.h). An array whose spare entries nobody writes can
// take its storage as fresh zero pages (reserve_untouched): those entries then cost address
// space, not memory.
#pragma once

#include "BusyTurn.h"
#include "LargeBlockPool.h"
#include "QzHugePages.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

template <class T>
class AlignedArray {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved as bytes");
    // The block's size follows from the capacity only for elements no larger than a block.
    static_assert(sizeof(T) <= 64, "elements of at most one alignment block");

public:
    static constexpr std::size_t kAlignment = 64;

    AlignedArray() = default;
    explicit AlignedArray(std::size_t count) { resize(count); }
    ~AlignedArray() { Free(); }

    AlignedArray(const AlignedArray& other) { *this = other; }
    AlignedArray& operator=(const AlignedArray& other)
    {
        if (this != &other) {
            clear();
            reserve(other.m_size);
            if (other.m_size)
                std::memcpy(m_data, other.m_data, other.m_size * sizeof(T));
            m_size = other.m_size;
        }
        return *this;
    }
    AlignedArray(AlignedArray&& other) noexcept { swap(other); }
    AlignedArray& operator=(AlignedArray&& other) noexcept
    {
        swap(other);
        return *this;
    }
    void swap(AlignedArray& other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
    }

    // New elements are zero bytes. Throws std::bad_alloc when the block cannot be had.
    void resize(std::size_t count)
    {
        reserve(count);
        const std::size_t from = m_size;
        SetSize(count, true);
        AdviseUpTo(from, count);
    }
    // New elements are left as they are: for arrays the caller fills at once.
    void resize_for_overwrite(std::size_t count)
    {
        reserve(count);
        AdviseUpTo(m_size, count);
        SetSize(count, false);
    }
    // New elements are zero bytes; those in fresh pages (reserve_untouched) are neither
    // written nor advised for huge pages, and cost no memory until something writes them.
    void resize_untouched(std::size_t count)
    {
        if (count > capacity())
            Grow(count, true);
        SetSize(count, true);
    }
    void reserve(std::size_t count)
    {
        if (count > capacity())
            Grow(count, false);
    }
    // As reserve, with the storage past what is in use as fresh zero pages.
    void reserve_untouched(std::size_t count)
    {
        if (count > capacity())
            Grow(count, true);
    }
    void clear()
    {
        Free();
        m_data = nullptr;
        m_size = 0;
        m_capacity = 0;
    }

    T* data() { return m_data; }
    const T* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity & ~kFreshBit; }
    bool empty() const { return m_size == 0; }
    T& operator[](std::size_t i) { return m_data[i]; }
    const T& operator[](std::size_t i) const { return m_data[i]; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_size; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_size; }

private:
    void Grow(std::size_t count, bool fresh)
    {
        if (count > (static_cast<std::size_t>(-1) / 2 - kAlignment) / sizeof(T))
            throw std::bad_alloc();
        // Rounded up to whole 64-byte blocks: aligned_alloc wants a multiple of the alignment,
        // and the spare bytes let a 16-byte load of the last element stay inside the block.
        const std::size_t bytes = (count * sizeof(T) + kAlignment - 1) / kAlignment * kAlignment;
        void* block = fresh ? LargeBlockPool::AllocateZeroed(bytes) : qz::AllocateLarge(bytes, kAlignment);
        if (!block)
            throw std::bad_alloc();
        if (m_size)
            std::memcpy(block, m_data, m_size * sizeof(T));
        Free();
        m_data = static_cast<T*>(block);
        m_capacity = bytes / sizeof(T) | (fresh ? kFreshBit : 0);
    }
    // A heap block holds anything past the size, so new elements that are to be zero are
    // cleared; in fresh pages everything past the size is kept zero instead, so that no
    // record of what was ever in use is needed and untouched entries stay untouched.
    void SetSize(std::size_t count, bool zeroed)
    {
        if (count < m_size && Fresh())
            ZeroGivingTurns(m_data + count, (m_size - count) * sizeof(T));
        else if (count > m_size && zeroed && !Fresh())
            ZeroGivingTurns(m_data + m_size, (count - m_size) * sizeof(T));
        m_size = count;
    }
    // Fresh pages are advised before the first write touches them, and only up to what is
    // in use; a heap block was advised whole when it was made.
    void AdviseUpTo(std::size_t from, std::size_t count)
    {
        if (Fresh() && count > from)
            qz::AdviseHugePages(m_data, count * sizeof(T));
    }
    void Free()
    {
        if (Fresh())
            LargeBlockPool::FreeZeroed(m_data, BlockBytes());
        else
            std::free(m_data);
    }
    bool Fresh() const { return (m_capacity & kFreshBit) != 0; }
    // Whole 64-byte blocks: the capacity is the most elements they hold.
    std::size_t BlockBytes() const { return (capacity() * sizeof(T) + kAlignment - 1) / kAlignment * kAlignment; }

    // Sections hold two of these each, and a package may have millions of sections.
    static constexpr std::size_t kFreshBit = ~(static_cast<std::size_t>(-1) >> 1);
    T* m_data = nullptr;
    std::size_t m_size = 0;
    // In elements; the top bit says the block is fresh pages.
    std::size_t m_capacity = 0;
};

// Whether an array of storedBytes written and spareBytes after them that nobody writes
// should take fresh pages: when the spare part is large, against a page and against what is
// stored. Otherwise the heap block's spare entries are cleared, at a cost of what is stored.
inline bool SpareWantsFreshPages(std::size_t storedBytes, std::size_t spareBytes)
{
    return spareBytes >= LargeBlockPool::kMinFreshBytes && spareBytes > storedBytes;
}

// A fixed number of plain values that start as zero, or none at all (null). When most of
// them are left unwritten they are fresh pages, so those entries cost no memory; otherwise
// they come from array new.
template <class T>
class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T>, "elements are zero bytes at first");

public:
    ZeroedArray() = default;
    // written: how many of the first entries the caller writes (all, unless given). Throws
    // std::bad_alloc when the block cannot be had.
    explicit ZeroedArray(std::size_t count, std::size_t written = static_cast<std::size_t>(-1)) : m_count(count)
    {
        if (count > (static_cast<std::size_t>(-1) / 2) / sizeof(T))
            throw std::bad_alloc();
        written = std::min(written, count);
        if (SpareWantsFreshPages(written * sizeof(T), (count - written) * sizeof(T))) {
            m_count |= kFreshBit;
            m_data = static_cast<T*>(LargeBlockPool::AllocateZeroed(count * sizeof(T)));
            if (!m_data)
                throw std::bad_alloc();
        } else {
            m_data = new T[count ? count : 1]();
        }
    }
    ~ZeroedArray() { reset(); }
    ZeroedArray(const ZeroedArray&) = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;
    ZeroedArray(ZeroedArray&& other) noexcept { swap(other); }
    ZeroedArray& operator=(ZeroedArray&& other) noexcept
    {
        swap(other);
        return *this;
    }
    void swap(ZeroedArray& other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_count, other.m_count);
    }
    void reset()
    {
        if (m_count & kFreshBit)
            LargeBlockPool::FreeZeroed(m_data, size() * sizeof(T));
        else
            delete[] m_data;
        m_data = nullptr;
        m_count = 0;
    }

    explicit operator bool() const { return m_data != nullptr; }
    friend bool operator==(const ZeroedArray& a, std::nullptr_t) { return !a.m_data; }
    friend bool operator!=(const ZeroedArray& a, std::nullptr_t) { return a.m_data != nullptr; }
    T* get() { return m_data; }
    const T* get() const { return m_data; }
    std::size_t size() const { return m_count & ~kFreshBit; }
    T& operator[](std::size_t i) { return m_data[i]; }
    const T& operator[](std::size_t i) const { return m_data[i]; }

private:
    static constexpr std::size_t kFreshBit = ~(static_cast<std::size_t>(-1) >> 1);
    T* m_data = nullptr;
    // The top bit says the block is fresh pages.
    std::size_t m_count = 0;
};
