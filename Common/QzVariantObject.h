/*
 * Declares the variant that maps string keys to other variants. Lookup, change and removal go by
 * key, while GetKeys and GetMembers expose the whole set.
 */
#pragma once

#include "QzVariant.h"

#include <cstdint>
#include <string>
#include <vector>

class QzVariantObject final : public QzVariant {
public:
    QzVariantObject() : QzVariant(QzVariantType::Object) {}
    ~QzVariantObject() override;

    bool HasMember(const std::string& key) const override;
    QzVariantPtr GetMember(const std::string& key) const override;
    bool SetMember(const std::string& key, QzVariantPtr value) override;
    bool RemoveMember(const std::string& key) override;
    bool AsBool() const override;
    std::int32_t AsInt() const override;
    std::uint32_t AsUInt() const override;
    double AsDouble() const override;
    float AsFloat() const override;
    std::string AsString() const override;
    bool IsEmpty() const override;
    /* Returns a separate list, so members may be added or removed while walking it. */
    std::vector<std::string> GetKeys() const override;
    const QzVariantMembers& GetMembers() const override;

private:
    QzVariantMembers m_members;
};
