// The archive records of a mesh and of its sections. The writer writes the newest section
// version; the reader takes every older one, and refuses a section whose counts, sizes or
// indices do not fit, so that every later user of the arrays can trust them.
#include "GeomMash.h"
#include "PolySection.h"

#include "GenTextureManager.h"
#include "MatTable.h"
#include "SceneReadContext.h"

#include "ArchiveString.h"
#include "BusyTurn.h"
#include "GenTextureInfo.h"
#include "TextConv.h"

#include "QzUnicode.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// Decoded as wide text is, and kept as its UTF-8.
void ReadTextureName(ArchiveStreams& in, CompactName& name)
{
    std::wstring wide;
    ReadString(in, wide);
    name = wide2utf(wide);
}

// Scene files newer than this carry a spare byte in the mesh record.
constexpr float kMeshSpareByteVersion = 2.01f;
// The smallest section record (the oldest version with empty strings) takes more than this.
constexpr int64_t kMinSectionBytes = 32;
// A channel record: channel, matrix, an empty name, wrap mode.
constexpr int64_t kMinChannelBytes = 4 + 36 + 1 + 4;

int64_t BytesLeft(ArchiveStreams& in)
{
    return in.input ? in.input->BytesLeft() : 0;
}

// Whether count items of at least itemBytes each can still follow.
bool CountFits(ArchiveStreams& in, int64_t count, int64_t itemBytes)
{
    if (count < 0 || count > BytesLeft(in) / itemBytes) {
        in.failed = true;
        return false;
    }
    return true;
}

// Takes an array of entries x entryBytes from the address space the arrays being read may
// still take; more than that is memory the reader cannot have.
void ClaimArray(int64_t& addressSpace, int64_t entries, int64_t entryBytes)
{
    if (entries < 0 || entries > addressSpace / entryBytes)
        throw std::bad_alloc();
    addressSpace -= entries * entryBytes;
}

void ReadMatrix3(ArchiveStreams& in, TextureSlot& slot)
{
    CMatrix3 m;
    ReadBytes(in, m.m, sizeof(m.m));
    slot.SetMatrix(m);
}

// Into a holder that stays empty for an empty name.
template <class Text>
void ReadName(ArchiveStreams& in, Lazy<Text>& name)
{
    Text text;
    ReadString(in, text);
    name = std::move(text);
}

void ReadProgramNames(ArchiveStreams& in, MaterialSlot& slot)
{
    std::string shader;
    std::string program;
    ReadString(in, shader);
    ReadString(in, program);
    slot.SetShaderName(std::move(shader));
    slot.SetProgramName(std::move(program));
}

// The 3x3 matrix of a stored 4x4 one.
CMatrix3 FromMatrix4(const float (&m)[16])
{
    CMatrix3 t;
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k)
            t.m[j * 3 + k] = m[k * 4 + j];
    return t;
}

// Reads the material block of version 12 and later.
bool ReadMaterialBlock(ArchiveStreams& in, float v, CPolySection::MaterialMap& materials)
{
    int32_t count = 1;
    if (v >= 13.0f)
        ReadValue(in, count);
    // id (from 14), index, range, names (from 15), channel count.
    const int64_t minMaterialBytes = (v >= 14.0f ? 4 : 0) + (v >= 13.0f ? 12 : 0) + (v >= 15.0f ? 2 : 0) + 4;
    if (in.failed || !CountFits(in, count, minMaterialBytes))
        return false;
    for (int32_t i = 0; i < count; ++i) {
        GiveBusyTurn();
        int32_t materialId = i;
        if (v >= 14.0f)
            ReadValue(in, materialId);
        MaterialSlot& slot = materials[materialId];
        if (v >= 13.0f) {
            ReadValue(in, slot.materialIndex);
            ReadValue(in, slot.firstTriangle);
            ReadValue(in, slot.triangleCount);
        }
        if (v >= 15.0f) {
            ReadProgramNames(in, slot);
        }
        int32_t channels = 0;
        ReadValue(in, channels);
        if (in.failed || !CountFits(in, channels, kMinChannelBytes))
            return false;
        for (int32_t c = 0; c < channels; ++c) {
            int32_t channel = 0;
            ReadValue(in, channel);
            TextureSlot& texture = slot.textures[channel];
            ReadMatrix3(in, texture);
            ReadTextureName(in, texture.fileName);
            int32_t wrapMode = 0;
            ReadValue(in, wrapMode);
            texture.SetWrapMode(wrapMode);
        }
        if (in.failed)
            return false;
    }
    return true;
}

