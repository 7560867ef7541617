// The per-program uniform caches: which values reach GL, against a table that records calls.
#include "GlFunctionTable.h"
#include "RenderDevice_Ogl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Drives ProgramEntry's uniform setters through a function table whose entries write into the
// global g_rec instead of calling GL, so a test can count the sends and compare the values.
// Setting a uniform looks its name up through FakeLocation, and a value that gets past the entry's
// cache arrives in Record. Fixture tests start from an empty g_rec, and tests that loop over rows
// clear it again for each row. The tests after the fixture's need no table: they check two plain
// functions, and a CRenderDevice_Ogl that has no context.
constexpr unsigned int kProgram = 7;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every uniform the fake program declares; other names have no location.
const std::map<std::string, int> kLocations = {{"i", 1}, {"f", 2}, {"v3", 3}, {"v4", 4}, {"m3", 5}, {"m4", 6}};

// The table's lambdas capture nothing, so what they record has to live in a global. The lists grow
// until g_rec is reset, except lastValues, which holds the latest send alone.
struct Recorder {
    std::vector<std::string> lookups;
    std::vector<int> sends;
    std::vector<float> lastValues;
    std::vector<unsigned int> deleted;
} g_rec;

// Serves uniforms and attributes alike, so lookups of both kinds land in the same list. An
// undeclared name gets -1, as from GL.
GlFunctionTable::Int FakeLocation(GlFunctionTable::Uint program, const GlFunctionTable::Char* name)
{
    EXPECT_EQ(kProgram, program);
    g_rec.lookups.push_back(name);
    const auto it = kLocations.find(name);
    return it == kLocations.end() ? -1 : it->second;
}

void Record(int location, const float* values, int count)
{
    // The location is stored, not the value: sends of {1, 1} means two sends to "i".
    g_rec.sends.push_back(location);
    g_rec.lastValues.assign(values, values + count);
}

std::shared_ptr<const GlFunctionTable> FakeTable()
{
    auto t = std::make_shared<GlFunctionTable>();
    t->GetUniformLocation = FakeLocation;
    t->GetAttribLocation = FakeLocation;
    t->Uniform1i = [](GlFunctionTable::Int l, GlFunctionTable::Int v) {
        // Ints are kept as floats so that they share lastValues; the small values used here
        // convert exactly.
        const float f = static_cast<float>(v);
        Record(l, &f, 1);
    };
    t->Uniform1f = [](GlFunctionTable::Int l, GlFunctionTable::Float v) { Record(l, &v, 1); };
    t->Uniform3fv = [](GlFunctionTable::Int l, GlFunctionTable::Sizei n, const GlFunctionTable::Float* v) {
        // The count is in vectors, not floats: 1 here, while three floats are read.
        EXPECT_EQ(1, n);
        Record(l, v, 3);
    };
    t->Uniform4fv = [](GlFunctionTable::Int l, GlFunctionTable::Sizei n, const GlFunctionTable::Float* v) {
        EXPECT_EQ(1, n);
        Record(l, v, 4);
    };
    t->UniformMatrix3fv = [](GlFunctionTable::Int l, GlFunctionTable::Sizei n, GlFunctionTable::Boolean transpose,
                             const GlFunctionTable::Float* v) {
        EXPECT_EQ(1, n);
        // Matrices must arrive untransposed, in the element order the caller gave.
        EXPECT_EQ(0, transpose);
        Record(l, v, 9);
    };
    t->UniformMatrix4fv = [](GlFunctionTable::Int l, GlFunctionTable::Sizei n, GlFunctionTable::Boolean transpose,
                             const GlFunctionTable::Float* v) {
        EXPECT_EQ(1, n);
        EXPECT_EQ(0, transpose);
        Record(l, v, 16);
    };
    t->DeleteProgram = [](GlFunctionTable::Uint program) { g_rec.deleted.push_back(program); };
    return t;
}

