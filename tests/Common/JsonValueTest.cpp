/*
 * Pins down a tolerant JSON reader and writer: which texts are accepted, and how they are cleaned,
 * split, converted and written back. A text may be validated first, but Parse itself checks little
 * more than the outer brackets and the nesting depth, then keeps the cleaned text. A container is
 * split into children one level at a time, when its children or its type are asked for, and what
 * was not read is written back as it stood. Handles share reference-counted nodes and separate
 * before a write. Later cases compare the splitting with a plain splitter and the number reading
 * with strtod.
 */
#include "JsonValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::wstring Nested(int levels)
{
    return std::wstring(static_cast<std::size_t>(levels), L'[') + std::wstring(static_cast<std::size_t>(levels), L']');
}

TEST(JsonValueTest, ValidatorFollowsTheTolerantGrammar)
{
    struct Case {
        std::wstring text;
        bool valid;
    };
    // A trailing comma passes in an array but not in an object, where a name must follow. A lone
    // slash or a byte order mark is accepted after the root, while before it the mark is refused.
    // Numbers are checked loosely: "00", "08" and "1e+" pass here, though JsonIsNumberText refuses
    // them and they read as null. Objects count as levels too, so an object around Nested(127) is
    // 128 deep and passes, and around Nested(128) it is 129 deep and fails.
    const Case cases[] = {
        {L"[1, 2 /* note */, 3]", true},
        {L"[1,2] # trailing comment", true},
        {L"[1,2] // trailing comment", true},
        {L"[1,2 /* unterminated", false},
        {L"[1,2]/", true},
        {L"[1,] ", true},
        {L"[,]", true},
        {L"[1,,2]", true},
        {L"[1,", false},
        {L"[]", true},
        {L"{}", true},
        {L"{\"a\":1}", true},
        {L"{\"a\":1,}", false},
        // The character after a ',' stands for the name's opening quote, whatever it is.
        {L"{\"a\":1,xb\":2}", true},
        {L"{\"a\":1,[b\":2}", true},
        {L"{\"a\":1,x\"b\":2}", false},
        {L"{xa\":1}", false},
        {L"{\"a\":}", true},
        {L"{\"a\"}", false},
        {L"{a:1}", false},
        {L"[TRUE, Null, fAlSe]", true},
        {L"[truex]", false},
        {L"[\"a\\\"b\"]", true},
        {L"[\"\\u00e9\\x41\\/\\b\"]", true},
        {L"[\"\\u00g9\"]", false},
        {L"[\"\\q\"]", false},
        {L"[\"\\v\"]", false},
        {L"[\"open]", false},
        {L"[1][2]", false},
        {L"1", false},
        {L"\"text\"", false},
        {L"", false},
        {L"\uFEFF[1]", false},
        {L"[1]\uFEFF", true},
        {L"[\"\u00e9\"]", true},
        {L"[+1, .5, ., 5., 017, 0x1F, 1e5, 00, 08, -.5, 1e+, 0e+1, 0x]", true},
        {L"[-0x1]", false},
        {L"[1e]", false},
        {L"[1.2.3]", false},
        {L"[1e5e5]", false},
        {L"[1e5.5]", false},
        {L"[a]", false},
        {Nested(128), true},
        {Nested(129), false},
        {L"{\"a\":" + Nested(127) + L"}", true},
        {L"{\"a\":" + Nested(128) + L"}", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.text.substr(0, 80)));
        EXPECT_EQ(JsonValue::IsValid(row.text), row.valid);
    }
}

TEST(JsonValueTest, LimitedValidationRefusesOversizedTexts)
{
    // One bracket, limit - 1 spaces and one bracket make limit + 1 characters. Removing a single
    // space brings the text to the limit exactly, which is still accepted.
    std::wstring text = L"[" + std::wstring(kJsonMaxTextLength - 1, L' ') + L"]";
    ASSERT_EQ(text.size(), kJsonMaxTextLength + 1);
    EXPECT_TRUE(JsonValue::IsValid(text));
    EXPECT_FALSE(JsonValue::IsValidLimited(text));
    text.erase(1, 1);
    EXPECT_TRUE(JsonValue::IsValidLimited(text));
}

TEST(JsonValueTest, CleaningDropsSpaceAndComments)
{
    struct Case {
        std::wstring text;
        std::wstring cleaned;
    };
    const Case cases[] = {
        {L" [ 1 ,\t2\r\n]", L"[1,2]"},
        {L"[1 # note\n,2]", L"[1,2]"},
        {L"[1 // note\n,2]", L"[1,2]"},
        {L"[1 /* a */,/**/2]", L"[1,2]"},
        {L"[1 /*/ 2 */]", L"[1]"},
        {L"[1] /x", L"[1]"},
        {L"[\" a # b \"]", L"[\" a # b \"]"},
        {L"[\"a\\\" ]\" ]", L"[\"a\\\" ]\"]"},
        {L"[1\x01 2]", L"[1"},
        {L"[\"\u00e9 \U0001F600\" \u00e9]", L"[\"\u00e9 \U0001F600\""},
        {L"\uFEFF[]", L""},
        {L"[\"cut", L"[\"cut"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.text));
        EXPECT_EQ(JsonCleanText(row.text), row.cleaned);
    }
    // For parsing, the quote of an escaped \" is replaced by character 1, so that it can't be
    // taken for the end of the string. JsonUnescape turns the backslash and character 1 back into
    // a quote. The literal is split in two because \x01 directly followed by b would be read as
    // the single hex escape \x01b.
    EXPECT_EQ(JsonCleanForParse(L"[\"a\\\"b\"]"), std::wstring(L"[\"a\\\x01" L"b\"]"));
}

