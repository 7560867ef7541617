/*
 * Checks the text importer CNffManager by writing short NFF and .mat texts into a temporary
 * folder, importing them and reading the lists it fills. The importer mirrors the Y axis and
 * reverses the order of polygon indices, so expected values differ from the text in those two
 * ways. The last part runs the same importer through CGeomMash::ImportNffShape, which places the
 * read vertices in the sections of a template mesh. The working folder and the numeric locale
 * belong to the whole process, so tests that change them hold a guard object that puts them back.
 */
#include "NffManager.h"

#include "GeomMash.h"
#include "PolySection.h"

#include "AllocationProbe.h"
#include "MeshFixtures.h"
#include "TempDir.h"

#include "QzUnicode.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// The four lines between the version and the vertex count: two view lines, which may be absent,
// the object name and the table name. "cloth" is also the name of the material file the importer
// looks for, cloth.mat.
const std::string kViewHeader = "viewpos 0 0 5\nviewdir 0 0 -1\nShape\nmtable cloth\n";

// An NFF text with the given header items and the counts of the lists that follow.
std::string MakeNff(const std::vector<std::string>& vertexLines, const std::vector<std::string>& polygonLines,
                    const std::string& header = kViewHeader)
{
    // The counts are taken from the lists, so a text made here is consistent in itself; tests for
    // wrong counts write their text by hand. One vertex "1 2 3" and one polygon "1 0" give the
    // lines "1", "1 2 3", "1", "1 0" after the header.
    std::string text = "nff\nversion 2.0\n" + header + std::to_string(vertexLines.size()) + "\n";
    for (const std::string& line : vertexLines)
        text += line + "\n";
    text += std::to_string(polygonLines.size()) + "\n";
    for (const std::string& line : polygonLines)
        text += line + "\n";
    return text;
}

// One material in the NFF order: emission before shininess.
std::string MakeMaterial(const std::string& name, const std::string& shininessLine)
{
    // Seven lines, one for each value the reader expects. The shininess line is passed whole,
    // keyword included.
    return "matdef " + name + "\nambient 0.1 0.2 0.3\ndiffuse 0.4 0.5 0.6\nspecular 0.7 0.8 0.9\n"
           "emission 1 0 0.5\n" + shininessLine + "\nopacity 0.25\n";
}

// The .mat reader takes three lines before the first material: the word and two more whose content
// does not matter.
const std::string kMatHeader = "mat\nversion 1\ncomment\n";

void ExpectRgb(const float* colour, float r, float g, float b)
{
    EXPECT_FLOAT_EQ(colour[0], r);
    EXPECT_FLOAT_EQ(colour[1], g);
    EXPECT_FLOAT_EQ(colour[2], b);
}

// One importer serves all imports of a test, so each import in a loop also shows that nothing is
// left over from the one before.
class NffImportTest : public testing::Test {
protected:
    std::wstring Write(const std::string& name, const std::string& text)
    {
        // Binary mode keeps line ends and NUL bytes as they are given. The stream is a temporary
        // that is closed at the end of this statement, so the file is complete before anything
        // reads it; an existing file of the same name is replaced.
        std::ofstream(m_dir.File(name), std::ios::binary) << text;
        return utf2Wide(m_dir.File(name));
    }
    // Each call overwrites the same shape.nff. With materials, the result is false also when only
    // the material file fails.
    bool Import(const std::string& text, bool withMaterials = false)
    {
        return m_nff.Import(Write("shape.nff", text).c_str(), withMaterials);
    }

    TempDir m_dir;
    CNffManager m_nff;
};

// The material file is found relative to the working folder, which is process-wide.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::string& folder) : m_previous(std::filesystem::current_path())
    {
        // Throws if the folder cannot be entered, which ends the test instead of letting it run in
        // the wrong place.
        std::filesystem::current_path(folder);
    }
    ~WorkingFolder()
    {
        // The overload with an error code does not throw, as a destructor must not. A guard local
        // to a test ends before the fixture's TempDir does, so the process has left the folder by
        // the time it is removed.
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    std::filesystem::path m_previous;
};

