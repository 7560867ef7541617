/*
 * Answers each conversion with a fixed false, zero or empty text, so callers can convert a null
 * without testing it first.
 */
#include "QzVariantNull.h"

bool QzVariantNull::IsNull() const { return true; }
bool QzVariantNull::AsBool() const { return false; }
std::int32_t QzVariantNull::AsInt() const { return 0; }
std::uint32_t QzVariantNull::AsUInt() const { return 0; }
double QzVariantNull::AsDouble() const { return 0.0; }
float QzVariantNull::AsFloat() const { return 0.0f; }
std::string QzVariantNull::AsString() const { return {}; }