TEST(JsonValueTest, StrictNumberTexts)
{
    struct Case {
        const wchar_t* text;
        bool accepted;
    };
    // Stricter than the validator, yet still lenient. A leading zero passes in "017" but not in
    // "08", "018" or "00", a lone "." passes but "-.5" and "+.5" do not, and an exponent needs at
    // least one digit.
    const Case cases[] = {
        {L"+1", true}, {L".5", true}, {L".", true}, {L"5.", true}, {L"017", true},
        {L"0x1F", true}, {L"0x", true}, {L"1e5", true}, {L"1E-5", true}, {L"-01", true},
        {L"0", true}, {L"-0", true}, {L"0.25", true}, {L"0e5", true}, {L"12.5e+3", true},
        {L"00", false}, {L"08", false}, {L"09", false}, {L"018", false}, {L"-.5", false},
        {L"+.5", false}, {L"1e", false}, {L"1e+", false}, {L"-0x1", false}, {L"0x1G", false},
        {L"-", false}, {L"", false}, {L"1.2.3", false}, {L"1e5e5", false}, {L"1e5.5", false},
        {L"-e5", false}, {L"1a", false}, {L"a", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.text)));
        EXPECT_EQ(JsonIsNumberText(row.text), row.accepted);
    }
}

TEST(JsonValueTest, ElementsReadByTheirText)
{
    // A text that fails JsonIsNumberText becomes null, which is why 08, 00 and the last 1e+ are
    // expected so. Keywords count only in lower case: TRUE passes the validator but reads as null.
    // The gap between two commas is a child of its own, also null. 017 is decimal 17, not octal
    // 15, while 0x10 is 16.
    JsonValue root = JsonValue::Parse(L"[017, 0x10, 08, 00, 1e5, -2.5, true, false, null, TRUE, Null, \"s\", [1], {}, , 1e+]");
    struct Case {
        JsonType type;
        double number;
    };
    const Case expected[] = {
        {JsonType::Number, 17}, {JsonType::Number, 16}, {JsonType::Null, 0}, {JsonType::Null, 0},
        {JsonType::Number, 1e5}, {JsonType::Number, -2.5}, {JsonType::Bool, 1}, {JsonType::Bool, 0},
        {JsonType::Null, 0}, {JsonType::Null, 0}, {JsonType::Null, 0}, {JsonType::String, 0},
        {JsonType::Array, 0}, {JsonType::Object, 0}, {JsonType::Null, 0}, {JsonType::Null, 0},
    };
    ASSERT_EQ(root.ChildCount(), std::size(expected));
    for (std::uint32_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const JsonValue* child = root.ChildAt(i);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->GetType(), expected[i].type);
        EXPECT_EQ(child->AsDouble(), expected[i].number);
    }
    EXPECT_EQ(root.ChildAt(std::uint32_t(std::size(expected))), nullptr);
    EXPECT_EQ(root.ChildAt(2)->AsWString(), L"null");
}

TEST(JsonValueTest, ScalarReadersFollowTheType)
{
    JsonValue root = JsonValue::Parse(L"[\"42\", \"x\", 0, 3.9, -3.9, 1e300, true, [5]]");
    struct Case {
        bool asBool;
        std::int64_t asInt;
    };
    // Strings answer false, even "42", but their text is read as a number when an integer is asked
    // for. Fractions are cut toward zero, so 3.9 gives 3 and -3.9 gives -3. 1e300 stops at the
    // largest 64-bit value, since a plain conversion of an out-of-range double is undefined.
    const Case cases[] = {
        {false, 42}, {false, 0}, {false, 0}, {true, 3}, {true, -3},
        {true, std::numeric_limits<std::int64_t>::max()}, {true, 1}, {false, 0},
    };
    for (std::uint32_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(root.ChildAt(i)->AsBool(), cases[i].asBool);
        EXPECT_EQ(root.ChildAt(i)->AsInt(), cases[i].asInt);
    }
    EXPECT_EQ(root.AsInt(), 0);
    EXPECT_EQ(root.AsWString(), L"");
}

