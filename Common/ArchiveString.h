// The archive encoding shared by every binary format: little-endian fields and the
// length-prefixed archive string (1, 3, 7 or 15 bytes of prefix, then UTF-8 bytes; on
// reading, a 0xFFFE marker announces UTF-16 code units instead).
#pragma once

#include "ArchiveStreams.h"
#include "BasicQzStream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the archive's fields are stored as this processor stores them");

// Reads exactly count bytes into dst. On a short read the rest of dst keeps what it held,
// so a loader's defaults survive a truncated file; the record is marked failed and the
// answer is false.
bool ReadBytes(ArchiveStreams& in, void* dst, std::size_t count);
bool WriteBytes(BasicQzStream* out, const void* data, std::size_t count);

// A fixed-size field (integers, floats, small POD records). Bytes a short read does not
// reach keep the destination's value, so initialise it or test the answer.
template <class T>
bool ReadValue(ArchiveStreams& in, T& value)
{
    static_assert(std::is_trivially_copyable_v<T>, "fields are plain bytes");
    return ReadBytes(in, &value, sizeof(T));
}

template <class T>
bool WriteValue(BasicQzStream* out, const T& value)
{
    static_assert(std::is_trivially_copyable_v<T>, "fields are plain bytes");
    return WriteBytes(out, &value, sizeof(T));
}

bool WriteStringLength(BasicQzStream* out, uint64_t n);
// Always UTF-8, never the UTF-16 marker.
bool WriteString(BasicQzStream* out, const std::wstring& text);
// Narrow text is written as its bytes.
bool WriteString(BasicQzStream* out, const std::string& text);

// charSize: 1 for UTF-8 bytes, 2 for UTF-16 code units (the length then counts units).
uint64_t ReadStringLength(ArchiveStreams& in, int& charSize);
// An announced length larger than the bytes left in the stream yields empty text and marks
// the record failed, without allocating for it.
ArchiveStreams& ReadString(ArchiveStreams& in, std::wstring& text);
ArchiveStreams& ReadString(ArchiveStreams& in, std::string& text);

ArchiveStreams& ReadVect3(ArchiveStreams& in, float (&v)[3]);