// The largest index of a record, eight 16-bit or four 32-bit lanes at a time: a scalar
// maximum took as long as reading the whole record. SSE2 has only signed comparisons, so
// the lanes are compared with their top bit flipped.
uint32_t LargestIndex(const uint16_t* p, std::size_t n)
{
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    __m128i top = _mm_set1_epi16(static_cast<short>(0x8000));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        top = _mm_max_epi16(top, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), flip));
    alignas(16) uint16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_xor_si128(top, flip));
    uint16_t largest = 0;
    for (uint16_t lane : lanes)
        largest = std::max(largest, lane);
    for (; i < n; ++i)
        largest = std::max(largest, p[i]);
    return largest;
}

uint32_t LargestIndex(const uint32_t* p, std::size_t n)
{
    const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
    __m128i top = flip;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), flip);
        const __m128i greater = _mm_cmpgt_epi32(v, top);
        top = _mm_or_si128(_mm_and_si128(greater, v), _mm_andnot_si128(greater, top));
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_xor_si128(top, flip));
    uint32_t largest = 0;
    for (uint32_t lane : lanes)
        largest = std::max(largest, lane);
    for (; i < n; ++i)
        largest = std::max(largest, p[i]);
    return largest;
}

// Field 2 of the section record: the material block, or in the older layouts the texture
// matrices of material 0.
bool ReadMaterialFields(ArchiveStreams& in, float v, CPolySection& section)
{
    if (v >= 12.0f) {
        if (!ReadMaterialBlock(in, v, section.materials))
            return false;
    } else if (v >= 11.0f) {
        MaterialSlot& slot = section.GetMaterialSlot(0);
        for (int c = 0; c < 3; ++c)
            ReadMatrix3(in, slot.textures[c]);
    } else if (v >= 2.0f) {
        MaterialSlot& slot = section.GetMaterialSlot(0);
        for (int c = 0; c < 3; ++c) {
            float m[16] = {};
            ReadBytes(in, m, sizeof(m));
            slot.textures[c].SetMatrix(FromMatrix4(m));
        }
    }
    if (v >= 2.0f && v < 9.0f) {
        MaterialSlot& slot = section.GetMaterialSlot(0);
        const CMatrix3 first = slot.textures[0].Matrix();
        for (auto& channel : slot.textures) {
            if (channel.first != 0)
                channel.second.SetMatrix(first);
        }
    }
    return true;
}

// The wrap modes of material 0 in the layouts before the material block.
void ReadOldWrapModes(ArchiveStreams& in, float v, CPolySection& section)
{
    if (v >= 9.0f && v < 12.0f) {
        MaterialSlot& slot = section.GetMaterialSlot(0);
        for (int c = 0; c < 3; ++c) {
            int32_t wrap = 0;
            ReadValue(in, wrap);
            slot.textures[c].SetWrapMode(wrap);
        }
    } else if (v > 1.04f && v < 9.0f) {
        int32_t wrap = 0;
        ReadValue(in, wrap);
        for (auto& channel : section.GetMaterialSlot(0).textures)
            channel.second.SetWrapMode(wrap);
    }
}

