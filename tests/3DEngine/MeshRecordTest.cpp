/*
 * Checks that polygon sections and the meshes holding them read from their stored bytes, keep each
 * field and write the same bytes back. Records are built by hand with RecordBytes: NewestRecord
 * gives version 16 with a field to spoil, LegacyRecord the layout of a chosen version,
 * SpareSection an array larger than what is stored, and MeshRecord wraps sections in a mesh.
 * ReadSection and CGeomMash::ReadFromStream take them in; members, a sentinel after the record and
 * the rewritten bytes tell whether each field was taken at its place. Further tests hold the
 * reader to refusing malformed input and to limits on memory, address space and time.
 */
#include "AllocationProbe.h"
#include "MeshFixtures.h"
#include "RecordBytes.h"

#include "GeomMash.h"
#include "MatTable.h"
#include "MvrFileVersion.h"
#include "SceneReadContext.h"
#include "PolySection.h"

#include "QzHugePages.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"
#include "TestTimeScale.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Put straight after a record: a reader that takes a byte too few or too many leaves the stream
// elsewhere, and the next int32 is then no longer this value.
constexpr int32_t kSentinel = 0x5EED5EED;

// The bytes are copied out, so the result outlives the stream, which in WriteSection is a local.
RecordBytes::Bytes StreamBytes(CMemFileSZ& stream)
{
    return RecordBytes::Bytes(stream.GetData(), stream.GetData() + stream.GetSize());
}

// EXPECT is used because the ASSERT macros need a function returning void. A failed write is
// therefore reported, and whatever was written so far still goes back to the caller.
RecordBytes::Bytes WriteSection(const CPolySection& section)
{
    CMemFileSZ out;
    ArchiveStreams archive(nullptr, &out);
    EXPECT_TRUE(section.Write(archive));
    return StreamBytes(out);
}

// Reads one section from bytes; after is the int32 that follows it, or 0 when none does.
bool ReadSection(const RecordBytes::Bytes& bytes, CPolySection& section, int32_t* after = nullptr)
{
    CMemFileSZ in(bytes.data(), bytes.size());
    ArchiveStreams archive(&in, nullptr);
    const bool ok = section.Read(archive);
    // The stream now stands where the section reader stopped, so a field skipped or taken twice
    // shows up as a shifted value here.
    if (after) {
        *after = 0;
        in.Read(after, 4);
    }
    return ok;
}

// Version 16 of a section with 3 vertices, one triangle and one material, written field by
// field; changes picks one field to make hostile.
struct NewestRecord {
    // Changes the stored count alone: Bytes() writes one material whatever this says, so another
    // value makes the count disagree with what follows.
    int32_t materialCount = 1;
    int32_t firstTriangle = 0;
    int32_t slotTriangles = -1;
    // As with the materials, one channel is written whatever the count says.
    int32_t channelCount = 1;
    int32_t triangles = 1;
    // Three vertices are written in any case. A larger count has the reader look for vertices in
    // the fields behind them.
    int32_t vertices = 3;
    // The number of entries the vertex array is to have, which may exceed the vertices stored. It
    // also settles the index width: 2 bytes up to 65535 entries, 4 above.
    int32_t arraySize = 3;
    // One triangle of three 2-byte indices makes 6. It is kept apart from the indices, so a test
    // that wants the byte count and the data to agree has to change both.
    int32_t indexBytes = 6;
    std::vector<uint16_t> indices{0, 1, 2};
    // An entry is written only when this is 1; with another value the hidden triangles follow the
    // count at once.
    int32_t sharedCount = 1;
    int32_t sharedVertex = 0;
    std::vector<int32_t> shared{1, 2};
    std::vector<int32_t> hidden{0};
    // The pair FabName and denim is written only when this is 1, so a huge count has nothing
    // behind it.
    int32_t propertyCount = 1;
    float version = 16.0f;
    std::string shader = "shader";
    std::string program = "program";
    std::vector<float> matrix{1, 0, 0, 0, 1, 0, 0.5f, 0.25f, 1};
    std::string textureName = "cloth.png";
    int32_t wrapMode = 2;

    // Lays the fields out in stored order. The order is the format itself, so moving a call
    // changes the meaning of the bytes after it.
    RecordBytes::Bytes Bytes() const
    {
        RecordBytes r;
        r.Float(version).Int32(materialCount);
        r.Int32(0).Int32(3).Int32(firstTriangle).Int32(slotTriangles).String(shader).String(program);
        r.Int32(channelCount).Int32(0);
        for (float m : matrix)
            r.Float(m);
        r.String(textureName).Int32(wrapMode);
        r.Int32(triangles).Int32(vertices).Int32(arraySize);
        // Here stand flags 0x20, smoothNormals 0, id 42, opaque 1, type 2 and auxFlags 8; the next
        // line begins with childOrder 0.5 and drawOrder 6. The read-back test expects these very
        // values, so change both together.
        r.Int32(0x20).Raw8(0).Int32(42).Raw8(1).Int32(1).Int32(2).Int32(0).Int32(8);
        r.Float(0.5f).Int32(6).Raw8(1).Raw8(0).String("table").Raw8(1);
        // Position, normal and uv of each vertex. Vertex 2 gets position (2, 4, 1), normal (0, 1,
        // 0) and uv (1, 1), which the read-back test looks up; the squared y keeps x and y apart.
        for (int v = 0; v < 3; ++v)
            r.Floats({float(v), float(v * v), 1, 0, 1, 0, 0.5f * float(v), 1});
        r.Int32(indexBytes);
        for (uint16_t i : indices)
            r.UInt16(i);
        r.Int32(sharedCount);
        if (sharedCount == 1) {
            r.Int32(sharedVertex).Int32(static_cast<int32_t>(shared.size()));
            for (int32_t s : shared)
                r.Int32(s);
        }
        r.Int32(static_cast<int32_t>(hidden.size()));
        for (int32_t h : hidden)
            r.Int32(h);
        // The marks 8, 0, 8 follow their flag directly, but between the flag of the values and the
        // values 10, 20, 30 stands the parent id 7.
        r.Raw8(1).Bytes12({8, 0, 8}).Raw8(1).Int32(7).Int32(10).Int32(20).Int32(30);
        r.Int32(11).Int32(-1).Raw8(0).Int32(propertyCount);
        if (propertyCount == 1)
            r.String("FabName").String("denim");
        return r.Data();
    }
};

