/*
 * Tests how dragged data turns into calls on a drop handler, from sorting file names and unpacking
 * the JSON text up to whole drops. A fake data object offers text and files, and a recording
 * handler writes down each question and each drop as a short string. The table tests run their
 * rows through one shared runner, which asks CanDrop on one handler and calls Drop on another,
 * then compares the joined strings with the row. Payload helpers build JSON held as a string
 * inside an outer JSON object, so the texts are parsed in two stages, outer first.
 */
#include "QzDropHandler.h"

#include "JsonValue.h"
#include "JsonVariant.h"
#include "QzUnicode.h"
#include "QzVariant.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The two coordinates differ so that a swapped x and y shows up. The expected strings in the
// tables spell them out as 3,4, so changing either constant means changing those rows too.
constexpr int kX = 3;
constexpr int kY = 4;

// A drag as the drop target would present it: the text when there is one, and the first
// of the dropped files.
class FakeDropData : public QzDropDataObject {
public:
    // Unset means that no text is offered, while an empty string is still an offered text.
    // HasFormat keeps the two apart, and the tables have rows for both.
    std::optional<std::wstring> text;
    std::vector<std::wstring> files;

    bool HasFormat(int kind) override
    {
        // Answers by presence and not by content, so a drag with empty text still claims to have
        // text and the code under test has to cope with reading nothing from it.
        if (kind == kDropKindText)
            return text.has_value();
        return kind == kDropKindFile && !files.empty();
    }
    std::wstring GetData(int kind) override
    {
        if (kind == kDropKindText && text)
            return *text;
        if (kind == kDropKindFile && !files.empty())
            return files.front();
        // A kind that is not held, or not known, reads as an empty string, which a caller can tell
        // from offered empty text only through HasFormat.
        return {};
    }
};

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format string: parameter 1 is the format, and the arguments start at 2.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    // Bounded by the buffer and always terminated. A record longer than 511 characters would be
    // cut without notice, so the paths used in the tables have to stay short.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Keeps what it was asked and what was dropped on it apart, so that a test of Drop need
// not repeat the question Drop asks first.
class RecordingHandler : public QzDropHandler {
public:
    // The one answer given to all three CanAccept questions. File drops have no question here, so
    // setting this to false does not by itself stop a file from being dropped.
    bool accept = true;
    std::vector<std::string> asked;
    std::vector<std::string> dropped;

    void OnDropImageFile(const std::wstring& path, int x, int y) override
    {
        // The temporary UTF-8 string lives until the end of the whole statement, so its c_str()
        // stays valid while Format runs.
        dropped.push_back(Format("Image(%s,%d,%d)", wide2utf(path).c_str(), x, y));
    }
    void OnDropModelFile(const std::wstring& path) override
    {
        dropped.push_back(Format("Model(%s)", wide2utf(path).c_str()));
    }
    void OnDropAdfFile(const std::wstring& path, bool flagged) override
    {
        dropped.push_back(Format("Adf(%s,%d)", wide2utf(path).c_str(), flagged));
    }
    void OnDropFabric(QzDropFabricRef fabric, int x, int y) override
    {
        dropped.push_back(Format("Fabric(%d,%d,%d,%d,%d)", fabric.id, fabric.isGroup, fabric.isSet, x, y));
    }
    void OnDropCollectionFabric(int collectionId, int fabricId, int x, int y) override
    {
        dropped.push_back(Format("Collection(%d,%d,%d,%d)", collectionId, fabricId, x, y));
    }
    void OnDropColor(int x, int y, std::int32_t color, int alpha, float width, int reserved1, int reserved2,
                     int kind) override
    {
        // Six hex digits keep black readable as 0x000000. %g prints a width to six significant
        // digits, so the float nearest 0.254 appears as 0.254, and an overflowing one as inf or
        // -inf.
        dropped.push_back(Format("Color(%d,%d,0x%06x,%d,%g,%d,%d,%d)", x, y, static_cast<unsigned>(color), alpha,
                                 static_cast<double>(width), reserved1, reserved2, kind));
    }
    bool CanAcceptFabric(QzDropFabricRef fabric, int x, int y) override
    {
        // Recorded before the answer is given, so a refused question appears in the list just like
        // an accepted one.
        asked.push_back(Format("Fabric(%d,%d,%d,%d,%d)", fabric.id, fabric.isGroup, fabric.isSet, x, y));
        return accept;
    }
    bool CanAcceptColor(int x, int y, bool transparentBlack) override
    {
        asked.push_back(Format("Color(%d,%d,%d)", x, y, transparentBlack));
        return accept;
    }
    bool CanAcceptCollectionFabric(int collectionId, int fabricId, int x, int y) override
    {
        asked.push_back(Format("Collection(%d,%d,%d,%d)", collectionId, fabricId, x, y));
        return accept;
    }
};

