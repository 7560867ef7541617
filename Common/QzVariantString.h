/*
 * Declares the variant that owns a piece of text and converts it on request.
 */
#pragma once

#include "QzVariant.h"

#include <cstdint>
#include <string>
#include <utility>

class QzVariantString final : public QzVariant {
public:
    /* Taken by value and moved, so a temporary string is not copied. */
    explicit QzVariantString(std::string utf8) : QzVariant(QzVariantType::String), m_text(std::move(utf8)) {}

    bool AsBool() const override;
    std::int32_t AsInt() const override;
    std::uint32_t AsUInt() const override;
    double AsDouble() const override;
    float AsFloat() const override;
    std::string AsString() const override;

private:
    std::string m_text;
};