class ProgramEntryTest : public testing::Test {
protected:
    // The entry member outlives the test body, so its own deletion is recorded after the last
    // check; this reset keeps it out of the next test.
    void SetUp() override { g_rec = Recorder{}; }
    ProgramEntry entry{kProgram, FakeTable()};
};

// One uniform set to first and then to second: whether the second reaches GL.
struct EqualityCase {
    const char* name;
    std::vector<float> first;
    std::vector<float> second;
    bool sentAgain;
};

// Sets the uniform of the value's size: 1 float, 3 vec3, 4 vec4, 9 mat3, 16 mat4.
void SetBySize(ProgramEntry& entry, const std::vector<float>& v)
{
    switch (v.size()) {
    case 1: entry.SetFloat("f", v[0]); break;
    case 3: entry.SetVec3("v3", {v[0], v[1], v[2]}); break;
    case 4: entry.SetVec4("v4", {v[0], v[1], v[2], v[3]}); break;
    case 9: {
        std::array<float, 9> m;
        // The array starts uninitialised; the case guarantees nine elements, which fill it
        // completely.
        std::copy(v.begin(), v.end(), m.begin());
        entry.SetMat3("m3", m);
        break;
    }
    case 16: {
        std::array<float, 16> m;
        std::copy(v.begin(), v.end(), m.begin());
        entry.SetMat4("m4", m);
        break;
    }
    // FAIL returns from this function, which therefore has to be void, but it does not stop the
    // calling test.
    default: FAIL() << "no uniform of " << v.size() << " floats";
    }
}

// An n x n matrix with the given diagonal and zeros elsewhere; changed is a flat index, and a
// negative one changes nothing. Mat(4, 1, 12, 5.0f) is the identity with element 12 set to 5.
std::vector<float> Mat(int n, float diagonal, int changed = -1, float value = 0.0f)
{
    std::vector<float> m(static_cast<std::size_t>(n * n), 0.0f);
    for (int i = 0; i < n; ++i)
        m[static_cast<std::size_t>(i * n + i)] = diagonal;
    if (changed >= 0)
        m[static_cast<std::size_t>(changed)] = value;
    return m;
}

// The rows pin down where the types compare differently: a change to NaN is not sent for float,
// vec4 and mat4, but is for vec3. In the underflow row the difference 1e-30 squares to 1e-60,
// which is below the smallest float, so the distance becomes exactly zero and the second vector
// counts as equal.
const EqualityCase kEqualityCases[] = {
    {"float same", {0.25f}, {0.25f}, false},
    {"float changed", {0.25f}, {0.5f}, true},
    {"float zero to minus zero", {0.0f}, {-0.0f}, false},
    {"float to NaN", {1.0f}, {kNaN}, false},
    {"float NaN to value", {kNaN}, {1.0f}, false},
    {"vec3 same", {1, 2, 3}, {1, 2, 3}, false},
    {"vec3 sign of zero", {0.0f, 1, 0.0f}, {-0.0f, 1, -0.0f}, false},
    {"vec3 one element", {1, 2, 3}, {1, 2, 3.5f}, true},
    // The distance is a NaN, which is not exactly zero.
    {"vec3 to NaN", {1, 2, 3}, {1, kNaN, 3}, true},
    {"vec3 underflowing difference", {1e-30f, 0, 0}, {0, 0, 0}, false},
    {"vec4 same", {1, 2, 3, 4}, {1, 2, 3, 4}, false},
    {"vec4 alpha changed", {1, 2, 3, 4}, {1, 2, 3, 0.5f}, true},
    {"vec4 to NaN", {1, 2, 3, 4}, {kNaN, 2, 3, 4}, false},
    {"mat3 same", Mat(3, 1), Mat(3, 1), false},
    {"mat3 last element", Mat(3, 1), Mat(3, 1, 8, 2.0f), true},
    {"mat4 same", Mat(4, 1), Mat(4, 1), false},
    {"mat4 translation", Mat(4, 1), Mat(4, 1, 12, 5.0f), true},
    {"mat4 to NaN", Mat(4, 1), Mat(4, 1, 3, kNaN), false},
};