TEST(JsonValueTest, ParsingSplitsOneLevelAtATime)
{
    JsonValue root = JsonValue::Parse(L"{\"a\" : [1, {\"b\": \"]}\"}], \"c,d\": \"x:y\", \"e\":{}}");
    // Parse has not split anything yet; the ChildCount call on the next line does it, so the order
    // of these checks matters.
    EXPECT_EQ(root.Node()->fetched, false);
    ASSERT_EQ(root.ChildCount(), 3u);
    JsonValue* a = root.Node()->FindChild(L"a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Node()->fetched, false);
    // The child holds its own cleaned source text, and the brackets inside the string "]}" were
    // not mistaken for closers.
    EXPECT_EQ(a->Node()->value, L"[1,{\"b\":\"]}\"}]");
    ASSERT_EQ(a->ChildCount(), 2u);
    EXPECT_EQ(a->ChildAt(1)->Node()->FindChild(L"b")->AsWString(), L"]}");
    EXPECT_EQ(root.Node()->FindChild(L"c,d")->AsWString(), L"x:y");
    EXPECT_EQ(root.Node()->FindChild(L"e")->GetType(), JsonType::Object);
    EXPECT_EQ(root.Node()->FindChild(L"E"), nullptr);
    EXPECT_EQ(root.Node()->FindChild(L"a")->GetName(), L"a");
    // Valid, since the validator takes any character after a ',' for the name's opening
    // quote; the reader then finds no end to that name, and the object reads as null.
    const std::wstring unquoted = L"{\"a\":1,xb\":2}";
    ASSERT_TRUE(JsonValue::IsValid(unquoted));
    JsonValue loose = JsonValue::Parse(unquoted);
    EXPECT_EQ(loose.ChildCount(), 0u);
    EXPECT_EQ(loose.GetType(), JsonType::Null);

    struct Case {
        std::wstring text;
        std::uint32_t children;
        JsonType firstType;
    };
    // A comma separates two children even with nothing after it, so "[1,]" has two, the second one
    // empty. A ':' at an array's own level, or an object member without a name, spoils the
    // container: it becomes null with no children. Repeated names are kept as separate children.
    const Case shapes[] = {
        {L"[1,]", 2, JsonType::Number},
        {L"[,]", 2, JsonType::Null},
        {L"[]", 0, JsonType::Null},
        {L"[{\"a\":1}, 2]", 2, JsonType::Object},
        {L"[\"a\":1]", 0, JsonType::Null},
        {L"[1,2:3]", 0, JsonType::Null},
        {L"[\"x:y\",1]", 2, JsonType::String},
        // The nested ':' spoils only the inner array, read as null when its type is asked.
        {L"[[1:2],{\"a\":[3]}]", 2, JsonType::Null},
        {L"{\"a\":1,}", 0, JsonType::Null},
        {L"{\"a\":1,\"a\":2}", 2, JsonType::Number},
    };
    for (const auto& row : shapes) {
        SCOPED_TRACE(testing::PrintToString(row.text));
        JsonValue parsed = JsonValue::Parse(row.text);
        EXPECT_EQ(parsed.ChildCount(), row.children);
        if (row.children) {
            EXPECT_EQ(parsed.ChildAt(0)->GetType(), row.firstType);
        }
    }
    // A malformed container becomes null as a whole.
    JsonValue bad = JsonValue::Parse(L"[\"a\":1]");
    // Here GetType comes first, with no ChildCount before it, so asking for the type must split
    // the text as well.
    EXPECT_EQ(bad.GetType(), JsonType::Null);
}

TEST(JsonValueTest, ParseRefusesBadRootsAndDeepNesting)
{
    // Parse asks for matching outer brackets around the cleaned text, so a leading byte order
    // mark, which cleans to nothing, fails like an empty text. The last row has matching outer
    // brackets and fails on depth alone: 1 + 200 levels.
    const std::wstring bad[] = {
        L"", L"1", L"\"a\"", L"[1", L"{\"a\":1]", L"[", L"  ", L"\uFEFF[1]", L"[\"\\", L"{\"", Nested(129),
        L"[" + std::wstring(200, L'{') + L"]",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 40)));
        EXPECT_THROW(JsonValue::Parse(text), std::invalid_argument);
    }
    EXPECT_NO_THROW(JsonValue::Parse(Nested(128)));
    // Brackets inside strings do not count as nesting.
    EXPECT_NO_THROW(JsonValue::Parse(L"[\"" + std::wstring(300, L'[') + L"\"]"));
}

TEST(JsonValueTest, UnescapingDecodesEveryForm)
{
    struct Case {
        std::wstring raw;
        std::wstring text;
        bool escaped;
    };
    const Case cases[] = {
        {L"plain \u00e9", L"plain \u00e9", false},
        {L"a\\\"b\\\\c\\/d", L"a\"b\\c/d", true},
        {L"\\b\\f\\n\\r\\t\\v", L"\b\f\n\r\t\v", true},
        {L"\\q", L"q", true},
        {L"\\101\\x41\\u0041", L"AAA", true},
        {L"\\u00E9\\u00e9", L"\u00e9\u00e9", true},
        {L"\\uD83D\\uDE00", L"\U0001F600", true},
        {L"\\ud83d\\ude00!", L"\U0001F600!", true},
        {L"\\uD83D\\u0041", L"A", true},
        {L"\\uD83Dx", L"\uFFFDx", true},
        {L"\\uDE00", L"\uFFFD", true},
        {L"\\uD83D", L"\uFFFD", true},
        {L"end\\", L"end", true},
        {L"\\u00", std::wstring(1, wchar_t(0)), true},
        {L"\\u4", L"\u0004", true},
        {L"\\x4", L"\u0004", true},
        {L"\\7", L"\u0007", true},
        {L"\\18", L"\u00018", true},
        {L"\\777", L"\u01FF", true},
        {std::wstring(L"\\\x01"), L"\"", true},
        {std::wstring(L"\x01"), std::wstring(L"\x01"), false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.raw));
        bool escaped = false;
        EXPECT_EQ(JsonUnescape(row.raw, escaped), row.text);
        EXPECT_EQ(escaped, row.escaped);
    }
}

