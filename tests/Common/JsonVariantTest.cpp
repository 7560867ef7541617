/*
 * Checks the conversion between JSON text and variant trees in both directions. Reading goes from
 * text through JsonFromText to a JsonValue, then through QzVariantFromJson to a variant; writing
 * goes through QzVariantToJson and the ToText of the JsonValue. Two helpers wrap these paths, and
 * the round-trip tests chain them, so a mismatch between reader and writer shows up there. Scalars
 * are tested inside a one-element array, because a bare scalar is neither accepted as root text
 * nor written as one.
 */
#include "JsonVariant.h"

#include "JsonValue.h"
#include "QzVariant.h"

#include <gtest/gtest.h>

#include <string>

namespace {

QzVariantPtr FromText(const std::wstring& text) { return QzVariantFromJson(JsonFromText(text)); }

std::wstring ToText(const QzVariantPtr& value)
{
    JsonValue json;
    QzVariantToJson(json, value);
    return json.ToText();
}

TEST(JsonVariantTest, NumbersBecomeIntWhenIntegralInRange)
{
    struct Case {
        const wchar_t* element;
        QzVariantPtr expected;
    };
    // The type follows the value, not the spelling: 2.0 becomes Int 2, while 2147483648 and beyond
    // no longer fits and becomes a Double. The reader takes 0x10 as 16, and 08 turns into a null
    // element without spoiling the array around it.
    const Case cases[] = {
        {L"3", MakeInt(3)},
        {L"2.0", MakeInt(2)},
        {L"-2147483648", MakeInt(-2147483647 - 1)},
        {L"2147483647", MakeInt(2147483647)},
        {L"3.5", MakeDouble(3.5)},
        {L"2.5", MakeDouble(2.5)},
        {L"3000000000", MakeDouble(3000000000.0)},
        {L"-2147483649", MakeDouble(-2147483649.0)},
        {L"1e300", MakeDouble(1e300)},
        {L"0x10", MakeInt(16)},
        {L"true", MakeBool(true)},
        {L"false", MakeBool(false)},
        {L"null", MakeNull()},
        {L"08", MakeNull()},
        {L"\"a\\u00e9\"", MakeString("a\xC3\xA9")},
        {L"\"\\uD83D\\uDE00\"", MakeString("\xF0\x9F\x98\x80")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.element)));
        QzVariantPtr array = FromText(std::wstring(L"[") + row.element + L"]");
        ASSERT_TRUE(array);
        ASSERT_EQ(array->Size(), 1);
        // Equals compares the type as well as the value, so a Double 2.0 in place of Int 2 would
        // fail here.
        EXPECT_TRUE(array->GetAt(0)->Equals(row.expected));
    }
}

TEST(JsonVariantTest, ObjectsKeepTheLastOfDuplicateNames)
{
    QzVariantPtr o = FromText(L"{\"b\": [1, \"x\", {}], \"a\": 1, \"a\": {\"z\": false}}");
    ASSERT_TRUE(o);
    // The keys come back sorted although "b" is written first, and the repeated "a" is listed
    // once.
    EXPECT_EQ(o->GetKeys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(o->GetMember("a")->GetType(), QzVariantType::Object);
    // GetMemberBool also answers false for a missing member, so the HasMember check below is what
    // proves that "z" was read.
    EXPECT_FALSE(o->GetMember("a")->GetMemberBool("z"));
    EXPECT_TRUE(o->GetMember("a")->HasMember("z"));
    EXPECT_EQ(o->GetMember("b")->Size(), 3);
    EXPECT_EQ(o->GetMember("b")->GetAt(1)->AsString(), "x");
    EXPECT_EQ(o->GetMember("b")->GetAt(2)->GetType(), QzVariantType::Object);
}

TEST(JsonVariantTest, InvalidTextsGiveNull)
{
    // The scalars 42 and "s" are refused at the root, a leading U+FEFF is not skipped, and 129
    // nested arrays are too deep.
    const std::wstring texts[] = {L"", L"42", L"\"s\"", L"[1", L"{\"a\":1,}", L"\uFEFF{}", std::wstring(129, L'[') + std::wstring(129, L']')};
    for (const auto& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 20)));
        JsonValue json;
        EXPECT_NO_THROW(json = JsonFromText(text));
        EXPECT_EQ(json.GetType(), JsonType::Null);
        QzVariantPtr v = QzVariantFromJson(json);
        // Failure gives a variant of null type, not a null pointer, so the lookups below can run
        // and return their defaults.
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->IsNull());
        EXPECT_FALSE(v->HasMember("dims"));
        EXPECT_EQ(v->GetMemberInt("l", 7), 7);
    }
}