TEST_F(NffImportTest, HeaderItemsWithAndWithoutViewLines)
{
    struct Case {
        const char* what;
        std::string header;
        const wchar_t* object;
        const wchar_t* table;
    };
    // The view lines are optional one by one, and their keywords ignore case. The line after them
    // is always the object name, and the next one is used up even when it does not start with
    // mtable; only the table name is then empty.
    const Case cases[] = {
        {"both view lines", kViewHeader, L"Shape", L"cloth"},
        {"no view lines", "Shape\nmtable cloth\n", L"Shape", L"cloth"},
        {"only viewdir", "viewdir 0 0 1\nShape\nmtable cloth\n", L"Shape", L"cloth"},
        {"view lines in any case", "VIEWPOS 1 2 3\nViewDir 0 0 1\nShape\nmtable cloth\n", L"Shape", L"cloth"},
        {"the whole line names the object", "My Shape 2\nmtable cloth\n", L"My Shape 2", L"cloth"},
        {"a comment after the table name", "Shape\nmtable cloth  / the fabric\n", L"Shape", L"cloth"},
        {"a line that is not mtable", "Shape\ntable cloth\n", L"Shape", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One vertex with a known z and one polygon. If the header took a line too many or too
        // few, the counts would be read from the wrong lines and the checks below would miss.
        ASSERT_TRUE(Import(MakeNff({"1 2 3"}, {"1 0"}, c.header)));
        EXPECT_EQ(m_nff.objectName, c.object);
        EXPECT_EQ(m_nff.materialTableName, c.table);
        // The header did not swallow a list line.
        ASSERT_EQ(m_nff.vertices.size(), 1u);
        EXPECT_FLOAT_EQ(m_nff.vertices[0].z, 3.0f);
        EXPECT_EQ(m_nff.polygons.size(), 1u);
    }
}

TEST_F(NffImportTest, VertexKeywords)
{
    struct Case {
        const char* line;
        float position[3];
        float normal[3];
        int32_t colour;
        float uv[2];
        int32_t hasNormal, hasUv;
    };
    // Y changes its sign in positions and normals: "1 2 3" becomes (1, -2, 3) and a normal of 0 1
    // 0 becomes (0, -1, 0). The uv pair is kept as written. The colour is hexadecimal, and the
    // order the keywords are looked for is norm, rgb, uv.
    const Case cases[] = {
        {"1 2 3", {1, -2, 3}, {0, 0, 0}, 0, {0, 0}, 0, 0},
        {"1 2 3 norm 0 1 0 uv 0.5 0.25", {1, -2, 3}, {0, -1, 0}, 0, {0.5f, 0.25f}, 1, 1},
        {"-1.5 -2 3e1 norm 0.5 -0.5 1", {-1.5f, 2, 30}, {0.5f, 0.5f, 1}, 0, {0, 0}, 1, 0},
        {"1 2 3 rgb 0xFF8000", {1, -2, 3}, {0, 0, 0}, 0xFF8000, {0, 0}, 0, 0},
        {"0 0 0 norm 0 0 1 rgb 0x00ff00 uv 1 0", {0, 0, 0}, {0, 0, 1}, 0x00FF00, {1, 0}, 1, 1},
        // The keywords come in a fixed order and "norm" is case-sensitive.
        {"1 2 3 uv 0.5 0.25 norm 0 1 0", {1, -2, 3}, {0, 0, 0}, 0, {0.5f, 0.25f}, 0, 1},
        {"1 2 3 NORM 0 1 0", {1, -2, 3}, {0, 0, 0}, 0, {0, 0}, 0, 0},
        // A short line gives zeros.
        {"1 2", {1, -2, 0}, {0, 0, 0}, 0, {0, 0}, 0, 0},
        {"1 2 3 norm 4", {1, -2, 3}, {4, 0, 0}, 0, {0, 0}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(Import(MakeNff({c.line}, {})));
        ASSERT_EQ(m_nff.vertices.size(), 1u);
        const ImportedVertex& v = m_nff.vertices[0];
        EXPECT_FLOAT_EQ(v.x, c.position[0]);
        EXPECT_FLOAT_EQ(v.y, c.position[1]);
        EXPECT_FLOAT_EQ(v.z, c.position[2]);
        EXPECT_FLOAT_EQ(v.normalX, c.normal[0]);
        EXPECT_FLOAT_EQ(v.normalY, c.normal[1]);
        EXPECT_FLOAT_EQ(v.normalZ, c.normal[2]);
        EXPECT_EQ(v.colour, c.colour);
        EXPECT_FLOAT_EQ(v.u, c.uv[0]);
        EXPECT_FLOAT_EQ(v.v, c.uv[1]);
        EXPECT_EQ(v.hasNormal, c.hasNormal);
        EXPECT_EQ(v.hasUv, c.hasUv);
    }
}

TEST_F(NffImportTest, PolygonKeywords)
{
    struct Case {
        const char* line;
        std::vector<int32_t> indices;
        int32_t materialId;
        bool twoSided;
        char16_t letter;
        int32_t section;
    };
    // The stored indices run backwards, "3 4 5 6" becoming 6, 5, 4: mirroring Y turns the winding
    // of a polygon round, and the reversed order turns it back. The tag letter F is stored as S,
    // while B stays B. Without matid the material is 0, without a tag the letter is 0 and the
    // section -1.
    const Case cases[] = {
        {"3 4 5 6 matid 2 both _F_Body", {6, 5, 4}, 2, true, u'S', 0},
        {"3 0 1 2", {2, 1, 0}, 0, false, 0, -1},
        {"4 0 1 2 3 _B_Back", {3, 2, 1, 0}, 0, false, u'B', 0},
        {"3 0 1 2 both", {2, 1, 0}, 0, true, 0, -1},
        {"3 0 1 2 matid 7", {2, 1, 0}, 7, false, 0, -1},
        // A tag without a name has a letter but no section.
        {"3 0 1 2 _F", {2, 1, 0}, 0, false, u'S', -1},
        // "matid" after "both" is not read.
        {"3 0 1 2 both matid 3", {2, 1, 0}, 0, true, 0, -1},
        // A negative count is no indices.
        {"-2 matid 1", {}, 1, false, 0, -1},
    };
    // Seven vertices, so that 6, the highest index in the rows, is still valid; a polygon with an
    // index out of range would be dropped.
    const std::vector<std::string> vertices(7, "0 0 0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(Import(MakeNff(vertices, {c.line})));
        ASSERT_EQ(m_nff.polygons.size(), 1u);
        const ImportedPolygon& p = m_nff.polygons[0];
        EXPECT_EQ(p.indices, c.indices);
        EXPECT_EQ(p.materialId, c.materialId);
        EXPECT_EQ(p.twoSided, c.twoSided);
        EXPECT_EQ(p.sectionLetter, c.letter);
        EXPECT_EQ(p.sectionIndex, c.section);
    }
}

TEST_F(NffImportTest, SectionNamesAreNumberedInFirstUse)
{
    ASSERT_TRUE(Import(MakeNff({"0 0 0", "1 0 0", "0 1 0"},
                               {"3 0 1 2 _F_Body", "3 0 1 2 _B_Back", "3 0 1 2 both _F_Body", "3 0 1 2"})));
    // Body gets 0 and Back gets 1, in the order they are first seen. The third polygon finds Body
    // again and gets 0, and the one without a tag belongs to no section.
    ASSERT_EQ(m_nff.polygons.size(), 4u);
    EXPECT_EQ(m_nff.polygons[0].sectionIndex, 0);
    EXPECT_EQ(m_nff.polygons[1].sectionIndex, 1);
    EXPECT_EQ(m_nff.polygons[2].sectionIndex, 0);
    EXPECT_EQ(m_nff.polygons[3].sectionIndex, -1);
    // Has to be checked before the lookups below, because looking up an unknown name adds it.
    EXPECT_EQ(m_nff.sectionNames, (std::vector<std::wstring>{L"Body", L"Back"}));
    EXPECT_EQ(m_nff.FindSectionName(L"Back"), 1);
    // "Sleeve" is new and gets the next number, 2. Empty and null names give -1 and add nothing,
    // which is why three entries remain at the end.
    EXPECT_EQ(m_nff.FindSectionName(L"Sleeve"), 2);
    EXPECT_EQ(m_nff.FindSectionName(L""), -1);
    EXPECT_EQ(m_nff.FindSectionName(nullptr), -1);
    EXPECT_EQ(m_nff.sectionIndex.size(), 3u);
}

// Polygons that cannot be used are dropped; the polygons around them are read as usual.
TEST_F(NffImportTest, UnusablePolygonsAreDropped)
{
    const char* const lines[] = {
        "3 0 1 3",          // index at the vertex count
        "3 0 -1 2",         // negative index
        "3 0 1 99999999999", // index beyond int32
        "5 0 1 2",          // more indices than the line holds
        "2147483647 0 1 2", // a count nothing could hold
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        // Records the largest single allocation, which shows whether a count from the file is used
        // to reserve memory before the line is known to hold that many indices.
        AllocationProbe probe;
        // The bad line stands between two good ones. The last polygon must still be read, as 2 1 0
        // reversed, and the count must be 2 although the file announces 3.
        ASSERT_TRUE(Import(MakeNff({"0 0 0", "1 0 0", "0 1 0"}, {"3 0 1 2 _F_Body", line, "3 2 1 0"})));
        EXPECT_LT(probe.Largest(), 1u << 20);
        ASSERT_EQ(m_nff.polygons.size(), 2u);
        EXPECT_EQ(m_nff.polygons[1].indices, (std::vector<int32_t>{0, 1, 2}));
        EXPECT_EQ(m_nff.polygonCount, 2);
        EXPECT_EQ(m_nff.sectionNames.size(), 1u);
    }
}

TEST_F(NffImportTest, FilesCutShortOrWrongFail)
{
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        std::size_t vertices;
        std::size_t polygons;
    };
    const std::string good = MakeNff({"0 0 0", "1 0 0", "0 1 0"}, {"3 0 1 2"});
    // The rows cut the file after each part in turn. A cut file fails but keeps what was read up
    // to there. With the count -4 no vertex lines are read, so "0 0 0" becomes the polygon count,
    // which is 0, and the import succeeds with empty lists.
    const Case cases[] = {
        {"complete", good, true, 3, 1},
        {"header word in capitals", "NFF" + good.substr(3), true, 3, 1},
        {"empty file", "", false, 0, 0},
        {"wrong first line", "nff2" + good.substr(3), false, 0, 0},
        {"a .mat header", "mat" + good.substr(3), false, 0, 0},
        {"header word only", "nff\n", false, 0, 0},
        {"ends after the version", "nff\n1\n", false, 0, 0},
        {"ends after the view lines", "nff\n1\nviewpos 0 0 0\nviewdir 0 0 1\n", false, 0, 0},
        {"ends after the object name", "nff\n1\nShape\n", false, 0, 0},
        {"ends before the vertex count", "nff\n1\nShape\nmtable m\n", false, 0, 0},
        {"ends inside the vertices", "nff\n1\nShape\nmtable m\n3\n0 0 0\n1 0 0\n", false, 2, 0},
        {"ends before the polygon count", "nff\n1\nShape\nmtable m\n1\n0 0 0\n", false, 1, 0},
        {"ends inside the polygons", "nff\n1\nS\nmtable m\n3\n0 0 0\n1 0 0\n0 1 0\n4\n3 0 1 2\n", false, 3, 1},
        {"counts that are not numbers", "nff\n1\nShape\nmtable m\nmany\nnone\n", true, 0, 0},
        {"negative counts", "nff\n1\nShape\nmtable m\n-4\n0 0 0\n-1\n", true, 0, 0},
        {"lines after the polygons", good + "9 9 9\n", true, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Import(c.text), c.ok);
        EXPECT_EQ(m_nff.vertices.size(), c.vertices);
        EXPECT_EQ(m_nff.polygons.size(), c.polygons);
        // vertexCount holds the number of vertices read, not the number announced: 2 for the file
        // that promises 3 and ends early.
        EXPECT_EQ(m_nff.vertexCount, static_cast<int32_t>(c.vertices));
    }
}

TEST_F(NffImportTest, HugeCountsDoNotAllocate)
{
    // The last number does not fit even 64 bits. It must still act as a large count: read as zero
    // or negative, it would make "0 0 0" the polygon count, and the import would succeed.
    for (const char* text : {"nff\n1\nS\nmtable m\n2000000000\n0 0 0\n1 0 0\n",
                             "nff\n1\nS\nmtable m\n1\n0 0 0\n2147483647\n1 0\n1 0\n",
                             "nff\n1\nS\nmtable m\n99999999999999999999\n0 0 0\n"}) {
        SCOPED_TRACE(text);
        AllocationProbe probe;
        EXPECT_FALSE(Import(text));
        EXPECT_LT(probe.Largest(), 1u << 20);
        EXPECT_EQ(m_nff.vertexCount, static_cast<int32_t>(m_nff.vertices.size()));
    }
}

TEST_F(NffImportTest, MissingFileOrPath)
{
    EXPECT_FALSE(m_nff.Import(nullptr, false));
    EXPECT_FALSE(m_nff.Import(L"", false));
    const std::wstring missing = utf2Wide(m_dir.File("none.nff"));
    EXPECT_FALSE(m_nff.Import(missing.c_str(), false));
    // The path is remembered even though the file could not be opened.
    EXPECT_EQ(m_nff.path, missing);
    EXPECT_FALSE(m_nff.Import(utf2Wide(m_dir.Path()).c_str(), false)); // a folder
}

TEST_F(NffImportTest, ASecondImportReplacesTheFirst)
{
    ASSERT_TRUE(Import(MakeNff({"0 0 0", "1 0 0", "0 1 0"}, {"3 0 1 2 _F_Body"})));
    // The second text has no polygons and no tags, so anything found in those lists could only
    // come from the first import.
    ASSERT_TRUE(Import(MakeNff({"5 5 5"}, {}, "Other\nmtable x\n")));
    EXPECT_EQ(m_nff.vertices.size(), 1u);
    EXPECT_TRUE(m_nff.polygons.empty());
    EXPECT_TRUE(m_nff.sectionNames.empty());
    EXPECT_EQ(m_nff.objectName, L"Other");
}

// Lines are read 299 characters at a time: the rest of a longer line is the next line.
TEST_F(NffImportTest, OverlongLinesGoOnAsTheNextLine)
{
    std::string first = "1 2 3";
    // Blanks fill the line up to exactly 299 characters, so "4 5 6", though written on the same
    // line, is read as the second of the two announced vertices.
    first.resize(299, ' ');
    ASSERT_TRUE(Import("nff\n1\nS\nmtable m\n2\n" + first + "4 5 6\n0\n"));
    ASSERT_EQ(m_nff.vertices.size(), 2u);
    EXPECT_FLOAT_EQ(m_nff.vertices[0].z, 3.0f);
    EXPECT_FLOAT_EQ(m_nff.vertices[1].x, 4.0f);
    EXPECT_FLOAT_EQ(m_nff.vertices[1].y, -5.0f);

    // A name far too long: its first 299 characters name the object, the rest is read as
    // the table line and the counts.
    ASSERT_TRUE(Import("nff\n1\n" + std::string(100000, 'a') + "\nmtable m\n0\n0\n"));
    EXPECT_EQ(m_nff.objectName, std::wstring(299, L'a'));
    EXPECT_EQ(m_nff.materialTableName, L"");
    EXPECT_TRUE(m_nff.vertices.empty());
}

// Whatever the bytes, the lists stay consistent: every polygon index is a vertex.
TEST_F(NffImportTest, BinaryJunkKeepsTheListsConsistent)
{
    std::string junk;
    // A fixed start value gives the same bytes in every run, so a failure can be repeated. The
    // arithmetic wraps at 32 bits, which is defined for unsigned types.
    uint32_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte, since the low bits of such a generator repeat after short periods.
        junk += static_cast<char>(state >> 24);
    }
    // The junk is put in place of the vertex lines, of the polygon lines, behind a damaged table
    // line, and as the whole file. The third text passes its length because the NUL bytes would
    // otherwise end the string.
    const std::string texts[] = {
        "nff\n1\nS\nmtable m\n50\n" + junk,
        "nff\n1\nS\nmtable m\n3\n0 0 0\n1 0 0\n0 1 0\n400\n" + junk,
        std::string("nff\n1\nS\n\0\0\0mtable\xff\n3\n", 20) + junk,
        junk,
    };
    for (const std::string& text : texts) {
        // Whether the import succeeds is left open; the rules below have to hold either way.
        Import(text);
        EXPECT_EQ(m_nff.vertexCount, static_cast<int32_t>(m_nff.vertices.size()));
        EXPECT_EQ(m_nff.polygonCount, static_cast<int32_t>(m_nff.polygons.size()));
        for (const ImportedPolygon& p : m_nff.polygons) {
            for (int32_t index : p.indices) {
                EXPECT_GE(index, 0);
                EXPECT_LT(index, m_nff.vertexCount);
            }
        }
    }
}

