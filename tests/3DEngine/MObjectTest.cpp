/*
 * Pins down the archive record of an object, the copying of its properties and the linked list of
 * live instances. The record tests spell out bytes by hand and either compare them with what Save
 * writes or feed them to Load, then check its answer, the failure flag and the bytes left unread.
 * FillEveryKind and EveryKindRecord describe one object from both sides, so a change to either
 * needs its match in the other. The instance list is static for each type, so its tests count from
 * a starting value or use a type of their own.
 */
#include "MObject.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"

#include "AllocationProbe.h"
#include "RecordBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace enginetest {

// Adds nothing of its own, yet GetClassName answers "CMThing" for it, without the namespace and
// even through a CMObject reference.
class CMThing : public CMObject {};

// The override takes the place of the type's own name in GetClassName. It belongs to this one
// object: CopyFrom does not hand it on.
class CMRenamed : public CMObject {
public:
    explicit CMRenamed(const std::string& name) { SetClassNameOverride(name); }
};

// Each Tag makes a separate base class with its own static list, so a test with a private tag can
// expect exact counts whatever other objects are alive.
template <class Tag>
class Listed : public CObjListMaintainer<Listed<Tag>> {};

} // namespace enginetest

namespace {

using enginetest::CMThing;
using Bytes = RecordBytes::Bytes;

// Returns a copy of the written bytes, because the memory file ends with this function. A failed
// save is reported but does not stop the caller.
Bytes Saved(CMObject& object)
{
    CMemFileSZ mem;
    ArchiveStreams archive(&mem, &mem);
    EXPECT_TRUE(object.Save(archive));
    return Bytes(mem.GetData(), mem.GetData() + mem.GetSize());
}

struct LoadResult {
    bool answer;
    bool failed;
    int64_t left;
};

// Reports the outcome instead of asserting it, since some callers expect the load to fail. Load
// has to finish before the flag and the remaining bytes are read; a record consumed to its end
// leaves 0.
LoadResult LoadInto(CMObject& object, const Bytes& bytes)
{
    CMemFileSZ mem(bytes.data(), bytes.size());
    ArchiveStreams archive(&mem, &mem);
    bool answer = object.Load(archive);
    return {answer, archive.failed, mem.BytesLeft()};
}

// The kind is a parameter because several kinds hold a 32-bit word, and it decides whether the
// word is archived: kinds 1 and 26 are written with their value, kind 9 without it.
PropertyValue Word(int32_t kind, int32_t word)
{
    PropertyValue v;
    v.SetWord(kind, word);
    return v;
}

PropertyValue Vector3(float x, float y, float z)
{
    PropertyValue v;
    v.SetVector3({x, y, z});
    return v;
}

PropertyValue Vector4(float x, float y, float z, float w)
{
    PropertyValue v;
    v.SetVector4({x, y, z, w});
    return v;
}

PropertyValue Text(const std::string& text)
{
    PropertyValue v;
    v.SetText(text);
    return v;
}

// This value exists only in memory. The record keeps the key and kind 3, so a loaded property of
// this kind has no bytes to give.
PropertyValue EightBytes()
{
    PropertyValue v;
    v.SetEightBytes({1, 2, 3, 4, 5, 6, 7, 8});
    return v;
}

// One property of every kind, under keys whose byte order differs from a signed-char order
// ("\xC3\xA9" sorts last) and from a case-blind one ("Zeta" before "alpha").
void FillEveryKind(CMObject& object)
{
    object.SetName(L"Sh\u00E9lf");
    // The keys go in out of order on purpose, so that a save in insertion order would not match
    // the expected record.
    object.SetProperty("alpha", Word(kPropertyInteger, -7));
    object.SetProperty("Zeta", Word(kPropertyInteger26, 123456));
    object.SetProperty("block", EightBytes());
    object.SetProperty("pos", Vector3(1.5f, -2.0f, 3.0f));
    object.SetProperty("rot", Vector4(0.1f, 0.2f, 0.3f, 0.9f));
    object.SetProperty("text", Text("h\xC3\xA9llo"));
    object.SetProperty("other", Word(9, 77));
    // These three have a kind but no value, which is a different state from holding zeros or an
    // empty text: their getters report the value as missing.
    object.SetProperty("pos.none", PropertyValue(kPropertyVector3));
    object.SetProperty("rot.none", PropertyValue(kPropertyVector4));
    object.SetProperty("text.none", PropertyValue(kPropertyText));
    object.SetProperty("\xC3\xA9", Word(kPropertyInteger, 1));
}

// The layout is the name, a 32-bit property count, then key, kind and value for each property.
// Keys sort by unsigned byte: "Zeta" starts with 0x5A, "alpha" with 0x61 and the last key with
// 0xC3.
Bytes EveryKindRecord()
{
    RecordBytes r;
    r.String("Sh\xC3\xA9lf").Int32(11);
    r.String("Zeta").Int32(26).Int32(123456);
    r.String("alpha").Int32(1).Int32(-7);
    // Kinds 3 and 9 write no value bytes, so the next key follows the kind directly.
    r.String("block").Int32(3);
    r.String("other").Int32(9);
    r.String("pos").Int32(4).Floats({1.5f, -2.0f, 3.0f});
    // A vector without a value still fills its place in the record, with zeros for three
    // components and 0, 0, 0, 1 for four. Leaving it out would shift every field after it.
    r.String("pos.none").Int32(4).Floats({0, 0, 0});
    r.String("rot").Int32(5).Floats({0.1f, 0.2f, 0.3f, 0.9f});
    r.String("rot.none").Int32(5).Floats({0, 0, 0, 1});
    r.String("text").Int32(6).String("h\xC3\xA9llo");
    r.String("text.none").Int32(6).String("");
    r.String("\xC3\xA9").Int32(1).Int32(1);
    return r.Data();
}

TEST(MObjectRecordTest, ObjectWithoutPropertiesIsNameAndZeroCount)
{
    struct Case {
        const wchar_t* name;
        Bytes record;
    };
    const Case cases[] = {
        {L"", {0x00, 0, 0, 0, 0}},
        {L"Box", {0x03, 'B', 'o', 'x', 0, 0, 0, 0}},
        {L"\u00E9", {0x02, 0xC3, 0xA9, 0, 0, 0, 0}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.name)));
        CMThing object;
        object.SetName(row.name);
        EXPECT_EQ(Saved(object), row.record);

