// Text that most objects leave empty or short, as one pointer: null while empty, else one
// block of just its characters. A std::basic_string costs 32 bytes even when empty, and
// wide text of more than three characters a block of its own besides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>

template <class Char>
class CompactText {
public:
    using String = std::basic_string<Char>;

    CompactText() = default;
    CompactText(const Char* text) { Assign(text, text ? Length(text) : 0); }
    CompactText(const String& text) { Assign(text.data(), text.size()); }
    CompactText(const CompactText& other) { Assign(other.c_str(), other.size()); }
    CompactText(CompactText&& other) noexcept = default;
    CompactText& operator=(const CompactText& other)
    {
        if (this != &other)
            Assign(other.c_str(), other.size());
        return *this;
    }
    CompactText& operator=(CompactText&& other) noexcept = default;
    CompactText& operator=(const Char* text)
    {
        Assign(text, text ? Length(text) : 0);
        return *this;
    }
    CompactText& operator=(const String& text)
    {
        Assign(text.data(), text.size());
        return *this;
    }

    // Never null.
    const Char* c_str() const
    {
        if (!m_text)
            return Empty();
        return m_text[0] == Char() ? m_text.get() + 1 + kLengthChars : m_text.get();
    }
    bool empty() const { return !m_text; }
    std::size_t size() const
    {
        if (!m_text)
            return 0;
        if (m_text[0] != Char())
            return Length(m_text.get());
        uint32_t length = 0;
        std::memcpy(&length, m_text.get() + 1, sizeof(length));
        return length;
    }
    String str() const { return String(c_str(), size()); }
    operator String() const { return str(); }
    void clear() { m_text.reset(); }

    bool operator==(const CompactText& other) const
    {
        const std::size_t n = size();
        return n == other.size() && std::char_traits<Char>::compare(c_str(), other.c_str(), n) == 0;
    }
    bool operator!=(const CompactText& other) const { return !(*this == other); }

private:
    // Text with a null inside keeps its length ahead of it, the block then starting with a
    // null, which no other non-empty text does.
    static constexpr std::size_t kLengthChars = (sizeof(uint32_t) + sizeof(Char) - 1) / sizeof(Char);

    static const Char* Empty()
    {
        static const Char none[1] = {};
        return none;
    }
    static std::size_t Length(const Char* text) { return std::char_traits<Char>::length(text); }
    void Assign(const Char* text, std::size_t length)
    {
        if (!text || length == 0) {
            m_text.reset();
            return;
        }
        const bool innerNull = Length(text) < length;
        const std::size_t head = innerNull ? 1 + kLengthChars : 0;
        std::unique_ptr<Char[]> copy(new Char[head + length + 1]());
        if (innerNull) {
            const auto stored = static_cast<uint32_t>(length);
            std::memcpy(copy.get() + 1, &stored, sizeof(stored));
        }
        std::char_traits<Char>::copy(copy.get() + head, text, length);
        m_text = std::move(copy);
    }

    std::unique_ptr<Char[]> m_text;
};

using CompactWString = CompactText<wchar_t>;