TEST_F(NffImportTest, MaterialsWithValuesAndDefaults)
{
    const WorkingFolder folder(m_dir.Path());
    // Three materials of seven lines each: a regular one, one without a name whose last five lines
    // match no keyword, and one with two lines exchanged.
    Write("cloth.mat", kMatHeader + MakeMaterial("Red Cloth / the front", "shininess 20") +
                           "matdef\nambient 1 1 1\nx\nx\nx\nx\nx\n" +
                           // The order of the other text reader: shininess before emission.
                           "matdef Swapped\nambient 0 0 0\ndiffuse 0 0 0\nspecular 0 0 0\nshininess 20\n"
                           "emission 1 1 1\nopacity 1\n");
    ASSERT_TRUE(Import(MakeNff({"0 0 0"}, {}), true));
    ASSERT_EQ(m_nff.materials.size(), 3u);

    const ImportedMaterial& red = m_nff.materials[0];
    // The slash starts a comment, and the blank before it is cut off as well.
    EXPECT_EQ(red.name, L"Red Cloth");
    ExpectRgb(red.ambient, 0.1f, 0.2f, 0.3f);
    ExpectRgb(red.diffuse, 0.4f, 0.5f, 0.6f);
    ExpectRgb(red.specular, 0.7f, 0.8f, 0.9f);
    ExpectRgb(red.emission, 1.0f, 0.0f, 0.5f);
    EXPECT_FLOAT_EQ(red.shininess, 20.0f);
    EXPECT_FLOAT_EQ(red.opacity, 0.25f);

    // Lines that do not match their keyword keep the defaults.
    const ImportedMaterial& plain = m_nff.materials[1];
    // A material without a name is named after its position counted from 0, so the second one is
    // MatName1.
    EXPECT_EQ(plain.name, L"MatName1");
    ExpectRgb(plain.ambient, 1.0f, 1.0f, 1.0f);
    ExpectRgb(plain.diffuse, 0.0f, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(plain.shininess, 16.0f);
    EXPECT_FLOAT_EQ(plain.opacity, 1.0f);

    const ImportedMaterial& swapped = m_nff.materials[2];
    // Each line is compared only with the keyword expected at its place. The shininess line stands
    // where emission is due and the other way round, so neither matches and both values stay at
    // their defaults, 16 and black.
    EXPECT_FLOAT_EQ(swapped.shininess, 16.0f);
    ExpectRgb(swapped.emission, 0.0f, 0.0f, 0.0f);
}

TEST_F(NffImportTest, MaterialFileEndings)
{
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        std::size_t materials;
    };
    const std::string one = MakeMaterial("A", "shininess 3");
    // The end of the file is fine between two materials but not inside one. A material that is cut
    // off is dropped, so the row ending inside the second one fails with a single material kept.
    const Case cases[] = {
        {"header only", kMatHeader, true, 0},
        {"header word in capitals", "MAT\n1\nx\n" + one, true, 1},
        {"two materials", kMatHeader + one + one, true, 2},
        {"ends inside the second material", kMatHeader + one + one.substr(0, one.find("specular")), false, 1},
        {"ends after one line of a material", kMatHeader + "matdef B\n", false, 0},
        {"wrong first line", "material\n1\nx\n" + one, false, 0},
        {"header cut short", "mat\n1\n", false, 0},
        {"empty file", "", false, 0},
    };
    const WorkingFolder folder(m_dir.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write("cloth.mat", c.text);
        EXPECT_EQ(Import(MakeNff({"0 0 0"}, {}), true), c.ok);
        EXPECT_EQ(m_nff.materials.size(), c.materials);
        // The geometry is read in full whatever happens to the material file.
        EXPECT_EQ(m_nff.vertices.size(), 1u);
    }
}

