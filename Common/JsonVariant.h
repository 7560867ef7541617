// Conversion between JSON document trees and QzVariant values.
#pragma once

#include "JsonValue.h"
#include "QzVariant.h"

#include <string>

// The parsed text when it validates, else a Null node; never throws.
JsonValue JsonFromText(const std::wstring& text);
// An empty pointer when anything fails while converting.
QzVariantPtr QzVariantFromJson(const JsonValue& json);
// Replaces result's node by the converted tree; an empty value converts to null.
void QzVariantToJson(JsonValue& result, const QzVariantPtr& value);