// A payload text inside an outer object member, escaped as a JSON string.
std::string Wrap(const char* member, const std::string& payload)
{
    // Escapes quotes and backslashes only, which is enough for the payloads passed in. For
    // example, member m with payload {"a":1} gives {"m":"{\"a\":1}"}. An escape already in the
    // payload has its backslash doubled, so it survives the outer parse and is decoded by the
    // inner one. Control characters would pass through raw, so the row that needs them writes its
    // text by hand.
    std::string text = std::string("{\"") + member + "\":\"";
    for (char c : payload) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    return text + "\"}";
}

std::string Fabric(const std::string& payload) { return Wrap("qz/fabric", payload); }

// Wraps a text in that many JSON arrays: Nested(2, "1") is [[1]]. With an empty inside, the
// innermost array is empty, and the nesting depth is still exactly the number given.
std::string Nested(int depth, const std::string& inside)
{
    return std::string(static_cast<std::size_t>(depth), '[') + inside + std::string(static_cast<std::size_t>(depth), ']');
}

// No calls give an empty string, which is how a row states that nothing was asked or dropped. Two
// calls give "A;B", so the order of calls is compared as well.
std::string Join(const std::vector<std::string>& calls)
{
    std::string out;
    for (const std::string& call : calls)
        out += (out.empty() ? "" : ";") + call;
    return out;
}

// One drag and what should come of it. The text is unset when none is offered, and accept stands
// last with a default so that only the rows about a refusal need to name it.
struct DropCase {
    const char* name;
    std::optional<std::string> text;
    std::vector<const char*> files;
    bool canDrop;
    // What CanDrop asked the handler, and what Drop handed it; ';' between calls.
    const char* asked;
    const char* dropped;
    bool accept = true;
};

void RunDropCases(const std::vector<DropCase>& cases)
{
    for (const DropCase& row : cases) {
        SCOPED_TRACE(row.name);
        FakeDropData data;
        if (row.text)
            data.text = utf2Wide(*row.text);
        for (const char* file : row.files)
            data.files.push_back(utf2Wide(file));

        // CanDrop and Drop get handlers of their own, so that the calls of one cannot hide or add
        // to those of the other. Both are given the same answer to return.
        RecordingHandler asking;
        asking.accept = row.accept;
        EXPECT_EQ(asking.CanDrop(data, kX, kY), row.canDrop);
        EXPECT_EQ(Join(asking.asked), row.asked);
        // Asking must not have effects: CanDrop may put questions to the handler but may not hand
        // it anything.
        EXPECT_TRUE(asking.dropped.empty());

        RecordingHandler dropping;
        dropping.accept = row.accept;
        const bool dropped = dropping.Drop(data, kX, kY);
        EXPECT_EQ(Join(dropping.dropped), row.dropped);
        // A drop is answered true exactly when an operation took it.
        EXPECT_EQ(dropped, !dropping.dropped.empty());
        // Ties the two entry points together: whatever CanDrop promised for this data, Drop must
        // also deliver, and what it refused must not be taken.
        EXPECT_EQ(dropped, row.canDrop);
    }
}

// The extension is taken from the last path component and compared without regard to case. A dot
// in a directory name does not count, so /m/scene.fbx/readme is unknown, and only the last
// extension matters, so a.fbx.txt is unknown too. Backslash paths are read as well.
TEST(DropFileKindTest, KindsByImageLibraryThenTable)
{
    struct Case {
        const char* path;
        DropFileKind expected;
    };
    const Case cases[] = {
        {"/m/a.fbx", DropFileKind::Model},
        {"/m/A.FBX", DropFileKind::Model},
        {"/m/a.PNG", DropFileKind::Image},
        {"/m/a.jpg", DropFileKind::Image},
        // Known only to the image library, not to the table.
        {"/m/a.tga", DropFileKind::Image},
        {"/m/a.kyt", DropFileKind::Model},
        {"/m/a.3dsa", DropFileKind::Model},
        {"/m/a.adf", DropFileKind::Adf},
        {"/m/a.ADF", DropFileKind::Adf},
        {"/m/a.ai", DropFileKind::Ai},
        {"/m/a.txt", DropFileKind::Unknown},
        {"/m/readme", DropFileKind::Unknown},
        {"/m/scene.fbx/readme", DropFileKind::Unknown},
        {"/m/pictures.png/readme", DropFileKind::Unknown},
        {"/m/a.fbx.txt", DropFileKind::Unknown},
        {"C:\\m\\a.Obj", DropFileKind::Model},
        {"", DropFileKind::Unknown},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(GetFileKind(utf2Wide(row.path)), row.expected);
    }
}

