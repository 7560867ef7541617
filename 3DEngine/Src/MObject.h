// The base of every scene-engine object: a wide name, typed named properties, the record
// every derived record starts with, and membership in the list of live objects.
#pragma once

#include "CompactText.h"
#include "ObjListMaintainer.h"
#include "VectMath.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

struct ArchiveStreams;

// The kinds a property can have; any other number is kept as a bare kind.
enum PropertyKind : int32_t {
    kPropertyInteger = 1,
    kPropertyEightBytes = 3,
    kPropertyVector3 = 4,
    kPropertyVector4 = 5,
    kPropertyText = 6,
    kPropertyInteger26 = 26,
};

// One property: a kind and a value stored by kind. Kinds 3, 4 and 5 keep their value in an
// owned block and kind 6 in an owned string; either may be missing. Every other kind holds
// a 32-bit word inline.
class PropertyValue {
public:
    explicit PropertyValue(int32_t kind = 0) : m_kind(kind) {}
    PropertyValue(const PropertyValue& other);
    PropertyValue& operator=(const PropertyValue& other);
    PropertyValue(PropertyValue&&) noexcept = default;
    PropertyValue& operator=(PropertyValue&&) noexcept = default;
    ~PropertyValue() = default;

    int32_t GetKind() const { return m_kind; }
    int32_t GetWord() const { return m_word; }
    // False when the property is of another kind or has no value.
    bool GetEightBytes(std::array<unsigned char, 8>& bytes) const;
    bool GetVector3(CVect3D& v) const;
    bool GetVector4(CVect4D& v) const;
    const std::string* GetText() const { return m_kind == kPropertyText ? m_text.get() : nullptr; }

    // Each setter replaces kind and value; an older block or string is freed.
    void SetWord(int32_t kind, int32_t word);
    void SetEightBytes(const std::array<unsigned char, 8>& bytes);
    void SetVector3(const CVect3D& v);
    void SetVector4(const CVect4D& v);
    void SetText(const std::string& text);

    bool operator==(const PropertyValue& other) const;
    bool operator!=(const PropertyValue& other) const { return !(*this == other); }

private:
    struct Block {
        unsigned char bytes[16];
    };

    void Replace(int32_t kind, const void* bytes, std::size_t count);
    std::size_t BlockBytes() const;

    int32_t m_kind = 0;
    int32_t m_word = 0;
    std::unique_ptr<Block> m_block;
    std::unique_ptr<std::string> m_text;
};

// Keys are UTF-8, ordered byte by byte.
using PropertyMap = std::map<std::string, PropertyValue>;

class CMObject : public CObjListMaintainer<CMObject> {
public:
    CMObject();

    // The virtual operations keep the order of the interface.
    ~CMObject() override;
    virtual const wchar_t* GetName() const;
    // Null gives the empty name.
    virtual void SetName(const wchar_t* name);
    virtual void Release();
    // The Reserved operations hold their places in the interface; nothing calls them.
    virtual bool ReservedQuery() const;
    // False when a write failed.
    virtual bool Save(ArchiveStreams& archive);
    virtual void ReservedHook1();
    // Merges the record into this object. False (and the record marked failed) when the
    // record was cut short or announced more than it holds; what was read completely stays.
    virtual bool Load(ArchiveStreams& archive);
    virtual void ReservedHook2();
    virtual void ReservedHook3();
    virtual bool AssignName(const std::string& utf8);

    // The override when one is set, else the unqualified name of the dynamic class.
    std::string GetClassName() const;
    // Name "<source>-new" and a deep copy of the properties; the override is not copied.
    void CopyFrom(const CMObject& source);
    // Only an existing key changes (to kind 6 with the text); false for an unknown key.
    bool SetStringProperty(const std::string& key, const std::string& text);

    const PropertyMap& GetProperties() const;
    void SetProperty(const std::string& key, const PropertyValue& value) { Rare().properties[key] = value; }

protected:
    void SetClassNameOverride(const std::string& name) { Rare().classNameOverride = name; }

private:
    // What most objects never have, made when first set.
    struct RareFields {
        std::string classNameOverride;
        PropertyMap properties;
    };
    RareFields& Rare();

    CompactWString m_name;
    std::unique_ptr<RareFields> m_rare;
};