TEST_F(ProgramEntryTest, SecondValueIsSentOnlyWhenItDiffers)
{
    for (const EqualityCase& c : kEqualityCases) {
        SCOPED_TRACE(c.name);
        // Each row needs an entry with empty caches, or a value left by the row before could
        // suppress its first send.
        ProgramEntry fresh(kProgram, FakeTable());
        g_rec = Recorder{};
        SetBySize(fresh, c.first);
        ASSERT_EQ(1u, g_rec.sends.size()) << "the first value is always sent";
        SetBySize(fresh, c.second);
        EXPECT_EQ(c.sentAgain ? 2u : 1u, g_rec.sends.size());
    }
}

TEST_F(ProgramEntryTest, IntsCompareExactly)
{
    entry.SetInt("i", 3);
    entry.SetInt("i", 3);
    entry.SetInt("i", 4);
    entry.SetInt("i", 3);
    // The repeated 3 is dropped, but the 3 after the 4 goes out again: the cache remembers just
    // the last value, not every value once sent.
    EXPECT_EQ((std::vector<int>{1, 1, 1}), g_rec.sends);
    EXPECT_EQ(std::vector<float>{3.0f}, g_rec.lastValues);
}

TEST_F(ProgramEntryTest, ValuesGoToTheirLocationWithTheirElements)
{
    entry.SetVec4("v4", {0.5f, 0.25f, 0.125f, 1.0f});
    ASSERT_EQ(std::vector<int>{4}, g_rec.sends);
    EXPECT_EQ((std::vector<float>{0.5f, 0.25f, 0.125f, 1.0f}), g_rec.lastValues);
    std::array<float, 16> m{};
    // Sixteen distinct elements, so a swapped or missing one would show.
    for (int i = 0; i < 16; ++i)
        m[static_cast<std::size_t>(i)] = static_cast<float>(i);
    entry.SetMat4("m4", m);
    EXPECT_EQ((std::vector<int>{4, 6}), g_rec.sends);
    EXPECT_EQ(std::vector<float>(m.begin(), m.end()), g_rec.lastValues);
}

TEST_F(ProgramEntryTest, UndeclaredUniformsAreSkippedAndLookedUpOnce)
{
    entry.SetFloat("unknown", 1.0f);
    entry.SetFloat("unknown", 2.0f);
    entry.SetInt("i", 1);
    entry.SetInt("i", 2);
    // Two sets of each name cost one lookup, so the -1 of a missing name is cached as well.
    EXPECT_EQ((std::vector<std::string>{"unknown", "i"}), g_rec.lookups);
    EXPECT_EQ((std::vector<int>{1, 1}), g_rec.sends);
    EXPECT_EQ(-1, entry.GetUniformLocation("unknown"));
    // The direct query above was answered from the cache too.
    EXPECT_EQ(2u, g_rec.lookups.size());
}

TEST_F(ProgramEntryTest, CachesAreKeyedByLocationNotByType)
{
    // The same location under another type still has its own value cache.
    entry.SetFloat("f", 1.0f);
    // 1 equals 1.0f, so a value cache shared between the types would drop this send.
    entry.SetInt("f", 1);
    EXPECT_EQ((std::vector<int>{2, 2}), g_rec.sends);
}

TEST_F(ProgramEntryTest, ProgramZeroLooksNothingUpAndSendsNothing)
{
    ProgramEntry none(0, FakeTable());
    none.SetInt("i", 1);
    none.SetVec3("v3", {1, 2, 3});
    // "i" is a declared name, so the -1 comes from program 0 and not from the lookup.
    EXPECT_EQ(-1, none.GetAttribLocation("i"));
    EXPECT_TRUE(g_rec.lookups.empty());
    EXPECT_TRUE(g_rec.sends.empty());
    EXPECT_FALSE(none.IsUsable());
}

