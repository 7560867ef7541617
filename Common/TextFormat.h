// printf-style formatting into wide (FormatW) and UTF-8 (FormatA) text, typed at compile
// time: one argument per conversion, each converted to the formatter's own width first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

template <class... Args>
std::wstring FormatW(const wchar_t* format, const Args&... args);

template <class... Args>
std::string FormatA(const char* format, const Args&... args);

namespace qz::format_detail {

enum class ArgKind : unsigned char { None, Signed, Unsigned, Real, NarrowText, WideText, Pointer };

// One argument reduced to what the engine needs; text is borrowed from the caller's
// argument, which outlives the call.
struct Arg {
    ArgKind kind = ArgKind::None;
    unsigned char size = 0;  // bytes of an integer argument
    std::uint64_t bits = 0;  // integer (sign-extended), pointer or text address
    double real = 0.0;
    const void* text = nullptr;
    std::size_t length = 0;  // code units of text
};

std::wstring FormatWideArgs(const wchar_t* format, const Arg* args, std::size_t count);
std::string FormatNarrowArgs(const char* format, const Arg* args, std::size_t count);

template <class T>
inline constexpr bool kUnsupported = false;

template <class Ch>
Arg TextArg(const Ch* text, ArgKind kind)
{
    Arg a;
    a.kind = kind;
    a.text = text;
    a.length = text ? std::char_traits<Ch>::length(text) : 0;
    a.bits = reinterpret_cast<std::uintptr_t>(text);
    return a;
}

template <class T>
Arg MakeArg(const T& value)
{
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, const wchar_t*> || std::is_same_v<D, wchar_t*>) {
        return TextArg<wchar_t>(value, ArgKind::WideText);
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        return TextArg<char>(value, ArgKind::NarrowText);
    } else if constexpr (std::is_same_v<D, std::wstring>) {
        // Passed as its C string, as the callers always did.
        return TextArg<wchar_t>(value.c_str(), ArgKind::WideText);
    } else if constexpr (std::is_same_v<D, std::string>) {
        return TextArg<char>(value.c_str(), ArgKind::NarrowText);
    } else if constexpr (std::is_enum_v<D>) {
        return MakeArg(static_cast<std::underlying_type_t<D>>(value));
    } else if constexpr (std::is_integral_v<D>) {
        Arg a;
        a.kind = std::is_signed_v<D> ? ArgKind::Signed : ArgKind::Unsigned;
        a.size = sizeof(D);
        if constexpr (std::is_signed_v<D>)
            a.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
        else
            a.bits = static_cast<std::uint64_t>(value);
        return a;
    } else if constexpr (std::is_floating_point_v<D>) {
        Arg a;
        a.kind = ArgKind::Real;
        a.real = static_cast<double>(value);
        return a;
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
        Arg a;
        a.kind = ArgKind::Pointer;
        return a;
    } else if constexpr (std::is_pointer_v<D> && !std::is_function_v<std::remove_pointer_t<D>>) {
        Arg a;
        a.kind = ArgKind::Pointer;
        a.bits = reinterpret_cast<std::uintptr_t>(value);
        return a;
    } else {
        static_assert(kUnsupported<T>, "FormatW/FormatA: unsupported argument type");
        return Arg{};
    }
}

} // namespace qz::format_detail

template <class... Args>
std::wstring FormatW(const wchar_t* format, const Args&... args)
{
    // The extra element keeps the array non-empty when there are no arguments.
    const qz::format_detail::Arg list[] = {qz::format_detail::MakeArg(args)..., {}};
    return qz::format_detail::FormatWideArgs(format, list, sizeof...(Args));
}

template <class... Args>
std::string FormatA(const char* format, const Args&... args)
{
    const qz::format_detail::Arg list[] = {qz::format_detail::MakeArg(args)..., {}};
    return qz::format_detail::FormatNarrowArgs(format, list, sizeof...(Args));
}
