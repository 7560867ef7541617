// Builds expected record bytes field by field, independently of the production writers.
#pragma once

#include <cstdint>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

// Appends fields to one growing buffer as they lie in memory, with no padding or type tags, so the
// order of the calls is the layout of the record. Each writer returns the object itself for
// chaining.
class RecordBytes {
public:
    using Bytes = std::vector<unsigned char>;

    RecordBytes& Int32(int32_t v) { return Raw(&v, 4); }
    RecordBytes& Raw8(uint8_t v) { return Raw(&v, 1); }
    RecordBytes& UInt16(uint16_t v) { return Raw(&v, 2); }
    // Writes as many bytes as the list holds, whatever the number in the name.
    RecordBytes& Bytes12(std::initializer_list<uint8_t> values)
    {
        for (uint8_t v : values)
            Raw(&v, 1);
        return *this;
    }
    RecordBytes& Float(float v) { return Raw(&v, 4); }
    RecordBytes& Floats(std::initializer_list<float> values)
    {
        for (float v : values)
            Raw(&v, 4);
        return *this;
    }
    // An archive string of UTF-8 bytes (short and 16-bit length prefixes only).
    RecordBytes& String(const std::string& text)
    {
        // Length 5 gives the prefix 05, 255 gives FF FF 00 and 300 gives FF 2C 01.
        if (text.size() < 0xFF) {
            m_bytes.push_back(static_cast<unsigned char>(text.size()));
        } else {
            m_bytes.push_back(0xFF);
            m_bytes.push_back(static_cast<unsigned char>(text.size() & 0xFF));
            m_bytes.push_back(static_cast<unsigned char>(text.size() >> 8));
        }
        return Raw(text.data(), text.size());
    }

    RecordBytes& Append(const Bytes& bytes) { return Raw(bytes.data(), bytes.size()); }

    // A reference into this object: after a chain on a temporary, copy it within the same
    // expression.
    const Bytes& Data() const { return m_bytes; }

private:
    RecordBytes& Raw(const void* data, std::size_t n)
    {
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "fields are copied as stored");
        const auto* p = static_cast<const unsigned char*>(data);
        m_bytes.insert(m_bytes.end(), p, p + n);
        return *this;
    }

    Bytes m_bytes;
};