TEST(JsonValueTest, StringNodesUnescapeTheirNameAndValue)
{
    JsonValue root = JsonValue::Parse(L"{\"n\\u00e9\":\"\\uD83D\\uDE00 \\\"q\\\"\", \"plain\":\"\u00e9\"}");
    ASSERT_EQ(root.ChildCount(), 2u);
    JsonValue* first = root.ChildAt(0);
    EXPECT_EQ(first->GetName(), L"n\u00e9");
    // The flags tell whether escapes were decoded, not whether the text goes beyond ASCII: the
    // second child holds a literal accented letter and stays unflagged.
    EXPECT_TRUE(first->Node()->nameEscaped);
    EXPECT_EQ(first->AsWString(), L"\U0001F600 \"q\"");
    EXPECT_TRUE(first->Node()->valueEscaped);
    JsonValue* second = root.ChildAt(1);
    EXPECT_EQ(second->AsWString(), L"\u00e9");
    EXPECT_FALSE(second->Node()->valueEscaped);
    EXPECT_FALSE(second->Node()->nameEscaped);
}

TEST(JsonValueTest, HandlesCopyOnWrite)
{
    JsonValue original = JsonValue::Parse(L"[1, [2, 3], \"s\"]");
    ASSERT_EQ(original.ChildCount(), 3u);
    JsonValue copy(original);
    EXPECT_EQ(copy.Node(), original.Node());
    EXPECT_EQ(original.Node()->refs, 2u);

    // Reaching a child through the copy first gives the copy a node of its own, so the write
    // changes 1 to 9 there, and the original keeps its 1 and drops back to one reference.
    copy.ChildAt(0)->Node()->SetNumber(9);
    EXPECT_NE(copy.Node(), original.Node());
    EXPECT_EQ(original.Node()->refs, 1u);
    EXPECT_EQ(copy.ToText(), L"[9,[2,3],\"s\"]");
    EXPECT_EQ(original.ToText(), L"[1,[2,3],\"s\"]");
    EXPECT_EQ(original.ChildAt(0)->AsInt(), 1);

    JsonValue third;
    third.Assign(original);
    // Self-assignment must leave the count alone. The two references are original and third, as
    // copy has already separated.
    third.Assign(third);
    EXPECT_EQ(original.Node()->refs, 2u);
    // SetNull lets go of the shared node rather than clearing it, so the original stays an array.
    third.SetNull();
    EXPECT_EQ(third.GetType(), JsonType::Null);
    EXPECT_EQ(original.GetType(), JsonType::Array);
    EXPECT_EQ(original.Node()->refs, 1u);

    // A copy of an unread container carries its raw text only.
    JsonValue lazy = JsonValue::Parse(L"[[1],2]");
    JsonValue lazyCopy(lazy);
    lazyCopy.Detach();
    EXPECT_NE(lazyCopy.Node(), lazy.Node());
    EXPECT_EQ(lazyCopy.Node()->fetched, false);
    EXPECT_EQ(lazyCopy.ChildAt(0)->ChildAt(0)->AsInt(), 1);
}

TEST(JsonValueTest, UntouchedTreesWriteBackTheirCleanedText)
{
    struct Case {
        std::wstring text;
        std::wstring written;
    };
    // TRUE and 08 come back as written, although both would read as null, because nothing has
    // split the array and the cleaned text is written out directly.
    const Case cases[] = {
        {L"[ 1, 2 # comment\n ]", L"[1,2]"},
        {L"{ \"a\" : [ 1 , {\"b\" : \"x\\\"y\"} ] } // end", L"{\"a\":[1,{\"b\":\"x\\\"y\"}]}"},
        {L"[\"\u00e9\\u00e9\", TRUE, 08]", L"[\"\u00e9\\u00e9\",TRUE,08]"},
        {L"[ ]", L"[]"},
        {L"{}", L"{}"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.text));
        JsonValue root = JsonValue::Parse(row.text);
        EXPECT_EQ(root.ToText(), row.written);
        EXPECT_FALSE(root.Node()->fetched);
    }
    // Reading one level writes the read level field by field and the rest raw.
    JsonValue root = JsonValue::Parse(L"{\"a\" : [ 1 , 2 ], \"b\\/\" : \"\u00e9\", \"c\": TRUE, \"d\":08}");
    // The count splits the top level only. From then on TRUE and 08 are null nodes and are written
    // as null, while the inner array and the unread string still go out raw, the accented letter
    // unescaped.
    ASSERT_EQ(root.ChildCount(), 4u);
    EXPECT_EQ(root.ToText(), L"{\"a\":[1,2],\"b\\/\":\"\u00e9\",\"c\":null,\"d\":null}");
    // A raw control character in a string is not an escaped quote.
    EXPECT_EQ(JsonValue::Parse(L"[\"a\\\"\x01\"]").ToText(), std::wstring(L"[\"a\\\"\x01\"]"));
}

