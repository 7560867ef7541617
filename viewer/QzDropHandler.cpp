/*
 * Decides whether a drag is acceptable and carries out the drop, taking the dropped text first and
 * the dropped file second. Text is unwrapped in two stages, an outer JSON object and then a string
 * inside it that is JSON again, and the payload's source chooses which questions the concrete
 * handler is asked. A drop repeats the whole acceptance test and then reads the payload anew, as
 * nothing is remembered between calls, so both paths must read each member with the same defaults.
 */
#include "QzDropHandler.h"

#include "MImage.h"

#include "IOUtils.h"
#include "JsonVariant.h"
#include "TextConv.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

// Counted in wide characters, 33,554,432 of them; a text of exactly this length still passes. The
// limit is applied to the outer text and again to the string inside it.
constexpr std::size_t kDropTextMaxLength = 0x2000000;
// Tried in this order; the first one present is the payload, whatever follows it.
const wchar_t* const kPayloadMembers[] = {L"qz/fabric", L"qz/colorway", L"qz/element-style"};

// The first three sources share one payload shape, holding either "fabric" or "color"; the fourth
// carries a pair of ids instead.
const char* const kSourceMaterialsList = "MATERIALS_LIST";
const char* const kSourceCustomColors = "CUSTOM_COLORS";
const char* const kSourceColorLibrary = "COLOR_LIBRARY";
const char* const kSourceCollection = "KVR";

constexpr double kMetresPerInch = 0.0254;
constexpr float kNoWidth = -1.0f;
constexpr int kColorKindOther = 0;
constexpr int kColorKindFill = 1;
constexpr int kColorKindStroke = 2;
constexpr int kNoId = -1;

bool IsListSource(const std::string& source)
{
    return source == kSourceMaterialsList || source == kSourceCustomColors || source == kSourceColorLibrary;
}

// Payload numbers are the sender's: a huge or non-finite one must not reach an int
// conversion that is undefined out of range.
int SaturateToInt(double value)
{
    // Tested first because NaN fails both range comparisons below and would reach the cast.
    if (std::isnan(value))
        return 0;
    // The limits of a 32-bit int are exact as doubles, so these comparisons also catch both
    // infinities. What is left is truncated toward zero: 127.9 gives 127.
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// The dropped text as a payload object, or empty when there is none to read.
QzVariantPtr ReadPayload(QzDropDataObject& data)
{
    if (!data.HasFormat(kDropKindText))
        return {};
    const JsonValue json = ParseDropPayload(data.GetData(kDropKindText));
    // A null node stands for every failure of the parse, and the empty result lets the callers go
    // on to the dropped file.
    if (json.GetType() == JsonType::Null)
        return {};
    QzVariantPtr payload = QzVariantFromJson(json);
    if (!payload || payload->IsNull())
        return {};
    return payload;
}

bool HasCollectionIds(const QzVariant& payload)
{
    // Only presence is tested; the values of the ids are left for the handler to judge.
    return payload.HasMember("kvrCollectionId") && payload.HasMember("kvrFabricId");
}

QzDropFabricRef ReadFabric(const QzVariant& payload)
{
    QzDropFabricRef fabric;
    fabric.id = payload.GetMemberInt("id", kNoId);
    fabric.isGroup = payload.GetMemberBool("isGroup");
    return fabric;
}

// "color" as a value to read elements from; a JSON null there is no colour at all.
QzVariantPtr ReadColor(const QzVariant& payload)
{
    QzVariantPtr color = payload.GetMember("color");
    if (!color || color->IsNull())
        return {};
    return color;
}

std::int32_t PackColor(int r, int g, int b)
{
    // Each channel keeps its low eight bits, so 256 becomes 0 and -1 becomes 255. Going through
    // unsigned keeps the shifts well defined for negative input. For example, 255, 128, 0 packs to
    // 0x0080FF.
    const std::uint32_t packed = (static_cast<std::uint32_t>(r) & 0xFFu) |
                                 ((static_cast<std::uint32_t>(g) & 0xFFu) << 8) |
                                 ((static_cast<std::uint32_t>(b) & 0xFFu) << 16);
    return static_cast<std::int32_t>(packed);
}

int ColorKind(const QzVariant& payload)
{
    const QzVariantPtr type = payload.GetMember("type");
    if (!type)
        return kColorKindOther;
    const std::string text = type->AsString();
    // The match is exact and case-sensitive; other text counts as neither kind, like a missing
    // "type".
    if (text == "fill")
        return kColorKindFill;
    if (text == "stroke")
        return kColorKindStroke;
    return kColorKindOther;
}

bool CanDropFile(QzDropDataObject& data)
{
    if (!data.HasFormat(kDropKindFile))
        return false;
    return GetFileKind(data.GetData(kDropKindFile)) != DropFileKind::Unknown;
}

bool DropFile(QzDropHandler& handler, QzDropDataObject& data, int x, int y)
{
    if (!data.HasFormat(kDropKindFile))
        return false;
    const std::wstring path = data.GetData(kDropKindFile);
    // An .ai file goes to the same operation as an image. Models and .adf files are handed over
    // without the drop position.
    switch (GetFileKind(path)) {
    case DropFileKind::Image:
    case DropFileKind::Ai:
        handler.OnDropImageFile(path, x, y);
        return true;
    case DropFileKind::Model:
        handler.OnDropModelFile(path);
        return true;
    case DropFileKind::Adf:
        handler.OnDropAdfFile(path, false);
        return true;
    case DropFileKind::AdfFlagged:
        handler.OnDropAdfFile(path, true);
        return true;
    case DropFileKind::Unknown:
        break;
    }
    return false;
}

} // namespace