TEST_F(ProgramEntryTest, DestructionDeletesOnlyARealProgram)
{
    const struct {
        unsigned int program;
        bool abandon;
        std::vector<unsigned int> deleted;
    } cases[] = {
        {kProgram, false, {kProgram}},
        {ProgramEntry::kFailed, false, {}},
        {0, false, {}},
        {kProgram, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        g_rec = Recorder{};
        {
            // The inner scope ends the entry's life before the recorded deletions are compared.
            ProgramEntry e(c.program, FakeTable());
            // Checked before Abandon, so the abandoned program still counts as usable here.
            EXPECT_EQ(c.program == kProgram, e.IsUsable());
            if (c.abandon)
                e.Abandon();
        }
        EXPECT_EQ(c.deleted, g_rec.deleted);
    }
}

TEST(SpotLightScaleTest, FollowsTheSpotFactor)
{
    // The scale is twice the factor from 0 to 0.25, where it reaches 0.5 and stays: 0.1 gives 0.2,
    // 0.3 gives 0.5. A negative factor gives 0.5 as well, not 0.
    const struct {
        float factor;
        float scale;
    } cases[] = {
        {0.1f, 0.2f}, {0.2f, 0.4f}, {0.0f, 0.0f}, {0.25f, 0.5f}, {0.3f, 0.5f}, {5.0f, 0.5f}, {-0.1f, 0.5f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(c.scale, SpotLightScale(c.factor), 1e-6f) << c.factor;
}

TEST(FormatIndexedNameTest, ReplacesTheFirstPlaceholder)
{
    EXPECT_EQ("textures[2]", FormatIndexedName("textures[%d]", 2));
    // The index is written with its sign, and a pattern without a placeholder, as in the last
    // check, comes back unchanged.
    EXPECT_EQ("lights_-1.Enabled", FormatIndexedName("lights_%d.Enabled", -1));
    EXPECT_EQ("textureMat[12]", FormatIndexedName("textureMat[%d]", 12));
    EXPECT_EQ("plain", FormatIndexedName("plain", 3));
}

} // namespace

namespace {

// Program selection needs no context.
TEST(ProgramSelectionTest, EmptyNameSelectsRegularAndTheLockHoldsTheProgram)
{
    CRenderDevice_Ogl device;
    // A new device has an empty name; only setting an empty one turns it into "regular".
    EXPECT_EQ("", device.GetProgramName());
    device.SetProgram("basic", "");
    EXPECT_EQ("regular", device.GetProgramName());
    device.SetProgram("basic", "constant_color");
    EXPECT_EQ("constant_color", device.GetProgramName());

    // The result is false although the lock takes hold and selects "line_width", so it does not
    // tell whether the device is locked.
    EXPECT_FALSE(device.LockProgram("basic", "line_width"));
    EXPECT_TRUE(device.IsProgramLocked());
    device.SetProgram("basic", "regular");
    EXPECT_EQ("line_width", device.GetProgramName());
    // A second lock is a SetProgram too, and that is ignored while locked.
    device.LockProgram("basic", "other");
    EXPECT_EQ("line_width", device.GetProgramName());

    // One unlock is enough after two lock calls: locks do not nest.
    EXPECT_TRUE(device.UnlockProgram());
    EXPECT_FALSE(device.IsProgramLocked());
    device.SetProgram("basic", "regular");
    EXPECT_EQ("regular", device.GetProgramName());
}

// That it draws nothing needs a context to draw into: RenderDeviceDrawGLTest.
TEST(DeviceWithoutContextTest, MakesNoBuffers)
{
    CRenderDevice_Ogl device;
    // Eight floats are 32 bytes, so the data really covers the 32 passed below, and the 0 returned
    // is not due to a short array.
    const float data[8] = {};
    EXPECT_EQ(0, device.CreateVertexBuffer(data, 1, 32, 0));
    EXPECT_EQ(0, device.CreateMeshVertexBuffer(data, 1, 1, 0));
    // This device never handed out 5; the call just has to return.
    device.DeleteVertexBuffer(5);
    EXPECT_EQ(nullptr, device.UseProgram());
}

} // namespace