        CMThing loaded;
        // A name set beforehand shows that loading replaces it, which a fresh object could not
        // show for the first row.
        loaded.SetName(L"before");
        LoadResult result = LoadInto(loaded, row.record);
        EXPECT_TRUE(result.answer);
        EXPECT_FALSE(result.failed);
        EXPECT_EQ(result.left, 0);
        EXPECT_EQ(std::wstring(loaded.GetName()), row.name);
        EXPECT_TRUE(loaded.GetProperties().empty());
    }
}

TEST(MObjectRecordTest, EveryKindIsWrittenInKeyOrderWithItsValueBytes)
{
    CMThing object;
    FillEveryKind(object);
    Bytes expected = EveryKindRecord();
    Bytes saved = Saved(object);
    // Compared on its own as well, so that a missing or extra field shows up at once as a
    // difference in length.
    EXPECT_EQ(saved.size(), expected.size());
    EXPECT_EQ(saved, expected);
}

TEST(MObjectRecordTest, EveryKindReadsBack)
{
    CMThing loaded;
    LoadResult result = LoadInto(loaded, EveryKindRecord());
    ASSERT_TRUE(result.answer);
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(result.left, 0);
    EXPECT_EQ(std::wstring(loaded.GetName()), L"Sh\u00E9lf");

    struct Case {
        const char* key;
        PropertyValue value;
    };
    // Values that are not archived come back as bare kinds; missing vectors come back as
    // the bytes written for them.
    const Case cases[] = {
        {"Zeta", Word(kPropertyInteger26, 123456)},
        {"alpha", Word(kPropertyInteger, -7)},
        {"block", PropertyValue(kPropertyEightBytes)},
        {"other", PropertyValue(9)},
        {"pos", Vector3(1.5f, -2.0f, 3.0f)},
        {"pos.none", Vector3(0, 0, 0)},
        {"rot", Vector4(0.1f, 0.2f, 0.3f, 0.9f)},
        {"rot.none", Vector4(0, 0, 0, 1)},
        {"text", Text("h\xC3\xA9llo")},
        {"text.none", Text("")},
        {"\xC3\xA9", Word(kPropertyInteger, 1)},
    };
    const PropertyMap& properties = loaded.GetProperties();
    // With equal sizes, finding each listed key below also proves that nothing else was loaded.
    ASSERT_EQ(properties.size(), std::size(cases));
    for (const auto& row : cases) {
        SCOPED_TRACE(row.key);
        auto found = properties.find(row.key);
        ASSERT_NE(found, properties.end());
        EXPECT_TRUE(found->second == row.value);
    }
    // The kind came back but the value did not, so the getter must answer false and not hand out
    // zeros.
    std::array<unsigned char, 8> bytes{};
    EXPECT_FALSE(properties.at("block").GetEightBytes(bytes));

    // The values that were not archived are not written either: the record comes back whole.
    EXPECT_EQ(Saved(loaded), EveryKindRecord());
}

