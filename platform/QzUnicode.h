// UTF conversions at the boundary between the program's wide text (std::wstring,
// UTF-32 here) and UTF-8 bytes or UTF-16 code units found in files.
// Malformed input never fails: each bad sequence becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::wstring utf2Wide(const std::string& utf8);
std::wstring utf2Wide(const char* utf8, std::size_t length);
std::string wide2utf(const std::wstring& wide);
// Gives back the bytes a path had when it came through qz::PathToWide.
std::string wide2utf(const wchar_t* wide, std::size_t length);

namespace qz {

// UTF-16 code units (as stored little-endian in files, already in host order here);
// surrogate pairs join into one character, a lone surrogate becomes U+FFFD.
std::wstring Utf16ToWide(const char16_t* units, std::size_t count);
std::u16string WideToUtf16(const std::wstring& wide);
std::string Utf16ToUtf8(const char16_t* units, std::size_t count);

constexpr char32_t kReplacementChar = 0xFFFD;

// A path's bytes as wide text, losslessly: file names need not be UTF-8 (archives from other
// systems give Latin-1 names), so each byte of a bad sequence is kept as U+DC80..U+DCFF, and
// wide2utf turns it back into that byte.
std::wstring PathToWide(const std::string& bytes);
// UTF-8 for showing to the user, where such kept bytes become U+FFFD.
std::string WideToDisplayUtf8(const std::wstring& wide);

} // namespace qz
