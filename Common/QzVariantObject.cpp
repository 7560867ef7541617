/*
 * Stores named values in m_members and serves lookups, changes and key listing straight from it.
 * Scalar conversions ignore the contents: an object is false, zero or empty text even when it has
 * members.
 */
#include "QzVariantObject.h"

#include <utility>

QzVariantObject::~QzVariantObject() = default;

bool QzVariantObject::HasMember(const std::string& key) const { return m_members.count(key) != 0; }

QzVariantPtr QzVariantObject::GetMember(const std::string& key) const
{
    auto found = m_members.find(key);
    return found == m_members.end() ? QzVariantPtr() : found->second;
}

bool QzVariantObject::SetMember(const std::string& key, QzVariantPtr value)
{
    // An existing key has its value replaced, so the result is true for new and repeated keys
    // alike.
    m_members[key] = std::move(value);
    return true;
}

bool QzVariantObject::RemoveMember(const std::string& key) { return m_members.erase(key) != 0; }
bool QzVariantObject::AsBool() const { return false; }
std::int32_t QzVariantObject::AsInt() const { return 0; }
std::uint32_t QzVariantObject::AsUInt() const { return 0; }
double QzVariantObject::AsDouble() const { return 0.0; }
float QzVariantObject::AsFloat() const { return 0.0f; }
std::string QzVariantObject::AsString() const { return {}; }
bool QzVariantObject::IsEmpty() const { return m_members.empty(); }

std::vector<std::string> QzVariantObject::GetKeys() const
{
    std::vector<std::string> keys;
    keys.reserve(m_members.size());
    for (const auto& member : m_members)
        keys.push_back(member.first);
    return keys;
}

// Hands out the live container: later SetMember and RemoveMember calls show through the reference,
// which must not outlive this object.
const QzVariantMembers& QzVariantObject::GetMembers() const { return m_members; }
