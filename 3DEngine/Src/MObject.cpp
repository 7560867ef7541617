/*
 * Stores a wide name and named, typed properties for scene objects and moves them to and from the
 * archive record. An object without properties or a class name override carries no RareFields:
 * Rare makes them on first need, while GetProperties answers with a shared empty map. Save writes
 * the name, the property count and then each property's key, kind and value. Load reads the same
 * sequence, so a change to one needs the same change in the other. PropertyValue owns its block or
 * string, so its copies are deep.
 */
#include "MObject.h"

#include "ArchiveString.h"
#include "TextConv.h"
#include "TextFormat.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace {

// The smallest property in a record: an empty key (one prefix byte) and its kind.
constexpr int64_t kSmallestPropertyBytes = 1 + 4;

// "ns::CMNode" names the class CMNode; qualifiers inside template arguments stay.
std::string UnqualifiedName(const std::string& name)
{
    // For "a::B<c::D>" the start moves to 3 at the first "::"; the second is passed over at depth
    // 1, which leaves "B<c::D>".
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '<')
            ++depth;
        else if (name[i] == '>')
            --depth;
        else if (depth == 0 && name[i] == ':' && name[i + 1] == ':')
            start = i + 2;
    }
    return name.substr(start);
}

} // namespace

PropertyValue::PropertyValue(const PropertyValue& other)
    : m_kind(other.m_kind), m_word(other.m_word),
      m_block(other.m_block ? std::make_unique<Block>(*other.m_block) : nullptr),
      m_text(other.m_text ? std::make_unique<std::string>(*other.m_text) : nullptr)
{
}

