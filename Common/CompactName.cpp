/*
 * Stores a short string inside the object or owns a heap copy, with the last byte telling which.
 * Every access goes through that byte, so it must change together with the rest.
 */
#include "CompactName.h"

#include <cstring>

CompactName::~CompactName()
{
    delete[] HeapData();
}

CompactName::CompactName(CompactName&& other) noexcept
{
    std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
    // Marking the source empty hands over the heap block; otherwise both destructors would delete
    // it.
    other.m_bytes[kInline] = 0;
}

CompactName& CompactName::operator=(CompactName&& other) noexcept
{
    if (this != &other) {
        delete[] HeapData();
        std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
        other.m_bytes[kInline] = 0;
    }
    return *this;
}

char* CompactName::HeapData() const
{
    if (!OnHeap())
        return nullptr;
    char* data = nullptr;
    std::memcpy(&data, m_bytes, sizeof data);
    return data;
}

std::string_view CompactName::View() const
{
    if (!OnHeap())
        return {reinterpret_cast<const char*>(m_bytes), m_bytes[kInline]};
    std::size_t size = 0;
    for (std::size_t i = 0; i < 7; ++i)
        size |= static_cast<std::size_t>(m_bytes[8 + i]) << (8 * i);
    return {HeapData(), size};
}

void CompactName::Assign(std::string_view text)
{
    // text may be this name's own bytes.
    char* const old = HeapData();
    if (text.size() <= kInline) {
        // The detour through copy is needed because text may overlap m_bytes, which memcpy does
        // not allow.
        unsigned char copy[kInline];
        if (!text.empty()) {
            std::memcpy(copy, text.data(), text.size());
            std::memcpy(m_bytes, copy, text.size());
        }
        m_bytes[kInline] = static_cast<unsigned char>(text.size());
    } else {
        // Allocating before any member changes keeps the old name whole if new throws. The old
        // block goes last, since text may point into it.
        char* data = new char[text.size()];
        std::memcpy(data, text.data(), text.size());
        std::memcpy(m_bytes, &data, sizeof data);
        for (std::size_t i = 0; i < 7; ++i)
            m_bytes[8 + i] = static_cast<unsigned char>(text.size() >> (8 * i));
        m_bytes[kInline] = kOnHeap;
    }
    delete[] old;
}