TEST_F(NffImportTest, MissingMaterialFileKeepsTheGeometry)
{
    const WorkingFolder folder(m_dir.Path());
    // cloth.mat sits beside the NFF file's folder, not in the working folder.
    std::filesystem::create_directory(m_dir.File("work"));
    Write("cloth.mat", kMatHeader + MakeMaterial("A", "shininess 3"));
    // The guard above saved the original folder before this change, so it still returns there and
    // not to the folder it entered first.
    std::filesystem::current_path(m_dir.File("work"));
    EXPECT_FALSE(Import(MakeNff({"0 0 0", "1 0 0", "0 1 0"}, {"3 0 1 2"}), true));
    EXPECT_EQ(m_nff.vertices.size(), 3u);
    EXPECT_EQ(m_nff.polygons.size(), 1u);
    EXPECT_TRUE(m_nff.materials.empty());
    // Without materials the same file is fine.
    EXPECT_TRUE(Import(MakeNff({"0 0 0", "1 0 0", "0 1 0"}, {"3 0 1 2"}), false));
    // No table named: no material file to read.
    std::filesystem::current_path(m_dir.Path());
    // A file that an empty table name with the extension added would find. The import must fail
    // all the same, because without a table there is nothing to look for.
    Write(".mat", kMatHeader);
    EXPECT_FALSE(Import(MakeNff({"0 0 0"}, {}, "Shape\nno table\n"), true));
}

