/*
 * Holds a fixed number of element pointers, set at construction and not changed by any method
 * here. Access by index goes through HasIndex, so an index outside the range gives an empty
 * pointer or false. Asked for a single value, an array answers false, zero or empty text.
 */
#include "QzVariantArray.h"

#include <cstddef>
#include <utility>

// A count of zero or less gives an empty array.
QzVariantArray::QzVariantArray(int n) : QzVariant(QzVariantType::Array), m_elements(n > 0 ? static_cast<std::size_t>(n) : 0) {}
QzVariantArray::~QzVariantArray() = default;

bool QzVariantArray::HasIndex(int index) const { return index >= 0 && index < Size(); }
QzVariantPtr QzVariantArray::GetAt(int index) const { return HasIndex(index) ? m_elements[static_cast<std::size_t>(index)] : QzVariantPtr(); }

bool QzVariantArray::SetAt(int index, QzVariantPtr value)
{
    if (!HasIndex(index))
        return false;
    m_elements[static_cast<std::size_t>(index)] = std::move(value);
    return true;
}

bool QzVariantArray::AsBool() const { return false; }
std::int32_t QzVariantArray::AsInt() const { return 0; }
std::uint32_t QzVariantArray::AsUInt() const { return 0; }
double QzVariantArray::AsDouble() const { return 0.0; }
float QzVariantArray::AsFloat() const { return 0.0f; }
std::string QzVariantArray::AsString() const { return {}; }
bool QzVariantArray::IsEmpty() const { return m_elements.empty(); }
int QzVariantArray::Size() const { return static_cast<int>(m_elements.size()); }
const QzVariantElements& QzVariantArray::GetElements() const { return m_elements; }