TEST(JsonValueTest, BuiltTreesWriteCompactText)
{
    JsonValue root(JsonValueData::New(JsonType::Object));
    EXPECT_EQ(root.ToText(), L"{}");
    root.Node()->PushChild(JsonMakeIntNode(L"a", 1));
    JsonValue list(JsonValueData::New(JsonType::Array));
    list.Node()->SetName(L"b");
    JsonValue yes;
    yes.Node()->SetBool(true);
    list.Node()->PushChild(yes);
    JsonValue x;
    x.Node()->SetString(L"x");
    list.Node()->PushChild(x);
    root.Node()->PushChild(list);
    EXPECT_EQ(root.ToText(), L"{\"a\":1,\"b\":[true,\"x\"]}");

    JsonValue empty(JsonValueData::New(JsonType::Array));
    EXPECT_EQ(empty.ToText(), L"[]");

    JsonValue special(JsonValueData::New(JsonType::Object));
    JsonValue text;
    text.Node()->SetString(L"\t\"/\u00e9\\\b\f\n\r\v\x01\U0001F600~");
    text.Node()->SetName(L"k\t\"/\u00e9");
    special.Node()->PushChild(text);
    EXPECT_EQ(special.ToText(), L"{\"k\\t\\\"\\/\\u00E9\":\"\\t\\\"\\/\\u00E9\\\\\\b\\f\\n\\r\\u000B\\u0001\\uD83D\\uDE00~\"}");

    // Built text reads back to the same values.
    JsonValue back = JsonValue::Parse(special.ToText());
    ASSERT_EQ(back.ChildCount(), 1u);
    EXPECT_EQ(back.ChildAt(0)->GetName(), text.GetName());
    EXPECT_EQ(back.ChildAt(0)->AsWString(), text.AsWString());
}

TEST(JsonValueTest, OnlyContainersHaveText)
{
    JsonValue nullRoot;
    JsonValue number = JsonMakeIntNode(L"", 5);
    JsonValue string;
    string.Node()->SetString(L"s");
    JsonValue truth;
    truth.Node()->SetBool(true);
    for (const JsonValue* v : {&nullRoot, &number, &string, &truth}) {
        EXPECT_EQ(v->ToText(), L"");
        EXPECT_EQ(const_cast<JsonValue*>(v)->ChildAt(0), nullptr);
    }
}

TEST(JsonValueTest, NumberTexts)
{
    struct Case {
        double value;
        const wchar_t* text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Plain digits are used for 0.001 and 123456789, exponents for 0.0001 and 1e9, without padding
    // zeros in the exponent. Negative zero loses its sign, and NaN and the infinities, which JSON
    // can't express, become null.
    const Case cases[] = {
        {0.5, L"0.5"},
        {0.1, L"0.1"},
        {1e9, L"1e+9"},
        {123456789.0, L"123456789"},
        {0.0001, L"1e-4"},
        {0.001, L"0.001"},
        {-0.0, L"0"},
        {4294967295.0, L"4.294967295e+9"},
        {nan, L"null"},
        {inf, L"null"},
        {-inf, L"null"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(JsonNumberText(row.value), row.text);
    }
    struct NodeCase {
        JsonValue node;
        const wchar_t* text;
        double number;
    };
    // Integer nodes write all their digits, so 4294967295 does not turn into 4.294967295e+9 as the
    // same value does above. The float node writes the short "0.1" that stands for the float,
    // while its number is that float widened, about 0.10000000149.
    const NodeCase nodes[] = {
        {JsonMakeIntNode(L"n", -42), L"-42", -42.0},
        {JsonMakeUIntNode(L"n", 4294967295u), L"4294967295", 4294967295.0},
        {JsonMakeFloatNode(L"n", 0.1f), L"0.1", static_cast<double>(0.1f)},
    };
    for (const auto& row : nodes) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.text)));
        EXPECT_EQ(row.node.GetType(), JsonType::Number);
        EXPECT_EQ(row.node.AsWString(), row.text);
        EXPECT_EQ(row.node.AsDouble(), row.number);
        EXPECT_EQ(row.node.GetName(), L"n");
        EXPECT_TRUE(row.node.Node()->nameEscaped);
    }
}

TEST(JsonValueTest, IndentedLayoutPutsOneChildALine)
{
    JsonValue root = JsonValue::Parse(L"{\"a\":[1,2],\"b\":{}}");
    std::wstring out;
    JsonWriteNode(root.Node(), 0, true, out);
    // Each level indents by one space, and an empty container stays "{}" on its line.
    EXPECT_EQ(out, L"{\n \"a\" : [\n  1,\n  2\n ],\n \"b\" : {}\n}");
}