// Fields 3 to 21: the counts, flags, orders and names between the materials and the
// vertices, with the texture names and wrap modes of the older layouts. arraySize receives
// the vertex-array size.
void ReadSectionFields(ArchiveStreams& in, float v, CPolySection& section, int32_t& arraySize)
{
    ReadValue(in, section.triangleCount);
    ReadValue(in, section.vertexCount);
    if (v >= 6.0f)
        ReadValue(in, arraySize);
    else
        arraySize = section.vertexCount;
    section.triangleCapacity = section.triangleCount;
    if (v < 12.0f)
        ReadTextureName(in, section.GetMaterialSlot(0).textures[0].fileName);
    if (v < 13.0f)
        ReadValue(in, section.GetMaterialSlot(0).materialIndex);
    ReadValue(in, section.flags);
    ReadValue(in, section.smoothNormals);
    ReadValue(in, section.id);
    if (v >= 3.0f)
        ReadValue(in, section.opaque);
    int32_t ignored = 0;
    ReadValue(in, ignored);
    std::wstring channel1Name;
    if (v < 12.0f) {
        ReadString(in, channel1Name);
        section.GetMaterialSlot(0).textures[1].fileName = wide2utf(channel1Name);
    }
    if (v >= 7.0f)
        ReadValue(in, section.type);
    else if (v < 2.0f && !channel1Name.empty())
        section.type = 2;
    if (v < 12.0f)
        ReadTextureName(in, section.GetMaterialSlot(0).textures[2].fileName);
    if (v >= 7.0f)
        ReadValue(in, ignored);
    if (v > 1.03f)
        ReadValue(in, section.auxFlags);
    ReadOldWrapModes(in, v, section);
    if (v > 1.05f) {
        ReadValue(in, section.childOrder);
        ReadValue(in, section.drawOrder);
    }
    if (v >= 5.0f) {
        if (v < 15.0f)
            ReadProgramNames(in, section.GetMaterialSlot(0));
        ReadValue(in, section.wantsTangents);
        ReadValue(in, section.keepBuffers);
    }
    if (v >= 8.0f)
        ReadName(in, section.materialTableName);
}

// The stored vertices, with or without uv, into an array of arraySize whose spare entries
// start zeroed: many of them as zero pages nothing touches. The count has been checked
// against the bytes left.
void ReadVertices(ArchiveStreams& in, CPolySection& section, int32_t arraySize, bool hasUV)
{
    const auto stored = static_cast<std::size_t>(section.vertexCount);
    const auto spare = static_cast<std::size_t>(arraySize) - stored;
    // An empty section stays without a geometry block.
    if (arraySize == 0 && section.Geo().vertices.empty())
        return;
    auto& vertices = section.EditGeo().vertices;
    vertices.clear();
    // The stored vertices are read over at once; only the spare ones start zeroed.
    if (SpareWantsFreshPages(stored * sizeof(PolyVertex), spare * sizeof(PolyVertex)))
        vertices.reserve_untouched(static_cast<std::size_t>(arraySize));
    else
        vertices.reserve(static_cast<std::size_t>(arraySize));
    vertices.resize_for_overwrite(stored);
    if (hasUV) {
        ReadBytes(in, vertices.data(), stored * sizeof(PolyVertex));
    } else {
        std::vector<float> packed(stored * 6);
        ReadBytes(in, packed.data(), packed.size() * sizeof(float));
        for (std::size_t i = 0; i < stored; ++i)
            std::memcpy(&vertices[i], &packed[6 * i], 24);
    }
    vertices.resize_untouched(static_cast<std::size_t>(arraySize));
}

// Field 25, from version 13.
bool ReadSharedVertices(ArchiveStreams& in, CPolySection& section)
{
    int32_t count = 0;
    ReadValue(in, count);
    if (in.failed || !CountFits(in, count, 8))
        return false;
    if (count == 0 && section.Geo().sharedVertices.empty())
        return true;
    CSharedVertexTable& table = section.EditGeo().sharedVertices;
    bool ok = true;
    for (int32_t e = 0; e < count && ok; ++e) {
        GiveBusyTurn();
        int32_t vertex = 0, size = 0;
        ReadValue(in, vertex);
        ReadValue(in, size);
        if (in.failed || !CountFits(in, size, 4)) {
            ok = false;
            break;
        }
        int32_t* others = table.Stage(static_cast<std::size_t>(size));
        if (size > 0 && !ReadBytes(in, others, static_cast<std::size_t>(size) * sizeof(int32_t))) {
            ok = false;
            break;
        }
        // Entries naming vertices the section does not have are dropped.
        if (vertex < 0 || vertex >= section.vertexCount)
            table.Unstage();
        else
            table.Commit(vertex, section.vertexCount);
    }
    table.Finish();
    return ok;
}

// Field 26, from version 4.
bool ReadHiddenTriangles(ArchiveStreams& in, CPolySection& section)
{
    int32_t count = 0;
    ReadValue(in, count);
    if (in.failed || !CountFits(in, count, 4))
        return false;
    std::vector<int32_t> hidden(static_cast<std::size_t>(count));
    if (count > 0 && !ReadBytes(in, hidden.data(), hidden.size() * sizeof(int32_t)))
        return false;
    for (std::size_t i = 0; i < hidden.size(); ++i) {
        if ((i & 0xFFF) == 0)
            GiveBusyTurn();
        const int32_t triangle = hidden[i];
        if (triangle >= 0 && triangle < section.triangleCount)
            section.EditRare().hiddenTriangles.insert(triangle);
    }
    return true;
}

