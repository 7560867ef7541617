/*
 * Checks the variant value type: number conversion, text forms, arrays, objects, equality and deep
 * copying. Values come from the Make functions and are held through QzVariantPtr. Containers keep
 * the pointers given to them, so a later change to a child shows through its parent until Clone
 * makes a separate tree. An operation that does not suit a kind answers with a default or false
 * instead of failing.
 */
#include "QzVariant.h"
#include "QzVariantNumber.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(QzVariantTest, NumbersConvertByTheirRoundingRules)
{
    struct Case {
        double value;
        std::int32_t asInt;
        std::uint32_t asUInt;
        bool asBool;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // AsInt rounds halves to the even neighbour (2.5 gives 2, 3.5 gives 4) and saturates outside
    // the int range. AsUInt cuts towards zero and wraps modulo 2^32: -2.5 becomes -2 and then
    // 4294967294, and 2^32 + 7 becomes 7. The 1e300 rows match clamping to 64 bits first and then
    // keeping the low 32 bits, which gives 4294967295 for the positive value and 0 for the
    // negative one.
    const Case cases[] = {
        {2.5, 2, 2u, true},
        {3.5, 4, 3u, true},
        {-2.5, -2, 4294967294u, true},
        {-1.0, -1, 4294967295u, true},
        {0.4, 0, 0u, true},
        {4294967296.0 + 7.0, 2147483647, 7u, true},
        {-3e9, -2147483647 - 1, static_cast<std::uint32_t>(-3000000000LL), true},
        {1e300, 2147483647, 4294967295u, true},
        {-1e300, -2147483647 - 1, 0u, true},
        {nan, 0, 0u, false},
        {0.0, 0, 0u, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.value);
        QzVariantPtr v = MakeDouble(row.value);
        EXPECT_EQ(v->AsInt(), row.asInt);
        EXPECT_EQ(v->AsUInt(), row.asUInt);
        // AsBool tests the value itself, not its rounded form: 0.4 is true although AsInt gives 0.
        // NaN counts as false.
        EXPECT_EQ(v->AsBool(), row.asBool);
    }
}

TEST(QzVariantTest, NumberTextsFollowTheType)
{
    struct Case {
        QzVariantPtr value;
        const char* text;
    };
    // The double rows fit a choice of the shorter form, counting two exponent digits: 0.001 is as
    // long as 1e-03 and stays fixed, while 0.0001 is longer than 1e-04 and switches. The leading
    // zero of the exponent is then left out, giving 1e-4 and 1e+9.
    const Case cases[] = {
        {MakeInt(3), "3"},
        {MakeInt(-42), "-42"},
        {MakeUInt(4294967295u), "4294967295"},
        {MakeBool(true), "true"},
        {MakeBool(false), "false"},
        {MakeDouble(0.1), "0.1"},
        {MakeFloat(0.1f), "0.1"},
        {MakeDouble(0.5), "0.5"},
        {MakeDouble(1e9), "1e+9"},
        {MakeDouble(123456789.0), "123456789"},
        {MakeDouble(0.0001), "1e-4"},
        {MakeDouble(0.001), "0.001"},
        {MakeDouble(2.5), "2.5"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.value->AsString(), row.text);
    }
    // The float form would print the float's own digits, not the double's.
    EXPECT_EQ(QzNumberText(static_cast<double>(0.1f)), "0.1");
    // 0.1f widened to double is 0.10000000149011612, yet it prints as 0.1. The sum in the next
    // check is not the exact value of a float and keeps its full 17 digits.
    EXPECT_EQ(MakeDouble(static_cast<double>(0.1f))->AsString(), "0.1");
    EXPECT_EQ(MakeDouble(0.1 + 0.2)->AsString(), "0.30000000000000004");
    EXPECT_EQ(MakeInt(7)->AsWString(), L"7");
}

TEST(QzVariantTest, StringsReadAsDecimalNumbers)
{
    struct Case {
        const char* text;
        std::int32_t asInt;
        std::uint32_t asUInt;
        double asDouble;
        bool asBool;
    };
    // Leading blanks and trailing text are tolerated, but an integer out of range gives 0 instead
    // of the nearest limit: 4294967295 fits AsUInt and reads as 0 through AsInt. AsBool follows
    // AsInt, so that same text is false, and so is the word "true". For 1e999 the integer forms
    // stop at the "e" and give 1, while the double overflows and gives 0.0.
    const Case cases[] = {
        {"42abc", 42, 42u, 42.0, true},
        {"  -7", -7, 4294967289u, -7.0, true},
        {"-1", -1, 4294967295u, -1.0, true},
        {"0", 0, 0u, 0.0, false},
        {"true", 0, 0u, 0.0, false},
        {"yes", 0, 0u, 0.0, false},
        {"", 0, 0u, 0.0, false},
        {"99999999999", 0, 0u, 99999999999.0, false},
        {"4294967295", 0, 4294967295u, 4294967295.0, false},
        {"4294967296", 0, 0u, 4294967296.0, false},
        {"2.75", 2, 2u, 2.75, true},
        {"1e999", 1, 1u, 0.0, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        QzVariantPtr v = MakeString(row.text);
        EXPECT_EQ(v->AsInt(), row.asInt);
        EXPECT_EQ(v->AsUInt(), row.asUInt);
        EXPECT_EQ(v->AsDouble(), row.asDouble);
        EXPECT_EQ(v->AsBool(), row.asBool);
    }
    EXPECT_EQ(MakeString("0.25")->AsFloat(), 0.25f);
    // 1e99 fits a double but not a float, and the overflow gives 0 rather than infinity.
    EXPECT_EQ(MakeString("1e99")->AsFloat(), 0.0f);
    EXPECT_EQ(MakeString("\xC3\xA9t\xC3\xA9")->AsWString(), L"\u00E9t\u00E9");
}

TEST(QzVariantTest, EveryKindAnswersEveryOperation)
{
    const std::vector<QzVariantPtr> scalars = {MakeNull(), MakeBool(true), MakeInt(5), MakeString("5")};
    for (const auto& v : scalars) {
        SCOPED_TRACE(v->AsString());
        // IsEmpty asks about children, not about the value, so Int 5 and the string "5" are both
        // empty.
        EXPECT_TRUE(v->IsEmpty());
        EXPECT_EQ(v->Size(), 0);
        EXPECT_FALSE(v->HasIndex(0));
        EXPECT_FALSE(v->HasMember("a"));
        EXPECT_EQ(v->GetAt(0), nullptr);
        EXPECT_EQ(v->GetMember("a"), nullptr);
        QzVariantPtr passed = MakeInt(1);
        EXPECT_FALSE(v->SetAt(0, passed));
        EXPECT_FALSE(v->SetMember("a", passed));
        // A refused set must not hold on to the value: a count of 1 means that only the local
        // pointer owns it.
        EXPECT_EQ(passed.use_count(), 1);
        EXPECT_FALSE(v->RemoveMember("a"));
        EXPECT_TRUE(v->GetKeys().empty());
        // The addresses are compared, because the getters return references. Kinds without
        // children all refer to the same shared empty containers.
        EXPECT_EQ(&v->GetElements(), &QzEmptyElements());
        EXPECT_EQ(&v->GetMembers(), &QzEmptyMembers());
        EXPECT_EQ(v->GetMemberInt("a", 9), 9);
        EXPECT_FALSE(v->GetMemberBool("a"));
        EXPECT_EQ(v->GetElementFloat(3, 1.0f), 1.0f);
    }
    EXPECT_TRUE(MakeNull()->IsNull());
    EXPECT_FALSE(MakeInt(0)->IsNull());
    EXPECT_EQ(MakeNull()->AsString(), "");
    EXPECT_EQ(MakeObject()->AsInt(), 0);
    EXPECT_EQ(MakeArray(1)->AsString(), "");
}

TEST(QzVariantTest, ArraysHoldIndexedElements)
{
    QzVariantPtr a = MakeArray(2);
    EXPECT_EQ(a->Size(), 2);
    EXPECT_FALSE(a->IsEmpty());
    EXPECT_TRUE(a->HasIndex(1));
    EXPECT_FALSE(a->HasIndex(2));
    EXPECT_FALSE(a->HasIndex(-1));
    // An index inside the array exists even while its slot still holds a null pointer, so HasIndex
    // alone does not allow the pointer to be used.
    EXPECT_EQ(a->GetAt(0), nullptr);
    EXPECT_EQ(a->GetElementInt(0), 0);
    EXPECT_TRUE(a->SetAt(1, MakeDouble(2.5)));
    // SetAt never extends the array; the size is fixed by MakeArray, so index 2 of 2 is refused.
    EXPECT_FALSE(a->SetAt(2, MakeInt(1)));
    EXPECT_FALSE(a->SetAt(-1, MakeInt(1)));
    // The stored 2.5 is rounded as in AsInt, half to even, and gives 2, while the float getter
    // returns 2.5.
    EXPECT_EQ(a->GetElementInt(1), 2);
    EXPECT_EQ(a->GetElementFloat(1, 9.0f), 2.5f);
    EXPECT_EQ(a->GetElementFloat(3, 1.0f), 1.0f);
    EXPECT_EQ(a->GetElements().size(), 2u);
    EXPECT_TRUE(MakeArray(0)->IsEmpty());
    // A negative size is treated as zero.
    EXPECT_EQ(MakeArray(-3)->Size(), 0);
}

TEST(QzVariantTest, ObjectsKeepKeysInByteOrder)
{
    QzVariantPtr o = MakeObject();
    EXPECT_TRUE(o->IsEmpty());
    EXPECT_TRUE(o->SetMember("b", MakeInt(2)));
    EXPECT_TRUE(o->SetMember("a", MakeBool(true)));
    EXPECT_TRUE(o->SetMember("\xC3\xA9", MakeInt(3)));
    EXPECT_TRUE(o->SetMember("B", MakeInt(4)));
    // Keys are ordered by unsigned byte value: "B" is 0x42, "a" is 0x61, "b" is 0x62, and the
    // accented letter starts with 0xC3 and comes last.
    EXPECT_EQ(o->GetKeys(), (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
    // Size counts array elements only, so an object with four members still reports 0. Use IsEmpty
    // or GetMembers to ask about an object.
    EXPECT_EQ(o->Size(), 0);
    EXPECT_FALSE(o->IsEmpty());
    EXPECT_EQ(o->GetMemberInt("b", 0), 2);
    EXPECT_EQ(o->GetMemberInt("z", -5), -5);
    EXPECT_TRUE(o->GetMemberBool("a"));
    // Setting an existing key replaces its value, so the count below is still 4, and removing an
    // unknown key does not change it either.
    EXPECT_TRUE(o->SetMember("b", MakeInt(7)));
    EXPECT_EQ(o->GetMember("b")->AsInt(), 7);
    EXPECT_FALSE(o->RemoveMember("zz"));
    EXPECT_EQ(o->GetMembers().size(), 4u);
    EXPECT_TRUE(o->RemoveMember("b"));
    EXPECT_FALSE(o->HasMember("b"));
    EXPECT_EQ(o->GetMembers().size(), 3u);
}

TEST(QzVariantTest, AnEmptyMemberReadsLikeAMissingOne)
{
    QzVariantPtr o = MakeObject();
    // A null pointer is accepted as a value and creates the key. HasMember then says yes, but the
    // typed getters return their defaults as if the key were missing.
    ASSERT_TRUE(o->SetMember("n", nullptr));
    ASSERT_TRUE(o->HasMember("n"));
    EXPECT_EQ(o->GetMemberInt("n", -5), -5);
    EXPECT_FALSE(o->GetMemberBool("n"));
}

TEST(QzVariantTest, MemberBuildersMakeNestedObjects)
{
    QzVariantMembers dims;
    PutMember(dims, "l", 10);
    PutMember(dims, "t", -20);
    QzVariantMembers record;
    PutMember(record, "dims", std::move(dims));
    PutMember(record, "maximized", true);
    // Putting the same name again overwrites the first value, so the object ends up with false.
    PutMember(record, "maximized", false);
    QzVariantPtr o = MakeObject(record);
    ASSERT_TRUE(o->HasMember("dims"));
    EXPECT_EQ(o->GetMember("dims")->GetType(), QzVariantType::Object);
    EXPECT_EQ(o->GetMember("dims")->GetMemberInt("t", 0), -20);
    // The builder has to keep a bool as Bool; stored as an Int it would differ under Equals and in
    // JSON text.
    EXPECT_EQ(o->GetMember("maximized")->GetType(), QzVariantType::Bool);
    EXPECT_FALSE(o->GetMemberBool("maximized"));
}

TEST(QzVariantTest, EqualityNeedsTheSameTypeCode)
{
    struct Case {
        QzVariantPtr a;
        QzVariantPtr b;
        bool equal;
    };
    // ab and ba get the same members in opposite order and must compare equal, while other has as
    // many members under different names.
    QzVariantPtr ab = MakeObject();
    ab->SetMember("a", MakeInt(1));
    ab->SetMember("b", MakeString("x"));
    QzVariantPtr ba = MakeObject();
    ba->SetMember("b", MakeString("x"));
    ba->SetMember("a", MakeInt(1));
    QzVariantPtr other = MakeObject();
    other->SetMember("a", MakeInt(1));
    other->SetMember("c", MakeString("x"));
    QzVariantPtr arr12 = MakeArray(2);
    arr12->SetAt(0, MakeInt(1));
    arr12->SetAt(1, MakeInt(2));
    QzVariantPtr arr21 = MakeArray(2);
    arr21->SetAt(0, MakeInt(2));
    arr21->SetAt(1, MakeInt(1));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Types must match before values count, so Int 1 differs from Double 1.0 and null differs from
    // an empty string. NaN equals NaN here, unlike with the == operator. Arrays compare slot by
    // slot, and two unset slots are equal.
    const Case cases[] = {
        {MakeInt(1), MakeDouble(1.0), false},
        {MakeBool(true), MakeInt(1), false},
        {MakeInt(1), MakeInt(1), true},
        {MakeFloat(0.5f), MakeFloat(0.5f), true},
        {MakeDouble(0.1), MakeDouble(0.1), true},
        {MakeDouble(nan), MakeDouble(nan), true},
        {MakeUInt(1), MakeUInt(2), false},
        {MakeNull(), MakeNull(), true},
        {MakeNull(), MakeString(""), false},
        {MakeString("a"), MakeString("a"), true},
        {MakeString("a"), MakeString("A"), false},
        {MakeInt(1), nullptr, false},
        {ab, ba, true},
        {ab, other, false},
        {ab, MakeObject(), false},
        {arr12, arr21, false},
        {arr12, arr12->Clone(), true},
        {MakeArray(1), MakeArray(1), true},
        {MakeArray(1), MakeArray(2), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].a->Equals(cases[i].b), cases[i].equal);
        // Equality must hold in both directions; the reverse call is left out for a null pointer,
        // which has no object to call.
        if (cases[i].b) {
            EXPECT_EQ(cases[i].b->Equals(cases[i].a), cases[i].equal);
        }
    }
}

TEST(QzVariantTest, CloneCopiesDeeplyAndKeepsTypes)
{
    // Slot 2 stays unset, so that the copy can be checked for keeping a null pointer there.
    QzVariantPtr inner = MakeArray(3);
    inner->SetAt(0, MakeFloat(0.25f));
    inner->SetAt(1, MakeUInt(4000000000u));
    QzVariantPtr o = MakeObject();
    o->SetMember("list", inner);
    o->SetMember("name", MakeString("v"));
    o->SetMember("none", MakeNull());
    QzVariantPtr copy = o->Clone();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->Equals(o));
    // These compare pointers, not contents: different addresses show that the children were copied
    // and are not shared with the source.
    EXPECT_NE(copy->GetMember("list"), o->GetMember("list"));
    EXPECT_NE(copy->GetMember("name"), o->GetMember("name"));
    EXPECT_EQ(copy->GetMember("list")->GetAt(0)->GetType(), QzVariantType::Float);
    EXPECT_EQ(copy->GetMember("list")->GetAt(1)->AsUInt(), 4000000000u);
    EXPECT_EQ(copy->GetMember("list")->GetAt(2), nullptr);
    // The object still holds this same array, so the change reaches o but not the copy, which
    // keeps 0.25 and is no longer equal.
    inner->SetAt(0, MakeInt(9));
    EXPECT_EQ(copy->GetMember("list")->GetAt(0)->AsFloat(), 0.25f);
    EXPECT_FALSE(copy->Equals(o));
}

} // namespace