TEST(JsonValueTest, UnvalidatedTextsParseWithoutHarm)
{
    // Each text has matching outer brackets, so Parse lets it through although its inside is
    // malformed. No result is compared in the loop: it reads the children and writes the text to
    // make sure that both come to a normal end.
    const std::wstring texts[] = {
        L"[\"]", L"{:}", L"{\"a\"::1}", L"[[\"]\"],1]", L"{\",\":\"}", L"[1]2]", L"{\"a\":1}x}",
        L"[{]}]", L"{,}", L"[\\\"]",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        JsonValue root = JsonValue::Parse(text);
        for (std::uint32_t i = 0; i < root.ChildCount(); ++i) {
            JsonValue* child = root.ChildAt(i);
            child->AsWString();
            child->ChildCount();
        }
        root.ToText();
    }
    JsonValue quoted = JsonValue::Parse(L"[[\"]\"],1]");
    ASSERT_EQ(quoted.ChildCount(), 2u);
    EXPECT_EQ(quoted.ChildAt(0)->ChildAt(0)->AsWString(), L"]");
}

// The pieces of a container's raw text as the plain splitter cuts them: name and value text
// for each child.
std::vector<std::pair<std::wstring, std::wstring>> PlainPieces(const std::wstring& raw, bool object)
{
    std::vector<std::pair<std::wstring, std::wstring>> pieces;
    // "[]" and "{}" hold nothing between their brackets, so they have no pieces.
    if (raw.size() < 3)
        return pieces;
    std::size_t from = 1;
    for (;;) {
        std::wstring name;
        std::size_t valueFrom = from;
        if (object) {
            const std::size_t colon = JsonFindSeparator(raw, from, L':');
            if (colon == std::wstring::npos)
                return {};
            // Cuts off both quotes. In {"a":1} from is 1 and the colon is at 4, so the name is one
            // character from position 2. A shorter span has no room for two quotes and gives an
            // empty name.
            name = colon >= from + 2 ? raw.substr(from + 1, colon - from - 2) : std::wstring();
            valueFrom = colon + 1;
        }
        // An array is searched for a comma or a colon, whichever comes first, because a colon at
        // its own level makes it malformed. In an object the colon was found above, so only the
        // comma counts.
        const std::size_t comma =
            object ? JsonFindSeparator(raw, valueFrom, L',') : JsonFindEither(raw, valueFrom, L',', L':');
        if (!object && comma != std::wstring::npos && raw[comma] == L':')
            return {};
        const std::size_t end = comma == std::wstring::npos ? raw.size() - 1 : comma;
        pieces.emplace_back(name, raw.substr(valueFrom, end - valueFrom));
        if (comma == std::wstring::npos)
            return pieces;
        from = comma + 1;
    }
}

// Fetches every container below node and checks that each level splits into the children
// that the plain splitter finds in that level's raw text alone.
void ExpectSplitsAsPlainText(JsonValue& node, int& containers)
{
    JsonValueData* data = node.Node();
    if (data->fetched || (data->type != JsonType::Array && data->type != JsonType::Object))
        return;
    ++containers;
    // Copied before ChildCount, which splits the node and may change what it holds.
    const std::wstring raw(std::wstring_view(data->value));
    const auto pieces = PlainPieces(raw, data->type == JsonType::Object);
    const std::uint32_t count = node.ChildCount();
    SCOPED_TRACE(testing::PrintToString(raw.substr(0, 60)));
    if (node.GetType() == JsonType::Null)
        return;
    // A wrong count leaves this call at once, since the loop below indexes pieces by child number.
    ASSERT_EQ(count, pieces.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        JsonValue* child = node.ChildAt(i);
        bool escaped = false;
        EXPECT_EQ(child->GetName(), JsonUnescape(pieces[i].first, escaped));
        // A child that already counts as fetched may hold a converted value instead of its source
        // text, so only the others are compared.
        if (!child->Node()->fetched) {
            EXPECT_EQ(child->Node()->value, pieces[i].second);
        }
        ExpectSplitsAsPlainText(*child, containers);
    }
}

// Even levels are arrays and odd ones objects: Deep(2, L"1") is [{"k":1}]. The second loop runs
// backwards so that the closers match their openers.
std::wstring Deep(int levels, const std::wstring& inner)
{
    std::wstring text;
    for (int i = 0; i < levels; ++i)
        text += i % 2 ? L"{\"k\":" : L"[";
    text += inner;
    for (int i = levels - 1; i >= 0; --i)
        text += i % 2 ? L"}" : L"]";
    return text;
}

