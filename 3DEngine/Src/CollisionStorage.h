// A flat list of collision triangles built from mesh sections: each keeps its face normal,
// its box and pointers to its three positions inside the sections' vertex arrays, so the store
// is valid only while those arrays stay where they are. It is rebuilt, never updated.
#pragma once

#include <cstddef>
#include <cstdint>

class CPolySection;

struct alignas(16) CollisionTriangle {
    float normal[4];
    float min[4];
    float max[4];
    const float* p0;
    const float* p1;
    const float* p2;
};

class CCollisionStorage {
public:
    static constexpr std::size_t kInitialCapacity = 5000;
    static constexpr std::size_t kAlignment = 128;

    // Starts with the two triangles of a zero quad, normal (0, -1, 0).
    CCollisionStorage();
    virtual ~CCollisionStorage();
    CCollisionStorage(const CCollisionStorage&) = delete;
    CCollisionStorage& operator=(const CCollisionStorage&) = delete;

    // The section's triangles that may collide; with flip set, normals and windings reversed.
    void AddSection(const CPolySection& section);
    void Append(const CollisionTriangle& triangle);

    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }
    const CollisionTriangle* data() const { return m_triangles; }
    const CollisionTriangle& operator[](std::size_t i) const { return m_triangles[i]; }

    uint8_t flip = 0;
    // Kept with the store; nothing here reads them.
    float param0 = 2.0f;
    float param1 = 0.8f;

private:
    void Grow(std::size_t needed);

    CollisionTriangle* m_triangles = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    // The empty concurrent block table: 64 block pointers, the first at a 24-byte block.
    void** m_blockTable = nullptr;
    // Four zero points, 16 bytes apart, that the two initial triangles point at.
    float* m_quad = nullptr;
};