// A decimal-comma locale, installed or generated into the build tree; nothing when neither.
class CommaLocale {
public:
    CommaLocale()
    {
        // With a null pointer setlocale only reports the current setting. The string is copied at
        // once, since later calls may overwrite it.
        const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
        m_savedNumeric = numeric ? numeric : "C";
        if (const char* locpath = std::getenv("LOCPATH"))
            m_savedLocPath = locpath;
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
            // It is not enough that the locale can be set; it must also really use the comma. On
            // success LOCPATH has not been touched.
            if (std::setlocale(LC_NUMERIC, name) && IsComma())
                return;
        }
#ifdef QZ_TEST_LOCALE_DIR
        // glibc looks for locales in the folder named by LOCPATH, so it has to be set before the
        // next setlocale call.
        setenv("LOCPATH", QZ_TEST_LOCALE_DIR, 1);
        if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && IsComma())
            return;
#endif
        // Reached when no candidate worked. One of them may have been set without having a comma,
        // so the old state is put back here and Active then tells the test to skip.
        Restore();
    }
    ~CommaLocale() { Restore(); }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    // Asks the current locale instead of keeping a flag, so it is true only while a comma is
    // really in force.
    bool Active() const { return IsComma(); }

private:
    static bool IsComma() { return std::localeconv()->decimal_point[0] == ','; }
    // Can run twice, from the constructor and again from the destructor; the second run sets the
    // same values again. A LOCPATH that did not exist is removed, not left empty.
    void Restore()
    {
        std::setlocale(LC_NUMERIC, m_savedNumeric.c_str());
        if (m_savedLocPath)
            setenv("LOCPATH", m_savedLocPath->c_str(), 1);
        else
            unsetenv("LOCPATH");
    }

    std::string m_savedNumeric;
    std::optional<std::string> m_savedLocPath;
};