TEST(JsonValueTest, LevelsSplitAsTheirOwnTextDoes)
{
    // 3000 siblings in a row: every third is an object with brackets inside its name and value,
    // the others are arrays holding an object and another array. Brackets inside strings must not
    // shift the split of the siblings that follow.
    std::wstring wide = L"[";
    for (int i = 0; i < 3000; ++i)
        wide += (i ? L"," : L"") + std::wstring(i % 3 ? L"[1,{\"a\":[2]}]" : L"{\"b[\":\"]}\"}");
    wide += L"]";
    const std::wstring texts[] = {
        L"{\"a\" : [1, {\"b\": \"]}\"}], \"c,d\": \"x:y\", \"e\":{}}",
        L"[[1,[2,[3]]],[4],{\"x\":[5,{\"y\":6}]},[[[]]],7]",
        L"{\"[\":[\"{\",\"]\"],\"q\\\"[\":{\"r\":\"\\\"]\"},\"s\":[{},[],{\"t\":[]}]}",
        L"[[\"]\"],1]", L"[1]2]", L"[{]}]", L"[[[1]]", L"[[1]]]", L"[{\"a\":[1}],2]", L"{\"a\":[1,2}],\"b\":3}",
        L"[[1:2],{\"a\":[3]}]", L"{[1]:2,\"b\":[3]}", L"[\"a\",[\"b\",[\"c\"]],\"d\"]",
        Nested(128), Deep(128, L"1"), wide,
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 60)));
        JsonValue root = JsonValue::Parse(text);
        int containers = 0;
        ExpectSplitsAsPlainText(root, containers);
        // Guards against a pass in which no container was compared.
        EXPECT_GT(containers, 0);
    }
}

TEST(JsonValueTest, DepthLimitCountsTheTextsNesting)
{
    struct Case {
        std::wstring text;
        bool throws;
    };
    // After "[]]" the count has gone 1, 0, -1. 129 openers then raise it to 128, which passes, and
    // 130 raise it to 129, which throws.
    const Case cases[] = {
        {Nested(128), false},
        {Nested(129), true},
        {Deep(128, L"\"x\""), false},
        {Deep(129, L"\"x\""), true},
        // Stray closers lower the count below the root's level; what follows nests from there.
        {L"[]]" + std::wstring(129, L'[') + L"]", false},
        {L"[]]" + std::wstring(130, L'[') + L"]", true},
        {L"[\"" + std::wstring(300, L'{') + L"\"]", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.text.substr(0, 40)));
        if (row.throws) {
            EXPECT_THROW(JsonValue::Parse(row.text), std::invalid_argument);
        } else {
            EXPECT_NO_THROW(JsonValue::Parse(row.text));
        }
    }
}

TEST(JsonValueTest, NodesOutliveTheirDocumentsRoot)
{
    struct Case {
        const char* name;
        bool detach;
        std::size_t padChars;
    };
    // Small documents keep their text with their nodes, large ones apart from them.
    const Case cases[] = {
        {"shared handle", false, 4000},
        {"detached copy", true, 4000},
        {"shared handle of a large document", false, 200000},
        {"detached copy of a large document", true, 200000},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::wstring text = L"{\"keep\":{\"s\":\"plain\",\"e\\u0041\":\"esc\\\"aped\",\"n\":[1.5,[2]]},\"pad\":\"" +
                                  std::wstring(row.padChars, L'p') + L"\"}";
        // With the 18 characters around the run of z, this text is two characters shorter than the
        // first, so it needs almost the same amount of memory.
        const std::wstring other = L"{\"other\":{\"z\":\"" + std::wstring(text.size() - 20, L'z') + L"\"}}";
        JsonValue keep;
        {
            JsonValue root = JsonValue::Parse(text);
            // keep has not been split when root goes away, so the source text it still depends on
            // must outlive root.
            keep = *root.Node()->FindChild(L"keep");
            if (row.detach)
                keep.Detach();
        }
        // A document parsed next may take the memory of one freed too early.
        JsonValue reuse = JsonValue::Parse(other);
        reuse.ChildAt(0)->ChildAt(0)->AsWString();
        ASSERT_EQ(keep.ChildCount(), 3u);
        EXPECT_EQ(keep.ChildAt(0)->AsWString(), L"plain");
        EXPECT_EQ(keep.ChildAt(1)->GetName(), L"eA");
        EXPECT_EQ(keep.ChildAt(1)->AsWString(), L"esc\"aped");
        JsonValue* numbers = keep.ChildAt(2);
        EXPECT_EQ(numbers->ChildAt(0)->AsDouble(), 1.5);
        EXPECT_EQ(numbers->ChildAt(1)->ChildAt(0)->AsInt(), 2);
        EXPECT_EQ(keep.ToText(), L"{\"s\":\"plain\",\"eA\":\"esc\\\"aped\",\"n\":[1.5,[2]]}");
    }
}

