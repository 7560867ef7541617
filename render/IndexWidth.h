// The width of a mesh's triangle indices, chosen by the size of its vertex array: the section
// that fills the index buffer and the draw that reads it must agree.
#pragma once

#include <cstddef>

// Vertex arrays up to this size use 16-bit indices.
constexpr long long kMaxShortIndexVertices = 65535;

constexpr bool UsesWideIndices(long long vertexCount)
{
    return vertexCount > kMaxShortIndexVertices;
}

// Bytes per index entry.
constexpr std::size_t IndexSizeFor(long long vertexCount)
{
    return UsesWideIndices(vertexCount) ? 4 : 2;
}