// Field 27, after version 1: the vertex marks and values, which take the vertex array's size
// (their spare entries stay untouched zero pages too), and the parent id.
bool ReadMarksAndValues(ArchiveStreams& in, float v, CPolySection& section, int32_t arraySize, int64_t& addressSpace)
{
    const auto stored = static_cast<std::size_t>(section.vertexCount);
    uint8_t hasMarks = 0, hasValues = 0;
    int32_t parent = -1;
    ReadValue(in, hasMarks);
    if (hasMarks) {
        if (!CountFits(in, section.vertexCount, 1))
            return false;
        ClaimArray(addressSpace, arraySize, 1);
        ZeroedArray<uint8_t>& marks = section.EditGeo().vertexMarks;
        marks = ZeroedArray<uint8_t>(static_cast<std::size_t>(arraySize), stored);
        ReadBytes(in, marks.get(), stored);
    }
    ReadValue(in, hasValues);
    ReadValue(in, parent);
    if (hasValues) {
        if (!CountFits(in, section.vertexCount, 4))
            return false;
        ClaimArray(addressSpace, arraySize, 4);
        ZeroedArray<int32_t>& values = section.EditGeo().vertexValues;
        values = ZeroedArray<int32_t>(static_cast<std::size_t>(arraySize), stored);
        ReadBytes(in, values.get(), stored * sizeof(int32_t));
    }
    if (v >= 10.0f || (v > 1.01f && hasValues))
        section.parentId = parent;
    return true;
}

// Field 28, after version 1.06: the tag and the shown byte, which before version 15 decides
// whether the section is hidden.
void ReadTagAndShown(ArchiveStreams& in, float v, CPolySection& section)
{
    ReadValue(in, section.tag);
    int32_t ignored = 0;
    if (v > 1.105f)
        ReadValue(in, ignored);
    uint8_t shown = 0;
    ReadValue(in, shown);
    if (v < 15.0f) {
        if (shown) {
            section.flags &= ~CPolySection::kHidden;
            section.visible = 1;
        } else {
            section.flags |= CPolySection::kHidden;
        }
    }
}

// Field 29 from version 11.
bool ReadProperties(ArchiveStreams& in, CPolySection& section)
{
    int32_t count = 0;
    ReadValue(in, count);
    if (in.failed || !CountFits(in, count, 2))
        return false;
    for (int32_t e = 0; e < count; ++e) {
        GiveBusyTurn();
        std::string key, value;
        ReadString(in, key);
        ReadString(in, value);
        section.EditRare().properties[key] = value;
    }
    return true;
}

// What versions before 11 have in place of the properties.
void ReadOldTrailer(ArchiveStreams& in, float v, CPolySection& section)
{
    if (v > 1.07f) {
        std::string fabric;
        int32_t ignored = 0;
        ReadValue(in, ignored);
        ReadString(in, fabric);
        section.EditRare().properties["FabName"] = fabric;
    }
    if (v > 1.08f) {
        uint8_t skipped[2];
        std::string name;
        ReadBytes(in, skipped, sizeof(skipped));
        ReadString(in, name);
    }
    if (v > 1.095f) {
        uint8_t late = 0;
        ReadValue(in, late);
        if (late)
            section.flags |= CPolySection::kSortLast;
    }
    if (v > 1.115f) {
        uint8_t skipped[8];
        ReadBytes(in, skipped, sizeof(skipped));
        // The upper bound is a double: a stored 1.135f lies just below it.
        const double wide = v;
        if (!(v >= 1.125f && wide <= 1.135))
            ReadBytes(in, skipped, sizeof(skipped));
    }
}

} // namespace