TEST_F(NffImportTest, NumbersReadInTheCNotationUnderACommaLocale)
{
    const WorkingFolder folder(m_dir.Path());
    Write("cloth.mat", kMatHeader + MakeMaterial("A", "shininess 2.5"));
    // Declared after the files are written and restored at the end of the test. A reader that
    // follows the locale would stop at the point and take 1.5 as 1, which is why the values below
    // have fractions.
    const CommaLocale comma;
    if (!comma.Active())
        GTEST_SKIP() << "no decimal-comma locale is installed or could be generated";
    ASSERT_TRUE(Import(MakeNff({"1.5 2.25 3.125 norm 0.5 0.5 0 uv 0.75 0.5"}, {}), true));
    const ImportedVertex& v = m_nff.vertices[0];
    EXPECT_FLOAT_EQ(v.x, 1.5f);
    EXPECT_FLOAT_EQ(v.y, -2.25f);
    EXPECT_FLOAT_EQ(v.z, 3.125f);
    EXPECT_FLOAT_EQ(v.normalX, 0.5f);
    EXPECT_FLOAT_EQ(v.u, 0.75f);
    ASSERT_EQ(m_nff.materials.size(), 1u);
    EXPECT_FLOAT_EQ(m_nff.materials[0].shininess, 2.5f);
    ExpectRgb(m_nff.materials[0].ambient, 0.1f, 0.2f, 0.3f);
}

