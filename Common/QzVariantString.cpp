/*
 * Parses the held text on demand, so each numeric conversion starts again from m_text. Text that
 * holds no number, or one out of range, gives 0 instead of an exception.
 */
#include "QzVariantString.h"

#include <cstddef>
#include <exception>

namespace {

// The standard parsers throw invalid_argument or out_of_range, both derived from std::exception;
// the 0 converts to the callable's own return type.
template <class Read>
auto ReadOrZero(Read read) -> decltype(read())
{
    try {
        return read();
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

// Goes through the integer reading, so "0.5" and "true" are both false while "-1" is true.
bool QzVariantString::AsBool() const { return AsInt() != 0; }

std::int32_t QzVariantString::AsInt() const
{
    return ReadOrZero([this] { return static_cast<std::int32_t>(std::stoi(m_text, nullptr, 10)); });
}

std::uint32_t QzVariantString::AsUInt() const
{
    // The sign is taken here so that a range test on the magnitude means 32 bits, not 64.
    std::size_t at = m_text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos)
        return 0;
    bool negative = false;
    if (m_text[at] == '-' || m_text[at] == '+') {
        negative = m_text[at] == '-';
        ++at;
    }
    // stoull would itself skip blanks and accept a second sign, so "- 5" and "+-5" are turned away
    // here.
    if (at >= m_text.size() || m_text[at] < '0' || m_text[at] > '9')
        return 0;
    const unsigned long long magnitude = ReadOrZero([&] { return std::stoull(m_text.substr(at), nullptr, 10); });
    if (magnitude > 4294967295ULL)
        return 0;
    const auto low = static_cast<std::uint32_t>(magnitude);
    // "-1" wraps to 4294967295, whereas "4294967296" already became 0 above.
    return negative ? static_cast<std::uint32_t>(0u - low) : low;
}

double QzVariantString::AsDouble() const
{
    return ReadOrZero([this] { return std::stod(m_text); });
}

float QzVariantString::AsFloat() const
{
    return ReadOrZero([this] { return std::stof(m_text); });
}

std::string QzVariantString::AsString() const { return m_text; }