TEST(DropFileKindTest, EveryTableExtensionIsFoundInUpperCase)
{
    struct Case {
        const wchar_t* extension;
        DropFileKind kind;
    };
    const Case cases[] = {
        {L".kyt", DropFileKind::Model}, {L".tif", DropFileKind::Image}, {L".tiff", DropFileKind::Image},
        {L".psd", DropFileKind::Image}, {L".png", DropFileKind::Image}, {L".bmp", DropFileKind::Image},
        {L".jpg", DropFileKind::Image}, {L".jpeg", DropFileKind::Image}, {L".adf", DropFileKind::Adf},
        {L".ai", DropFileKind::Ai},     {L".3dsa", DropFileKind::Model}, {L".3ds", DropFileKind::Model},
        {L".obj", DropFileKind::Model}, {L".fbx", DropFileKind::Model},
    };
    std::map<std::wstring, DropFileKind> expected;
    for (const Case& row : cases) {
        expected[row.extension] = row.kind;
        std::string upper = wide2utf(row.extension);
        // Converts ASCII letters by hand, so the result does not depend on the locale; the dot and
        // digits stay as they are, as in .3DSA.
        for (char& c : upper)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        SCOPED_TRACE(upper);
        EXPECT_EQ(GetFileKind(utf2Wide("/m/file" + upper)), row.kind);
    }
    // Compares the whole table, so an extension added to it or removed from it fails here until
    // the list above is changed to match. The keys are lower case and include the dot.
    EXPECT_EQ(DropFileKindTable(), expected);
}

// The members rank as qz/fabric, then qz/colorway, then qz/element-style, whatever their order in
// the text. The chosen one has to be a string that itself parses to an object here; a bad outer
// text, a member of another type or a bad inner text gives a null payload.
TEST(DropPayloadTest, FirstPresentMemberIsThePayload)
{
    const std::string kvr = R"({"source":"KVR"})";
    struct Case {
        const char* name;
        std::string text;
        // The payload's source, or null when there is no payload.
        const char* source;
    };
    // In the depth rows, substr(1) drops the opening brace of the wrapped text so that its member
    // joins the object begun with "x". The limit is 128 levels and is counted afresh for the inner
    // text: an object around 127 arrays just fits, in either stage.
    const Case cases[] = {
        {"FabricFirst", R"({"qz/fabric":"{\"source\":\"MATERIALS_LIST\"}","qz/colorway":"{\"source\":\"KVR\"}"})",
         "MATERIALS_LIST"},
        {"FabricLast", R"({"qz/colorway":"{\"source\":\"KVR\"}","qz/fabric":"{\"source\":\"MATERIALS_LIST\"}"})",
         "MATERIALS_LIST"},
        {"ColorwayOverStyle",
         R"({"qz/element-style":"{\"source\":\"MATERIALS_LIST\"}","qz/colorway":"{\"source\":\"KVR\"}"})", "KVR"},
        {"StyleAlone", Wrap("qz/element-style", kvr), "KVR"},
        {"OtherMemberOnly", Wrap("qz/other", kvr), nullptr},
        // Present but null: it is still the first, and the later member is not read.
        {"NullMemberFirst", R"({"qz/fabric":null,"qz/colorway":"{\"source\":\"KVR\"}"})", nullptr},
        {"MemberNotAString", R"({"qz/fabric":{"source":"KVR"}})", nullptr},
        {"MemberANumber", R"({"qz/fabric":5})", nullptr},
        {"InnerNotJson", Fabric(R"({"source":)"), nullptr},
        {"InnerNotARoot", Fabric(R"("KVR")"), nullptr},
        {"OuterTruncated", R"({"qz/fabric":"{}")", nullptr},
        {"OuterArray", R"(["qz/fabric","{}"])", nullptr},
        {"PlainText", "hello", nullptr},
        {"Empty", "", nullptr},
        {"InnerEscapes", Fabric(R"({"source":"\u004bVR"})"), "KVR"},
        // The outer object is level 1, so 128 arrays inside it are one level too many.
        {"OuterTooDeep", R"({"x":)" + Nested(128, "") + "," + Fabric(kvr).substr(1), nullptr},
        {"OuterDeepest", R"({"x":)" + Nested(127, "") + "," + Fabric(kvr).substr(1), "KVR"},
        {"InnerTooDeep", Fabric(R"({"source":"KVR","x":)" + Nested(128, "") + "}"), nullptr},
        {"InnerDeepest", Fabric(R"({"source":"KVR","x":)" + Nested(127, "") + "}"), "KVR"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const JsonValue payload = ParseDropPayload(utf2Wide(row.text));
        // Null marks a row without a payload, which differs from a payload without a source. Such
        // a row ends here, since there is no object to read from.
        if (!row.source) {
            EXPECT_EQ(payload.GetType(), JsonType::Null);
            continue;
        }
        ASSERT_EQ(payload.GetType(), JsonType::Object);
        // The fallback "none" is a source that no row expects, so a source that failed to be read
        // cannot pass for a match.
        EXPECT_EQ(GetPayloadSource(QzVariantFromJson(payload), "none"), row.source);
    }
}