bool CPolySection::Write(ArchiveStreams& archive) const
{
    BasicQzStream* out = archive.output;
    bool ok = WriteValue(out, kRecordVersion);
    ok = WriteValue(out, static_cast<int32_t>(materials.size())) && ok;
    for (const auto& material : materials) {
        const MaterialSlot& slot = material.second;
        ok = WriteValue(out, static_cast<int32_t>(material.first)) && ok;
        ok = WriteValue(out, slot.materialIndex) && ok;
        ok = WriteValue(out, slot.firstTriangle) && ok;
        ok = WriteValue(out, slot.triangleCount) && ok;
        ok = WriteString(out, slot.ShaderName()) && ok;
        ok = WriteString(out, slot.ProgramName()) && ok;
        ok = WriteValue(out, static_cast<int32_t>(slot.textures.size())) && ok;
        for (const auto& channel : slot.textures) {
            ok = WriteValue(out, static_cast<int32_t>(channel.first)) && ok;
            ok = WriteBytes(out, channel.second.Matrix().m, sizeof(CMatrix3::m)) && ok;
            ok = WriteString(out, channel.second.fileName.str()) && ok;
            ok = WriteValue(out, channel.second.WrapMode()) && ok;
        }
    }
    const Geometry& g = Geo();
    ok = WriteValue(out, triangleCount) && ok;
    ok = WriteValue(out, vertexCount) && ok;
    ok = WriteValue(out, static_cast<int32_t>(g.vertices.size())) && ok;
    ok = WriteValue(out, flags) && ok;
    ok = WriteValue(out, smoothNormals) && ok;
    ok = WriteValue(out, id) && ok;
    ok = WriteValue(out, opaque) && ok;
    ok = WriteValue(out, int32_t{1}) && ok;
    ok = WriteValue(out, type) && ok;
    ok = WriteValue(out, int32_t{0}) && ok;
    ok = WriteValue(out, auxFlags) && ok;
    ok = WriteValue(out, childOrder) && ok;
    ok = WriteValue(out, drawOrder) && ok;
    ok = WriteValue(out, wantsTangents) && ok;
    ok = WriteValue(out, keepBuffers) && ok;
    ok = WriteString(out, materialTableName) && ok;
    ok = WriteValue(out, uint8_t{1}) && ok;
    if (vertexCount > 0)
        ok = WriteBytes(out, g.vertices.data(), static_cast<std::size_t>(vertexCount) * sizeof(PolyVertex)) && ok;
    const std::size_t indexBytes = static_cast<std::size_t>(std::max(triangleCount, 0)) * 3 * IndexSize();
    ok = WriteValue(out, static_cast<int32_t>(indexBytes)) && ok;
    if (indexBytes)
        ok = WriteBytes(out, g.indices.get(), indexBytes) && ok;
    ok = WriteValue(out, static_cast<int32_t>(g.sharedVertices.size())) && ok;
    for (const CSharedVertexTable::Entry& entry : g.sharedVertices.Entries()) {
        ok = WriteValue(out, entry.vertex) && ok;
        ok = WriteValue(out, static_cast<int32_t>(entry.size)) && ok;
        if (entry.size)
            ok = WriteBytes(out, g.sharedVertices.Others(entry).data, entry.size * sizeof(int32_t)) && ok;
    }
    ok = WriteValue(out, static_cast<int32_t>(Rare().hiddenTriangles.size())) && ok;
    for (int triangle : Rare().hiddenTriangles)
        ok = WriteValue(out, static_cast<int32_t>(triangle)) && ok;
    ok = WriteValue(out, static_cast<uint8_t>(g.vertexMarks ? 1 : 0)) && ok;
    if (g.vertexMarks && vertexCount > 0)
        ok = WriteBytes(out, g.vertexMarks.get(), static_cast<std::size_t>(vertexCount)) && ok;
    ok = WriteValue(out, static_cast<uint8_t>(g.vertexValues ? 1 : 0)) && ok;
    ok = WriteValue(out, parentId) && ok;
    if (g.vertexValues && vertexCount > 0)
        ok = WriteBytes(out, g.vertexValues.get(), static_cast<std::size_t>(vertexCount) * sizeof(int32_t)) && ok;
    ok = WriteValue(out, tag) && ok;
    ok = WriteValue(out, int32_t{-1}) && ok;
    ok = WriteValue(out, uint8_t{0}) && ok;
    ok = WriteValue(out, static_cast<int32_t>(Rare().properties.size())) && ok;
    for (const auto& entry : Rare().properties) {
        ok = WriteString(out, entry.first) && ok;
        ok = WriteString(out, entry.second) && ok;
    }
    return ok;
}