// ---- The mesh's shape import -----------------------------------------------------------

// A template of two sections: a faceted one whose vertices take records 0 and 1, and a
// smooth one whose vertex 0 takes record 2.
void MakeTemplate(CGeomMash& shape)
{
    auto* faceted = new CPolySection();
    faceted->Allocate(2, 0);
    faceted->vertexCount = 2;
    faceted->smoothNormals = 0;
    faceted->EditRare().sourceVertexMap = {0, 1};
    shape.sections.push_back(faceted);
    auto* smooth = new CPolySection();
    smooth->Allocate(1, 0);
    smooth->vertexCount = 1;
    smooth->smoothNormals = 1;
    // The map of the smooth section is indexed by record: records 0 and 1 have no vertex here, and
    // record 2 goes to vertex 0.
    smooth->EditRare().sourceVertexMap = {-1, -1, 0};
    shape.sections.push_back(smooth);
}

void MakeTarget(CGeomMash& target)
{
    // The mesh keeps raw pointers to its sections, so release hands the section over.
    target.sections.push_back(MakeGridSection(1, 2.0f).release());
    target.UpdateBounds();
    target.Translate({5, 0, 0});
    target.SetScale({2, 2, 2}, nullptr);
    // Built last, from the vertices in their final place. The tests use it to see whether an
    // import changed the mesh: it is dropped when the sections are replaced and kept otherwise.
    target.BuildCollision(0, {}, false);
}

// Records 3 and 4 lie beyond the smooth map's entries and are not placed.
const std::string kShapeText =
    MakeNff({"0 0 0", "2 4 0 norm 0 1 0", "1 1 1 uv 0.5 0.25", "90 90 90", "90 90 90"}, {"3 0 1 2"});