TEST(DropPayloadTest, MemberIsTheRawStringNode)
{
    // The inner text x is not valid JSON, yet it comes back as a string: this step picks the
    // member and leaves parsing its contents to ParseDropPayload. The later qz/fabric also wins
    // over the earlier qz/colorway.
    const JsonValue member = GetDropPayloadMember(LR"({"qz/colorway":"{\"a\":1}","qz/fabric":"x"})");
    EXPECT_EQ(member.GetType(), JsonType::String);
    EXPECT_EQ(member.AsWString(), L"x");
}

TEST(DropPayloadTest, SourceFallsBackWhenAbsent)
{
    // The fallback covers an object without the member, a value that is not an object, and an
    // empty pointer, so callers need not check the payload first.
    QzVariantPtr withSource = MakeObject();
    withSource->SetMember("source", MakeString("CUSTOM_COLORS"));
    EXPECT_EQ(GetPayloadSource(withSource, "d"), "CUSTOM_COLORS");
    EXPECT_EQ(GetPayloadSource(MakeObject(), "d"), "d");
    EXPECT_EQ(GetPayloadSource(MakeArray(1), "d"), "d");
    EXPECT_EQ(GetPayloadSource(QzVariantPtr(), "d"), "d");
}

// A text at the length limit is read; one character more is refused before it is read, and
// the drop goes to the file instead.
TEST(DropPayloadTest, TextLongerThanLimitFallsBackToFiles)
{
    constexpr std::size_t kLimit = 0x2000000;
    const std::wstring payload = utf2Wide(Fabric(R"({"source":"MATERIALS_LIST","fabric":1,"id":5})"));
    // Trailing spaces are legal after a JSON value, so the padding brings the text to the exact
    // limit without changing what it means. The length is counted in wide characters, not bytes.
    std::wstring text = payload + std::wstring(kLimit - payload.size(), L' ');
    ASSERT_EQ(text.size(), kLimit);
    EXPECT_EQ(ParseDropPayload(text).GetType(), JsonType::Object);

    // One more space is still valid JSON, so a null result from here on can come only from the
    // length check.
    text += L' ';
    EXPECT_EQ(GetDropPayloadMember(text).GetType(), JsonType::Null);
    EXPECT_EQ(ParseDropPayload(text).GetType(), JsonType::Null);

    FakeDropData data;
    data.text = std::move(text);
    data.files = {L"/m/a.png"};
    RecordingHandler handler;
    EXPECT_TRUE(handler.Drop(data, kX, kY));
    // The text holds a fabric payload that would lead to a fabric question if it were read. No
    // question at all shows that it was refused before its content mattered.
    EXPECT_TRUE(handler.asked.empty());
    EXPECT_EQ(Join(handler.dropped), "Image(/m/a.png,3,4)");
}