bool CPolySection::Read(ArchiveStreams& in, int64_t* arrayAddressSpace)
{
    int64_t ownAddressSpace = kMaxArrayAddressSpace;
    int64_t& addressSpace = arrayAddressSpace ? *arrayAddressSpace : ownAddressSpace;
    float v = 0.0f;
    if (!ReadValue(in, v) || !(v <= kRecordVersion))
        return false;
    if (!ReadMaterialFields(in, v, *this))
        return false;
    int32_t arraySize = 0;
    ReadSectionFields(in, v, *this, arraySize);
    uint8_t hasUV = 0;
    ReadValue(in, hasUV);
    if (in.failed)
        return false;

    // The arrays: every stored count is checked against the bytes still to come before
    // anything is allocated for it. The vertex array may be larger than the vertices stored
    // (it decides the index width), and the marks and values take its size too. Spare entries
    // are pages nothing writes, so they cost address space alone, of which the arrays read
    // together take no more than a bound far above any real file.
    const int64_t vertexBytes = hasUV ? 32 : 24;
    if (triangleCount < 0 || vertexCount < 0 || arraySize < vertexCount || !CountFits(in, vertexCount, vertexBytes))
        return false;
    ClaimArray(addressSpace, arraySize, sizeof(PolyVertex));
    ReadVertices(in, *this, arraySize, hasUV != 0);
    int32_t indexBytes = 0;
    ReadValue(in, indexBytes);
    const auto entries = static_cast<int64_t>(triangleCount) * 3;
    if (in.failed || indexBytes < 0 || static_cast<int64_t>(indexBytes) != entries * static_cast<int64_t>(IndexSize()) ||
        indexBytes > BytesLeft(in)) {
        in.failed = true;
        return false;
    }
    AllocateIndices(triangleCount, false);
    if (indexBytes > 0 && !ReadBytes(in, EditGeo().indices.get(), static_cast<std::size_t>(indexBytes)))
        return false;
    const uint32_t largest = HasWideIndices() ? LargestIndex(Indices32(), static_cast<std::size_t>(entries))
                                              : LargestIndex(Indices16(), static_cast<std::size_t>(entries));
    if (entries > 0 && largest >= static_cast<uint32_t>(vertexCount))
        return false;

    if (v >= 13.0f && !ReadSharedVertices(in, *this))
        return false;
    if (v >= 4.0f && !ReadHiddenTriangles(in, *this))
        return false;
    if (v > 1.0f && !ReadMarksAndValues(in, v, *this, arraySize, addressSpace))
        return false;
    if (v > 1.06f)
        ReadTagAndShown(in, v, *this);
    if (v < 16.0f && (flags & kHiddenPickable))
        flags |= kHidden;
    if (v >= 11.0f) {
        if (!ReadProperties(in, *this))
            return false;
    } else {
        ReadOldTrailer(in, v, *this);
    }
    if (in.failed)
        return false;

    // Material ranges are kept as stored: the draw cuts them to the triangles that exist.
    // The face normals are derived when first needed.
    if (m_geom)
        m_geom->faceNormals.reset();
    m_faceNormalsPending = 1;
    return true;
}

void CGeomMash::Write(ArchiveStreams& archive)
{
    BasicQzStream* out = archive.output;
    WriteString(out, m_name.str());
    WriteValue(out, pickMode);
    WriteValue(out, userValue);
    WriteSharedFields(out);
    std::unique_ptr<CClassesListEnum<CPolySection*>> sectionList(CreateSectionEnum());
    WriteValue(out, static_cast<int32_t>(sectionList->GetCount()));
    CPolySection* section = nullptr;
    while (sectionList->Next(section))
        section->Write(archive);
}

void CGeomMash::WriteSharedFields(BasicQzStream* out)
{
    WriteValue(out, drawFlags);
    WriteValue(out, int32_t{0});
    WriteValue(out, scale);
    WriteValue(out, texturedColorMode);
    WriteValue(out, uint8_t{0});
    WriteString(out, RecordTableName());
}

void CGeomMash::ReadSharedFields(ArchiveStreams& archive, const SceneReadContext& context)
{
    ReadValue(archive, drawFlags);
    int32_t ignored = 0;
    ReadValue(archive, ignored);
    ReadValue(archive, scale);
    ReadValue(archive, texturedColorMode);
    if (context.sceneVersion > kMeshSpareByteVersion) {
        uint8_t spare = 0;
        ReadValue(archive, spare);
    }
    std::wstring tableName;
    ReadString(archive, tableName);
    if (context.tables)
        materialTable = context.tables->LoadTable(tableName.c_str());
}