TEST(JsonVariantTest, VariantsWriteTheirOwnTexts)
{
    // Slot 1 is never set and holds a null pointer; it is written as null, just like the MakeNull
    // in slot 2.
    QzVariantPtr list = MakeArray(3);
    list->SetAt(0, MakeFloat(0.25f));
    list->SetAt(2, MakeNull());
    struct Case {
        QzVariantPtr value;
        const wchar_t* text;
    };
    const Case cases[] = {
        {MakeFloat(0.25f), L"0.25"},
        {MakeUInt(4294967295u), L"4294967295"},
        {MakeBool(false), L"false"},
        {MakeInt(-7), L"-7"},
        {MakeDouble(0.1), L"0.1"},
        {MakeDouble(1e9), L"1e+9"},
        {MakeString("say \"hi\" \xC3\xA9"), L"\"say \\\"hi\\\" \\u00E9\""},
        {MakeString("\xF0\x9F\x98\x80"), L"\"\\uD83D\\uDE00\""},
        {MakeNull(), L"null"},
        {list, L"[0.25,null,null]"},
        {MakeObject(), L"{}"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.text)));
        QzVariantPtr wrapper = MakeArray(1);
        wrapper->SetAt(0, row.value);
        EXPECT_EQ(ToText(wrapper), std::wstring(L"[") + row.text + L"]");
    }
    // Scalars at the root have no text of their own, but do convert.
    JsonValue json;
    QzVariantToJson(json, MakeInt(5));
    EXPECT_EQ(json.ToText(), L"");
    EXPECT_EQ(json.AsInt(), 5);
}

TEST(JsonVariantTest, PlacementRecordRoundTrips)
{
    QzVariantMembers dims;
    // The members go in as r, l, t, b but are written as b, l, r, t, because the text follows the
    // key order.
    PutMember(dims, "r", 1920);
    PutMember(dims, "l", -8);
    PutMember(dims, "t", 0);
    PutMember(dims, "b", 1080);
    QzVariantMembers record;
    PutMember(record, "maximized", false);
    // The move hands the nested members over, so dims must not be read after this line.
    PutMember(record, "dims", std::move(dims));
    QzVariantPtr placement = MakeObject(record);

    const std::wstring text = ToText(placement);
    EXPECT_EQ(text, L"{\"dims\":{\"b\":1080,\"l\":-8,\"r\":1920,\"t\":0},\"maximized\":false}");
    QzVariantPtr back = FromText(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Equals(placement));
    EXPECT_EQ(back->GetMember("dims")->GetMemberInt("l", 0), -8);
}

TEST(JsonVariantTest, MixedTreesRoundTripThroughText)
{
    QzVariantPtr o = MakeObject();
    QzVariantPtr list = MakeArray(4);
    list->SetAt(0, MakeDouble(2.5));
    list->SetAt(1, MakeString("tab\there/\xC3\xA9"));
    list->SetAt(2, MakeBool(true));
    list->SetAt(3, MakeObject());
    o->SetMember("z", list);
    o->SetMember("\xC3\xA9 key", MakeInt(-3));
    // An empty name and an empty string are both ordinary values and have to survive the trip.
    o->SetMember("", MakeString(""));
    QzVariantPtr back = FromText(ToText(o));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Equals(o));
    // Ints come back as Ints, so a Double holding 3.0 does not survive as a Double.
    QzVariantPtr whole = MakeArray(1);
    whole->SetAt(0, MakeDouble(3.0));
    QzVariantPtr read = FromText(ToText(whole));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->GetAt(0)->GetType(), QzVariantType::Int);
}

} // namespace