// The question carries just the position and whether the colour is transparent black, while the
// drop carries the full colour. Both use the low byte of each channel, but alpha is rounded for
// the question and truncated for the drop, so the two can disagree on a value near a boundary.
TEST(DropHandlerTest, ColorPayloads)
{
    // Red sits in the lowest byte, so [10,20,30] becomes 0x1e140a. Alpha is scaled by 255 and
    // truncated: 0.5 gives 127.5, then 127; without one it is 255. Width is multiplied by 0.0254,
    // so 10 gives 0.254, and a missing width is -1. The last number is 2 for "stroke", 1 for
    // "fill" and 0 for anything else, including "Stroke".
    RunDropCases({
        {"StrokeWithWidth",
         Fabric(R"({"source":"CUSTOM_COLORS","color":[255,0,0,0.5],"type":"stroke","width":10})"),
         {},
         true,
         "Color(3,4,0)",
         "Color(3,4,0x0000ff,127,0.254,-1,-1,2)"},
        {"FillWithoutWidthOrAlpha",
         Fabric(R"({"source":"COLOR_LIBRARY","color":[10,20,30],"type":"fill"})"),
         {},
         true,
         "Color(3,4,0)",
         "Color(3,4,0x1e140a,255,-1,-1,-1,1)"},
        {"TypeIsCaseSensitive",
         Fabric(R"({"source":"MATERIALS_LIST","color":[1,2,3,1],"type":"Stroke","width":0})"),
         {},
         true,
         "Color(3,4,0)",
         "Color(3,4,0x030201,255,0,-1,-1,0)"},
        {"TransparentBlack",
         Fabric(R"({"source":"CUSTOM_COLORS","color":[0,0,0,0]})"),
         {},
         true,
         "Color(3,4,1)",
         "Color(3,4,0x000000,0,-1,-1,-1,0)"},
        // 0.765 rounds up to 1 for the question but truncates to 0 for the drop.
        {"AlphaRoundedOnlyWhenAsking",
         Fabric(R"({"source":"CUSTOM_COLORS","color":[0,0,0,0.003]})"),
         {},
         true,
         "Color(3,4,0)",
         "Color(3,4,0x000000,0,-1,-1,-1,0)"},
        // 255.51 rounds to 256, whose low byte is 0; truncated it stays 255.
        {"RoundedAlphaLowByte",
         Fabric(R"({"source":"CUSTOM_COLORS","color":[0,0,0,1.002]})"),
         {},
         true,
         "Color(3,4,1)",
         "Color(3,4,0x000000,255,-1,-1,-1,0)"},
        {"ChannelsByLowByte",
         Fabric(R"({"source":"CUSTOM_COLORS","color":[256,512,768,0]})"),
         {},
         true,
         "Color(3,4,1)",
         "Color(3,4,0x000000,0,-1,-1,-1,0)"},
        {"NegativeChannel",
         Fabric(R"({"source":"CUSTOM_COLORS","color":[511,-1,0,1]})"),
         {},
         true,
         "Color(3,4,0)",
         "Color(3,4,0x00ffff,255,-1,-1,-1,0)"},
        {"TextWinsOverFile",
         Fabric(R"({"source":"CUSTOM_COLORS","color":[1,2,3]})"),
         {"/m/a.png"},
         true,
         "Color(3,4,0)",
         "Color(3,4,0x030201,255,-1,-1,-1,0)"},
        {"Refused", Fabric(R"({"source":"CUSTOM_COLORS","color":[1,2,3]})"), {}, false, "Color(3,4,0)", "", false},
    });
}

