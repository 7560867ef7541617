/*
 * Encodes and decodes the archive's strings and raw fields on top of BasicQzStream. Writing puts
 * out a length prefix and then the bytes, stopping at the first failure. Reading decodes the
 * prefix, compares the length with what the stream still holds, and only then allocates and reads
 * the text. All input goes through ReadBytes, which marks the record failed on a short read.
 */
#include "ArchiveString.h"

#include "QzUnicode.h"

#include <algorithm>
#include <vector>

namespace {

constexpr uint8_t kLongLength8 = 0xFF;
constexpr uint16_t kUtf16Marker = 0xFFFE;
constexpr uint16_t kLongLength16 = 0xFFFF;
constexpr uint32_t kLongLength32 = 0xFFFFFFFF;
// Stream calls take 32-bit counts; bigger transfers go in pieces of this size.
constexpr std::size_t kMaxPiece = 1u << 30;

// Whether n units of unitBytes each are still readable from the input.
bool Fits(ArchiveStreams& in, uint64_t n, uint64_t unitBytes)
{
    if (!in.input)
        return false;
    int64_t left = in.input->BytesLeft();
    // Dividing the bytes left avoids the overflow that n * unitBytes could hit with a huge
    // announced length. With 7 bytes left, 3 UTF-16 units fit and 4 do not.
    return left >= 0 && n <= static_cast<uint64_t>(left) / unitBytes;
}

bool ReadUtf16(ArchiveStreams& in, uint64_t n, std::u16string& units)
{
    units.resize(static_cast<std::size_t>(n));
    return ReadBytes(in, units.data(), units.size() * sizeof(char16_t));
}

// Reads the text of one string after its length: UTF-16 units to `units`, bytes to `bytes`.
bool ReadStringBody(ArchiveStreams& in, uint64_t n, int charSize, std::string& bytes, std::u16string& units)
{
    if (!Fits(in, n, charSize == 2 ? 2 : 1)) {
        in.failed = true;
        return false;
    }
    if (charSize == 2)
        return ReadUtf16(in, n, units);
    bytes.resize(static_cast<std::size_t>(n));
    return ReadBytes(in, bytes.data(), bytes.size());
}

} // namespace

bool ReadBytes(ArchiveStreams& in, void* dst, std::size_t count)
{
    auto* cursor = static_cast<unsigned char*>(dst);
    std::size_t done = 0;
    // A null input skips the loop, so it fails for any count above 0, while a count of 0 succeeds
    // without touching the stream.
    while (done < count && in.input) {
        uint32_t piece = static_cast<uint32_t>(std::min(count - done, kMaxPiece));
        uint32_t got = in.input->Read(cursor + done, piece);
        done += got;
        if (got < piece)
            break;
    }
    if (done == count)
        return true;
    in.failed = true;
    return false;
}

bool WriteBytes(BasicQzStream* out, const void* data, std::size_t count)
{
    if (!out)
        return false;
    auto* cursor = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < count;) {
        uint32_t piece = static_cast<uint32_t>(std::min(count - done, kMaxPiece));
        if (!out->Write(cursor + done, piece))
            return false;
        done += piece;
    }
    return true;
}

bool WriteStringLength(BasicQzStream* out, uint64_t n)
{
    if (n < kLongLength8)
        return WriteValue(out, static_cast<uint8_t>(n));
    bool ok = WriteValue(out, kLongLength8);
    // The limit is 0xFFFE and not 0xFFFF because a reader takes that value as the UTF-16 marker.
    // So 255 is written as FF FF 00, and 0xFFFE needs the 32-bit form FF FF FF FE FF 00 00.
    if (n < 0xFFFE)
        return ok && WriteValue(out, static_cast<uint16_t>(n));
    ok = ok && WriteValue(out, kLongLength16);
    if (n < kLongLength32)
        return ok && WriteValue(out, static_cast<uint32_t>(n));
    return ok && WriteValue(out, kLongLength32) && WriteValue(out, n);
}

bool WriteString(BasicQzStream* out, const std::string& text)
{
    return WriteStringLength(out, text.size()) && WriteBytes(out, text.data(), text.size());
}

bool WriteString(BasicQzStream* out, const std::wstring& text) { return WriteString(out, wide2utf(text)); }

uint64_t ReadStringLength(ArchiveStreams& in, int& charSize)
{
    charSize = 1;
    uint8_t b;
    // Each failed read below also returns 0, which looks like an empty string; in.failed tells the
    // two apart.
    if (!ReadValue(in, b))
        return 0;
    if (b < kLongLength8)
        return b;
    uint16_t w;
    if (!ReadValue(in, w))
        return 0;
    // After the marker a fresh length starts with its own one-byte form. FF FE FF 03 therefore
    // announces 3 UTF-16 units, and a second 0xFFFE at this point would be an ordinary length.
    if (w == kUtf16Marker) {
        charSize = 2;
        if (!ReadValue(in, b))
            return 0;
        if (b < kLongLength8)
            return b;
        if (!ReadValue(in, w))
            return 0;
    }
    if (w != kLongLength16)
        return w;
    uint32_t d;
    if (!ReadValue(in, d))
        return 0;
    if (d < kLongLength32)
        return d;
    uint64_t q;
    if (!ReadValue(in, q))
        return 0;
    return q;
}

ArchiveStreams& ReadString(ArchiveStreams& in, std::wstring& text)
{
    text.clear();
    int charSize = 1;
    uint64_t n = ReadStringLength(in, charSize);
    std::string bytes;
    std::u16string units;
    if (n == 0 || !ReadStringBody(in, n, charSize, bytes, units))
        return in;
    text = charSize == 2 ? qz::Utf16ToWide(units.data(), units.size()) : utf2Wide(bytes);
    return in;
}

ArchiveStreams& ReadString(ArchiveStreams& in, std::string& text)
{
    text.clear();
    int charSize = 1;
    uint64_t n = ReadStringLength(in, charSize);
    std::u16string units;
    if (n == 0 || !ReadStringBody(in, n, charSize, text, units)) {
        // A short read leaves the resized buffer partly filled, so it is emptied again and the
        // caller gets no half-read text.
        text.clear();
        return in;
    }
    if (charSize == 2)
        text = qz::Utf16ToUtf8(units.data(), units.size());
    return in;
}

ArchiveStreams& ReadVect3(ArchiveStreams& in, float (&v)[3])
{
    // T is deduced as float[3], so all 12 bytes are read in one call.
    ReadValue(in, v);
    return in;
}
