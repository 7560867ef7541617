// In-memory value of JSON shape, always held through std::shared_ptr. Every kind answers
// every operation, so callers never test the kind before asking.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The numeric kinds are not contiguous, since Double comes after String, Object and Array; a range
// test from Int to Float would miss it.
enum class QzVariantType : std::int32_t {
    Null = 0,
    Bool = 1,
    Int = 2,
    UInt = 3,
    Float = 4,
    String = 5,
    Object = 6,
    Array = 7,
    Double = 8,
};

class QzVariant;
using QzVariantPtr = std::shared_ptr<QzVariant>;
using QzVariantElements = std::vector<QzVariantPtr>;
using QzVariantMembers = std::map<std::string, QzVariantPtr>;

// Base class of the value kinds. A derived class passes its type to the constructor and must
// supply the pure virtual conversions; whatever else it leaves out falls back to the defaults.
// Copying is deleted, so a second, independent value comes from Clone.
class QzVariant {
public:
    explicit QzVariant(QzVariantType type) : m_type(type) {}
    QzVariant(const QzVariant&) = delete;
    QzVariant& operator=(const QzVariant&) = delete;

    virtual ~QzVariant();
    virtual bool HasIndex(int index) const;
    virtual bool HasMember(const std::string& key) const;
    virtual QzVariantPtr GetAt(int index) const;
    virtual QzVariantPtr GetMember(const std::string& key) const;
    virtual bool SetAt(int index, QzVariantPtr value);
    virtual bool SetMember(const std::string& key, QzVariantPtr value);
    virtual bool RemoveMember(const std::string& key);
    virtual bool IsNull() const;
    virtual bool AsBool() const = 0;
    virtual std::int32_t AsInt() const = 0;
    virtual std::uint32_t AsUInt() const = 0;
    virtual double AsDouble() const = 0;
    virtual float AsFloat() const = 0;
    virtual std::string AsString() const = 0;
    virtual std::wstring AsWString() const;
    virtual bool IsEmpty() const;
    virtual int Size() const;
    // Returned by reference, so the value has to outlive its use; GetKeys hands back its own
    // vector instead.
    virtual const QzVariantElements& GetElements() const;
    virtual std::vector<std::string> GetKeys() const;
    virtual const QzVariantMembers& GetMembers() const;
    virtual QzVariantPtr Clone() const;
    virtual bool Equals(const QzVariantPtr& other) const;

    QzVariantType GetType() const { return m_type; }

    // Shorthands that check presence first. The fallback covers a missing or empty entry, not one
    // of another kind, which answers through its own AsInt.
    int GetMemberInt(const char* key, int fallback) const;
    bool GetMemberBool(const char* key) const;
    int GetElementInt(int index) const;
    float GetElementFloat(int index, float fallback) const;

private:
    // Constant, because Clone and Equals choose their accessors by it and an object's class cannot
    // change either.
    const QzVariantType m_type;
};

// Shared by every kind that has no container of its own.
const QzVariantElements& QzEmptyElements();
const QzVariantMembers& QzEmptyMembers();

QzVariantPtr MakeNull();
QzVariantPtr MakeBool(bool value);
QzVariantPtr MakeInt(std::int32_t value);
QzVariantPtr MakeUInt(std::uint32_t value);
QzVariantPtr MakeFloat(float value);
QzVariantPtr MakeDouble(double value);
QzVariantPtr MakeString(const std::string& utf8);
QzVariantPtr MakeObject();
QzVariantPtr MakeObject(const QzVariantMembers& members);
// n empty element pointers, to be filled with SetAt.
QzVariantPtr MakeArray(int n);

// Builders for a member map that becomes an object later.
void PutMember(QzVariantMembers& members, std::string key, int value);
// A double or std::uint32_t argument converts equally well to int and bool, so such a call is
// ambiguous and does not compile.
void PutMember(QzVariantMembers& members, std::string key, bool value);
void PutMember(QzVariantMembers& members, std::string key, QzVariantMembers&& value);