TEST(MObjectRecordTest, LoadingMergesIntoTheProperties)
{
    CMThing object;
    object.SetProperty("kept", Word(kPropertyInteger, 5));
    object.SetProperty("bare", Text("old"));
    object.SetProperty("retyped", Text("gone"));
    object.SetProperty("reset", Vector3(1, 2, 3));

    RecordBytes r;
    r.String("N").Int32(4);
    r.String("bare").Int32(9);                        // a bare kind leaves the entry alone
    r.String("new.bare").Int32(12);                   // and adds a new one without a value
    r.String("reset").Int32(26).Int32(-1);            // an integer replaces a vector
    r.String("retyped").Int32(4).Floats({4, 5, 6});   // a vector replaces a text
    LoadResult result = LoadInto(object, r.Data());
    ASSERT_TRUE(result.answer);

    const PropertyMap& p = object.GetProperties();
    // Four entries from before the load plus "new.bare"; the other three keys in the record were
    // already there. "kept" is not in the record and must survive, so Load may not clear the map
    // first.
    ASSERT_EQ(p.size(), 5u);
    EXPECT_TRUE(p.at("kept") == Word(kPropertyInteger, 5));
    EXPECT_TRUE(p.at("bare") == Text("old"));
    EXPECT_TRUE(p.at("new.bare") == PropertyValue(12));
    EXPECT_TRUE(p.at("reset") == Word(kPropertyInteger26, -1));
    EXPECT_TRUE(p.at("retyped") == Vector3(4, 5, 6));
}

TEST(MObjectRecordTest, RecordCutShortFailsAndKeepsOnlyWholeFields)
{
    CMThing source;
    FillEveryKind(source);
    const Bytes whole = Saved(source);
    // Tries every proper prefix, from no bytes to all but the last one. None can pass for a
    // shorter valid record, because the count of 11 stands near the start and promises properties
    // that the prefix does not hold in full.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        CMThing loaded;
        loaded.SetName(L"before");
        // A key the record does not contain, to show that a failed load leaves earlier properties
        // as they were.
        loaded.SetProperty("zz.before", Word(kPropertyInteger, 3));
        LoadResult result = LoadInto(loaded, Bytes(whole.begin(), whole.begin() + cut));
        EXPECT_FALSE(result.answer);
        EXPECT_TRUE(result.failed);
        std::wstring name = loaded.GetName();
        // Either the old name or the complete new one is allowed; a cut inside the name must not
        // leave part of it behind.
        EXPECT_TRUE(name == L"before" || name == source.GetName());
        for (const auto& [key, value] : loaded.GetProperties()) {
            SCOPED_TRACE(key);
            if (key == "zz.before") {
                EXPECT_TRUE(value == Word(kPropertyInteger, 3));
                continue;
            }
            // Whatever arrived arrived whole (the lost values excepted).
            auto original = source.GetProperties().find(key);
            ASSERT_NE(original, source.GetProperties().end());
            // These five differ from the source even after a full load: two lose their values and
            // three come back with the bytes written in place of a missing value. For them only
            // the kind is compared.
            if (key != "block" && key != "other" && key != "pos.none" && key != "rot.none" && key != "text.none") {
                EXPECT_TRUE(value == original->second);
            }
            EXPECT_EQ(value.GetKind(), original->second.GetKind());
        }
    }
}

