/*
 * Builds a mesh's flat list of collision triangles. BuildCollisionFrom makes a new store, sets its
 * flip flag, then passes it the mesh's own sections followed by the extra lists. AddSection
 * filters each section's triangles and Append stores them, growing the block by half when it is
 * full.
 */
#include "CollisionStorage.h"

#include "GeomMash.h"
#include "PolySection.h"

#include <tbb/tbb_allocator.h>

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t kBlockTableEntries = 64;
constexpr std::size_t kFirstBlockBytes = 24;

void* AlignedBlock(std::size_t alignment, std::size_t bytes)
{
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    // A size of zero still takes one alignment unit. With 8-byte pointers a triangle takes 80
    // bytes, so 7500 of them need 600000 bytes, which round up to 4688 units of 128, or 600064
    // bytes.
    void* block = std::aligned_alloc(alignment, rounded ? rounded : alignment);
    if (!block)
        throw std::bad_alloc();
    return block;
}

CollisionTriangle MakeTriangle(const float* normal, const float* a, const float* b, const float* c)
{
    // Value initialisation keeps the fourth lane of normal, min and max at zero, as the loop fills
    // only three.
    CollisionTriangle t{};
    for (int k = 0; k < 3; ++k) {
        t.normal[k] = normal[k];
        t.min[k] = std::min({a[k], b[k], c[k]});
        t.max[k] = std::max({a[k], b[k], c[k]});
    }
    t.p0 = a;
    t.p1 = b;
    t.p2 = c;
    return t;
}

} // namespace

CCollisionStorage::CCollisionStorage()
{
    m_triangles = static_cast<CollisionTriangle*>(AlignedBlock(kAlignment, kInitialCapacity * sizeof(CollisionTriangle)));
    m_capacity = kInitialCapacity;

    tbb::tbb_allocator<void*> tableAllocator;
    m_blockTable = tableAllocator.allocate(kBlockTableEntries);
    std::fill(m_blockTable, m_blockTable + kBlockTableEntries, nullptr);
    m_blockTable[0] = tbb::tbb_allocator<unsigned char>().allocate(kFirstBlockBytes);

    // The two triangles below keep pointers into this block, so it has to live as long as the
    // store does. They also mean that a store has size 2 before any section is added.
    m_quad = static_cast<float*>(AlignedBlock(16, 64));
    std::memset(m_quad, 0, 64);
    const float down[3] = {0.0f, -1.0f, 0.0f};
    const float* point[4] = {m_quad, m_quad + 4, m_quad + 8, m_quad + 12};
    Append(MakeTriangle(down, point[0], point[1], point[2]));
    Append(MakeTriangle(down, point[2], point[3], point[0]));
}

CCollisionStorage::~CCollisionStorage()
{
    std::free(m_quad);
    // The tbb allocators must be given back the same counts that the constructor asked for.
    tbb::tbb_allocator<unsigned char>().deallocate(static_cast<unsigned char*>(m_blockTable[0]), kFirstBlockBytes);
    tbb::tbb_allocator<void*>().deallocate(m_blockTable, kBlockTableEntries);
    std::free(m_triangles);
}

void CCollisionStorage::Grow(std::size_t needed)
{
    // Growth is by half: 5000 becomes 7500, then 11250.
    const std::size_t grown = std::max(m_capacity + m_capacity / 2, needed);
    // The new block is obtained before the old one is freed, so a bad_alloc leaves the store as it
    // was. A byte copy is enough, because the triangles' pointers lead outside the block being
    // moved.
    auto* moved = static_cast<CollisionTriangle*>(AlignedBlock(kAlignment, grown * sizeof(CollisionTriangle)));
    std::memcpy(static_cast<void*>(moved), m_triangles, m_size * sizeof(CollisionTriangle));
    std::free(m_triangles);
    m_triangles = moved;
    m_capacity = grown;
}

void CCollisionStorage::Append(const CollisionTriangle& triangle)
{
    if (m_size == m_capacity)
        Grow(m_size + 1);
    m_triangles[m_size++] = triangle;
}

void CCollisionStorage::AddSection(const CPolySection& section)
{
    if ((section.flags & (CPolySection::kSortLate | CPolySection::kSortLast | CPolySection::kChild)) ||
        (section.auxFlags & 8) || !section.collidable)
        return;
    const auto count = static_cast<uint32_t>(section.vertexCount);
    const AlignedArray<float>& normals = section.FaceNormals();
    const CPolySection::Geometry& g = section.Geo();
    for (int t = 0; t < section.triangleCount; ++t) {
        // Indices and face normals both take three entries per triangle, so one base serves both:
        // triangle 2 reads entries 6, 7 and 8 of each.
        const std::size_t base = static_cast<std::size_t>(t) * 3;
        uint32_t v[3] = {section.GetIndex(base), section.GetIndex(base + 1), section.GetIndex(base + 2)};
        // The positions are pointed at, so an index past the vertices must not get in.
        if (v[0] >= count || v[1] >= count || v[2] >= count)
            continue;
        // A single corner with bit 8 set in its mark leaves out the whole triangle.
        if (g.vertexMarks && ((g.vertexMarks[v[0]] | g.vertexMarks[v[1]] | g.vertexMarks[v[2]]) & 8))
            continue;
        float n[3] = {normals[base], normals[base + 1], normals[base + 2]};
        // Swapping the first and last corners turns 0, 1, 2 into 2, 1, 0, and the normal is
        // negated along with it so that the two still agree. Both are local copies; the section
        // itself is not changed.
        if (flip) {
            n[0] = -n[0];
            n[1] = -n[1];
            n[2] = -n[2];
            std::swap(v[0], v[2]);
        }
        Append(MakeTriangle(n, g.vertices[v[0]].position, g.vertices[v[1]].position, g.vertices[v[2]].position));
    }
}

void CGeomMash::BuildCollision(int flipWinding, const std::list<std::shared_ptr<std::vector<CPolySection*>>>& extra,
                               bool withoutSections)
{
    BuildCollisionFrom(sections, flipWinding, extra, withoutSections);
}

void CGeomMash::BuildCollisionFrom(const std::vector<CPolySection*>& own, int flipWinding,
                                   const std::list<std::shared_ptr<std::vector<CPolySection*>>>& extra,
                                   bool withoutSections)
{
    // The old store goes first, so two are never held at once; if making the new one throws,
    // collision stays null.
    collision.reset();
    collision = std::make_unique<CCollisionStorage>();
    // AddSection reads flip for each triangle, so it must be set before the first section goes in.
    collision->flip = flipWinding ? 1 : 0;
    const auto add = [this](CPolySection* section) {
        if (!section || (section->flags & (CPolySection::kSortLate | CPolySection::kSortLast)))
            return;
        // Face normals are derived; a section never drawn has none yet.
        if (!section->boundsValid)
            section->UpdateFaceNormalsAndBounds();
        collision->AddSection(*section);
    };
    // The store then exists but holds just its two initial triangles.
    if (withoutSections)
        return;
    for (CPolySection* section : own)
        add(section);
    for (const auto& list : extra) {
        if (!list)
            continue;
        for (CPolySection* section : *list)
            add(section);
    }
}