// A section record of any version, written by the field table: each field only in the
// versions that have it, with values that show where they land.
RecordBytes::Bytes LegacyRecord(float v, bool channel1Named = true)
{
    RecordBytes r;
    r.Float(v);
    // From version 12 on the material and its channels come first, with matrix, name and wrap mode
    // together. Version 12 itself has neither the material count nor the slot's fields here; its
    // material index comes later, in the place the older versions use.
    if (v >= 12) {
        if (v >= 13)
            r.Int32(1);
        if (v >= 14)
            r.Int32(0);
        if (v >= 13)
            r.Int32(5).Int32(0).Int32(-1);
        if (v >= 15)
            r.String("sh").String("pr");
        r.Int32(1).Int32(0).Floats({1, 2, 3, 4, 5, 6, 7, 8, 9}).String("c0.png").Int32(3);
    } else if (v >= 11) {
        // Version 11 stores nine floats for each of three channels. The first is the channel
        // number plus one, so channel 2 must read back with m[0] = 3.
        for (int c = 0; c < 3; ++c)
            r.Floats({float(c + 1), 2, 3, 4, 5, 6, 7, 8, 9});
    } else if (v >= 2) {
        // Channel c: m[k * 4 + j] = 100 c + 10 j + k, so t[j * 3 + k] = 100 c + 10 j + k.
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 4; ++k)
                for (int j = 0; j < 4; ++j)
                    r.Float(float(100 * c + 10 * j + k));
    }
    r.Int32(1).Int32(3);
    // Older versions have no array size of their own, so the vertex count before it has to serve
    // for both.
    if (v >= 6)
        r.Int32(3);
    // Before 12 the three texture names lie scattered between other fields: c0 here, c1 after the
    // opaque byte and one int32, c2 after the type.
    if (v < 12)
        r.String("c0.png");
    // Versions 13 and up have already stored the material index 5 with the slot.
    if (v < 13)
        r.Int32(5);
    r.Int32(0x20000).Raw8(0).Int32(42);
    if (v >= 3)
        r.Raw8(1);
    r.Int32(1);
    // An empty name here changes the type that versions below 2 read as, since they store no type.
    if (v < 12)
        r.String(channel1Named ? "c1.png" : "");
    if (v >= 7)
        r.Int32(2);
    if (v < 12)
        r.String("c2.png");
    if (v >= 7)
        r.Int32(0);
    if (v > 1.03f)
        r.Int32(8);
    // Versions 9 to 11 store a wrap mode for each channel, here 1, 2, 3. Those above 1.04 and
    // below 9 store one for all, here 4, and versions up to 1.04 none.
    if (v >= 9 && v < 12)
        r.Int32(1).Int32(2).Int32(3);
    else if (v > 1.04f && v < 9)
        r.Int32(4);
    if (v > 1.05f)
        r.Float(0.5f).Int32(6);
    // The shader and program names stand here in versions 5 to 14 and move into the material from
    // 15 on, while the two bytes after them stay.
    if (v >= 5) {
        if (v < 15)
            r.String("sh").String("pr");
        r.Raw8(1).Raw8(0);
    }
    if (v >= 8)
        r.String("table");
    r.Raw8(1);
    for (int i = 0; i < 3; ++i)
        r.Floats({float(i), 0, float(i * i), 0, 1, 0, 0, 0});
    r.Int32(6).UInt16(0).UInt16(1).UInt16(2);
    // From 13 on one shared-vertex entry follows the indices: vertex 0 with the single other
    // vertex 2, given as one entry, key 0, count 1 and member 2.
    if (v >= 13)
        r.Int32(1).Int32(0).Int32(1).Int32(2);
    if (v >= 4)
        r.Int32(1).Int32(0);
    // Marks 1, 2, 3, then the flag of the values, the parent id 9 and the values 7, 8, 9. Version
    // 1.0 itself ends before these.
    if (v > 1) {
        r.Raw8(1).Bytes12({1, 2, 3});
        r.Raw8(1).Int32(9).Int32(7).Int32(8).Int32(9);
    }
    // The tag 11 comes first, and the last byte is the one that sets visible in versions below 15.
    if (v > 1.06f) {
        r.Int32(11);
        if (v > 1.105f)
            r.Int32(-1);
        r.Raw8(1);
    }
    // From 11 on properties are a counted list of key and value. Before that there are fixed
    // fields, the string of which comes back under the key FabName.
    if (v >= 11) {
        r.Int32(1).String("k").String("v");
    } else {
        if (v > 1.07f)
            r.Int32(0).String("fab");
        if (v > 1.08f)
            r.Raw8(0).Raw8(0).String("x");
        // This byte is what gives kSortLast to versions above 1.095 and below 11.
        if (v > 1.095f)
            r.Raw8(1);
        // Versions from 1.125 to 1.135 have only the first pair of integers. The upper bound is
        // compared as a double: 1.135f is 9521070 / 2^23, a little under 1.135, so that version
        // still counts as inside.
        if (v > 1.115f) {
            r.Int32(0).Int32(0);
            if (!(v >= 1.125f && static_cast<double>(v) <= 1.135))
                r.Int32(0).Int32(0);
        }
    }
    return r.Int32(kSentinel).Data();
}

// Shared-vertex entries as stored: a vertex and its others.
using SharedField = std::vector<std::pair<int32_t, std::vector<int32_t>>>;
// What a section's table holds, key by key.
using SharedSets = std::map<int32_t, std::vector<int32_t>>;

// Turns the table into a plain map, so that tests compare contents and not the way runs are
// stored. The emplace fails on a key already present, which is how a vertex listed twice is
// caught.
SharedSets SharedSetsOf(const CPolySection& section)
{
    SharedSets sets;
    for (const CSharedVertexTable::Entry& entry : section.Geo().sharedVertices.Entries()) {
        const CSharedVertexTable::Run run = section.Geo().sharedVertices.Others(entry);
        EXPECT_TRUE(sets.emplace(entry.vertex, std::vector<int32_t>(run.begin(), run.end())).second)
            << "vertex " << entry.vertex << " is a key twice";
    }
    // Ties the size the table reports to the number of entries it really walks through.
    EXPECT_EQ(sets.size(), section.Geo().sharedVertices.size());
    return sets;
}

// Four bytes for the entry count, then for each entry eight for its vertex and member count and
// four for each member. One entry {0, {1, 2}} takes 4 + 8 + 8 = 20 bytes.
std::size_t SharedFieldBytes(const SharedField& shared)
{
    std::size_t bytes = 4;
    for (const auto& entry : shared)
        bytes += 8 + 4 * entry.second.size();
    return bytes;
}

// A version 16 section without triangles or materials: vertexCount vertices with uv in an
// array of arraySize entries, with marks and values when asked for, and the shared-vertex
// entries given.
RecordBytes::Bytes SpareSection(int32_t vertexCount, int32_t arraySize, bool marksAndValues,
                                const SharedField& shared = {})
{
    RecordBytes r;
    // After the version come no materials and no triangles. Without triangles the index width has
    // nothing to disagree with, so arraySize can be chosen freely.
    r.Float(16.0f).Int32(0).Int32(0).Int32(vertexCount).Int32(arraySize);
    r.Int32(0).Raw8(1).Int32(5).Raw8(1).Int32(1).Int32(0).Int32(0).Int32(0);
    r.Float(0.0f).Int32(0).Raw8(0).Raw8(1).String("").Raw8(1);
    // Only the stored vertices are written; the entries from vertexCount up to arraySize exist as
    // a number in the header and take no bytes.
    for (int32_t v = 0; v < vertexCount; ++v)
        r.Floats({float(v), 0, 0, 0, 1, 0, 0, 0});
    // Zero index bytes to match the zero triangles, then the shared-vertex count and its entries
    // in the order given, unsorted and with their repeats.
    r.Int32(0).Int32(static_cast<int32_t>(shared.size()));
    for (const auto& [vertex, others] : shared) {
        r.Int32(vertex).Int32(static_cast<int32_t>(others.size()));
        for (int32_t other : others)
            r.Int32(other);
    }
    r.Int32(0);
    r.Raw8(marksAndValues ? 1 : 0);
    // One byte for each stored vertex, not for each array entry, so the marks have spare entries
    // just as the vertices do.
    for (int32_t v = 0; marksAndValues && v < vertexCount; ++v)
        r.Raw8(8);
    // The parent id -1 stands between the flag and the values and is written even when there are
    // no values.
    r.Raw8(marksAndValues ? 1 : 0).Int32(-1);
    for (int32_t v = 0; marksAndValues && v < vertexCount; ++v)
        r.Int32(v);
    return r.Int32(-1).Int32(-1).Raw8(0).Int32(0).Data();
}

