// How a draw's vertex buffers are laid out; kept apart from the device so that the geometry
// can hold a format without seeing the device.
#pragma once

#include <vector>

// One attribute of a vertex format: which of the draw's buffers it comes from, its number of
// float components and its role (0 position, 3 normal, 5 UV, 6 tangent, 7 binormal, 10 colour).
struct VertexAttribute {
    int buffer = 0;
    int components = 0;
    int code = 0;
};
// The attributes of one buffer are its interleaved layout, in order.
using VertexFormat = std::vector<VertexAttribute>;
