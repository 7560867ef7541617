/*
 * Declares the list-like variant, whose elements are read and replaced by index, with its own
 * answers to the scalar conversions of QzVariant.
 */
#pragma once

#include "QzVariant.h"

#include <cstdint>
#include <string>

class QzVariantArray final : public QzVariant {
public:
    /* Explicit, so an int is never silently turned into an array. */
    explicit QzVariantArray(int n);
    ~QzVariantArray() override;

    bool HasIndex(int index) const override;
    QzVariantPtr GetAt(int index) const override;
    bool SetAt(int index, QzVariantPtr value) override;
    bool AsBool() const override;
    std::int32_t AsInt() const override;
    std::uint32_t AsUInt() const override;
    double AsDouble() const override;
    float AsFloat() const override;
    std::string AsString() const override;
    bool IsEmpty() const override;
    int Size() const override;
    const QzVariantElements& GetElements() const override;

private:
    QzVariantElements m_elements;
};