// The anchor for the newest layout: the rewritten bytes catch a field lost or moved even if
// nothing below names it, and the members show that each value landed in the right place.
TEST(SectionRecordTest, NewestRecordReadsBackFieldForField)
{
    CPolySection section;
    ASSERT_TRUE(ReadSection(NewestRecord().Bytes(), section));
    EXPECT_EQ(WriteSection(section), NewestRecord().Bytes());

    ASSERT_EQ(section.materials.size(), 1u);
    const MaterialSlot& slot = section.materials.at(0);
    EXPECT_EQ(slot.materialIndex, 3);
    EXPECT_EQ(slot.ShaderName(), "shader");
    EXPECT_EQ(slot.ProgramName(), "program");
    const TextureSlot& channel = slot.textures.at(0);
    EXPECT_EQ(channel.fileName.View(), "cloth.png");
    EXPECT_EQ(channel.WrapMode(), 2);
    EXPECT_FLOAT_EQ(channel.Matrix().m[6], 0.5f);
    EXPECT_EQ(section.triangleCount, 1);
    // The record stores one triangle count and no capacity, so both members follow from the same
    // number.
    EXPECT_EQ(section.triangleCapacity, 1);
    EXPECT_EQ(section.vertexCount, 3);
    EXPECT_EQ(section.flags, 0x20u);
    EXPECT_EQ(section.smoothNormals, 0);
    EXPECT_EQ(section.id, 42);
    EXPECT_EQ(section.opaque, 1);
    EXPECT_EQ(section.type, 2);
    EXPECT_EQ(section.auxFlags, 8);
    EXPECT_FLOAT_EQ(section.childOrder, 0.5f);
    EXPECT_EQ(section.drawOrder, 6);
    EXPECT_EQ(section.wantsTangents, 1);
    EXPECT_EQ(section.keepBuffers, 0);
    EXPECT_EQ(section.materialTableName, L"table");
    // Vertex 2 has y = 2 * 2 = 4 and u = 0.5 * 2 = 1.
    EXPECT_FLOAT_EQ(section.Geo().vertices[2].position[1], 4.0f);
    EXPECT_FLOAT_EQ(section.Geo().vertices[2].uv[0], 1.0f);
    EXPECT_EQ(section.GetIndex(2), 2u);
    EXPECT_EQ(SharedSetsOf(section), (SharedSets{{0, {1, 2}}}));
    EXPECT_EQ(section.Rare().hiddenTriangles.count(0), 1u);
    ASSERT_NE(section.Geo().vertexMarks, nullptr);
    EXPECT_EQ(section.Geo().vertexMarks[2], 8);
    ASSERT_NE(section.Geo().vertexValues, nullptr);
    EXPECT_EQ(section.Geo().vertexValues[1], 20);
    EXPECT_EQ(section.parentId, 7);
    EXPECT_EQ(section.tag, 11);
    EXPECT_EQ(section.Rare().properties.at("FabName"), "denim");
    // No face normals are stored. One triangle has one normal, hence three floats.
    EXPECT_EQ(section.FaceNormals().size(), 3u);
}

// Reads a record of each listed version and checks both the fields it has and the defaults for
// those it lacks. A new field needs its threshold in LegacyRecord, in this list and in the
// expectations below.
TEST(SectionRecordTest, VersionsAroundEachThresholdReadTheirFields)
{
    struct Row {
        float version;
    };
    // Just below and at or above every version that adds, drops or reinterprets a field.
    const float versions[] = {0.9f,   1.0f,  1.01f, 1.02f,   1.03f,  1.04f,  1.05f, 1.06f, 1.07f,  1.075f,
                              1.08f,  1.09f, 1.095f, 1.1f,   1.105f, 1.11f,  1.115f, 1.12f, 1.125f, 1.13f,
                              1.135f, 1.14f, 1.99f, 2.0f,    2.99f,  3.0f,   3.99f, 4.0f,  4.99f,  5.0f,
                              5.99f,  6.0f,  6.99f, 7.0f,    7.99f,  8.0f,   8.99f, 9.0f,  9.99f,  10.0f,
                              10.99f, 11.0f, 11.99f, 12.0f,  12.99f, 13.0f,  13.99f, 14.0f, 14.99f, 15.0f,
                              15.99f, 16.0f};
    for (float v : versions) {
        SCOPED_TRACE(v);
        CPolySection section;
        int32_t after = 0;
        // A failed read ends the whole test, since the members looked up next, such as
        // materials.at(0), would not be there.
        ASSERT_TRUE(ReadSection(LegacyRecord(v), section, &after));
        // Every version's record is taken whole, and no byte more.
        EXPECT_EQ(after, kSentinel);

        const MaterialSlot& slot = section.materials.at(0);
        EXPECT_EQ(section.vertexCount, 3);
        EXPECT_EQ(section.id, 42);
        EXPECT_EQ(slot.materialIndex, 5);
        EXPECT_EQ(slot.textures.at(0).fileName.View(), "c0.png");
        // From 12 on LegacyRecord writes channel 0 alone, so there are no second and third names
        // to find.
        if (v < 12) {
            EXPECT_EQ(slot.textures.at(1).fileName.View(), "c1.png");
            EXPECT_EQ(slot.textures.at(2).fileName.View(), "c2.png");
        }
        EXPECT_EQ(section.opaque, v >= 3 ? 1 : 0);
        // Stored as 2 from version 7 on. Below 2 it is derived from the named second channel,
        // which also gives 2; from 2 up to 7 it stays 0.
        EXPECT_EQ(section.type, v >= 7 ? 2 : v < 2 ? 2 : 0);
        EXPECT_EQ(section.auxFlags, v > 1.03f ? 8 : 0);
        EXPECT_EQ(section.drawOrder, v > 1.05f ? 6 : 0);
        EXPECT_FLOAT_EQ(section.childOrder, v > 1.05f ? 0.5f : 0.0f);
        EXPECT_EQ(section.wantsTangents, v >= 5 ? 1 : 0);
        // The default differs from the stored value on purpose: without the field keepBuffers is
        // 1, while the record says 0, so a skipped field would be noticed.
        EXPECT_EQ(section.keepBuffers, v >= 5 ? 0 : 1);
        EXPECT_EQ(slot.ShaderName(), v >= 5 ? "sh" : "");
        EXPECT_EQ(section.materialTableName, v >= 8 ? L"table" : L"");
        EXPECT_EQ(section.Geo().sharedVertices.size(), v >= 13 ? 1u : 0u);
        EXPECT_EQ(section.Rare().hiddenTriangles.size(), v >= 4 ? 1u : 0u);
        EXPECT_EQ(section.Geo().vertexMarks != nullptr, v > 1);
        EXPECT_EQ(section.Geo().vertexValues != nullptr, v > 1);
        // The record of version 1.01 holds the 9 as well, yet the section is expected to keep -1:
        // the bytes are taken and the value is not used.
        EXPECT_EQ(section.parentId, v > 1.01f ? 9 : -1);
        EXPECT_EQ(section.tag, v > 1.06f ? 11 : -1);
        // The shown byte counts before 15; 0x20000 brings 0x10000 before 16.
        const bool shownByte = v > 1.06f && v < 15;
        // From 15 on the byte is still in the record but no longer shows the section, so visible
        // stays 0 although a 1 is stored.
        EXPECT_EQ(section.visible, shownByte ? 1 : 0);
        EXPECT_EQ((section.flags & CPolySection::kHidden) != 0, v < 16);
        if (v >= 11)
            EXPECT_EQ(section.Rare().properties.at("k"), "v");
        else if (v > 1.07f)
            EXPECT_EQ(section.Rare().properties.at("FabName"), "fab");
        else
            EXPECT_TRUE(section.Rare().properties.empty());
        EXPECT_EQ((section.flags & CPolySection::kSortLast) != 0, v > 1.095f && v < 11);

        // Wrap modes and texture matrices of the older layouts.
        if (v >= 9 && v < 12) {
            // The modes written were 1, 2 and 3, so channel 2 has to hold the third.
            EXPECT_EQ(slot.textures.at(2).WrapMode(), 3);
        } else if (v > 1.04f && v < 9) {
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(slot.textures.at(c).WrapMode(), 4);
        }
        if (v >= 11 && v < 12) {
            EXPECT_FLOAT_EQ(slot.textures.at(2).Matrix().m[0], 3.0f);
        } else if (v >= 9 && v < 11) {
            // The stored matrix is four by four with j running fastest, the member three by three
            // with k running fastest. For j = 1, k = 2 the value 212 is stored at place 2 * 4 + 1
            // = 9 and belongs in m[5]; a reader that forgot to transpose would put another number
            // there.
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k)
                    EXPECT_FLOAT_EQ(slot.textures.at(2).Matrix().m[j * 3 + k], float(200 + 10 * j + k));
        } else if (v >= 2 && v < 9) {
            // Channels 1 and 2 take channel 0's matrix.
            EXPECT_FLOAT_EQ(slot.textures.at(2).Matrix().m[5], 12.0f);
        } else if (v < 2) {
            // Versions below 2 store no matrix, so the identity is expected.
            EXPECT_FLOAT_EQ(slot.textures.at(0).Matrix().m[0], 1.0f);
            EXPECT_FLOAT_EQ(slot.textures.at(0).Matrix().m[1], 0.0f);
        }
    }
}