const std::map<std::wstring, DropFileKind>& DropFileKindTable()
{
    // Keys must be lower case and keep their dot, because GetFileKind lowers the extension before
    // looking it up. The image extensions here still count when the image library does not claim
    // the name.
    static const std::map<std::wstring, DropFileKind> table = {
        {L".kyt", DropFileKind::Model},  {L".tif", DropFileKind::Image},  {L".tiff", DropFileKind::Image},
        {L".psd", DropFileKind::Image},  {L".png", DropFileKind::Image},  {L".bmp", DropFileKind::Image},
        {L".jpg", DropFileKind::Image},  {L".jpeg", DropFileKind::Image}, {L".adf", DropFileKind::Adf},
        {L".ai", DropFileKind::Ai},      {L".3dsa", DropFileKind::Model}, {L".3ds", DropFileKind::Model},
        {L".obj", DropFileKind::Model},  {L".fbx", DropFileKind::Model},
    };
    return table;
}

DropFileKind GetFileKind(const std::wstring& name)
{
    if (name.empty())
        return DropFileKind::Unknown;
    std::string utf8;
    WideToUtf8(utf8, name);
    utf8 = NormalizeFileName(utf8);
    if (IsImageFileName(utf8))
        return DropFileKind::Image;
    const auto& table = DropFileKindTable();
    // A name ending in ".OBJ" that was not taken as an image is looked up as ".obj" and gives
    // Model.
    const auto found = table.find(ToLowerW(SplitPath(utf8).extension));
    return found == table.end() ? DropFileKind::Unknown : found->second;
}

JsonValue GetDropPayloadMember(const std::wstring& text)
{
    if (text.size() > kDropTextMaxLength)
        return JsonValue();
    const JsonValue root = JsonFromText(text);
    for (const wchar_t* name : kPayloadMembers) {
        if (const JsonValue* member = root.Node()->FindChild(name))
            return *member;
    }
    return JsonValue();
}

JsonValue ParseDropPayload(const std::wstring& text)
{
    const JsonValue member = GetDropPayloadMember(text);
    if (member.GetType() == JsonType::Null)
        return member;
    // The member holds its payload as text, not as a nested object, hence the second parse.
    const std::wstring inner = member.AsWString();
    if (inner.size() > kDropTextMaxLength)
        return JsonValue();
    return JsonFromText(inner);
}