TEST_F(NffImportTest, ShapeImportRefitsTheTemplateAtTheMeshCentreAndScale)
{
    CGeomMash shape(nullptr);
    MakeTemplate(shape);
    CGeomMash target(nullptr);
    MakeTarget(target);
    ASSERT_NE(target.collision, nullptr);

    target.ImportNffShape(&shape, Write("shape.nff", kShapeText).c_str());
    // The single grid section is gone, and the two sections of the template stand in its place.
    ASSERT_EQ(target.sections.size(), 2u);
    // The records are (0, 0, 0), (2, -4, 0) and (1, -1, 1): their box centre moves to the mesh
    // centre (5, 0, 0) and the shape is scaled by 2 about it.
    const PolyVertex* a = target.sections[0]->Geo().vertices.data();
    const PolyVertex* b = target.sections[1]->Geo().vertices.data();
    // The box of the three placed records runs from (0, -4, 0) to (2, 0, 1), so its centre is (1,
    // -2, 0.5). Record 0 gives x = (0 - 1) * 2 + 5 = 3, y = (0 + 2) * 2 = 4 and z = (0 - 0.5) * 2
    // = -1. The two records at 90 would move the centre far away if they were counted.
    EXPECT_FLOAT_EQ(a[0].position[0], 3.0f);
    EXPECT_FLOAT_EQ(a[0].position[1], 4.0f);
    EXPECT_FLOAT_EQ(a[0].position[2], -1.0f);
    EXPECT_FLOAT_EQ(a[1].position[0], 7.0f);
    EXPECT_FLOAT_EQ(a[1].position[1], -4.0f);
    // The normal only has its Y turned round; it is neither moved nor scaled.
    EXPECT_FLOAT_EQ(a[1].normal[1], -1.0f);
    EXPECT_FLOAT_EQ(b[0].position[0], 5.0f);
    EXPECT_FLOAT_EQ(b[0].position[1], 2.0f);
    EXPECT_FLOAT_EQ(b[0].uv[0], 0.5f);
    EXPECT_FLOAT_EQ(target.center.x, 5.0f);
    EXPECT_FLOAT_EQ(target.scale.x, 2.0f);
    EXPECT_EQ(target.sections[0]->triangleCount, 0);
    // The old store pointed into the replaced vertex arrays.
    EXPECT_EQ(target.collision, nullptr);
}

TEST_F(NffImportTest, ShapeImportThatCannotApplyLeavesTheMesh)
{
    const std::wstring good = Write("shape.nff", kShapeText);
    // Announces five vertices and holds one, so the importer returns false.
    const std::wstring bad = Write("bad.nff", "nff\n1\nS\nmtable m\n5\n0 0 0\n");
    const std::wstring empty = Write("empty.nff", "nff\n1\nS\nmtable m\n0\n0\n");
    struct Case {
        const char* what;
        std::wstring path;
        bool mapped;
        bool twoSections;
    };
    const Case cases[] = {
        {"no path", L"", true, true},
        {"a file that does not import", bad, true, true},
        {"a missing file", utf2Wide(m_dir.File("none.nff")), true, true},
        {"a file without vertices", empty, true, true},
        {"a template section without a map", good, false, true},
        {"a template of one small section", good, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CGeomMash shape(nullptr);
        MakeTemplate(shape);
        if (!c.mapped)
            shape.sections[1]->EditRare().sourceVertexMap.clear();
        if (!c.twoSections) {
            // The section is owned through a raw pointer, so it is deleted before its entry is
            // removed.
            delete shape.sections[1];
            shape.sections.pop_back();
        }
        CGeomMash target(nullptr);
        MakeTarget(target);
        // Comparing the pointer shows that the section was not exchanged for another, and
        // comparing the coordinate that it was not moved in place.
        const CPolySection* before = target.sections[0];
        const float x = before->Geo().vertices[0].position[0];
        target.ImportNffShape(&shape, c.path.c_str());
        ASSERT_EQ(target.sections.size(), 1u);
        EXPECT_EQ(target.sections[0], before);
        EXPECT_FLOAT_EQ(target.sections[0]->Geo().vertices[0].position[0], x);
        EXPECT_NE(target.collision, nullptr);
    }
    CGeomMash target(nullptr);
    MakeTarget(target);
    // A mesh given as its own template is left as it is, although the file itself is good.
    target.ImportNffShape(&target, good.c_str());
    EXPECT_EQ(target.sections.size(), 1u);
}

} // namespace