PropertyValue& PropertyValue::operator=(const PropertyValue& other)
{
    if (this != &other) {
        // The copy is complete before this value changes, so a failed allocation leaves the old
        // value in place.
        PropertyValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::size_t PropertyValue::BlockBytes() const
{
    switch (m_kind) {
    case kPropertyEightBytes:
        return 8;
    case kPropertyVector3:
        return sizeof(CVect3D);
    case kPropertyVector4:
        return sizeof(CVect4D);
    default:
        return 0;
    }
}

// The count may be at most 16, the size of the block; the setters pass 8, 12 or 16. The bytes must
// not lie in this value's own block, which is freed before they are copied.
void PropertyValue::Replace(int32_t kind, const void* bytes, std::size_t count)
{
    m_kind = kind;
    m_word = 0;
    m_text.reset();
    m_block = std::make_unique<Block>();
    std::memset(m_block->bytes, 0, sizeof(m_block->bytes));
    std::memcpy(m_block->bytes, bytes, count);
}

// The kind is not checked: with a vector or text kind the value would count as missing, because
// block and string are dropped here.
void PropertyValue::SetWord(int32_t kind, int32_t word)
{
    m_kind = kind;
    m_word = word;
    m_block.reset();
    m_text.reset();
}

void PropertyValue::SetEightBytes(const std::array<unsigned char, 8>& bytes)
{
    Replace(kPropertyEightBytes, bytes.data(), bytes.size());
}

void PropertyValue::SetVector3(const CVect3D& v)
{
    static_assert(sizeof(CVect3D) == 12, "three packed floats");
    Replace(kPropertyVector3, &v, sizeof(v));
}

void PropertyValue::SetVector4(const CVect4D& v)
{
    static_assert(sizeof(CVect4D) == 16, "four packed floats");
    Replace(kPropertyVector4, &v, sizeof(v));
}

void PropertyValue::SetText(const std::string& text)
{
    m_kind = kPropertyText;
    m_word = 0;
    m_block.reset();
    // The new string is built before the old one is freed, so the text may be the very string this
    // value holds.
    m_text = std::make_unique<std::string>(text);
}

bool PropertyValue::GetEightBytes(std::array<unsigned char, 8>& bytes) const
{
    if (m_kind != kPropertyEightBytes || !m_block)
        return false;
    std::memcpy(bytes.data(), m_block->bytes, bytes.size());
    return true;
}

bool PropertyValue::GetVector3(CVect3D& v) const
{
    if (m_kind != kPropertyVector3 || !m_block)
        return false;
    std::memcpy(&v, m_block->bytes, sizeof(v));
    return true;
}

bool PropertyValue::GetVector4(CVect4D& v) const
{
    if (m_kind != kPropertyVector4 || !m_block)
        return false;
    std::memcpy(&v, m_block->bytes, sizeof(v));
    return true;
}

bool PropertyValue::operator==(const PropertyValue& other) const
{
    if (m_kind != other.m_kind || m_word != other.m_word)
        return false;
    if (!m_block != !other.m_block || !m_text != !other.m_text)
        return false;
    // Compares raw bytes, so 0.0 and -0.0 differ while two NaNs with the same bits are equal.
    if (m_block && std::memcmp(m_block->bytes, other.m_block->bytes, BlockBytes()) != 0)
        return false;
    return !m_text || *m_text == *other.m_text;
}

CMObject::CMObject() = default;

CMObject::~CMObject() = default;

const wchar_t* CMObject::GetName() const { return m_name.c_str(); }

void CMObject::SetName(const wchar_t* name) { m_name = name; }

CMObject::RareFields& CMObject::Rare()
{
    if (!m_rare)
        m_rare = std::make_unique<RareFields>();
    return *m_rare;
}

const PropertyMap& CMObject::GetProperties() const
{
    // Shared by all objects without RareFields, so that reading properties does not allocate them.
    static const PropertyMap kNone;
    return m_rare ? m_rare->properties : kNone;
}

// The object must have been made with new, and the caller may not touch it afterwards.
void CMObject::Release() { delete this; }

bool CMObject::ReservedQuery() const { return false; }

void CMObject::ReservedHook1() {}

void CMObject::ReservedHook2() {}

void CMObject::ReservedHook3() {}

bool CMObject::AssignName(const std::string& utf8)
{
    std::wstring wide;
    Utf8ToWide(wide, utf8);
    m_name = wide;
    return true;
}

bool CMObject::Save(ArchiveStreams& archive)
{
    BasicQzStream* out = archive.output;
    const PropertyMap& properties = GetProperties();
    bool ok = WriteString(out, m_name.str());
    ok = WriteValue(out, static_cast<int32_t>(properties.size())) && ok;
    for (const auto& [key, value] : properties) {
        ok = WriteString(out, key) && ok;
        const int32_t kind = value.GetKind();
        ok = WriteValue(out, kind) && ok;
        switch (kind) {
        case kPropertyInteger:
        case kPropertyInteger26:
            ok = WriteValue(out, value.GetWord()) && ok;
            break;
        case kPropertyVector3: {
            CVect3D v;
            value.GetVector3(v);
            ok = WriteValue(out, v) && ok;
            break;
        }
        case kPropertyVector4: {
            // A missing rotation is the identity.
            CVect4D v{0.0f, 0.0f, 0.0f, 1.0f};
            value.GetVector4(v);
            ok = WriteValue(out, v) && ok;
            break;
        }
        case kPropertyText: {
            const std::string* text = value.GetText();
            // A missing text goes out as an empty string, because Load expects a string after this
            // kind.
            ok = WriteString(out, text ? *text : std::string()) && ok;
            break;
        }
        // The other kinds, kPropertyEightBytes among them, are written as the kind alone, and Load
        // reads no value after them.
        default:
            break;
        }
    }
    return ok;
}

bool CMObject::Load(ArchiveStreams& archive)
{
    std::wstring name;
    ReadString(archive, name);
    if (archive.failed)
        return false;
    // The name is taken over at once, so it stays changed even when the properties after it turn
    // out to be cut short.
    m_name = name;

    int32_t count = 0;
    if (!ReadValue(archive, count))
        return false;
    // Zero and negative counts both mean that no properties follow; those already held are kept.
    if (count < 1)
        return true;
    // Refused before anything is read for it: a count no record of this size can hold.
    if (!archive.input || count > archive.input->BytesLeft() / kSmallestPropertyBytes) {
        // For example, 23 bytes left allow 23 / 5 = 4 properties, so a count of 5 ends here.
        archive.failed = true;
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        std::string key;
        int32_t kind = 0;
        ReadString(archive, key);
        ReadValue(archive, kind);
        if (archive.failed)
            return false;
        // Read the whole value before touching the map, so a cut-short field changes nothing.
        PropertyValue incoming(kind);
        bool replaces = true;
        switch (kind) {
        case kPropertyInteger:
        case kPropertyInteger26: {
            int32_t word = 0;
            ReadValue(archive, word);
            incoming.SetWord(kind, word);
            break;
        }
        case kPropertyVector3: {
            CVect3D v;
            ReadValue(archive, v);
            incoming.SetVector3(v);
            break;
        }
        case kPropertyVector4: {
            CVect4D v{0.0f, 0.0f, 0.0f, 1.0f};
            ReadBytes(archive, &v, sizeof(v));
            incoming.SetVector4(v);
            break;
        }
        case kPropertyText: {
            std::string text;
            ReadString(archive, text);
            incoming.SetText(text);
            break;
        }
        default:
            // A bare kind: an existing entry keeps its kind and value.
            replaces = false;
            break;
        }
        if (archive.failed)
            return false;
        // An existing entry is left alone by try_emplace, and a new key starts with the bare kind.
        // When a key repeats within the record, its last full value wins.
        auto entry = Rare().properties.try_emplace(key, kind).first;
        if (replaces)
            entry->second = std::move(incoming);
    }
    return true;
}

std::string CMObject::GetClassName() const
{
    if (m_rare && !m_rare->classNameOverride.empty())
        return m_rare->classNameOverride;
    int status = 0;
    // The typeid of *this names the dynamic class, so derived classes need no code of their own.
    // The returned buffer comes from malloc and belongs to the caller, hence the free on both ways
    // out.
    char* demangled = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
    if (status != 0 || !demangled) {
        std::free(demangled);
        return std::string();
    }
    std::string name = UnqualifiedName(demangled);
    std::free(demangled);
    return name;
}

void CMObject::CopyFrom(const CMObject& source)
{
    // Built before anything changes, so copying an object onto itself is harmless.
    std::wstring name = FormatW(L"%s-new", source.m_name.str());
    PropertyMap properties = source.GetProperties();
    m_name = name;
    // An empty source must still clear properties held here, but need not create RareFields just
    // to store an empty map. An override set on this object stays.
    if (!properties.empty() || m_rare)
        Rare().properties = std::move(properties);
}

bool CMObject::SetStringProperty(const std::string& key, const std::string& text)
{
    // Tests m_rare directly because Rare() would create the fields for a lookup that must fail
    // anyway.
    if (!m_rare)
        return false;
    auto entry = m_rare->properties.find(key);
    if (entry == m_rare->properties.end())
        return false;
    entry->second.SetText(text);
    return true;
}
