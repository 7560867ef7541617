/*
 * Converts between UTF-8, UTF-16 and wide text holding one code point per element, one character
 * at a time. Malformed input becomes U+FFFD, except in PathToWide, which keeps each bad byte as a
 * lone low surrogate that AppendUtf8 later writes back as the byte. This works because both
 * decoders never let a surrogate through, so one in that range can't come from decoded text.
 * WideToDisplayUtf8 replaces the kept bytes before AppendUtf8 sees them.
 */
#include "QzUnicode.h"

namespace {

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Decodes one character at text[i], advancing i past it; bad sequences advance by
// their longest valid prefix (at least one byte), as Unicode's "maximal subpart" rule says.
char32_t DecodeUtf8(const unsigned char* text, std::size_t length, std::size_t& i)
{
    unsigned char lead = text[i++];
    if (lead < 0x80)
        return lead;
    int trail;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF; // bounds of the first trail byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        c = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;      // overlong
        if (lead == 0xED) hi = 0x9F;      // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        c = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;      // overlong
        if (lead == 0xF4) hi = 0x8F;      // beyond U+10FFFF
    } else {
        // Stray trail bytes, C0 and C1 (which could only begin overlong forms) and F5 to FF end
        // here, with just the lead consumed.
        return qz::kReplacementChar;
    }
    for (int k = 0; k < trail; ++k) {
        if (i >= length)
            return qz::kReplacementChar;
        // Read without advancing: a byte that doesn't fit is left to start the next character, so
        // E2 82 41 gives one U+FFFD and then "A".
        unsigned char b = text[i];
        unsigned char bl = k == 0 ? lo : 0x80, bh = k == 0 ? hi : 0xBF;
        if (b < bl || b > bh)
            return qz::kReplacementChar;
        // For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC.
        c = (c << 6) | (b & 0x3F);
        ++i;
    }
    return c;
}

// A byte that was no part of valid UTF-8 in a path, kept as a lone low surrogate, which
// no decoded text holds otherwise.
constexpr char32_t kEscapedByteBase = 0xDC00;
// Bytes below 0x80 always decode on their own, so a kept byte is at least 0x80.
bool IsEscapedByte(char32_t c) { return c >= kEscapedByteBase + 0x80 && c <= kEscapedByteBase + 0xFF; }

void AppendUtf8(std::string& out, char32_t c)
{
    // Must come before the surrogate test below, which would turn the kept byte into U+FFFD.
    // U+DCE9 gives the single byte E9.
    if (IsEscapedByte(c)) {
        out += static_cast<char>(c - kEscapedByteBase);
        return;
    }
    if (c > 0x10FFFF || IsSurrogate(c))
        c = qz::kReplacementChar;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9 becomes C3 A9: the upper bits 3 go into the lead, the lower six, 0x29, into the
        // trail byte.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

template <class Emit>
void DecodeUtf16(const char16_t* units, std::size_t count, Emit emit)
{
    for (std::size_t i = 0; i < count; ++i) {
        char32_t u = units[i];
        // The bound check comes before units[i + 1] is read; a high surrogate at the very end
        // counts as lone.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            emit(0x10000 + ((u - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else {
            // Only the lone surrogate itself is replaced; the unit after it is decoded in its own
            // right.
            emit(IsSurrogate(u) ? qz::kReplacementChar : u);
        }
    }
}

} // namespace

std::wstring utf2Wide(const char* utf8, std::size_t length)
{
    std::wstring out;
    if (!utf8)
        return out;
    // Enough for any input, since each character uses up at least one byte.
    out.reserve(length);
    auto* text = reinterpret_cast<const unsigned char*>(utf8);
    for (std::size_t i = 0; i < length;)
        out += static_cast<wchar_t>(DecodeUtf8(text, length, i));
    return out;
}

std::wstring utf2Wide(const std::string& utf8) { return utf2Wide(utf8.data(), utf8.size()); }

std::string wide2utf(const wchar_t* wide, std::size_t length)
{
    std::string out;
    if (!wide)
        return out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i)
        AppendUtf8(out, static_cast<char32_t>(wide[i]));
    return out;
}

std::string wide2utf(const std::wstring& wide) { return wide2utf(wide.data(), wide.size()); }

namespace qz {

std::wstring PathToWide(const std::string& bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    auto* text = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        const char32_t c = DecodeUtf8(text, bytes.size(), i);
        // A path may really contain U+FFFD, written EF BF BD, and that must stay one character.
        // The test tells them apart because a bad sequence led by EF stops after at most two
        // bytes, while the genuine one takes three.
        const bool replaced = c == kReplacementChar && !(i - start == 3 && text[start] == 0xEF);
        if (!replaced) {
            out += static_cast<wchar_t>(c);
            continue;
        }
        // All bytes of the bad sequence are kept, one element each: a Latin-1 E9 at the end of a
        // name becomes U+DCE9.
        for (std::size_t k = start; k < i; ++k)
            out += static_cast<wchar_t>(kEscapedByteBase + text[k]);
    }
    return out;
}

std::string WideToDisplayUtf8(const std::wstring& wide)
{
    std::string out;
    out.reserve(wide.size());
    for (wchar_t w : wide) {
        const char32_t c = static_cast<char32_t>(w);
        AppendUtf8(out, IsEscapedByte(c) ? kReplacementChar : c);
    }
    return out;
}

std::wstring Utf16ToWide(const char16_t* units, std::size_t count)
{
    std::wstring out;
    out.reserve(count);
    DecodeUtf16(units, count, [&](char32_t c) { out += static_cast<wchar_t>(c); });
    return out;
}

std::string Utf16ToUtf8(const char16_t* units, std::size_t count)
{
    std::string out;
    out.reserve(count);
    DecodeUtf16(units, count, [&](char32_t c) { AppendUtf8(out, c); });
    return out;
}

std::u16string WideToUtf16(const std::wstring& wide)
{
    std::u16string out;
    out.reserve(wide.size());
    for (wchar_t w : wide) {
        // Bytes kept by PathToWide are surrogates too and become U+FFFD here, so a path doesn't
        // survive this conversion losslessly.
        char32_t c = static_cast<char32_t>(w);
        if (c > 0x10FFFF || IsSurrogate(c))
            c = kReplacementChar;
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200
            // give DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

} // namespace qz