TEST(JsonValueTest, UnescapedTextsKeepTheirPlaceAmongManyNodes)
{
    // Escaped and plain texts of every length up to a few hundred, so that the unescaped
    // copies meet the ends of the blocks that hold them.
    std::wstring text = L"{";
    std::vector<std::wstring> names, values;
    for (int i = 0; i < 2000; ++i) {
        // 37 and 300 share no factor, so the lengths run through 0 to 299 without a gap. Even i
        // give even lengths and odd i odd ones, so the escaped texts have the even lengths, before
        // one decoded quote is added.
        const std::size_t length = static_cast<std::size_t>(i * 37 % 300);
        const bool escaped = i % 2 == 0;
        std::wstring value(length, static_cast<wchar_t>(L'a' + i % 26));
        std::wstring raw = value;
        if (escaped) {
            value += L'"';
            raw += L"\\u0022";
        }
        const std::wstring name = L"n" + std::to_wstring(i) + (escaped ? L"/" : L"");
        // The raw name writes its slash as \/, so n0/ stands in the text as n0\/ and has to be
        // unescaped as well.
        text += (i ? L"," : L"") + std::wstring(L"\"") + (escaped ? L"n" + std::to_wstring(i) + L"\\/" : name) +
                L"\":\"" + raw + L"\"";
        names.push_back(name);
        values.push_back(value);
    }
    text += L"}";
    JsonValue root = JsonValue::Parse(text);
    ASSERT_EQ(root.ChildCount(), names.size());
    // Read them all first, then look again: a copy overwritten by a later one shows here.
    for (std::uint32_t i = 0; i < names.size(); ++i)
        root.ChildAt(i)->AsWString();
    for (std::uint32_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(root.ChildAt(i)->GetName(), names[i]);
        EXPECT_EQ(root.ChildAt(i)->AsWString(), values[i]);
        EXPECT_EQ(root.ChildAt(i)->Node()->valueEscaped, i % 2 == 0);
    }
}

TEST(JsonValueTest, ParsedContainersTakeBuiltChildren)
{
    JsonValue root = JsonValue::Parse(L"[1,\"two\",[3]]");
    JsonValue* first = root.ChildAt(0);
    // Twenty additions to a container parsed with three children: the total is 23, and the last
    // value is 4 + 19 = 23.
    for (int i = 0; i < 20; ++i)
        root.Node()->PushChild(JsonMakeIntNode(L"", 4 + i));
    // Earlier handles stay where they were.
    EXPECT_EQ(first, root.ChildAt(0));
    EXPECT_EQ(first->AsInt(), 1);
    ASSERT_EQ(root.ChildCount(), 23u);
    EXPECT_EQ(root.ChildAt(22)->AsInt(), 23);
    std::wstring expected = L"[1,\"two\",[3]";
    for (int i = 0; i < 20; ++i)
        expected += L"," + std::to_wstring(4 + i);
    EXPECT_EQ(root.ToText(), expected + L"]");
    JsonValue copy(root);
    copy.ChildAt(1)->Node()->SetString(L"2");
    EXPECT_EQ(root.ChildAt(1)->AsWString(), L"two");
    EXPECT_EQ(copy.ChildAt(1)->AsWString(), L"2");
}

TEST(JsonValueTest, NumbersReadAsTheCLibraryReadsThem)
{
    // Several rows sit at the limits of exact conversion. 9007199254740993 is 2^53 + 1, which a
    // double can't hold, and reads as 9007199254740992. 1e400 overflows to infinity and 1e-400
    // becomes zero. Malformed texts are read as far as they make sense, as strtod does: 12a is 12,
    // 1e is 1 and an empty text is 0.
    std::vector<std::wstring> texts = {
        L"0", L"-0", L"+0", L"0.0", L"-0.0e5", L"5.", L".5", L".", L"017", L"0x1F", L"-01", L"1e22", L"1e23", L"3e23",
        L"1e-22", L"1e-23", L"4e-23", L"9007199254740992", L"9007199254740993", L"9007199254740993e-5",
        L"18446744073709551615", L"18446744073709551616", L"1234567890123456789", L"12345678901234567890",
        L"0.30000000000000004", L"2.2250738585072014e-308", L"1.7976931348623157e308", L"1e400", L"1e-400",
        L"1e0000000000000000000000005", L"0.000000000000000000000000001", L"8.125", L"-2.25", L"1e+9",
        L"123456789012345678901234567890", L"1e", L"1e+", L"12a", L"",
    };
    // The fixed seed gives the same 20000 texts on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        std::wstring text = random() % 4 ? L"" : L"-";
        const int digits = 1 + static_cast<int>(random() % 20);
        // The position is drawn from 0 to digits + 1, and the last two values lie beyond the loop,
        // so some texts have no point at all.
        const int point = static_cast<int>(random() % (digits + 2));
        for (int d = 0; d < digits; ++d) {
            if (d == point)
                text += L'.';
            text += static_cast<wchar_t>(L'0' + random() % 10);
        }
        if (random() % 2)
            text += L"e" + std::to_wstring(static_cast<int>(random() % 61) - 30);
        texts.push_back(text);
    }
    for (const auto& text : texts) {
        // The texts are pure ASCII, so narrowing character by character loses nothing.
        const std::string narrow(text.begin(), text.end());
        const double expected = std::strtod(narrow.c_str(), nullptr);
        const double read = JsonReadNumber(text);
        // Comparing bytes tells -0 from 0, which == would treat as equal, and allows no rounding
        // difference.
        EXPECT_EQ(std::memcmp(&read, &expected, sizeof(double)), 0) << narrow << " read as " << read;
    }
}

} // namespace
