// Sections with generated contents for the mesh tests, the fuzz target and the benches.
#pragma once

#include "PolySection.h"

#include <cstdint>
#include <memory>
#include <random>

// A section of random positions and triangles; every index is below the vertex count.
inline std::unique_ptr<CPolySection> MakeRandomSection(int vertices, int triangles, uint32_t seed = 1)
{
    auto section = std::make_unique<CPolySection>();
    section->Allocate(vertices, triangles);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(-10.0f, 10.0f);
    std::uniform_int_distribution<int> vertex(0, vertices > 0 ? vertices - 1 : 0);
    for (int i = 0; i < vertices; ++i) {
        PolyVertex& v = section->EditGeo().vertices[static_cast<std::size_t>(i)];
        for (float& c : v.position)
            c = coordinate(random);
        v.uv[0] = coordinate(random);
        v.uv[1] = coordinate(random);
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(triangles) * 3; ++i)
        section->SetIndex(i, static_cast<uint32_t>(vertex(random)));
    section->vertexCount = vertices;
    section->triangleCount = triangles;
    return section;
}

// A grid of (n + 1) x (n + 1) vertices in the xz plane with 2 n n triangles facing +y.
inline std::unique_ptr<CPolySection> MakeGridSection(int n, float size)
{
    auto section = std::make_unique<CPolySection>();
    const int side = n + 1;
    section->Allocate(side * side, 2 * n * n);
    for (int z = 0; z < side; ++z) {
        for (int x = 0; x < side; ++x) {
            PolyVertex& v = section->EditGeo().vertices[static_cast<std::size_t>(z * side + x)];
            v.position[0] = size * (static_cast<float>(x) / static_cast<float>(n) - 0.5f);
            v.position[2] = size * (static_cast<float>(z) / static_cast<float>(n) - 0.5f);
            v.uv[0] = static_cast<float>(x) / static_cast<float>(n);
            v.uv[1] = static_cast<float>(z) / static_cast<float>(n);
        }
    }
    std::size_t entry = 0;
    for (int z = 0; z < n; ++z) {
        for (int x = 0; x < n; ++x) {
            const auto a = static_cast<uint32_t>(z * side + x);
            const auto b = a + 1;
            const auto c = a + static_cast<uint32_t>(side);
            const auto d = c + 1;
            for (uint32_t i : {a, c, b, b, c, d})
                section->SetIndex(entry++, i);
        }
    }
    section->vertexCount = side * side;
    section->triangleCount = 2 * n * n;
    return section;
}
