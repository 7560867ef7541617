/*
 * Declares the variant that stands for no value: it adds no fields, and its constructor fixes the
 * type code to Null.
 */
#pragma once

#include "QzVariant.h"

#include <cstdint>
#include <string>

class QzVariantNull final : public QzVariant {
public:
    QzVariantNull() : QzVariant(QzVariantType::Null) {}

    bool IsNull() const override;
    bool AsBool() const override;
    std::int32_t AsInt() const override;
    std::uint32_t AsUInt() const override;
    double AsDouble() const override;
    float AsFloat() const override;
    std::string AsString() const override;
};
