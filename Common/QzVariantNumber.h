#pragma once

#include "QzVariant.h"

#include <cstdint>
#include <string>

// One class for every numeric code; the value is always kept as a double.
class QzVariantNumber final : public QzVariant {
public:
    QzVariantNumber(QzVariantType type, double value) : QzVariant(type), m_value(value) {}

    bool AsBool() const override;
    std::int32_t AsInt() const override;
    std::uint32_t AsUInt() const override;
    double AsDouble() const override;
    float AsFloat() const override;
    std::string AsString() const override;

private:
    double m_value;
};

// Nearest int32, halves to even; saturates outside the range, NaN gives 0.
std::int32_t QzRoundToInt32(double value);
// Truncated toward zero to 64 bits (saturating, NaN gives 0), then the low 32 bits.
std::uint32_t QzTruncToUInt32(double value);
// Shortest text that reads back to the value: the float form when the value is a float.
std::string QzNumberText(double value);
