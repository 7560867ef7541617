/*
 * Supplies the shared behaviour of the value kinds: default answers for operations a kind lacks,
 * deep copy, deep comparison, lookups with fallbacks and the Make functions that create each kind.
 * Clone and Equals switch on the stored type and reach content through the virtual accessors, so
 * they work on the containers without naming their classes. An empty pointer may stand inside an
 * object or array, and both methods treat it as distinct from a Null value.
 */
#include "QzVariant.h"

#include "QzVariantArray.h"
#include "QzVariantNull.h"
#include "QzVariantNumber.h"
#include "QzVariantObject.h"
#include "QzVariantString.h"

#include "QzUnicode.h"

#include <cmath>
#include <utility>

QzVariant::~QzVariant() = default;

// Answers for kinds without indexes, members or elements: lookups come back empty, and changes
// report false and do nothing.
bool QzVariant::HasIndex(int) const { return false; }
bool QzVariant::HasMember(const std::string&) const { return false; }
QzVariantPtr QzVariant::GetAt(int) const { return {}; }
QzVariantPtr QzVariant::GetMember(const std::string&) const { return {}; }
bool QzVariant::SetAt(int, QzVariantPtr) { return false; }
bool QzVariant::SetMember(const std::string&, QzVariantPtr) { return false; }
bool QzVariant::RemoveMember(const std::string&) { return false; }
bool QzVariant::IsNull() const { return false; }
// Derived from AsString, so a kind that overrides only that one gets matching wide text.
std::wstring QzVariant::AsWString() const { return utf2Wide(AsString()); }
bool QzVariant::IsEmpty() const { return true; }
int QzVariant::Size() const { return 0; }
const QzVariantElements& QzVariant::GetElements() const { return QzEmptyElements(); }
std::vector<std::string> QzVariant::GetKeys() const { return {}; }
const QzVariantMembers& QzVariant::GetMembers() const { return QzEmptyMembers(); }

QzVariantPtr QzVariant::Clone() const
{
    switch (m_type) {
    case QzVariantType::Null:
        return MakeNull();
    case QzVariantType::Bool:
        return MakeBool(AsBool());
    case QzVariantType::Int:
        return MakeInt(AsInt());
    case QzVariantType::UInt:
        return MakeUInt(AsUInt());
    case QzVariantType::Float:
        return MakeFloat(AsFloat());
    case QzVariantType::Double:
        return MakeDouble(AsDouble());
    case QzVariantType::String:
        return MakeString(AsString());
    case QzVariantType::Object: {
        QzVariantPtr copy = MakeObject();
        // Members are cloned recursively, so changing a member of the copy leaves the original
        // alone; an empty member keeps its key.
        for (const auto& [key, member] : GetMembers())
            copy->SetMember(key, member ? member->Clone() : QzVariantPtr());
        return copy;
    }
    case QzVariantType::Array: {
        const int n = Size();
        QzVariantPtr copy = MakeArray(n);
        for (int i = 0; i < n; ++i) {
            // MakeArray already filled every slot with an empty pointer, so empty elements need no
            // SetAt.
            QzVariantPtr element = GetAt(i);
            if (element)
                copy->SetAt(i, element->Clone());
        }
        return copy;
    }
    }
    return {};
}

namespace {

// Empty element pointers only match each other.
bool ChildEquals(const QzVariantPtr& a, const QzVariantPtr& b)
{
    if (!a || !b)
        return !a && !b;
    return a->Equals(b);
}

} // namespace