std::string GetPayloadSource(const QzVariantPtr& payload, const std::string& fallback)
{
    if (!payload)
        return fallback;
    const QzVariantPtr source = payload->GetMember("source");
    return source ? source->AsString() : fallback;
}

bool QzDropHandler::CanDrop(QzDropDataObject& data, int x, int y)
{
    if (const QzVariantPtr payload = ReadPayload(data)) {
        const std::string source = GetPayloadSource(payload, "");
        if (!IsListSource(source)) {
            // A source that is neither a list nor this one drops out of the whole chain and
            // reaches the file test at the end.
            if (source == kSourceCollection) {
                if (!HasCollectionIds(*payload))
                    return false;
                return CanAcceptCollectionFabric(payload->GetMemberInt("kvrCollectionId", kNoId),
                                                 payload->GetMemberInt("kvrFabricId", kNoId), x, y);
            }
        } else if (payload->HasMember("fabric")) {
            // "fabric" is looked for before "color", so a payload with both is a fabric. Drop
            // keeps the same order.
            return CanAcceptFabric(ReadFabric(*payload), x, y);
        } else if (const QzVariantPtr color = ReadColor(*payload)) {
            const int r = color->GetElementInt(0);
            const int g = color->GetElementInt(1);
            const int b = color->GetElementInt(2);
            // A missing fourth element reads as 1, which is 255 and therefore opaque. An alpha of
            // 0.5 is 127.5 and rounds to 128.
            const int alpha = SaturateToInt(std::round(color->GetElementFloat(3, 1.0f) * 255.0f));
            // True only when the low eight bits of all four values are zero: 0, 0, 0 with alpha 0
            // qualifies, while opaque black does not, since its alpha is 255.
            const bool transparentBlack = ((r | g | b | alpha) & 0xFF) == 0;
            return CanAcceptColor(x, y, transparentBlack);
        } else {
            return false;
        }
    }
    return CanDropFile(data);
}

bool QzDropHandler::Drop(QzDropDataObject& data, int x, int y)
{
    if (!CanDrop(data, x, y))
        return false;
    // Members CanDrop did without are read with its defaults, so what was accepted is what
    // is dropped.
    const QzVariantPtr payload = ReadPayload(data);
    if (payload && payload->HasMember("source")) {
        const std::string source = GetPayloadSource(payload, "");
        if (!IsListSource(source)) {
            // The ids are checked again so that they are never read as defaults here.
            if (source == kSourceCollection && HasCollectionIds(*payload)) {
                OnDropCollectionFabric(payload->GetMemberInt("kvrCollectionId", kNoId),
                                       payload->GetMemberInt("kvrFabricId", kNoId), x, y);
                return true;
            }
        } else if (payload->HasMember("fabric")) {
            OnDropFabric(ReadFabric(*payload), x, y);
            return true;
        } else if (const QzVariantPtr color = ReadColor(*payload)) {
            const std::int32_t packed =
                PackColor(color->GetElementInt(0), color->GetElementInt(1), color->GetElementInt(2));
            const QzVariantPtr alphaElement = color->GetAt(3);
            const double alphaUnit = alphaElement ? alphaElement->AsDouble() : 1.0;
            // The fraction is cut off, so an alpha of 0.5 becomes 127; the saturation keeps a huge
            // value from overflowing the int.
            const int alpha = SaturateToInt(alphaUnit * 255.0);
            const QzVariantPtr widthMember = payload->GetMember("width");
            // The payload gives inches and the handler gets metres: 10 becomes 0.254. The marker
            // for no width is passed unscaled.
            const float width =
                widthMember ? static_cast<float>(widthMember->AsDouble() * kMetresPerInch) : kNoWidth;
            OnDropColor(x, y, packed, alpha, width, -1, -1, ColorKind(*payload));
            return true;
        }
    }
    // Reached when the text gave no payload or one of another source; the result is false if the
    // file's kind is unknown.
    return DropFile(*this, data, x, y);
}
