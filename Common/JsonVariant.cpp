/*
 * Carries data between JSON document trees and QzVariant trees, with strings as wide text on the
 * JSON side and UTF-8 on the other. Each direction recurses over containers and handles scalars
 * directly. Text enters through JsonFromText, whose result can go on to QzVariantFromJson; both
 * turn standard exceptions into a Null node or an empty pointer, while QzVariantToJson catches
 * nothing. Number kinds are not kept across a round trip, because reading back chooses only
 * between Int and Double.
 */
#include "JsonVariant.h"

#include "QzUnicode.h"
#include "QzVariantNumber.h"

#include <cstdint>
#include <exception>

namespace {

QzVariantPtr FromJson(const JsonValue& json)
{
    switch (json.GetType()) {
    case JsonType::Null:
        return MakeNull();
    case JsonType::String:
        return MakeString(wide2utf(json.AsWString()));
    case JsonType::Number: {
        const double x = json.AsDouble();
        const std::int32_t n = QzRoundToInt32(x);
        // A number that equals its rounded int32 becomes Int, the others Double: 3.0 gives Int 3,
        // while 2.5 and 3000000000 leave a remainder and stay Double.
        return x - n == 0.0 ? MakeInt(n) : MakeDouble(x);
    }
    case JsonType::Bool:
        return MakeBool(json.AsBool());
    case JsonType::Array: {
        const auto count = static_cast<int>(json.ChildCount());
        QzVariantPtr array = MakeArray(count);
        for (int i = 0; i < count; ++i)
            array->SetAt(i, FromJson(*json.Node()->ChildAt(static_cast<std::uint32_t>(i))));
        return array;
    }
    case JsonType::Object: {
        QzVariantPtr object = MakeObject();
        const std::uint32_t count = json.ChildCount();
        for (std::uint32_t i = 0; i < count; ++i) {
            const JsonValue& child = *json.Node()->ChildAt(i);
            object->SetMember(wide2utf(child.GetName()), FromJson(child));
        }
        return object;
    }
    }
    return {};
}

} // namespace

JsonValue JsonFromText(const std::wstring& text)
{
    try {
        if (JsonValue::IsValidLimited(text))
            return JsonValue::Parse(text);
    } catch (const std::exception&) {
    }
    return JsonValue();
}

QzVariantPtr QzVariantFromJson(const JsonValue& json)
{
    // One handler spans the whole recursion, so a failure in a deep child discards the entire tree
    // instead of leaving a partly filled one.
    try {
        return FromJson(json);
    } catch (const std::exception&) {
        return {};
    }
}

void QzVariantToJson(JsonValue& result, const QzVariantPtr& value)
{
    if (!value) {
        result.SetNull();
        return;
    }
    // Scalars are built in made and share the naming and Assign at the end; containers and nulls
    // return from their own cases.
    JsonValue made;
    switch (value->GetType()) {
    case QzVariantType::Null:
        result.SetNull();
        return;
    case QzVariantType::Bool:
        made.Node()->SetBool(value->AsBool());
        break;
    case QzVariantType::Int:
        made = JsonMakeIntNode(std::wstring(), value->AsInt());
        break;
    case QzVariantType::UInt:
        made = JsonMakeUIntNode(std::wstring(), value->AsUInt());
        break;
    case QzVariantType::Float:
        made = JsonMakeFloatNode(std::wstring(), value->AsFloat());
        break;
    case QzVariantType::Double:
        made.Node()->SetNumber(value->AsDouble());
        break;
    case QzVariantType::String:
        made.Node()->SetString(value->AsWString());
        break;
    case QzVariantType::Object: {
        JsonValue object(JsonValueData::New(JsonType::Object));
        for (const std::string& key : value->GetKeys()) {
            JsonValue child;
            QzVariantToJson(child, value->GetMember(key));
            child.Detach();
            // The key is set after the recursive call, because a scalar comes back from it with an
            // empty name.
            child.Node()->SetName(utf2Wide(key));
            object.Detach();
            object.Node()->PushChild(child);
        }
        result.Assign(object);
        return;
    }
    case QzVariantType::Array: {
        JsonValue array(JsonValueData::New(JsonType::Array));
        const int n = value->Size();
        for (int i = 0; i < n; ++i) {
            JsonValue child;
            QzVariantToJson(child, value->GetAt(i));
            array.Detach();
            array.Node()->PushChild(child);
        }
        result.Assign(array);
        return;
    }
    default:
        return;
    }
    made.Node()->SetName(std::wstring());
    result.Assign(made);
}
