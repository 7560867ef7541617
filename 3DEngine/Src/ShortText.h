// Text kept in 16 bytes, half a std::string: up to 15 bytes in place (most names), longer
// text in a block of its own. Inner nulls are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

class ShortText {
public:
    ShortText() { SetInlineSize(0); }
    ShortText(std::string_view text) { Init(text); }
    ShortText(const ShortText& other) { Init(other.view()); }
    ShortText(ShortText&& other) noexcept
    {
        std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
        other.SetInlineSize(0);
    }
    ShortText& operator=(const ShortText& other)
    {
        if (this != &other)
            *this = other.view();
        return *this;
    }
    ShortText& operator=(ShortText&& other) noexcept
    {
        if (this != &other) {
            Release();
            std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
            other.SetInlineSize(0);
        }
        return *this;
    }
    ShortText& operator=(std::string_view text)
    {
        // Built first: text may lie in this one's own block.
        ShortText copy(text);
        return *this = std::move(copy);
    }
    ~ShortText() { Release(); }

    std::string_view view() const
    {
        if (OnHeap())
            return {HeapPointer(), HeapSize()};
        return {m_bytes, kInline - static_cast<std::size_t>(Tag())};
    }
    std::string str() const { return std::string(view()); }
    bool empty() const { return view().empty(); }

private:
    static constexpr std::size_t kInline = 15;
    // The last byte: 15 less the size of text in place, else kHeap for a block whose pointer
    // and size fill the bytes before it.
    static constexpr unsigned char kHeap = 0xFF;

    unsigned char Tag() const { return static_cast<unsigned char>(m_bytes[kInline]); }
    bool OnHeap() const { return Tag() == kHeap; }
    char* HeapPointer() const
    {
        char* p = nullptr;
        std::memcpy(&p, m_bytes, sizeof p);
        return p;
    }
    std::size_t HeapSize() const
    {
        uint64_t size = 0;
        std::memcpy(&size, m_bytes + sizeof(char*), kInline - sizeof(char*));
        return static_cast<std::size_t>(size);
    }
    void SetInlineSize(std::size_t size)
    {
        m_bytes[size] = '\0';
        m_bytes[kInline] = static_cast<char>(kInline - size);
    }
    void Init(std::string_view text)
    {
        if (text.size() <= kInline) {
            if (!text.empty())
                std::memcpy(m_bytes, text.data(), text.size());
            SetInlineSize(text.size());
            return;
        }
        char* block = new char[text.size()];
        std::memcpy(block, text.data(), text.size());
        const uint64_t size = text.size();
        std::memcpy(m_bytes, &block, sizeof block);
        std::memcpy(m_bytes + sizeof(char*), &size, kInline - sizeof(char*));
        m_bytes[kInline] = static_cast<char>(kHeap);
    }
    void Release()
    {
        if (OnHeap())
            delete[] HeapPointer();
    }

    alignas(8) char m_bytes[kInline + 1];
};