void CGeomMash::WriteToStream(BasicQzStream* stream)
{
    ArchiveStreams archive(nullptr, stream);
    Write(archive);
}

bool CGeomMash::Read(ArchiveStreams& archive, bool oldRecord, const SceneReadContext& context)
{
    // The counts are bounded by the input, yet a large valid record may still ask for more
    // than the machine gives: that fails this load, not the program. A section being read
    // when it happens is dropped, so the list keeps only whole sections.
    m_readOutOfMemory = false;
    try {
        return ReadRecord(archive, oldRecord, context);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    m_readOutOfMemory = true;
    UpdateBounds();
    return false;
}

bool CGeomMash::ReadRecord(ArchiveStreams& archive, bool oldRecord, const SceneReadContext& context)
{
    std::wstring wideName;
    ReadString(archive, wideName);
    SetWideName(std::move(wideName));
    ReadValue(archive, pickMode);
    ReadValue(archive, userValue);
    ReadSharedFields(archive, context);
    int32_t count = 0;
    ReadValue(archive, count);
    if (archive.failed || !CountFits(archive, count, kMinSectionBytes))
        return false;

    sections.reserve(sections.size() + static_cast<std::size_t>(count));
    int64_t ownAddressSpace = kMaxArrayAddressSpace;
    int64_t* addressSpace = context.arrayAddressSpace ? context.arrayAddressSpace : &ownAddressSpace;
    bool ok = true;
    for (int32_t i = 0; i < count && ok; ++i) {
        GiveBusyTurn();
        auto section = std::make_unique<CPolySection>();
        if (!section->Read(archive, addressSpace)) {
            ok = false;
            break;
        }
        BindSectionTextures(*section, context.textures, oldRecord);
        if (oldRecord && materialTable) {
            const CEntryTable* entry = materialTable->GetEntry(section->GetMaterialIndex(0));
            if (entry)
                section->opaque = entry->opacity >= 1.0f ? 1 : 0;
        }
        sections.push_back(section.release());
    }
    if (ok && context.tables)
        LoadSectionTables(*context.tables);
    UpdateBounds();
    return ok;
}

void CGeomMash::BindSectionTextures(CPolySection& section, CGenTextureManager* textures, bool oldRecord)
{
    if (!textures)
        return;
    section.LoadTextures(textures);
    std::shared_ptr<CGenTextureInfo> colour = section.GetTexture(0, 0);
    std::shared_ptr<CGenTextureInfo> mask = section.GetTexture(1, 0);
    if (colour && mask && section.type == 2) {
        mask->SetRole(CGenTextureInfo::kRoleMask);
        colour->SetRole(CGenTextureInfo::kRoleColourWithMask);
        colour->SetTransparent(true);
        if (oldRecord)
            section.opaque = 0;
        colour->SetMaskTexture(mask, true);
        section.SetTexture(nullptr, 1);
    }
}

void CGeomMash::LoadTexturesAfterRead(CGenTextureManager* textures, bool oldRecord)
{
    for (CPolySection* section : sections) {
        GiveBusyTurn();
        if (section)
            BindSectionTextures(*section, textures, oldRecord);
    }
}

void CGeomMash::LoadSectionTables(CMatTableManager& tables)
{
    for (CPolySection* section : sections) {
        GiveBusyTurn();
        if (section->materialTableName.empty())
            continue;
        if (CMatTablePtr table = tables.LoadTable(section->materialTableName.c_str()))
            section->SetMaterialTable(table);
    }
}

bool CGeomMash::ReadFromStream(BasicQzStream* stream, const SceneReadContext& context)
{
    ArchiveStreams archive(stream, nullptr);
    return Read(archive, true, context);
}

bool CGeomMash::WritePositions(ArchiveStreams& archive)
{
    WriteValue(archive.output, static_cast<int32_t>(sections.size()));
    for (CPolySection* section : sections)
        section->WritePositions(archive);
    return true;
}

bool CGeomMash::ReadPositions(ArchiveStreams& archive)
{
    int32_t count = 0;
    if (!ReadValue(archive, count) || count != static_cast<int32_t>(sections.size()))
        return false;
    for (CPolySection* section : sections) {
        if (!section->ReadPositions(archive))
            return false;
    }
    return true;
}
