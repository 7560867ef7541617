/*
 * Checks how material tables are read, written, cached and found, in versioned records, a scene's
 * material section, and tagged binary or text files. RecordBytes builds the file bytes field by
 * field; a test feeds them in through a memory file or a temporary folder, then compares the
 * entries, or after a failure what was kept. Versioned records and text files store red, green,
 * blue while memory holds red, blue, green, so expected second and third values look exchanged.
 * The later tests go through LoadTable, which turns a path or bare name into a search of the
 * environment's folder and a lower-cased cache key.
 */
#include "MatTable.h"

#include "AllocationProbe.h"
#include "ArchiveString.h"
#include "Environment.h"
#include "FileSZ.h"
#include "MemFileSZ.h"
#include "RecordBytes.h"
#include "TempDir.h"
#include "TextConv.h"

#include "QzUnicode.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstring>
#include <clocale>
#include <filesystem>
#include <fstream>

namespace {

void WriteFile(const std::string& path, const RecordBytes::Bytes& bytes)
{
    // Binary mode keeps the bytes unchanged, and the stream closes on return, so the caller can
    // open the file at once.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before anyone reads it.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The three values are in memory order, x, y, z, which for a held colour means red, blue, green.
void ExpectColour(const CVect3D& c, float first, float second, float third)
{
    EXPECT_FLOAT_EQ(c.x, first);
    EXPECT_FLOAT_EQ(c.y, second);
    EXPECT_FLOAT_EQ(c.z, third);
}

// One version-0 entry as a file stores it: colours red, green, blue.
RecordBytes& EntryV0(RecordBytes& r, const std::string& name)
{
    // The record ends with the name. Versions 1 and 2 add an int for the mode and a float for the
    // normal map factor, which callers append through the returned reference.
    return r.Floats({0.1f, 0.2f, 0.3f}) // diffuse
        .Floats({0.4f, 0.5f, 0.6f})     // ambient
        .Floats({0.7f, 0.8f, 0.9f})     // specular
        .Floats({0.0f, 0.25f, 0.5f})    // emission
        .Float(12.0f)
        .Float(0.75f)
        .String(name);
}

TEST(MatTableTest, EntryRecordsSwapGreenAndBlueOnReadAndWriteBack)
{
    RecordBytes file;
    // A versioned record starts with its version, the table's name and the entry count.
    file.Int32(2).String("Cloth").Int32(1);
    EntryV0(file, "Red").Int32(3).Float(0.5f);

    CMemFileSZ mem;
    mem.Write(file.Data().data(), static_cast<uint32_t>(file.Data().size()));
    // Writing leaves the position at the end, so without this the read would find no bytes.
    mem.SeekToBegin();
    ArchiveStreams in(&mem, nullptr);
    CMatTable table;
    ASSERT_TRUE(table.Read(in));
    EXPECT_STREQ(table.GetName(), L"Cloth");
    ASSERT_EQ(table.GetEntryCount(), 1);
    const CEntryTable& e = *table.GetEntry(0);
    // Stored as 0.1, 0.2, 0.3; green 0.2 and blue 0.3 change places on reading.
    ExpectColour(e.diffuse, 0.1f, 0.3f, 0.2f); // held red, blue, green
    ExpectColour(e.ambient, 0.4f, 0.6f, 0.5f);
    ExpectColour(e.specular, 0.7f, 0.9f, 0.8f);
    ExpectColour(e.emission, 0.0f, 0.5f, 0.25f);
    EXPECT_FLOAT_EQ(e.shininess, 12.0f);
    EXPECT_FLOAT_EQ(e.opacity, 0.75f);
    EXPECT_EQ(e.name, L"Red");
    EXPECT_EQ(e.mode, 3);
    EXPECT_FLOAT_EQ(e.normalMapFactor, 0.5f);

    // Written back, the bytes are the file's again.
    CMemFileSZ out;
    // Written as version 2, the version that was read, so the whole output can be compared. The
    // writer has to swap green and blue back, or every colour whose two values differ would break
    // the match.
    ASSERT_TRUE(table.Write(&out, 2));
    std::vector<unsigned char> written(static_cast<std::size_t>(out.GetLength()));
    out.SeekToBegin();
    out.Read(written.data(), static_cast<uint32_t>(written.size()));
    EXPECT_EQ(written, file.Data());
}

// Returned by value because the builder is local to this function.
RecordBytes::Bytes EntryV0Bytes()
{
    RecordBytes r;
    return EntryV0(r, "a").Int32(2).Float(1.0f).Data();
}

// Covers what a refused record leaves behind: an unknown version stops after its own four bytes,
// an impossible count yields no entries, and a record cut in the middle keeps the entries
// completed before the cut.
TEST(MatTableTest, VersionedRecordRefusesOtherVersionsAndCutOrHugeRecords)
{
    struct Case {
        const char* what;
        RecordBytes bytes;
        int64_t consumed; // -1: whatever
        int entries;
    };
    // The well-formed counterpart of the cases, read after the loop to show that version 1 is
    // accepted.
    RecordBytes v1;
    v1.Int32(1).String("t").Int32(1);
    EntryV0(v1, "a").Int32(2).Float(1.0f);
    // Promises two entries but holds one, followed by 16 x 4 = 64 zero bytes. Colours, shininess
    // and opacity take 56 of them, and the 8 left cannot hold the name, the mode and the factor
    // together.
    RecordBytes cut;
    cut.Int32(1).String("t").Int32(2);
    EntryV0(cut, "a").Int32(2).Float(1.0f);
    // Enough bytes for the count to pass, too few for the second entry's last field.
    for (int i = 0; i < 16; ++i)
        cut.Int32(0);
    // The last case differs from the cut one: its count of 2 is already too large for the bytes of
    // a single entry, so it is refused before any entry is read and the table stays empty.
    const Case cases[] = {
        {"version 3 reads only its version", RecordBytes().Int32(3).String("t").Int32(0), 4, 0},
        {"version 0", RecordBytes().Int32(0).String("t").Int32(0), 4, 0},
        {"huge count", RecordBytes().Int32(2).String("t").Int32(0x7FFFFFFF), -1, 0},
        {"negative count", RecordBytes().Int32(2).String("t").Int32(-5), -1, 0},
        {"second entry cut short", cut, -1, 1},
        {"count past the bytes left", RecordBytes().Int32(1).String("t").Int32(2).Append(EntryV0Bytes()), -1, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        CMemFileSZ mem;
        mem.Write(row.bytes.Data().data(), static_cast<uint32_t>(row.bytes.Data().size()));
        mem.SeekToBegin();
        ArchiveStreams in(&mem, nullptr);
        CMatTable table;
        EXPECT_FALSE(table.Read(in));
        EXPECT_EQ(table.GetEntryCount(), row.entries);
        if (row.consumed >= 0) {
            // Length minus bytes left is the read position; 4 means that only the version was
            // consumed.
            EXPECT_EQ(mem.GetLength() - mem.BytesLeft(), row.consumed);
        }
    }
    CMemFileSZ mem;
    mem.Write(v1.Data().data(), static_cast<uint32_t>(v1.Data().size()));
    mem.SeekToBegin();
    ArchiveStreams in(&mem, nullptr);
    CMatTable table;
    EXPECT_TRUE(table.Read(in));
    // Nothing left over shows that version 1 includes the mode and the factor after the name.
    EXPECT_EQ(mem.BytesLeft(), 0);
}

// A version-2 table of count entries, entry i being pattern[i % pattern.size()] as opacity.
RecordBytes RepeatingTable(int32_t count, const std::vector<float>& pattern)
{
    RecordBytes file;
    file.Int32(2).String("Cloth").Int32(count);
    for (int32_t i = 0; i < count; ++i) {
        RecordBytes entry;
        // A name short enough to need no heap of its own.
        EntryV0(entry, "Red");
        // The opacity lies 52 bytes in.
        const float opacity = pattern[static_cast<std::size_t>(i) % pattern.size()];
        // Patched as raw bytes in a copy, which keeps the sign of -0. The entries differ in
        // nothing but their opacity.
        RecordBytes::Bytes bytes = entry.Data();
        std::memcpy(&bytes[52], &opacity, 4);
        file.Append(bytes).Int32(1).Float(1.0f);
    }
    return file;
}

TEST(MatTableTest, RepeatedEntriesTakeAFractionOfTheirStoredBytes)
{
    // 200,000 entries of 69 bytes each, about 14 MB stored, which packs into very little
    // when entries repeat: what the read allocates (frees not subtracted) stays a small
    // fraction of what is stored, and every entry reads and writes back as stored.
    struct Row {
        const char* name;
        std::vector<float> pattern;
    };
    // 0 and -0 compare equal as floats but are stored differently, so merging entries by float
    // comparison would lose the sign. The run of 16 has no equal neighbours, so it cannot shrink
    // by folding adjacent duplicates alone.
    const Row rows[] = {
        {"one entry again and again", {0.5f}},
        {"two entries by turns", {0.5f, 0.25f}},
        {"0 and -0 by turns", {0.0f, -0.0f}},
        {"a run of 16 again and again", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    };
    constexpr int32_t kEntries = 200000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RecordBytes file = RepeatingTable(kEntries, row.pattern);
        CMemFileSZ mem(file.Data().data(), file.Data().size());
        ArchiveStreams in(&mem, nullptr);
        CMatTable table;
        std::size_t allocated = 0;
        {
            // The probe lives only around the read, so building the file and the later checks are
            // not counted; its total has to be taken before the block ends.
            AllocationProbe probe;
            ASSERT_TRUE(table.Read(in));
            allocated = probe.Total();
        }
        // The file is about 13.8 MB, so the limit is about 1.38 MB. Even one 8-byte pointer per
        // entry would take 1.6 MB and fail.
        EXPECT_LE(allocated, file.Data().size() / 10);
        ASSERT_EQ(table.GetEntryCount(), kEntries);
        // Covers both ends and places where patterns start over: 17 is the second entry of the
        // second run of 16, so its opacity is 2.
        for (int32_t i : {0, 1, 2, 17, kEntries - 1}) {
            const float expected = row.pattern[static_cast<std::size_t>(i) % row.pattern.size()];
            // The sign is compared apart because the equality check below takes 0 and -0 as the
            // same.
            EXPECT_EQ(std::signbit(table.GetEntry(i)->opacity), std::signbit(expected)) << i;
            EXPECT_EQ(table.GetEntry(i)->opacity, expected) << i;
            EXPECT_EQ(table.GetEntry(i)->name, L"Red");
        }
        CMemFileSZ out;
        ASSERT_TRUE(table.Write(&out, 2));
        // The sizes must agree before memcmp, which reads the file's full length from both
        // buffers.
        ASSERT_EQ(static_cast<std::size_t>(out.GetLength()), file.Data().size());
        EXPECT_EQ(std::memcmp(out.GetData(), file.Data().data(), file.Data().size()), 0);
    }
}

// Entries that were read equal may share storage, so EditEntry has to give the entry a copy of its
// own before handing out a writable pointer. Otherwise a change to entry 0 would show in entries 1
// and 2 as well.
TEST(MatTableTest, EditingAReadEntryLeavesItsTwinsAlone)
{
    const RecordBytes file = RepeatingTable(3, {0.5f});
    CMemFileSZ mem(file.Data().data(), file.Data().size());
    ArchiveStreams in(&mem, nullptr);
    CMatTable table;
    ASSERT_TRUE(table.Read(in));
    CEntryTable* first = table.EditEntry(0);
    first->mode = 3;
    first->opacity = 0.125f;
    EXPECT_EQ(table.GetEntry(0), first);
    EXPECT_EQ(table.EditEntry(0), first) << "an entry parted once stays where it is";
    EXPECT_EQ(table.GetEntry(0)->mode, 3);
    for (int i : {1, 2}) {
        EXPECT_EQ(table.GetEntry(i)->mode, 1) << i;
        EXPECT_FLOAT_EQ(table.GetEntry(i)->opacity, 0.5f) << i;
    }
    // Three entries were read, so valid indices are 0 to 2; outside them the result is null and
    // nothing is added.
    EXPECT_EQ(table.EditEntry(3), nullptr);
    EXPECT_EQ(table.EditEntry(-1), nullptr);

    // Entries added by hand are never shared and keep their address as the table grows.
    CEntryTable* added = table.AddEntry();
    // Enough additions to make the storage grow many times. A plain array of entries would move
    // them and leave the pointer in added dangling.
    for (int i = 0; i < 5000; ++i)
        table.AddEntry();
    EXPECT_EQ(table.GetEntry(3), added);
    added->opacity = 0.75f;
    EXPECT_FLOAT_EQ(table.GetEntryOpacity(3), 0.75f);
    // Its neighbour still has the opacity a new entry starts with, so the write went to entry 3
    // alone.
    EXPECT_FLOAT_EQ(table.GetEntryOpacity(4), 1.0f);
}

// An index below zero or past the end answers 1 instead of failing, so callers can ask for an
// opacity without checking the entry count first.
TEST(MatTableTest, OpacityOfMissingEntriesIsOne)
{
    CMatTable table;
    table.AddEntry()->opacity = 0.25f;
    EXPECT_FLOAT_EQ(table.GetEntryOpacity(0), 0.25f);
    EXPECT_FLOAT_EQ(table.GetEntryOpacity(1), 1.0f);
    EXPECT_FLOAT_EQ(table.GetEntryOpacity(-1), 1.0f);
    // AddEntry zeroes the colours the constructor makes white.
    ExpectColour(table.GetEntry(0)->diffuse, 0, 0, 0);
    EXPECT_EQ(table.GetEntry(0)->mode, 1);
    ExpectColour(CEntryTable().diffuse, 1, 1, 1);
}

TEST(MatTableTest, MaterialSectionInBothFormsReplacesTheCacheByLowerCasedName)
{
    TempDir dir;
    RecordBytes plain;
    // The leading byte selects the form, 0 for full entries and 1 for compact ones; the number of
    // tables follows.
    plain.Raw8(0).Int32(2);
    // In this form two ints come before each table's name, and its entries end at the name, with
    // no mode or factor.
    plain.Int32(7).Int32(8).String("Shirt").Int32(1);
    EntryV0(plain, "Front");
    plain.Int32(0).Int32(0).String("SHIRT").Int32(0); // a later table of the same name wins

    RecordBytes compact;
    // A compact table has neither the two ints nor entry names, and its entry count is 16 bits
    // wide.
    compact.Raw8(1).Int32(1).String("Logo").UInt16(3);
    // Twelve bytes hold four colours of three bytes each, diffuse first; shininess and opacity
    // follow as floats, 20 bytes an entry in all.
    for (auto rgb : {std::array<uint8_t, 3>{255, 0, 0}, {0, 255, 0}, {0, 0, 255}})
        compact.Bytes12({rgb[0], rgb[1], rgb[2], 0, 0, 0, 0, 0, 0, 0, 0, 0}).Float(5.0f).Float(0.5f);

    CMatTableManager manager;
    // Put in the cache beforehand to show that a section read without merging discards what was
    // there.
    manager.AddTable([] {
        auto t = std::make_shared<CMatTable>();
        t->SetName(L"Old");
        return t;
    }());
    WriteFile(dir.File("plain.bin"), plain.Data());
    CFileSZ file;
    ASSERT_TRUE(file.Open(dir.File("plain.bin").c_str(), CFileSZ::kRead));
    EXPECT_TRUE(manager.ReadMaterialSection(&file));
    ASSERT_EQ(manager.Cache().size(), 1u);
    // The key is lower-cased while the table keeps its own spelling. No entries means that the
    // second table, SHIRT, displaced Shirt, which had one.
    const CMatTablePtr& shirt = manager.Cache().at(L"shirt");
    EXPECT_STREQ(shirt->GetName(), L"SHIRT");
    EXPECT_EQ(shirt->GetEntryCount(), 0);
    EXPECT_EQ(shirt->GetOwner(), &manager);

    WriteFile(dir.File("compact.bin"), compact.Data());
    CFileSZ file2;
    ASSERT_TRUE(file2.Open(dir.File("compact.bin").c_str(), CFileSZ::kRead));
    // Merging keeps the earlier tables, so shirt stays and logo joins it.
    EXPECT_TRUE(manager.ReadMaterialSection(&file2, /*merging=*/true));
    ASSERT_EQ(manager.Cache().size(), 2u);
    const CMatTablePtr& logo = manager.Cache().at(L"logo");
    ASSERT_EQ(logo->GetEntryCount(), 3);
    // Compact bytes are red, blue, green: 255,0,0 is red, 0,255,0 blue, 0,0,255 green.
    ExpectColour(logo->GetEntry(0)->diffuse, 1, 0, 0);
    // The bytes are already in memory order, so nothing is swapped here: the second byte goes to
    // the second component, and 255 becomes 1.
    ExpectColour(logo->GetEntry(1)->diffuse, 0, 1, 0);
    ExpectColour(logo->GetEntry(2)->diffuse, 0, 0, 1);
    EXPECT_FLOAT_EQ(logo->GetEntry(0)->shininess, 5.0f);
    EXPECT_FLOAT_EQ(logo->GetEntry(0)->opacity, 0.5f);
    EXPECT_EQ(logo->GetEntry(0)->name, L"");
}

TEST(MatTableTest, CutOrHugeMaterialSectionsFailWithoutRunningAway)
{
    TempDir dir;
    struct Case {
        const char* what;
        RecordBytes bytes;
    };
    // Counts are promises that the bytes do not keep. The last case announces 65535 compact
    // entries of 20 bytes each and supplies 4 bytes, so a reader that trusted the count would loop
    // or allocate far beyond the data.
    const Case cases[] = {
        {"no header", RecordBytes()},
        {"huge table count", RecordBytes().Raw8(0).Int32(0x7FFFFFFF)},
        {"negative table count", RecordBytes().Raw8(1).Int32(-1)},
        {"huge entry count", RecordBytes().Raw8(0).Int32(1).Int32(0).Int32(0).String("t").Int32(0x10000000)},
        {"compact entries cut", RecordBytes().Raw8(1).Int32(1).String("t").UInt16(0xFFFF).Float(1)},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        WriteFile(dir.File("s.bin"), row.bytes.Data());
        CFileSZ file;
        ASSERT_TRUE(file.Open(dir.File("s.bin").c_str(), CFileSZ::kRead));
        CMatTableManager manager;
        EXPECT_FALSE(manager.ReadMaterialSection(&file));
        // A section that fails partway adds no table, even where the name had already been read.
        EXPECT_TRUE(manager.Cache().empty());
    }
}

TEST(MatTableTest, BinaryMatFileReplacesTheNameAndOtherTagsFail)
{
    TempDir dir;
    RecordBytes good;
    // The tag comes first, then an int, the stored name and the entry count. Entries have the
    // short form that ends at the name.
    good.Int32(5001).Int32(0).String("Stored").Int32(1);
    EntryV0(good, "e");
    WriteFile(dir.File("good.mat"), good.Data());
    // Shaped like a valid file apart from the tag, so the tag alone is the reason for the refusal.
    WriteFile(dir.File("bad.mat"), RecordBytes().Int32(5002).Int32(0).String("x").Int32(0).Data());

    CMatTable table;
    table.SetName(L"given");
    EXPECT_TRUE(table.LoadBinary(utf2Wide(dir.File("good.mat")).c_str()));
    EXPECT_STREQ(table.GetName(), L"Stored");
    EXPECT_EQ(table.GetEntryCount(), 1);

    CMatTable other;
    EXPECT_FALSE(other.LoadBinary(utf2Wide(dir.File("bad.mat")).c_str()));
    EXPECT_FALSE(other.LoadBinary(utf2Wide(dir.File("missing.mat")).c_str()));
    EXPECT_FALSE(other.LoadBinary(nullptr));
}

// The first word is accepted after blanks and in lower case, and the entry name ends before the
// slash and the blanks in front of it. The third line says 1 although two entries follow and are
// read, so it does not limit the count.
const char kTextMat[] = "  mat\n"
                        "version 1.0\n"
                        "1\n"
                        "matdef Red Cloth   / the front\n"
                        "ambient 0.1 0.2 0.3\n"
                        "diffuse 1 0.5 0.25\n"
                        "specular 0 0 1\n"
                        "shininess 20\n"
                        "emission 0 0 0\n"
                        "opacity 0.5\n"
                        // Second entry without its matdef line: named MatName1.
                        "nothing here\n"
                        "ambient 0 0 0\n"
                        "diffuse 0.5 0.5 0.5\n"
                        "specular 1 1 1\n"
                        "shininess 2\n"
                        "emission 1 0 0\n"
                        "opacity 1\n";

TEST(MatTableTest, TextMatFileReadsSevenLinesAnEntryInTheCLocale)
{
    TempDir dir;
    WriteText(dir.File("a.mat"), kTextMat);
    // A comma locale must not change how numbers read.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because the next setlocale call may overwrite the string that the pointer refers to.
    std::string saved = old ? old : "C";
    // Under such a locale the C library's number parsing stops at the point and would read 0.1 as
    // 0. If the locale is not installed, the call changes nothing and the test runs under the
    // former one.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");

    CMatTable table;
    table.SetName(L"a");
    EXPECT_TRUE(table.LoadFile(nullptr, utf2Wide(dir.File("a.mat")).c_str()));
    // Restored before the checks, since a failing ASSERT leaves the function and would pass the
    // comma locale on to later tests.
    std::setlocale(LC_NUMERIC, saved.c_str());

    EXPECT_STREQ(table.GetName(), L"a"); // a text file keeps the name it was given
    ASSERT_EQ(table.GetEntryCount(), 2);
    const CEntryTable& red = *table.GetEntry(0);
    EXPECT_EQ(red.name, L"Red Cloth");
    ExpectColour(red.ambient, 0.1f, 0.3f, 0.2f);
    ExpectColour(red.diffuse, 1.0f, 0.25f, 0.5f);
    // The file has 0 0 1, pure blue, and blue is held in the second place.
    ExpectColour(red.specular, 0.0f, 1.0f, 0.0f);
    EXPECT_FLOAT_EQ(red.shininess, 20.0f);
    EXPECT_FLOAT_EQ(red.opacity, 0.5f);
    // The number is the entry's index from zero. The line without matdef is still used up as the
    // entry's first line.
    EXPECT_EQ(table.GetEntry(1)->name, L"MatName1");
    ExpectColour(table.GetEntry(1)->emission, 1.0f, 0.0f, 0.0f);
}

TEST(MatTableTest, TextMatFileCases)
{
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        int entries;
    };
    // The header is three lines; case does not matter in the first, and the third need not be a
    // number.
    const std::string head = "MAT\nversion 2\nx\n";
    const std::string entry = "matdef A\nambient 0 0 0\ndiffuse 1 1 1\nspecular 0 0 0\nshininess 1\nemission 0 0 0\nopacity 1\n";
    // Entries are taken as blocks of seven non-blank lines, and a started block that runs out of
    // lines fails the load but keeps the finished entries. In the long-line case, 407 characters
    // split into 299 and 108, so the name fills two lines; with the five that follow that makes
    // seven, one whole entry although no opacity line exists.
    const Case cases[] = {
        {"no entries", head, true, 0},
        {"one entry, blank lines between", head + "\n\n" + entry + "\n", true, 1},
        {"ends inside the second entry", head + entry + "matdef B\nambient 1 1 1\n", false, 1},
        {"first line is not mat", "material\nv\nx\n" + entry, false, 0},
        {"ends before line 3", "mat\nversion 1\n", false, 0},
        // Without its specular line the entry's lines shift by one: the next entry loses
        // its matdef line to the opacity slot and the file ends inside it.
        {"missing specular", head + "matdef A\nambient 0 0 0\ndiffuse 1 1 1\nshininess 1\nemission 0 0 0\nopacity 1\n" + entry,
         false, 1},
        {"a line longer than 299 characters goes on as the next", head + "matdef " + std::string(400, 'n') +
                                                                        "\nambient 0 0 0\ndiffuse 1 1 1\nspecular 0 0 "
                                                                        "0\nshininess 1\nemission 0 0 0\n",
         true, 1},
    };
    TempDir dir;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        WriteText(dir.File("t.mat"), row.text);
        CMatTable table;
        EXPECT_EQ(table.LoadFile(nullptr, utf2Wide(dir.File("t.mat")).c_str()), row.ok);
        EXPECT_EQ(table.GetEntryCount(), row.entries);
    }
}

TEST(MatTableTest, LoadTableKeysAndCaching)
{
    TempDir dir;
    // A header without entries is a valid, empty table, which is enough for testing names and
    // keys.
    WriteText(dir.File("Shirt.mat"), "mat\nversion 1\n1\n");
    const std::wstring folder = utf2Wide(dir.Path());
    CEnvironment env;
    // No file of this name is created; what counts here is the folder it names, where tables are
    // looked up.
    env.SetEnvironmentFile(utf2Wide(dir.File("env.mvr")).c_str());

    CMatTableManager manager(&env);
    // A geometry path whose ".mat" is found is cached under the ".mat" key.
    CMatTablePtr shirt = manager.LoadTable((folder + L"Shirt.geo").c_str());
    ASSERT_TRUE(shirt);
    EXPECT_STREQ(shirt->GetName(), L"shirt");
    // The key is the whole path in lower case with its extension replaced, so asking for the .geo
    // again finds the same object instead of reading a second time.
    EXPECT_EQ(manager.Cache().count(ToLowerW(folder + L"shirt.mat")), 1u);
    EXPECT_EQ(manager.LoadTable((folder + L"Shirt.geo").c_str()), shirt);

    // Nothing to load: nothing cached.
    EXPECT_FALSE(manager.LoadTable((folder + L"None.geo").c_str()));
    EXPECT_EQ(manager.Cache().size(), 1u);

    // A table of a scene's material section is found by its base name, wherever the path points.
    auto section = manager.CreateTable();
    // Named before it is added, because the cache key comes from the name.
    section->SetName(L"Coat");
    manager.AddTable(section);
    // No Coat file exists in the folder, so this result can only come from the cache.
    EXPECT_EQ(manager.LoadTable((folder + L"Coat.geo").c_str()), section);
    EXPECT_EQ(manager.LoadTable(L"/elsewhere/coat"), section);

    // Its file is found by name in the environment's folders, not where the path points.
    CMatTableManager withEnv(&env);
    CMatTablePtr moved = withEnv.LoadTable(L"/models/sub/Shirt.geo");
    ASSERT_TRUE(moved);
    // The key follows the path that was asked for, not the folder where the file was found.
    EXPECT_EQ(withEnv.Cache().count(L"/models/sub/shirt.mat"), 1u);
    // Without an environment no file is read at all.
    CMatTableManager alone;
    // Shirt.mat does exist at that path, so the failure is due to the missing environment alone.
    EXPECT_FALSE(alone.LoadTable((folder + L"Shirt.geo").c_str()));
}

// The file that was named decides: if it is found it is read, and if it turns out to be no table
// the load fails without falling back. Only when it is not found is the .mat of the same base name
// tried.
TEST(MatTableTest, LoadTableReadsTheFileNamedNotTheMatBesideIt)
{
    TempDir dir;
    // Builds a table with one entry whose name tells which of two neighbouring files was read.
    const auto textTable = [](const char* entryName) {
        return std::string("mat\nversion 1\n1\nmatdef ") + entryName +
               "\nambient 0 0 0\ndiffuse 1 1 1\nspecular 0 0 0\nshininess 1\nemission 0 0 0\nopacity 1\n";
    };
    // Each pair: the file named, and a ".mat" of the same base name whose entry says so.
    WriteText(dir.File("Wool.tbl"), textTable("Given"));
    WriteText(dir.File("Wool.mat"), textTable("Beside"));
    RecordBytes felt;
    felt.Int32(5001).Int32(0).String("StoredFelt").Int32(1);
    EntryV0(felt, "Given");
    WriteFile(dir.File("Felt.bin"), felt.Data());
    WriteText(dir.File("Felt.mat"), textTable("Beside"));
    // Eight bytes that begin with neither the binary tag nor the mat line, so neither reader
    // accepts them.
    WriteFile(dir.File("Silk.geo"), RecordBytes().Int32(7).Float(1.0f).Data());
    WriteText(dir.File("Silk.mat"), textTable("Beside"));
    WriteText(dir.File("Linen.mat"), textTable("Beside"));
    WriteText(dir.File("Lone.tbl"), textTable("Given"));
    // A binary table under a .mat name. It loads when asked for by that name but not as the
    // substitute for the absent Tweed.geo.
    RecordBytes stored;
    stored.Int32(5001).Int32(0).String("StoredTweed").Int32(1);
    EntryV0(stored, "Beside");
    WriteFile(dir.File("Tweed.mat"), stored.Data());

    CEnvironment env;
    env.SetEnvironmentFile(utf2Wide(dir.File("env.mvr")).c_str());
    struct Case {
        const char* what;
        const wchar_t* name;
        const wchar_t* tableName; // null: nothing loads
        const wchar_t* entryName;
        const wchar_t* key;
    };
    // The expected keys end in .mat whatever the extension of the file read. Text tables take
    // their name from the lower-cased base name, while binary ones keep the name stored inside.
    const Case cases[] = {
        {"a text table under another extension", L"Wool.tbl", L"wool", L"Given", L"wool.mat"},
        {"a binary table keeps its stored name", L"Felt.bin", L"StoredFelt", L"Given", L"felt.mat"},
        {"a file that is no table fails, though a .mat is beside it", L"Silk.geo", nullptr, nullptr, nullptr},
        {"a name that finds no file reads the .mat beside it", L"Linen.geo", L"linen", L"Beside", L"linen.mat"},
        {"a table with no .mat beside it keeps the .mat key", L"Lone.tbl", L"lone", L"Given", L"lone.mat"},
        {"the .mat beside a name that finds no file is read as text only", L"Tweed.geo", nullptr, nullptr, nullptr},
        {"a binary .mat named itself is read", L"Tweed.mat", L"StoredTweed", L"Beside", L"tweed.mat"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        // A new manager for each row, so an earlier row's cached table cannot answer and the cache
        // holds this load alone.
        CMatTableManager manager(&env);
        CMatTablePtr table = manager.LoadTable(row.name);
        if (!row.tableName) {
            EXPECT_FALSE(table);
            EXPECT_TRUE(manager.Cache().empty());
            continue;
        }
        ASSERT_TRUE(table);
        EXPECT_STREQ(table->GetName(), row.tableName);
        ASSERT_EQ(table->GetEntryCount(), 1);
        EXPECT_EQ(table->GetEntry(0)->name, row.entryName);
        EXPECT_EQ(manager.Cache().count(row.key), 1u);
    }
}

TEST(MatTableTest, TableNamesFindFilesOnlyThroughTheEnvironment)
{
    TempDir dir;
    TempDir elsewhere;
    const std::string table = "mat\nversion 1\n1\n";
    for (const char* folder : {"env/nff", "env/Images", "Images"})
        std::filesystem::create_directories(dir.File(folder));
    WriteText(dir.File("env/Shirt.mat"), table);
    WriteText(dir.File("env/nff/Trim.mat"), table);
    WriteText(dir.File("env/Images/Cuff.mat"), table);
    WriteText(dir.File("Images/Hem.mat"), table);
    WriteText(elsewhere.File("Outside.mat"), table);
    // Opening a FIFO for reading normally waits for a writer, and none exists here, so a loader
    // that opened it without looking at its type would hang the test.
    ASSERT_EQ(::mkfifo(dir.File("env/Pipe.mat").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(elsewhere.File("Fifo.mat").c_str(), 0600), 0);
    const std::string outsideFromDir = "../" + std::filesystem::path(elsewhere.Path()).filename().string() + "/Outside.mat";

    CEnvironment env;
    env.SetEnvironmentFile(utf2Wide(dir.File("env/env.mvr")).c_str());
    struct Case {
        const char* what;
        std::wstring name;
        bool loads;
    };
    // Only a .mat directly in the environment's folder may load; subfolders, neighbouring folders
    // and full paths do not count. The Windows rows need the backslash treated as a separator, so
    // that C:\Models\Shirt.geo comes down to Shirt. Reading /dev/zero to its end would not finish.
    const Case cases[] = {
        {"a table name beside the environment", L"Shirt", true},
        {"a table only in its nff folder", L"Trim", false},
        {"a table only in its Images folder", L"Cuff", false},
        {"a table only in the Images folder beside it", L"Hem", false},
        {"a geometry file's table only in its nff folder", L"C:\\Models\\Trim.geo", false},
        {"a Windows path of a geometry file", L"C:\\Models\\Shirt.geo", true},
        {"an endless device", L"/dev/zero", false},
        {"standard input", L"/dev/stdin", false},
        {"a FIFO given by path", utf2Wide(elsewhere.File("Fifo.mat")), false},
        {"a FIFO in the environment's folder", L"Pipe", false},
        {"a table file elsewhere by its absolute path", utf2Wide(elsewhere.File("Outside.mat")), false},
        {"a table file elsewhere by a relative path", utf2Wide(outsideFromDir), false},
        {"the system's password file", L"../../../../../../etc/passwd", false},
    };
    // Relative paths would otherwise start from here.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.File("env"));
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        CMatTableManager manager(&env);
        EXPECT_EQ(manager.LoadTable(row.name.c_str()) != nullptr, row.loads);
        // A refused name must leave the cache empty as well, not store a null table.
        EXPECT_EQ(manager.Cache().size(), row.loads ? 1u : 0u);
    }
    // The current folder belongs to the whole process, so later tests would inherit the change.
    // The loop uses EXPECT, which does not leave the function, so a failed row still gets here.
    std::filesystem::current_path(previous);
}

} // namespace