TEST(MObjectRecordTest, CountIsCheckedAgainstTheBytesLeft)
{
    // The smallest property is an empty key and a kind: five bytes.
    const Bytes minimal = {0x00, 9, 0, 0, 0};
    struct Case {
        const char* name;
        int32_t count;
        int properties; // minimal properties after the count
        bool ok;
        std::size_t entries;
    };
    // Three minimal properties take 15 bytes while four need at least 20, so a count of 4 is
    // refused before any is read. The three that fit are identical and share one key, hence a
    // single entry. A negative count is accepted as no properties, with the 10 bytes after it left
    // unread.
    const Case cases[] = {
        {"largest_count", 0x7FFFFFFF, 2, false, 0},
        {"one_more_than_fits", 4, 3, false, 0},
        {"exactly_fits", 3, 3, true, 1},
        {"negative_reads_nothing_more", -5, 2, true, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        RecordBytes r;
        r.String("n").Int32(row.count);
        for (int i = 0; i < row.properties; ++i)
            r.Append(minimal);
        CMThing loaded;
        LoadResult result{};
        std::size_t largest = 0;
        {
            // The probe covers the load alone; building the record and the checks below would add
            // allocations of their own. Its result has to be taken before the scope ends.
            AllocationProbe probe;
            result = LoadInto(loaded, r.Data());
            largest = probe.Largest();
        }
        // Storage reserved for 0x7FFFFFFF properties would run to gigabytes. The small bound shows
        // that the count is held against the bytes present before memory is set aside for it.
        EXPECT_LT(largest, 4096u);
        EXPECT_EQ(result.answer, row.ok);
        EXPECT_EQ(result.failed, !row.ok);
        EXPECT_EQ(loaded.GetProperties().size(), row.entries);
        if (!row.ok || row.count < 1) {
            EXPECT_EQ(result.left, static_cast<int64_t>(row.properties * minimal.size())) << "nothing after the count is read";
        }
    }
}

// An existing key takes the text whatever kind it held, so a vector turns into a text here. An
// unknown key answers false and must not gain an entry as a side effect of the lookup.
TEST(MObjectTest, SetStringPropertyChangesOnlyExistingKeys)
{
    CMThing object;
    object.SetProperty("pos", Vector3(1, 2, 3));
    EXPECT_TRUE(object.SetStringProperty("pos", "text"));
    EXPECT_TRUE(object.GetProperties().at("pos") == Text("text"));
    EXPECT_FALSE(object.SetStringProperty("missing", "text"));
    EXPECT_EQ(object.GetProperties().count("missing"), 0u);
}

TEST(MObjectTest, CopyFromAppendsNewAndCopiesPropertiesDeeply)
{
    enginetest::CMRenamed source("CMSpecial");
    source.SetName(L"A");
    source.SetProperty("pos", Vector3(1, 2, 3));
    source.SetProperty("text", Text("t"));

    CMThing copy;
    // CopyFrom replaces the properties, unlike Load, which merges. This entry must be gone
    // afterwards, leaving the two from the source.
    copy.SetProperty("stale", Word(kPropertyInteger, 1));
    copy.CopyFrom(source);
    EXPECT_STREQ(copy.GetName(), L"A-new");
    EXPECT_EQ(copy.GetClassName(), "CMThing") << "the override is not copied";
    // Changing the source after the copy exposes shared storage: a copy that only held the same
    // pointers would now show 7, 7, 7 and "changed".
    source.SetProperty("pos", Vector3(7, 7, 7));
    source.SetStringProperty("text", "changed");
    const PropertyMap& p = copy.GetProperties();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_TRUE(p.at("pos") == Vector3(1, 2, 3));
    EXPECT_TRUE(p.at("text") == Text("t"));

    CMThing second;
    second.CopyFrom(copy);
    EXPECT_STREQ(second.GetName(), L"A-new-new");

    // Copying an object onto itself still adds the suffix, and the properties must not be cleared
    // before they have been read.
    second.CopyFrom(second);
    EXPECT_STREQ(second.GetName(), L"A-new-new-new");
    EXPECT_EQ(second.GetProperties().size(), 2u);
}

TEST(MObjectTest, PropertyValueCopiesOwnBlocksAndStrings)
{
    PropertyValue a = Vector4(1, 2, 3, 4);
    PropertyValue b = a;
    // If both values shared one block, b would now read 9 and not 4.
    a.SetVector4({9, 9, 9, 9});
    CVect4D v;
    ASSERT_TRUE(b.GetVector4(v));
    EXPECT_EQ(v.w, 4.0f);

    PropertyValue missing(kPropertyVector3);
    PropertyValue copy = missing;
    CVect3D w;
    EXPECT_FALSE(copy.GetVector3(w)) << "a missing block stays missing";

    PropertyValue text = Text("one");
    PropertyValue other = Word(kPropertyInteger, 2);
    // Assigns over a value of another kind, so the kind has to change along with the content.
    other = text;
    text.SetText("two");
    ASSERT_NE(other.GetText(), nullptr);
    EXPECT_EQ(*other.GetText(), "one");
    // Changing the kind drops the old text, and GetText then answers null. Callers have to check
    // the pointer before using it.
    other.SetWord(kPropertyInteger, 5);
    EXPECT_EQ(other.GetText(), nullptr);
}

TEST(MObjectTest, NamesAndClassNames)
{
    CMThing object;
    EXPECT_STREQ(object.GetName(), L"");
    // AssignName takes UTF-8 and converts it, while SetName takes a wide string; a null given to
    // SetName clears the name.
    EXPECT_TRUE(object.AssignName("caf\xC3\xA9"));
    EXPECT_STREQ(object.GetName(), L"caf\u00E9");
    object.SetName(nullptr);
    EXPECT_STREQ(object.GetName(), L"");

    CMObject plain;
    EXPECT_EQ(plain.GetClassName(), "CMObject");
    EXPECT_EQ(object.GetClassName(), "CMThing");
    const CMObject& asBase = object;
    EXPECT_EQ(asBase.GetClassName(), "CMThing");
    EXPECT_EQ(enginetest::CMRenamed("CMOverride").GetClassName(), "CMOverride");
    EXPECT_EQ(enginetest::CMRenamed("").GetClassName(), "CMRenamed");
}

TEST(MObjectTest, LiveObjectsAreListedNewestFirst)
{
    using List = CObjListMaintainer<CMObject>;
    // Other objects may be alive already, so the checks use this count and head as their starting
    // point.
    const int32_t before = List::GetCount();
    CMObject* oldHead = List::GetHead();
    {
        // Each new object becomes the head, so older links lead from c to b to a and on to the
        // previous head. They are destroyed in reverse order at the closing brace.
        CMThing a, b, c;
        EXPECT_EQ(List::GetCount(), before + 3);
        EXPECT_EQ(List::GetHead(), &c);
        EXPECT_EQ(c.GetOlder(), &b);
        EXPECT_EQ(b.GetOlder(), &a);
        EXPECT_EQ(a.GetOlder(), oldHead);
        EXPECT_EQ(c.GetNewer(), nullptr);
    }
    EXPECT_EQ(List::GetCount(), before);
    EXPECT_EQ(List::GetHead(), oldHead);
    if (oldHead) {
        // A link left here would point at a destroyed object.
        EXPECT_EQ(oldHead->GetNewer(), nullptr);
    }
}

struct OrderTag {};
using Listed = enginetest::Listed<OrderTag>;
using ListedList = CObjListMaintainer<Listed>;

// Follows only the newer links. WalkFromHead follows only the older ones, so a removal that mends
// one direction and not the other makes the two results differ.
std::vector<Listed*> WalkFromFirst()
{
    std::vector<Listed*> seen;
    for (Listed* p = ListedList::GetFirst(); p; p = p->GetNewer())
        seen.push_back(p);
    return seen;
}

// Inserting at the front turns the newest-first walk round, so the result compares directly with
// WalkFromFirst.
std::vector<Listed*> WalkFromHead()
{
    std::vector<Listed*> seen;
    for (Listed* p = ListedList::GetHead(); p; p = p->GetOlder())
        seen.insert(seen.begin(), p);
    return seen;
}

TEST(ObjListMaintainerTest, DestroyingInAnyOrderKeepsTheListWhole)
{
    // All six orders of three items, which between them remove the oldest, the middle, the newest
    // and the last one left.
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(testing::PrintToString(order));
        ASSERT_EQ(ListedList::GetCount(), 0);
        // Braced initializers run from left to right, so items[0] is the oldest and the list
        // starts in index order.
        std::unique_ptr<Listed> items[3] = {std::make_unique<Listed>(), std::make_unique<Listed>(),
                                            std::make_unique<Listed>()};
        std::vector<Listed*> alive = {items[0].get(), items[1].get(), items[2].get()};
        EXPECT_EQ(ListedList::GetFirst(), alive.front());
        EXPECT_EQ(ListedList::GetHead(), alive.back());
        for (int index : order) {
            // The raw pointer has to be looked up before the reset, after which get() returns
            // null.
            alive.erase(std::find(alive.begin(), alive.end(), items[index].get()));
            items[index].reset();
            EXPECT_EQ(ListedList::GetCount(), static_cast<int32_t>(alive.size()));
            EXPECT_EQ(WalkFromFirst(), alive);
            EXPECT_EQ(WalkFromHead(), alive);
            EXPECT_EQ(ListedList::GetFirst(), alive.empty() ? nullptr : alive.front());
            EXPECT_EQ(ListedList::GetHead(), alive.empty() ? nullptr : alive.back());
        }
    }
    // A new instance after the list emptied is first and head at once.
    Listed only;
    // This holds only if removing the last item cleared both ends of the list.
    EXPECT_EQ(ListedList::GetFirst(), &only);
    EXPECT_EQ(ListedList::GetHead(), &only);
}

} // namespace