TEST(DropHandlerTest, FabricAndCollectionPayloads)
{
    // For a fabric, the presence of the member decides, not its value: 0 and null both count, and
    // it goes before a colour. A missing id becomes -1. A collection needs both of its ids; with
    // one missing the handler is not even asked, and the drop fails although a file is on offer.
    RunDropCases({
        {"FabricWithIdAndGroup",
         Fabric(R"({"source":"MATERIALS_LIST","fabric":{"name":"x"},"id":42,"isGroup":true})"),
         {},
         true,
         "Fabric(42,1,1,3,4)",
         "Fabric(42,1,1,3,4)"},
        {"FabricDefaults", Fabric(R"({"source":"CUSTOM_COLORS","fabric":0})"), {}, true, "Fabric(-1,0,1,3,4)",
         "Fabric(-1,0,1,3,4)"},
        {"FabricBeforeColor",
         Fabric(R"({"source":"COLOR_LIBRARY","color":[1,2,3],"fabric":null,"id":7})"),
         {},
         true,
         "Fabric(7,0,1,3,4)",
         "Fabric(7,0,1,3,4)"},
        // A refusal stands: a payload of a known source never falls back to the files.
        {"FabricRefused", Fabric(R"({"source":"MATERIALS_LIST","fabric":1,"id":1})"), {"/m/a.png"}, false,
         "Fabric(1,0,1,3,4)", "", false},
        {"ListSourceWithNothingToDrop", Fabric(R"({"source":"MATERIALS_LIST","id":3})"), {"/m/a.png"}, false, "",
         ""},
        {"CollectionWithBothIds", Wrap("qz/colorway", R"({"source":"KVR","kvrCollectionId":7,"kvrFabricId":9})"),
         {}, true, "Collection(7,9,3,4)", "Collection(7,9,3,4)"},
        {"CollectionWithoutFabricId", Wrap("qz/colorway", R"({"source":"KVR","kvrCollectionId":7})"), {"/m/a.png"},
         false, "", ""},
        {"CollectionWithoutCollectionId", Wrap("qz/colorway", R"({"source":"KVR","kvrFabricId":9})"), {}, false, "",
         ""},
        {"CollectionRefused", Wrap("qz/colorway", R"({"source":"KVR","kvrCollectionId":7,"kvrFabricId":9})"), {},
         false, "Collection(7,9,3,4)", "", false},
        {"FabricMemberWinsOverColorway",
         R"({"qz/colorway":"{\"source\":\"KVR\",\"kvrCollectionId\":1,\"kvrFabricId\":2}",)"
         R"("qz/fabric":"{\"source\":\"MATERIALS_LIST\",\"fabric\":1,\"id\":3}"})",
         {},
         true,
         "Fabric(3,0,1,3,4)",
         "Fabric(3,0,1,3,4)"},
    });
}

// Files get their turn when the text is absent, unreadable or names no known source. Only the
// first file counts, an .ai file is handed over as an image, and only images receive the drop
// position.
TEST(DropHandlerTest, FilesWhenTextDoesNotDecide)
{
    RunDropCases({
        {"ImageFile", std::nullopt, {"/m/a.PNG"}, true, "", "Image(/m/a.PNG,3,4)"},
        {"AiFileAsImage", std::nullopt, {"/m/a.ai"}, true, "", "Image(/m/a.ai,3,4)"},
        {"ModelFile", std::nullopt, {"/m/A.FBX"}, true, "", "Model(/m/A.FBX)"},
        {"AdfFile", std::nullopt, {"/m/a.adf"}, true, "", "Adf(/m/a.adf,0)"},
        {"UnknownFile", std::nullopt, {"/m/a.txt"}, false, "", ""},
        {"FirstOfThree", std::nullopt, {"/m/a.obj", "/m/b.png", "/m/c.txt"}, true, "", "Model(/m/a.obj)"},
        {"NothingOffered", std::nullopt, {}, false, "", ""},
        {"EmptyText", std::string(), {"/m/a.kyt"}, true, "", "Model(/m/a.kyt)"},
        {"PlainText", std::string("hello"), {"/m/a.adf"}, true, "", "Adf(/m/a.adf,0)"},
        {"PlainTextAlone", std::string("hello"), {}, false, "", ""},
        {"UnknownSource", Fabric(R"({"source":"OTHER","fabric":1})"), {"/m/a.fbx"}, true, "", "Model(/m/a.fbx)"},
        {"SourceIsCaseSensitive", Fabric(R"({"source":"kvr","kvrCollectionId":1,"kvrFabricId":2})"),
         {"/m/a.png"}, true, "", "Image(/m/a.png,3,4)"},
        {"NoSource", Fabric(R"({"fabric":1,"color":[1,2,3]})"), {"/m/a.adf"}, true, "", "Adf(/m/a.adf,0)"},
        {"UnknownSourceAlone", Fabric(R"({"source":"OTHER"})"), {}, false, "", ""},
        {"InvalidOuterJson", std::string(R"({"qz/fabric":"{}")"), {"/m/a.kyt"}, true, "", "Model(/m/a.kyt)"},
        {"InvalidPayload", Fabric(R"({"source":"KVR",)"), {"/m/a.ai"}, true, "", "Image(/m/a.ai,3,4)"},
        {"PayloadIsArray", Fabric("[1,2]"), {"/m/a.png"}, true, "", "Image(/m/a.png,3,4)"},
    });
}