// The counterpart of the case where the second channel is named: both have versions below 2, and
// the empty name alone turns the type from 2 to 0.
TEST(SectionRecordTest, AnUnnamedSecondChannelKeepsTheOldestSectionsPlain)
{
    CPolySection section;
    ASSERT_TRUE(ReadSection(LegacyRecord(1.5f, false), section));
    EXPECT_EQ(section.type, 0);
}

// A channel's name, matrix and wrap mode, and a material's program names, are held compactly,
// in place or in holders made only for values other than the defaults: each reads back as
// stored, and the record is written back byte for byte.
TEST(SectionRecordTest, ChannelAndProgramNamesReadBackExactly)
{
    const std::vector<float> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    struct Row {
        const char* what;
        std::string name;
        std::vector<float> matrix;
        int32_t wrapMode;
        std::string shader;
        std::string program;
    };
    // The first lengths sit on both sides of the in-place limit: 11 + 4 = 15 bytes and 12 + 4 =
    // 16. Names with a NUL inside give their length to std::string explicitly, as the literal
    // would otherwise end at the NUL.
    const Row rows[] = {
        {"defaults everywhere", "t.png", identity, 0, "", ""},
        {"no name", "", identity, 0, "", ""},
        {"15 bytes, in place", std::string(11, 'a') + ".png", identity, 0, "", ""},
        {"16 bytes, on the heap", std::string(12, 'b') + ".png", identity, 0, "sh", ""},
        {"a long name", std::string(300, 'c') + ".png", identity, 0, "", "pr"},
        {"a NUL inside", std::string("a\0b.png", 7), identity, 0, "", ""},
        {"a long name with a NUL", std::string(20, 'd') + std::string("\0e.png", 6), identity, 0, "", ""},
        {"not ASCII", "\xC3\xA9t\xC3\xA9.png", identity, 0, "", ""},
        {"wrap mode only", "t.png", identity, -7, "", ""},
        {"matrix only", "t.png", {2, 0, 0, 0, 1, 0, 0, 0, 1}, 0, "", ""},
        {"identity but for a negative zero", "t.png", {1, -0.0f, 0, 0, 1, 0, 0, 0, 1}, 0, "", ""},
        {"everything set", std::string(40, 'f'), {1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, "shader", "program"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        NewestRecord record;
        record.textureName = row.name;
        record.matrix = row.matrix;
        record.wrapMode = row.wrapMode;
        record.shader = row.shader;
        record.program = row.program;
        CPolySection section;
        ASSERT_TRUE(ReadSection(record.Bytes(), section));
        EXPECT_EQ(WriteSection(section), record.Bytes());
        const MaterialSlot& slot = section.materials.at(0);
        EXPECT_EQ(slot.ShaderName(), row.shader);
        EXPECT_EQ(slot.ProgramName(), row.program);
        const TextureSlot& channel = slot.textures.at(0);
        EXPECT_EQ(channel.fileName.View(), row.name);
        EXPECT_EQ(channel.WrapMode(), row.wrapMode);
        // Compared as bytes because -0.0f == 0.0f: a test for the identity by value would drop the
        // negative zero and an ordinary comparison would not notice.
        EXPECT_EQ(std::memcmp(channel.Matrix().m, row.matrix.data(), sizeof(CMatrix3::m)), 0);

        // A copy holds its own values; setting the defaults back leaves them read as such.
        MaterialSlot copy = slot;
        copy.SetShaderName("");
        copy.SetProgramName("");
        TextureSlot& copied = copy.textures.at(0);
        copied.SetWrapMode(0);
        copied.SetMatrix(CMatrix3{{1, 0, 0, 0, 1, 0, 0, 0, 1}});
        // The new value is a view of the very name being replaced, so an assignment that released
        // or overwrote its storage before copying would spoil it. The rows bring both in-place and
        // heap names here.
        copied.fileName = copied.fileName.View();
        EXPECT_EQ(copied.fileName.View(), row.name);
        // The original has to keep its values after the copy was changed; a holder shared between
        // the two would show up here.
        EXPECT_EQ(slot.ShaderName(), row.shader);
        EXPECT_EQ(channel.WrapMode(), row.wrapMode);
        EXPECT_EQ(copy.ShaderName(), "");
        EXPECT_EQ(copied.WrapMode(), 0);
        EXPECT_EQ(std::memcmp(copied.Matrix().m, identity.data(), sizeof(CMatrix3::m)), 0);
    }
}

TEST(SectionRecordTest, VersionsAboveTheNewestAreRefused)
{
    // 16.0001f is a number of its own, since floats near 16 lie about 0.000002 apart, so the limit
    // is tested just above it as well as far away.
    for (float v : {16.0001f, 17.0f, 1e30f}) {
        SCOPED_TRACE(v);
        NewestRecord record;
        record.version = v;
        CPolySection section;
        EXPECT_FALSE(ReadSection(record.Bytes(), section));
        EXPECT_TRUE(section.materials.empty());
    }
    NewestRecord nan;
    // Every ordered comparison with NaN is false, so a check written as version > 16 would let it
    // pass.
    nan.version = std::nanf("");
    CPolySection section;
    EXPECT_FALSE(ReadSection(nan.Bytes(), section));
}

// Takes the two array sizes on either side of the limit, then an array whose stored vertices alone
// would call for the narrower width.
TEST(SectionRecordTest, IndexWidthFollowsTheVertexArraySize)
{
    for (int vertices : {65535, 65536}) {
        SCOPED_TRACE(vertices);
        auto section = MakeRandomSection(vertices, 2, 7);
        // The last index is the largest one allowed. With 65536 vertices it is 65535, which would
        // still fit 16 bits, but the width is 4 bytes all the same.
        section->SetIndex(5, static_cast<uint32_t>(vertices - 1));
        const std::size_t width = vertices > 65535 ? 4 : 2;
        EXPECT_EQ(section->IndexSize(), width);
        const RecordBytes::Bytes bytes = WriteSection(*section);
        CPolySection back;
        ASSERT_TRUE(ReadSection(bytes, back));
        EXPECT_EQ(back.IndexSize(), width);
        EXPECT_EQ(back.GetIndex(5), static_cast<uint32_t>(vertices - 1));
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_EQ(back.GetIndex(i), section->GetIndex(i));
        EXPECT_EQ(WriteSection(back), bytes);
    }
    // The array size, not the vertices stored, decides the width.
    auto section = MakeRandomSection(65536, 2, 9);
    // 65000 stored vertices and indices 64990 to 64995 would all fit 16 bits, yet the array of
    // 65536 entries keeps the width at 4. A reader going by vertexCount would take the index bytes
    // wrongly.
    section->vertexCount = 65000;
    for (std::size_t i = 0; i < 6; ++i)
        section->SetIndex(i, static_cast<uint32_t>(64990 + i));
    CPolySection back;
    ASSERT_TRUE(ReadSection(WriteSection(*section), back));
    EXPECT_EQ(back.Geo().vertices.size(), 65536u);
    EXPECT_EQ(back.IndexSize(), 4u);
    EXPECT_EQ(back.GetIndex(5), 64995u);
}

TEST(SectionRecordTest, WhatTheReaderTakesReadsBackAfterWriting)
{
    // Spare entries of the vertex array (and of the marks and values beside it) take no
    // bytes and need none to follow. A rewritten section read with the same bytes after it
    // reads back whole.
    struct Row {
        const char* name;
        int32_t vertexCount;
        int32_t arraySize;
        bool marksAndValues;
        std::size_t tailBytes;
        bool accepted;
    };
    // The row with 0x7FFFFFFF entries passes only if spare entries are not written to: at 32 bytes
    // each the vertices alone span nearly 64 GiB of addresses. The one refused row stores 3
    // vertices for 2 entries.
    const Row rows[] = {
        {"no vertices, 63 spare entries", 0, 63, false, 200, true},
        {"more spare entries than the section's own bytes and nothing after", 0, 500, false, 0, true},
        {"no vertices, no spare entries", 0, 0, true, 0, true},
        {"every entry stored", 3, 3, true, 0, true},
        {"70,000 entries, 3 stored, nothing after", 3, 70000, false, 0, true},
        {"the same with the marks and values that take its size", 3, 70000, true, 0, true},
        {"more spare entries than the bytes that follow", 3, 1000, false, 500, true},
        {"the largest array, 3 stored", 3, 0x7FFFFFFF, true, 0, true},
        {"fewer entries than stored vertices", 3, 2, false, 500, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RecordBytes::Bytes tail(row.tailBytes, 0);
        RecordBytes stream;
        stream.Append(SpareSection(row.vertexCount, row.arraySize, row.marksAndValues)).Append(tail);
        CPolySection section;
        ASSERT_EQ(ReadSection(stream.Data(), section), row.accepted);
        if (!row.accepted)
            continue;
        // The full array size is kept though few entries were stored. Writing depends on it, for
        // it goes into the record again and sets the index width.
        EXPECT_EQ(section.Geo().vertices.size(), static_cast<std::size_t>(row.arraySize));
        const RecordBytes::Bytes written = WriteSection(section);
        RecordBytes again;
        again.Append(written).Append(tail);
        CPolySection back;
        ASSERT_TRUE(ReadSection(again.Data(), back));
        EXPECT_EQ(back.Geo().vertices.size(), section.Geo().vertices.size());
        EXPECT_EQ(WriteSection(back), written);
    }
}

TEST(SectionRecordTest, AnIndexPastTheVerticesIsFoundInEveryPlace)
{
    // The check runs several lanes at a time with a scalar tail: every position of every
    // count up to a few lanes past a block, and values whose top bit is set.
    // Eight 16-bit lanes need up to 21 indices; four 32-bit lanes fewer. The 32-bit width
    // needs an array past 65,535 vertices, so it runs fewer counts.
    struct Width {
        int arraySize;
        int vertexCount;
        int maxTriangles;
        std::vector<uint32_t> bad;
    };
    const Width widths[] = {
        {100, 90, 7, {90, 0x8000, 0xFFFF}},
        {65536, 65000, 3, {65000, 0x80000000u, 0xFFFFFFFFu}},
    };
    // Up to seven triangles give 3 to 21 indices, which leave tails of 3, 6, 1, 4, 7, 2 and 5
    // after blocks of eight. Up to three triangles leave 3, 2 and 1 after blocks of four, so each
    // tail length that is not zero occurs.
    for (const Width& w : widths) {
        for (int triangles = 1; triangles <= w.maxTriangles; ++triangles) {
            auto section = MakeRandomSection(w.arraySize, triangles, static_cast<uint32_t>(triangles));
            // Fewer vertices than array entries, so that index 90 lies inside an array of 100 but
            // past the 90 stored. The bound is the vertex count, not the array size. As signed
            // 16-bit numbers 0x8000 and 0xFFFF would be negative and slip under it.
            section->vertexCount = w.vertexCount;
            for (int at = 0; at < triangles * 3; ++at) {
                for (uint32_t bad : w.bad) {
                    SCOPED_TRACE(std::to_string(w.arraySize) + " " + std::to_string(triangles) + " " +
                                 std::to_string(at) + " " + std::to_string(bad));
                    // Written anew in each round, as the round before left a bad index behind.
                    for (std::size_t i = 0; i < static_cast<std::size_t>(triangles) * 3; ++i)
                        section->SetIndex(i, static_cast<uint32_t>(i) % static_cast<uint32_t>(w.vertexCount));
                    // First the highest valid index at this place, then the bad one. The two
                    // records differ in that index alone, so the refusal can have no other cause.
                    section->SetIndex(static_cast<std::size_t>(at), static_cast<uint32_t>(w.vertexCount - 1));
                    CPolySection good;
                    EXPECT_TRUE(ReadSection(WriteSection(*section), good));
                    section->SetIndex(static_cast<std::size_t>(at), bad);
                    CPolySection refused;
                    EXPECT_FALSE(ReadSection(WriteSection(*section), refused));
                }
            }
        }
    }
}

// Separates what is dropped from what is refused: shared vertices and hidden triangles that the
// section lacks vanish singly and the record still reads, whereas a bad triangle index fails it.
TEST(SectionRecordTest, EntriesOutsideTheSectionAreDropped)
{
    NewestRecord record;
    // The section has vertices 0 to 2 and the one triangle 0, so the shared entry goes altogether
    // and of the hidden triangles 0 alone stays. The slot starting at triangle 5 does not stop the
    // read.
    record.sharedVertex = 3;
    record.hidden = {0, 1, -1};
    record.firstTriangle = 5;
    record.slotTriangles = -1;
    CPolySection section;
    ASSERT_TRUE(ReadSection(record.Bytes(), section));
    EXPECT_TRUE(section.Geo().sharedVertices.empty());
    EXPECT_EQ(section.Rare().hiddenTriangles, (std::unordered_set<int>{0}));

    NewestRecord members;
    // Here the key is valid and only the members 9 and -2 are out of range, so the entry stays
    // with what is left.
    members.shared = {1, 9, -2};
    CPolySection partial;
    ASSERT_TRUE(ReadSection(members.Bytes(), partial));
    EXPECT_EQ(SharedSetsOf(partial), (SharedSets{{0, {1}}}));
}

TEST(SectionRecordTest, HostileRecordsFailCleanly)
{
    struct Row {
        const char* name;
        NewestRecord record;
    };
    std::vector<Row> rows;
    // Each row starts from a fresh valid record and changes one aspect, so that no row hides
    // behind the fault of another.
    auto add = [&](const char* name, auto change) {
        NewestRecord r;
        change(r);
        rows.push_back({name, r});
    };
    // The smallest index that is too large: three vertices allow 0 to 2.
    add("index at the vertex count", [](NewestRecord& r) { r.indices = {0, 1, 3}; });
    add("index far past the vertices", [](NewestRecord& r) { r.indices = {0, 0xFFFF, 2}; });
    // The byte count and the data agree with each other, 4 bytes for two indices, but one triangle
    // needs 6.
    add("index bytes short of the triangles", [](NewestRecord& r) { r.indexBytes = 4; r.indices = {0, 1}; });
    add("index bytes past the triangles", [](NewestRecord& r) { r.indexBytes = 8; r.indices = {0, 1, 2, 0}; });
    // Two triangles would need 12 index bytes and the record states 6.
    add("more triangles than indices", [](NewestRecord& r) { r.triangles = 2; });
    add("negative triangle count", [](NewestRecord& r) { r.triangles = -1; });
    // The array has room for all of them, so what fails is that the bytes for so many vertices are
    // not in the record.
    add("huge vertex count", [](NewestRecord& r) { r.vertices = 0x7FFFFFFF; r.arraySize = 0x7FFFFFFF; });
    add("negative vertex count", [](NewestRecord& r) { r.vertices = -3; });
    add("vertices past the array", [](NewestRecord& r) { r.arraySize = 2; });
    // The size as such is accepted in a section without triangles. Here it makes the indices 4
    // bytes wide, so the triangle would need 12 index bytes while the record states 6.
    add("huge array", [](NewestRecord& r) { r.arraySize = 0x7FFFFFFF; });
    add("huge material count", [](NewestRecord& r) { r.materialCount = 0x7FFFFFFF; });
    add("negative material count", [](NewestRecord& r) { r.materialCount = -1; });
    add("huge channel count", [](NewestRecord& r) { r.channelCount = 0x40000000; });
    add("huge shared-vertex count", [](NewestRecord& r) { r.sharedCount = 0x7FFFFFFF; });
    add("huge property count", [](NewestRecord& r) { r.propertyCount = 0x7FFFFFFF; });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CPolySection section;
        EXPECT_FALSE(ReadSection(row.record.Bytes(), section));
    }

    // Every cut of a valid record fails; none reads past its end (the sanitizer build
    // watches that).
    const RecordBytes::Bytes whole = NewestRecord().Bytes();
    // Stops before the full length, since the whole record is valid. Each cut is a buffer of its
    // own, without the rest of the record behind it.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        CPolySection section;
        EXPECT_FALSE(ReadSection(RecordBytes::Bytes(whole.begin(), whole.begin() + n), section)) << n;
    }
}

TEST(SectionRecordTest, SharedVerticesReadAsOneOrderedSetPerVertex)
{
    // Whatever order and repeats the entries come in, each vertex of the section is a key
    // once, with the ascending union of the others it was given that the section has; the
    // table writes back as it reads.
    struct Row {
        const char* name;
        SharedField stored;
        SharedSets expected;
    };
    // The sections have vertices 0 to 3. A key outside them is dropped with its set, but a valid
    // key whose members are all dropped stays with an empty set. Vertex 0 given as {2} and later
    // as {1, 3} becomes {1, 2, 3}.
    const Row rows[] = {
        {"ascending entries of ascending sets", {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}},
         {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}}},
        {"a set out of order with repeats", {{1, {3, 0, 3, 2, 0}}}, {{1, {0, 2, 3}}}},
        {"one vertex given twice", {{0, {2}}, {3, {1}}, {0, {1, 3}}}, {{0, {1, 2, 3}}, {3, {1}}}},
        {"descending vertices", {{3, {0}}, {2, {1}}, {1, {2}}}, {{1, {2}}, {2, {1}}, {3, {0}}}},
        {"identical sets of different vertices", {{0, {1, 2, 3}}, {1, {1, 2, 3}}, {2, {0}}, {3, {1, 2, 3}}},
         {{0, {1, 2, 3}}, {1, {1, 2, 3}}, {2, {0}}, {3, {1, 2, 3}}}},
        {"others the section does not have", {{0, {-1, 4, 7}}, {2, {4, 1}}}, {{0, {}}, {2, {1}}}},
        {"vertices the section does not have", {{-1, {0}}, {4, {1}}, {1, {0}}}, {{1, {0}}}},
        {"an empty set", {{2, {}}}, {{2, {}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CPolySection section;
        ASSERT_TRUE(ReadSection(SpareSection(4, 4, false, row.stored), section));
        EXPECT_EQ(SharedSetsOf(section), row.expected);

        // The expected map is already ascending, so this builds the same table from tidy input.
        // Both must write equal bytes, which shows that the stored form does not depend on the
        // order or repeats of the input.
        SharedField ordered;
        for (const auto& [vertex, others] : row.expected)
            ordered.emplace_back(vertex, others);
        CPolySection clean;
        ASSERT_TRUE(ReadSection(SpareSection(4, 4, false, ordered), clean));
        const RecordBytes::Bytes written = WriteSection(section);
        EXPECT_EQ(written, WriteSection(clean));
        CPolySection back;
        ASSERT_TRUE(ReadSection(written, back));
        EXPECT_EQ(SharedSetsOf(back), row.expected);
    }
}

TEST(SectionRecordTest, SharedVerticesTakeAboutTheBytesStored)
{
    // 2,000 vertices, each with a set of 1,000 others: about 8 MB stored. Allocations made
    // while reading, frees not subtracted, stay within a small multiple of what is stored,
    // far below a heap node per member; sets repeated for many vertices cost a fraction.
    struct Row {
        const char* name;
        bool identical;
        // A limit on the bytes allocated for each byte stored. With about 8 MB stored, 3.0 allows
        // some 24 MB and 0.25 some 2 MB, which is less than the sets themselves take and so can be
        // met only by sharing them.
        double allocatedPerStoredByte;
    };
    const Row rows[] = {
        {"every set different", false, 3.0},
        {"every vertex with the same set", true, 0.25},
    };
    constexpr int32_t kVertices = 2000, kSetSize = 1000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SharedField shared(kVertices);
        for (int32_t v = 0; v < kVertices; ++v) {
            shared[v].first = v;
            shared[v].second.resize(kSetSize);
            // Starting at v / 2 keeps the highest member at 999 + 999 = 1998, below the 2,000
            // vertices. A larger start would give members that the reader drops, and the
            // comparison at the end would fail.
            const int32_t start = row.identical ? 0 : v / 2;
            for (int32_t k = 0; k < kSetSize; ++k)
                shared[v].second[k] = start + k;
        }
        const RecordBytes::Bytes bytes = SpareSection(kVertices, kVertices, false, shared);
        CPolySection section;
        std::size_t allocated = 0;
        {
            // The probe lives for the read alone, so building the record and the checks do not
            // count.
            AllocationProbe probe;
            ASSERT_TRUE(ReadSection(bytes, section));
            allocated = probe.Total();
        }
        // Here 4 + 2000 * (8 + 4000) = 8,016,004 bytes.
        const std::size_t stored = SharedFieldBytes(shared);
        const std::size_t vertexBytes = kVertices * sizeof(PolyVertex);
        // The vertex array is not part of what is measured, so its size is taken off. The min
        // keeps the unsigned difference at zero should less than that have been allocated.
        EXPECT_LE(static_cast<double>(allocated - std::min(allocated, vertexBytes)),
                  row.allocatedPerStoredByte * static_cast<double>(stored));
        ASSERT_EQ(section.Geo().sharedVertices.size(), static_cast<std::size_t>(kVertices));
        // The table must also be right, not just small: the last vertex is found by its key and
        // its run compared in full.
        const CSharedVertexTable::Entry* last = section.Geo().sharedVertices.Find(kVertices - 1);
        ASSERT_NE(last, nullptr);
        const CSharedVertexTable::Run run = section.Geo().sharedVertices.Others(*last);
        EXPECT_EQ(std::vector<int32_t>(run.begin(), run.end()), shared.back().second);
    }
}

// A slot range is not checked against the section's triangles on reading: the draw cuts it.
TEST(SectionRecordTest, SlotRangesAreKeptAsStored)
{
    struct Row {
        const char* name;
        int32_t first;
        int32_t count;
    };
    // The record has one triangle.
    const Row rows[] = {
        {"count past the section", 0, 2},
        {"first past the section", 5, -1},
        {"first at the end", 1, 1},
        {"negative first", -3, 1},
        {"count below -1", 0, -2},
        {"largest count", 0, 0x7FFFFFFF},
        {"largest first and count", 0x7FFFFFFF, 0x7FFFFFFF},
        {"smallest first and count", INT32_MIN, INT32_MIN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The first row claims two triangles of a section with one, and the largest first and
        // count would overflow an int32 if added. Code using the slots therefore has to limit the
        // range itself.
        NewestRecord record;
        record.firstTriangle = row.first;
        record.slotTriangles = row.count;
        CPolySection section;
        int32_t after = 0;
        // The sentinel shows that an odd range does not change how many bytes the record takes.
        const RecordBytes::Bytes bytes = RecordBytes().Append(record.Bytes()).Int32(kSentinel).Data();
        ASSERT_TRUE(ReadSection(bytes, section, &after));
        EXPECT_EQ(after, kSentinel);
        EXPECT_EQ(section.materials.at(0).firstTriangle, row.first);
        EXPECT_EQ(section.materials.at(0).triangleCount, row.count);
        EXPECT_EQ(section.triangleCount, 1);
    }
}

// The mesh record around two sections.
RecordBytes::Bytes MeshRecord(int32_t sectionCount, const RecordBytes::Bytes& sections, bool spareByte,
                              const std::string& name = "coat")
{
    // After the name come pickMode 101, userValue 2.5, drawFlags 13, one more int32, the scale and
    // texturedColorMode 1, which the mesh tests look up. The section count is separate from the
    // sections, so a test can announce more than it supplies.
    RecordBytes r;
    r.String(name).UInt16(101).Float(2.5f).Int32(13).Int32(0).Floats({1, 2, 3}).Int32(1);
    // Has to agree with the scene version the record is read under, or every field after it shifts
    // by one byte.
    if (spareByte)
        r.Raw8(0);
    r.String("NoName").Int32(sectionCount);
    return r.Append(sections).Data();
}

class MeshRecordTest : public ::testing::Test {
protected:
    // No managers: the records name no tables or textures that exist.
    static SceneReadContext Scene(float version)
    {
        SceneReadContext scene;
        scene.sceneVersion = version;
        return scene;
    }
};

TEST_F(MeshRecordTest, MeshReadsItsFieldsAndSections)
{
    const SceneReadContext scene = Scene(2.05f);
    RecordBytes sections;
    // A hand-written section beside one written by the code itself, so the first must end exactly
    // where the second begins.
    sections.Append(NewestRecord().Bytes()).Append(WriteSection(*MakeGridSection(2, 4.0f)));
    const RecordBytes::Bytes bytes = MeshRecord(2, sections.Data(), true);
    CMemFileSZ in(bytes.data(), bytes.size());
    CGeomMash mesh(nullptr);
    ASSERT_TRUE(mesh.ReadFromStream(&in, scene));
    EXPECT_EQ(in.BytesLeft(), 0);
    EXPECT_EQ(mesh.WideName(), L"coat");
    EXPECT_EQ(mesh.pickMode, 101);
    EXPECT_FLOAT_EQ(mesh.userValue, 2.5f);
    EXPECT_EQ(mesh.drawFlags, 13);
    EXPECT_FLOAT_EQ(mesh.scale.z, 3.0f);
    EXPECT_EQ(mesh.texturedColorMode, 1);
    ASSERT_EQ(mesh.sections.size(), 2u);
    // One triangle from the record plus eight from the grid of 2 by 2 cells; the vertices are 3 +
    // 9 = 12.
    EXPECT_EQ(mesh.GetTriangleCount(true), 9);
    EXPECT_EQ(mesh.GetVertexCount(), 12);
    // The bounds come from both sections: x -2..2, y 0..4, z -2..2.
    EXPECT_FLOAT_EQ(mesh.center.y, 2.0f);
    // The width comes from the grid, (2 - -2) / 2 = 2, and the height from vertex 2 of the first
    // section at y = 4, so bounds taken from one section alone would be wrong.
    EXPECT_FLOAT_EQ(mesh.halfSize.x, 2.0f);
    // Face normals of the grid face +y.
    EXPECT_FLOAT_EQ(mesh.sections[1]->FaceNormals()[1], 1.0f);

    // Written back, the record is the same bytes; no table writes "NoName".
    CMemFileSZ out;
    mesh.WriteToStream(&out);
    EXPECT_EQ(StreamBytes(out), bytes);
}

// Names short enough to be kept in place and longer ones come back as stored, through a
// copy and renames between the two.
TEST_F(MeshRecordTest, NamesOfEveryLengthAreWrittenBackAsStored)
{
    const SceneReadContext scene = Scene(2.05f);
    const std::string names[] = {
        "", "c", std::string(15, 'a'), std::string(16, 'b'), std::string(300, 'z'),
        // Two-byte and three-byte characters across the fifteenth byte.
        "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC" + std::string(8, 'x'),
        std::string("in\0side", 7),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        const RecordBytes::Bytes bytes = MeshRecord(1, NewestRecord().Bytes(), true, name);
        CMemFileSZ in(bytes.data(), bytes.size());
        CGeomMash mesh(nullptr);
        ASSERT_TRUE(mesh.ReadFromStream(&in, scene));
        EXPECT_EQ(mesh.Name(), name);
        CMemFileSZ out;
        mesh.WriteToStream(&out);
        EXPECT_EQ(StreamBytes(out), bytes);

        auto copy = mesh.Clone();
        EXPECT_EQ(copy->Name(), name);
        // The copy goes from the tested name to a short one and back, which for the long names
        // means leaving the longer storage and taking it up again. The way back runs through the
        // wide form, so the conversion has to keep accents and the NUL.
        copy->SetName(L"s");
        EXPECT_EQ(copy->Name(), "s");
        copy->SetWideName(mesh.WideName());
        EXPECT_EQ(copy->Name(), name);
        EXPECT_EQ(copy->WideName(), mesh.WideName());
    }
}

// Taken before any test runs: the version in force while no scene file has been read.
const float kVersionBeforeAnyScene = MvrFileVersion;

TEST_F(MeshRecordTest, BeforeAnySceneTheRecordHasNoSpareByte)
{
    // If this fails, the starting version itself has changed, and the layout checked below no
    // longer stands for reading without a scene.
    EXPECT_EQ(kVersionBeforeAnyScene, 0.0f);
    const SceneReadContext scene = Scene(kVersionBeforeAnyScene);
    RecordBytes stream;
    stream.Append(MeshRecord(1, NewestRecord().Bytes(), false)).Int32(kSentinel);
    const RecordBytes::Bytes& bytes = stream.Data();
    CMemFileSZ in(bytes.data(), bytes.size());
    CGeomMash mesh(nullptr);
    ASSERT_TRUE(mesh.ReadFromStream(&in, scene));
    ASSERT_EQ(mesh.sections.size(), 1u);
    // A reader expecting the spare byte would shift all that follows; the id and then the sentinel
    // would not match.
    EXPECT_EQ(mesh.sections[0]->id, 42);
    int32_t after = 0;
    in.Read(&after, 4);
    EXPECT_EQ(after, kSentinel);
}

TEST_F(MeshRecordTest, SpareByteOnlyInScenesNewerThan201)
{
    const RecordBytes::Bytes sections = NewestRecord().Bytes();
    // 2.01 itself is the edge: it has no spare byte, as the comparison is strictly greater.
    for (float version : {0.0f, 2.01f, 2.05f}) {
        SCOPED_TRACE(version);
        const SceneReadContext scene = Scene(version);
        const RecordBytes::Bytes bytes = MeshRecord(1, sections, version > 2.01f);
        CMemFileSZ in(bytes.data(), bytes.size());
        CGeomMash mesh(nullptr);
        EXPECT_TRUE(mesh.ReadFromStream(&in, scene));
        EXPECT_EQ(mesh.sections.size(), 1u);
    }
}

TEST_F(MeshRecordTest, ARefusedSectionFailsTheMeshAndKeepsOnlyWholeSections)
{
    const SceneReadContext scene = Scene(2.05f);
    NewestRecord bad;
    // Index 7 in a section of three vertices. The faulty section stands between two good ones, so
    // the test shows that the one before it stays and the one after it is not added.
    bad.indices = {0, 1, 7};
    RecordBytes sections;
    sections.Append(NewestRecord().Bytes()).Append(bad.Bytes()).Append(NewestRecord().Bytes());
    const RecordBytes::Bytes bytes = MeshRecord(3, sections.Data(), true);
    CMemFileSZ in(bytes.data(), bytes.size());
    CGeomMash mesh(nullptr);
    EXPECT_FALSE(mesh.ReadFromStream(&in, scene));
    ASSERT_EQ(mesh.sections.size(), 1u);
    EXPECT_EQ(mesh.sections[0]->GetIndex(2), 2u);

    // A section count the bytes cannot hold is refused before anything is reserved.
    const RecordBytes::Bytes huge = MeshRecord(0x7FFFFFFF, NewestRecord().Bytes(), true);
    CMemFileSZ hugeIn(huge.data(), huge.size());
    CGeomMash empty(nullptr);
    EXPECT_FALSE(empty.ReadFromStream(&hugeIn, scene));
    EXPECT_TRUE(empty.sections.empty());
}

TEST_F(MeshRecordTest, SpareEntriesCostAddressSpaceNotMemory)
{
    // Each row is a mesh record followed by a tail of filler, as in a scene file where more
    // follows the mesh. Whatever the arrays announce, only what is stored is written: the
    // heap takes a small multiple of the input, each fresh array at most the huge page its
    // stored entries lie in, and the read takes little time.
    struct Row {
        const char* name;
        int32_t sections;
        int32_t vertexCount;
        int32_t arraySize;
        std::size_t tailBytes;
    };
    // Filled out, 64 sections of 2^17 entries with marks and values would take about 310 MB at 37
    // bytes an entry, against a few kilobytes of input. The last row has no spare entries and
    // shows that ordinary sections keep to the same limits.
    const Row rows[] = {
        {"one section, 4M entries, a tail that covers them", 1, 3, 1 << 22, 3u << 22},
        {"sections claiming one tail again and again", 64, 0, 1 << 17, 8192},
        {"sections with three vertices and nothing after", 64, 3, 1 << 17, 0},
        {"many valid sections", 64, 3, 3, 8192},
    };
    const SceneReadContext scene = Scene(2.05f);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordBytes sections;
        for (int32_t i = 0; i < row.sections; ++i)
            sections.Append(SpareSection(row.vertexCount, row.arraySize, true));
        RecordBytes stream;
        stream.Append(MeshRecord(row.sections, sections.Data(), true)).Append(RecordBytes::Bytes(row.tailBytes, 0));
        const RecordBytes::Bytes& bytes = stream.Data();
        CMemFileSZ in(bytes.data(), bytes.size());
        CGeomMash mesh(nullptr);
        bool ok = false;
        std::size_t allocated = 0;
        const auto start = std::chrono::steady_clock::now();
        {
            // The probe and the clock enclose little more than the read; its result is kept in ok
            // and checked once the probe is gone.
            AllocationProbe probe;
            ok = mesh.ReadFromStream(&in, scene);
            allocated = probe.Total();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(ok);
        ASSERT_EQ(mesh.sections.size(), static_cast<std::size_t>(row.sections));
        // Sixteen times the input plus 1 MiB, so that small inputs have room for costs that do not
        // grow with them.
        EXPECT_LE(allocated, 16 * bytes.size() + (std::size_t{1} << 20));
        const auto size = static_cast<std::size_t>(row.arraySize);
        for (const CPolySection* section : mesh.sections) {
            ASSERT_EQ(section->Geo().vertices.size(), size);
            if (row.arraySize == row.vertexCount)
                continue;
            // The last entry is a spare one and must read as zero in all three arrays, although
            // nothing was stored for it.
            EXPECT_EQ(section->Geo().vertices[size - 1].position[0], 0.0f);
            EXPECT_EQ(section->Geo().vertexMarks[size - 1], 0);
            EXPECT_EQ(section->Geo().vertexValues[size - 1], 0);
            // Resident memory is judged only where SpareWantsFreshPages says so for these counts
            // of stored and spare entries. In the first row the vertex array spans 2^22 * 32 bytes
            // = 128 MiB, of which one huge page may be in memory.
            if (!SpareWantsFreshPages(static_cast<std::size_t>(row.vertexCount), size - row.vertexCount))
                continue;
            EXPECT_LE(AllocationProbe::ResidentBytes(section->Geo().vertices.data(), size * sizeof(PolyVertex)),
                      qz::kHugePageBytes);
            EXPECT_LE(AllocationProbe::ResidentBytes(section->Geo().vertexValues.get(), size * 4), qz::kHugePageBytes);
            EXPECT_LE(AllocationProbe::ResidentBytes(section->Geo().vertexMarks.get(), size), qz::kHugePageBytes);
        }
        EXPECT_LT(elapsed, Scaled(std::chrono::seconds(2)));
    }
}

TEST_F(MeshRecordTest, ArraysPastTheAddressSpaceLeftAreMemoryTheReaderCannotHave)
{
    // Two sections of 2^20 entries with marks and values take 37 x 2^21 bytes together.
    RecordBytes sections;
    for (int i = 0; i < 2; ++i)
        sections.Append(SpareSection(3, 1 << 20, true));
    const RecordBytes::Bytes bytes = MeshRecord(2, sections.Data(), true);
    // Exactly enough and one byte less, 77,594,624 and 77,594,623, so a limit that is off by one
    // shows up on one side or the other.
    for (const int64_t left : {int64_t{37} << 21, (int64_t{37} << 21) - 1}) {
        SCOPED_TRACE(left);
        SceneReadContext scene = Scene(2.05f);
        int64_t addressSpace = left;
        // The reader takes what it uses from this number through the pointer, so the variable has
        // to live as long as the read. A fresh one is made in each round.
        scene.arrayAddressSpace = &addressSpace;
        CMemFileSZ in(bytes.data(), bytes.size());
        CGeomMash mesh(nullptr);
        const bool fits = left == int64_t{37} << 21;
        EXPECT_EQ(mesh.ReadFromStream(&in, scene), fits);
        // Tells a lack of address space from a malformed record, as both make the read return
        // false.
        EXPECT_EQ(mesh.ReadRanOutOfMemory(), !fits);
        // One byte short, the first section still fits and is kept, and the second finds one byte
        // less than its 37 * 2^20.
        EXPECT_EQ(mesh.sections.size(), fits ? 2u : 1u);
        // A section that does not fit must not push the number below zero; the remainder then
        // stays above it.
        EXPECT_EQ(addressSpace == 0, fits);
        EXPECT_GE(addressSpace, 0);
    }
}

TEST_F(MeshRecordTest, AnAllocationThatFailsFailsTheMeshNotTheProgram)
{
    // The second section is valid but larger than the allocator gives.
    const SceneReadContext scene = Scene(2.05f);
    RecordBytes sections;
    sections.Append(NewestRecord().Bytes()).Append(SpareSection(3, 3, true));
    auto big = MakeRandomSection(20000, 2, 3);
    // 20,000 marks are 20,000 bytes, twice the limit given to the probe below, so this array alone
    // goes past it.
    big->EditGeo().vertexMarks = ZeroedArray<uint8_t>(20000);
    sections.Append(WriteSection(*big));
    const RecordBytes::Bytes bytes = MeshRecord(3, sections.Data(), true);
    // Once without the limit, so that the worker pool's own start-up is not probed.
    CMemFileSZ whole(bytes.data(), bytes.size());
    ASSERT_TRUE(CGeomMash(nullptr).ReadFromStream(&whole, scene));
    CMemFileSZ in(bytes.data(), bytes.size());
    CGeomMash mesh(nullptr);
    bool ok = true;
    {
        // The limit holds only while the probe lives, so the checks after the block can allocate
        // freely again.
        AllocationProbe probe(10000);
        ok = mesh.ReadFromStream(&in, scene);
    }
    EXPECT_FALSE(ok);
    // Only the whole sections stay.
    ASSERT_EQ(mesh.sections.size(), 2u);
    EXPECT_EQ(mesh.sections[0]->GetIndex(2), 2u);
}

TEST_F(MeshRecordTest, PositionsRoundTripOnlyIntoTheSameShape)
{
    CGeomMash mesh(nullptr);
    // The mesh keeps plain pointers, so release() hands each section over to it.
    mesh.sections.push_back(MakeGridSection(1, 2.0f).release());
    mesh.sections.push_back(MakeRandomSection(5, 2).release());
    CMemFileSZ out;
    ArchiveStreams archive(nullptr, &out);
    ASSERT_TRUE(mesh.WritePositions(archive));
    // A section count, then for each section its vertex count and three floats a vertex: 4 + (4 +
    // 48) + (4 + 60) = 120 bytes.
    EXPECT_EQ(out.GetSize(), 4u + 4 + 4 * 12 + 4 + 5 * 12);

    // Moves the mesh away from what was saved, so that vertex 0 can be back at x = -1 only if the
    // positions were really read.
    mesh.Translate({1, 0, 0});
    CMemFileSZ in(out.GetData(), out.GetSize());
    ArchiveStreams back(&in, nullptr);
    ASSERT_TRUE(mesh.ReadPositions(back));
    EXPECT_FLOAT_EQ(mesh.sections[0]->Geo().vertices[0].position[0], -1.0f);

    // One section against the two saved, so the shapes differ although the first section is the
    // same.
    CGeomMash other(nullptr);
    other.sections.push_back(MakeGridSection(1, 2.0f).release());
    CMemFileSZ in2(out.GetData(), out.GetSize());
    ArchiveStreams wrong(&in2, nullptr);
    EXPECT_FALSE(other.ReadPositions(wrong));
}

} // namespace