bool QzVariant::Equals(const QzVariantPtr& other) const
{
    // Kinds have to match before values count: Int 1 and Double 1.0 are unequal.
    if (!other || other->m_type != m_type)
        return false;
    switch (m_type) {
    case QzVariantType::Null:
        return true;
    case QzVariantType::Bool:
    case QzVariantType::Int:
    case QzVariantType::UInt:
    case QzVariantType::Float:
    case QzVariantType::Double: {
        // Bools, 32-bit integers and floats all convert to double without loss, so one comparison
        // serves the five kinds.
        const double a = AsDouble();
        const double b = other->AsDouble();
        // A NaN equals a NaN, so that a value always equals its clone.
        return a == b || (std::isnan(a) && std::isnan(b));
    }
    case QzVariantType::String:
        return AsString() == other->AsString();
    case QzVariantType::Object: {
        const QzVariantMembers& mine = GetMembers();
        const QzVariantMembers& theirs = other->GetMembers();
        if (mine.size() != theirs.size())
            return false;
        // Both maps are sorted by key, so equal objects line up pair by pair. The size check above
        // keeps b from running past its end.
        for (auto a = mine.begin(), b = theirs.begin(); a != mine.end(); ++a, ++b) {
            if (a->first != b->first || !ChildEquals(a->second, b->second))
                return false;
        }
        return true;
    }
    case QzVariantType::Array: {
        const int n = Size();
        if (n != other->Size())
            return false;
        for (int i = 0; i < n; ++i) {
            if (!ChildEquals(GetAt(i), other->GetAt(i)))
                return false;
        }
        return true;
    }
    }
    return false;
}

// A member may be held as an empty pointer; it reads like a missing one.
int QzVariant::GetMemberInt(const char* key, int fallback) const
{
    const QzVariantPtr member = HasMember(key) ? GetMember(key) : nullptr;
    return member ? member->AsInt() : fallback;
}

bool QzVariant::GetMemberBool(const char* key) const
{
    const QzVariantPtr member = HasMember(key) ? GetMember(key) : nullptr;
    return member && member->AsBool();
}

int QzVariant::GetElementInt(int index) const
{
    // An empty element is treated like an index out of range: both give 0.
    return HasIndex(index) && GetAt(index) ? GetAt(index)->AsInt() : 0;
}

float QzVariant::GetElementFloat(int index, float fallback) const
{
    return HasIndex(index) && GetAt(index) ? GetAt(index)->AsFloat() : fallback;
}

const QzVariantElements& QzEmptyElements()
{
    // Created on first use and kept until exit, so the returned reference stays valid and is ready
    // even while other statics are being initialised.
    static const QzVariantElements empty;
    return empty;
}

const QzVariantMembers& QzEmptyMembers()
{
    static const QzVariantMembers empty;
    return empty;
}

QzVariantPtr MakeNull() { return std::make_shared<QzVariantNull>(); }
// Bools are passed as 1.0 or 0.0 to the number class they share with Int, UInt, Float and Double.
QzVariantPtr MakeBool(bool value) { return std::make_shared<QzVariantNumber>(QzVariantType::Bool, value ? 1.0 : 0.0); }
QzVariantPtr MakeInt(std::int32_t value) { return std::make_shared<QzVariantNumber>(QzVariantType::Int, value); }
QzVariantPtr MakeUInt(std::uint32_t value) { return std::make_shared<QzVariantNumber>(QzVariantType::UInt, value); }
QzVariantPtr MakeFloat(float value) { return std::make_shared<QzVariantNumber>(QzVariantType::Float, value); }
QzVariantPtr MakeDouble(double value) { return std::make_shared<QzVariantNumber>(QzVariantType::Double, value); }
QzVariantPtr MakeString(const std::string& utf8) { return std::make_shared<QzVariantString>(utf8); }
QzVariantPtr MakeObject() { return std::make_shared<QzVariantObject>(); }

QzVariantPtr MakeObject(const QzVariantMembers& members)
{
    QzVariantPtr object = MakeObject();
    for (const auto& [key, member] : members)
        object->SetMember(key, member);
    return object;
}

QzVariantPtr MakeArray(int n) { return std::make_shared<QzVariantArray>(n); }

namespace {

// Overwrites an entry that already has the key; an empty pointer leaves the map as it was.
void PutMade(QzVariantMembers& members, std::string key, QzVariantPtr made)
{
    if (made)
        members[std::move(key)] = std::move(made);
}

} // namespace

void PutMember(QzVariantMembers& members, std::string key, int value) { PutMade(members, std::move(key), MakeInt(value)); }
void PutMember(QzVariantMembers& members, std::string key, bool value) { PutMade(members, std::move(key), MakeBool(value)); }

void PutMember(QzVariantMembers& members, std::string key, QzVariantMembers&& value)
{
    // Moves the caller's map out, so its old contents must not be relied on after the call.
    QzVariantMembers taken = std::move(value);
    PutMade(members, std::move(key), MakeObject(taken));
}