// Whatever the sender puts in the payload: wrong types read as the defaults, numbers out
// of range saturate, and texts the reader refuses leave the drop to the files.
TEST(DropHandlerTest, HostilePayloads)
{
    // Numbers saturate to the 32-bit range before the low byte is taken: 1e300 becomes 2147483647,
    // whose low byte is ff, and -1e300 becomes -2147483648, whose low byte is 00, hence 0xff00ff.
    // Numeric strings are read as ids, so "12" is 12 and "x" is 0. A null colour counts as no
    // colour, unlike a null fabric, but its known source still keeps the file from being used. NaN
    // is not JSON, so it spoils the whole payload and the file is taken.
    RunDropCases({
        {"ColorAsString", Fabric(R"({"source":"CUSTOM_COLORS","color":"red"})"), {}, true, "Color(3,4,0)",
         "Color(3,4,0x000000,255,-1,-1,-1,0)"},
        {"ColorOfTwo", Fabric(R"({"source":"CUSTOM_COLORS","color":[9,8]})"), {}, true, "Color(3,4,0)",
         "Color(3,4,0x000809,255,-1,-1,-1,0)"},
        {"ColorNull", Fabric(R"({"source":"CUSTOM_COLORS","color":null})"), {"/m/a.png"}, false, "", ""},
        {"ColorOfArrays", Fabric(R"({"source":"CUSTOM_COLORS","color":[[[1]],2,3,{}]})"), {}, true, "Color(3,4,0)",
         "Color(3,4,0x030200,0,-1,-1,-1,0)"},
        {"HugeNumbers",
         Fabric(R"({"source":"CUSTOM_COLORS","color":[1e300,-1e300,1e300,1e999],"width":-1e999,"type":7})"),
         {},
         true,
         "Color(3,4,0)",
         "Color(3,4,0xff00ff,2147483647,-inf,-1,-1,0)"},
        {"NegativeHugeAlpha", Fabric(R"({"source":"CUSTOM_COLORS","color":[0,0,0,-1e300],"width":1e300})"), {},
         true, "Color(3,4,1)", "Color(3,4,0x000000,-2147483648,inf,-1,-1,0)"},
        {"NotANumber", Fabric(R"({"source":"CUSTOM_COLORS","color":[NaN,0,0]})"), {"/m/a.png"}, true, "",
         "Image(/m/a.png,3,4)"},
        {"IdsAsStrings", Wrap("qz/colorway", R"({"source":"KVR","kvrCollectionId":"12","kvrFabricId":"x"})"), {},
         true, "Collection(12,0,3,4)", "Collection(12,0,3,4)"},
        {"IdsOutOfRange", Wrap("qz/colorway", R"({"source":"KVR","kvrCollectionId":1e20,"kvrFabricId":-1e20})"),
         {}, true, "Collection(2147483647,-2147483648,3,4)", "Collection(2147483647,-2147483648,3,4)"},
        {"FabricIdAsString", Fabric(R"({"source":"MATERIALS_LIST","fabric":1,"id":"17","isGroup":"1"})"), {},
         true, "Fabric(17,1,1,3,4)", "Fabric(17,1,1,3,4)"},
        {"SourceAsNumber", Fabric(R"({"source":5,"fabric":1})"), {"/m/a.png"}, true, "", "Image(/m/a.png,3,4)"},
        {"SourceAsObject", Fabric(R"({"source":{"a":"KVR"},"kvrCollectionId":1,"kvrFabricId":2})"), {}, false, "",
         ""},
        {"OuterNestedTooDeep", R"({"x":)" + Nested(200, "") + "," + Wrap("qz/colorway", R"({"source":"KVR","kvrCollectionId":1,"kvrFabricId":2})").substr(1),
         {"/m/a.png"}, true, "", "Image(/m/a.png,3,4)"},
        {"DeepMemberInPayload",
         Fabric(R"({"source":"KVR","kvrCollectionId":1,"kvrFabricId":2,"x":)" + Nested(127, "1") + "}"),
         {},
         true,
         "Collection(1,2,3,4)",
         "Collection(1,2,3,4)"},
        {"ControlCharacters", std::string("{\"qz/fabric\":\"\x01\x7f\"}"), {"/m/a.png"}, true, "",
         "Image(/m/a.png,3,4)"},
    });
}

} // namespace
