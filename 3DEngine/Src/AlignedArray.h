// A growable array of plain values in 64-byte aligned storage, so the four-at-a-time SSE
// paths over vertices and face normals read whole 16-byte lanes from aligned blocks. Storage
// starts as zero pages (LargeBlockPool::AllocateZeroed): entries that nothing writes cost
// address space, not memory. Large arrays sit on huge pages (QzHugePages.h) over the part
// in use.
#pragma once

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

public:
    static constexpr std::size_t kAlignment = 64;

    AlignedArray() = default;
    explicit AlignedArray(std::size_t count) { resize(count); }
    ~AlignedArray() { LargeBlockPool::FreeZeroed(m_data, m_blockBytes); }

    AlignedArray(const AlignedArray& other) { *this = other; }
    AlignedArray& operator=(const AlignedArray& other)
    {
        if (this != &other) {
            clear();
            reserve(other.m_size);
            if (other.m_size)
                std::memcpy(m_data, other.m_data, other.m_size * sizeof(T));
            m_size = other.m_size;
            m_written = m_size;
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
        std::swap(m_blockBytes, other.m_blockBytes);
        std::swap(m_written, other.m_written);
    }

    // New elements are zero bytes. Throws std::bad_alloc when the block cannot be had.
    void resize(std::size_t count)
    {
        const std::size_t from = m_size;
        resize_untouched(count);
        AdviseUpTo(from, count);
    }
    // New elements are left as they are: for arrays the caller fills at once.
    void resize_for_overwrite(std::size_t count)
    {
        reserve(count);
        AdviseUpTo(m_size, count);
        m_size = count;
        m_written = std::max(m_written, count);
    }
    // New elements read as zero bytes and are neither written nor advised for huge pages:
    // spare entries cost no memory until something writes them.
    void resize_untouched(std::size_t count)
    {
        reserve(count);
        // Only what was in use before can hold anything but zero.
        if (count > m_size && m_written > m_size)
            std::memset(static_cast<void*>(m_data + m_size), 0, (std::min(count, m_written) - m_size) * sizeof(T));
        m_size = count;
        // In use now, so written for all this array knows.
        m_written = std::max(m_written, count);
    }
    void reserve(std::size_t count)
    {
        if (count <= m_capacity)
            return;
        if (count > (static_cast<std::size_t>(-1) / 2 - kAlignment) / sizeof(T))
            throw std::bad_alloc();
        // Rounded up to whole 64-byte blocks: the spare bytes let a 16-byte load of the last
        // element stay inside the block.
        std::size_t bytes = (count * sizeof(T) + kAlignment - 1) / kAlignment * kAlignment;
        void* block = LargeBlockPool::AllocateZeroed(bytes);
        if (!block)
            throw std::bad_alloc();
        if (m_size)
            std::memcpy(block, m_data, m_size * sizeof(T));
        LargeBlockPool::FreeZeroed(m_data, m_blockBytes);
        m_data = static_cast<T*>(block);
        m_blockBytes = bytes;
        m_capacity = bytes / sizeof(T);
        m_written = m_size;
    }
    void clear()
    {
        LargeBlockPool::FreeZeroed(m_data, m_blockBytes);
        m_data = nullptr;
        m_size = 0;
        m_capacity = 0;
        m_blockBytes = 0;
        m_written = 0;
    }

    T* data() { return m_data; }
    const T* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    T& operator[](std::size_t i) { return m_data[i]; }
    const T& operator[](std::size_t i) const { return m_data[i]; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_size; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_size; }

private:
    // Advised before the first write touches the pages; only growth past the old size asks.
    void AdviseUpTo(std::size_t from, std::size_t count)
    {
        if (count > from)
            qz::AdviseHugePages(m_data, count * sizeof(T));
    }

    T* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    std::size_t m_blockBytes = 0;
    // Elements from this one on were never in use: they are still zero.
    std::size_t m_written = 0;
};

// A fixed number of plain values that start as zero, or none at all (null). Large ones are
// fresh pages, so entries that nothing writes cost no memory; small ones come from array
// new.
template <class T>
class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T>, "elements are zero bytes at first");

public:
    ZeroedArray() = default;
    // Throws std::bad_alloc when the block cannot be had.
    explicit ZeroedArray(std::size_t count) : m_count(count)
    {
        if (count > (static_cast<std::size_t>(-1) / 2) / sizeof(T))
            throw std::bad_alloc();
        if (Fresh()) {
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
        if (Fresh())
            LargeBlockPool::FreeZeroed(m_data, m_count * sizeof(T));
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
    std::size_t size() const { return m_count; }
    T& operator[](std::size_t i) { return m_data[i]; }
    const T& operator[](std::size_t i) const { return m_data[i]; }

private:
    bool Fresh() const { return m_count * sizeof(T) >= LargeBlockPool::kMinFreshBytes; }

    T* m_data = nullptr;
    std::size_t m_count = 0;
};
