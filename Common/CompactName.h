// A name as UTF-8 (any bytes, a NUL too) in 16 bytes, where a std::string takes 32: up to 15
// bytes in place, a longer one on the heap. For names that millions of objects hold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class CompactName {
public:
    CompactName() = default;
    CompactName(std::string_view text) { Assign(text); }
    ~CompactName();
    CompactName(const CompactName& other) { Assign(other.View()); }
    CompactName(CompactName&& other) noexcept;
    CompactName& operator=(const CompactName& other)
    {
        Assign(other.View());
        return *this;
    }
    CompactName& operator=(CompactName&& other) noexcept;
    CompactName& operator=(std::string_view text)
    {
        Assign(text);
        return *this;
    }

    std::string_view View() const;
    std::string str() const { return std::string(View()); }
    void Assign(std::string_view text);
    bool empty() const { return m_bytes[kInline] == 0; }
    std::size_t size() const { return View().size(); }

    friend bool operator==(const CompactName& a, std::string_view b) { return a.View() == b; }
    friend bool operator!=(const CompactName& a, std::string_view b) { return a.View() != b; }

private:
    static constexpr std::size_t kInline = 15;
    static constexpr unsigned char kOnHeap = 0xFF;
    bool OnHeap() const { return m_bytes[kInline] == kOnHeap; }
    char* HeapData() const;

    // In place: the bytes, then their count in the last byte. On the heap: the pointer, the
    // count in the next seven bytes, then kOnHeap.
    alignas(8) unsigned char m_bytes[kInline + 1] = {};
};
