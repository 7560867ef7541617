// Conversions between the program's wide text (std::wstring, UTF-32 here) and UTF-8.
#pragma once

#include <string>
#include <vector>

void Utf8ToWide(std::wstring& out, const std::string& in);
void Utf8ToWide(std::wstring& out, const char* in);
// Writes at most capacity - 1 units and a terminator; returns the units written.
int Utf8ToWideBuffer(wchar_t* dst, int capacity, const char* src, int length);
void WideToUtf8(std::string& out, const std::wstring& in);
// Writes at most capacity - 1 bytes and a terminator (possibly mid-character); returns the bytes written.
int WideToUtf8Buffer(char* dst, int capacity, const wchar_t* src, int count);
void AssignUtf8FromWideCStr(std::string& out, const wchar_t* in);
std::string WideCStrToUtf8(const wchar_t* in);
std::wstring SafeWString(const wchar_t* in);
void SafeAssignW(std::wstring& out, const wchar_t* in);
std::wstring AppendUtf8(const std::wstring& a, const char* utf8);
// Lower-cases A-Z only; every other character is kept.
std::wstring ToLowerW(const std::wstring& text);
// The pieces between ';' as std::getline reads them: no piece for empty text, no empty
// piece after a final ';'.
std::vector<std::string> SplitList(const std::string& text);
