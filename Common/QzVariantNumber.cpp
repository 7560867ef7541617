/*
 * Turns one stored double into the other scalar types and into text. The integer conversions go
 * through two free functions that also define NaN and out-of-range input. AsString picks its route
 * by the type code, so 2.6 prints as 3 under Int and as 2 under UInt.
 */
#include "QzVariantNumber.h"

#include <Poco/NumericString.h>

#include <cmath>
#include <limits>

std::int32_t QzRoundToInt32(double value)
{
    if (std::isnan(value))
        return 0;
    // The range tests come first because casting an out-of-range double is undefined; below this
    // bound, rounding up reaches at most 2147483647.
    if (value >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    double whole = std::floor(value);
    const double rest = value - whole;
    // 2.5 floors to 2, which is even, and stays 2; 3.5 floors to 3, which is odd, and becomes 4.
    if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0.0))
        whole += 1.0;
    return static_cast<std::int32_t>(whole);
}

std::uint32_t QzTruncToUInt32(double value)
{
    if (std::isnan(value))
        return 0;
    std::int64_t whole;
    if (value >= 9223372036854775808.0)
        whole = std::numeric_limits<std::int64_t>::max();
    else if (value <= -9223372036854775808.0)
        whole = std::numeric_limits<std::int64_t>::min();
    else
        whole = static_cast<std::int64_t>(value);
    // The low half wraps modulo 2^32: -1.0 gives 4294967295 and 4294967297.0 gives 1.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole));
}

std::string QzNumberText(double value)
{
    char buffer[30];
    const float narrow = static_cast<float>(value);
    // 0.1f stored as a double passes this test and prints as 0.1, without the extra digits of its
    // double form.
    if (static_cast<double>(narrow) == value)
        Poco::floatToStr(buffer, sizeof buffer, narrow, -3, 9);
    else
        Poco::doubleToStr(buffer, sizeof buffer, value, -3, 9);
    return buffer;
}

bool QzVariantNumber::AsBool() const { return m_value != 0.0 && !std::isnan(m_value); }
std::int32_t QzVariantNumber::AsInt() const { return QzRoundToInt32(m_value); }
std::uint32_t QzVariantNumber::AsUInt() const { return QzTruncToUInt32(m_value); }
double QzVariantNumber::AsDouble() const { return m_value; }
float QzVariantNumber::AsFloat() const { return static_cast<float>(m_value); }

std::string QzVariantNumber::AsString() const
{
    switch (GetType()) {
    case QzVariantType::Bool:
        return AsBool() ? "true" : "false";
    case QzVariantType::Int:
        return std::to_string(AsInt());
    case QzVariantType::UInt:
        return std::to_string(AsUInt());
    default:
        return QzNumberText(m_value);
    }
}
