// A growable array of plain values in 64-byte aligned storage, so the four-at-a-time SSE
// paths over vertices and face normals read whole 16-byte lanes from aligned blocks. Large
// arrays sit on huge pages (QzHugePages.h).
#pragma once

#include "QzHugePages.h"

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
    ~AlignedArray() { std::free(m_data); }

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
        if (count > m_size)
            std::memset(static_cast<void*>(m_data + m_size), 0, (count - m_size) * sizeof(T));
        m_size = count;
    }
    // New elements are left as they are: for arrays the caller fills at once.
    void resize_for_overwrite(std::size_t count)
    {
        reserve(count);
        m_size = count;
    }
    void reserve(std::size_t count)
    {
        if (count <= m_capacity)
            return;
        if (count > (static_cast<std::size_t>(-1) - kAlignment) / sizeof(T))
            throw std::bad_alloc();
        // Rounded up to whole 64-byte blocks: aligned_alloc wants a multiple of the alignment,
        // and the spare bytes let a 16-byte load of the last element stay inside the block.
        std::size_t bytes = (count * sizeof(T) + kAlignment - 1) / kAlignment * kAlignment;
        void* block = qz::AllocateLarge(bytes, kAlignment);
        if (!block)
            throw std::bad_alloc();
        if (m_size)
            std::memcpy(block, m_data, m_size * sizeof(T));
        std::free(m_data);
        m_data = static_cast<T*>(block);
        m_capacity = bytes / sizeof(T);
    }
    void clear()
    {
        std::free(m_data);
        m_data = nullptr;
        m_size = 0;
        m_capacity = 0;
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
    T* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};
