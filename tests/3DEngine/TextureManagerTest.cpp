#include "GenTextureManager.h"

#include "MImage.h"
#include "MUniverse.h"
#include "AllocationProbe.h"
#include "LogCapture.h"
#include "QzmPackageWriter.h"
#include "RecordBytes.h"
#include "RecordingDevice.h"
#include "TempDir.h"

#include "FileSZ.h"
#include "IOUtils.h"
#include "QzFolderFile.h"
#include "QzProcessFolder.h"
#include "QzLog.h"
#include "QzUnicode.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

MImage Solid(int width, int height, unsigned char b, unsigned char g, unsigned char r, unsigned char a)
{
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * 4));
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = b;
        pixels[i + 1] = g;
        pixels[i + 2] = r;
        pixels[i + 3] = a;
    }
    MImage image;
    EXPECT_TRUE(image.CreateFromPixels(width, height, pixels.data()));
    return image;
}

// The files of a folder, by name.
std::set<std::string> FilesIn(const std::string& folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(TextureManagerTest, MaskedImageTakesTheMaskAsAlphaAndIsRenamedIntoPlace)
{
    InitImageLibrary();
    TempDir dir;
    const std::wstring colourPath = utf2Wide(dir.File("Shirt.bmp"));
    const std::wstring maskPath = utf2Wide(dir.File("Shirt_mask.bmp"));
    MImage colour = Solid(8, 4, 10, 20, 30, 255);
    MImage mask = Solid(8, 4, 77, 77, 77, 255);
    ASSERT_TRUE(colour.Save(colourPath));
    ASSERT_TRUE(mask.Save(maskPath));

    CGenTextureManager manager(nullptr);
    const std::wstring ownFolder = GetTempFolder(true);
    const std::set<std::string> before = FilesIn(wide2utf(ownFolder));
    const std::wstring combined = manager.MakeMaskedImage(colourPath.c_str(), maskPath.c_str());
    EXPECT_EQ(combined, ownFolder + L"_Shirt.bmp");
    // Nothing but the combined image is left behind.
    std::set<std::string> added = FilesIn(wide2utf(ownFolder));
    for (const std::string& name : before)
        added.erase(name);
    EXPECT_EQ(added, std::set<std::string>{"_Shirt.bmp"});

    MImage read(combined);
    ASSERT_TRUE(read.HasPixels());
    const cv::Mat pixels = read.GetMat();
    ASSERT_EQ(pixels.type(), CV_8UC4);
    EXPECT_EQ(pixels.at<cv::Vec4b>(1, 2), cv::Vec4b(10, 20, 30, 77));
    std::filesystem::remove(wide2utf(combined));

    // Missing inputs and mismatched sizes make nothing.
    EXPECT_EQ(manager.MakeMaskedImage(colourPath.c_str(), utf2Wide(dir.File("none.bmp")).c_str()), L"");
    MImage small = Solid(4, 4, 0, 0, 0, 255);
    ASSERT_TRUE(small.Save(maskPath));
    EXPECT_EQ(manager.MakeMaskedImage(colourPath.c_str(), maskPath.c_str()), L"");
    EXPECT_FALSE(FileExists(wide2utf(combined)));
}

// An 8 x 4 PNG of one sample value per channel, rows unfiltered; 16-bit samples big-endian.
qzm::Bytes UniformPng(uint8_t bits, uint8_t colourType, const std::vector<uint16_t>& samples)
{
    qzm::Bytes row = {0};
    for (int x = 0; x < 8; ++x)
        for (uint16_t v : samples) {
            if (bits == 16)
                row.push_back(static_cast<unsigned char>(v >> 8));
            row.push_back(static_cast<unsigned char>(v));
        }
    qzm::Bytes raw;
    for (int y = 0; y < 4; ++y)
        raw.insert(raw.end(), row.begin(), row.end());
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    qzm::Bytes packed(size);
    EXPECT_EQ(Z_OK, compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size())));
    packed.resize(size);
    qzm::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    qzm::Bytes header;
    qzm::AppendBigEndian32(header, 8);
    qzm::AppendBigEndian32(header, 4);
    header.insert(header.end(), {bits, colourType, 0, 0, 0});
    qzm::AppendPngChunk(png, "IHDR", header);
    qzm::AppendPngChunk(png, "IDAT", packed);
    qzm::AppendPngChunk(png, "IEND", {});
    return png;
}

// Masks are often grey and 16 bits deep: each gives its colour texture the alpha of its blue (or
// grey), the top byte of a 16-bit sample.
TEST(TextureManagerTest, GreyAndSixteenBitMasksGiveTheirBlueAsAlpha)
{
    InitImageLibrary();
    TempDir dir;
    const std::wstring colourPath = utf2Wide(dir.File("Cloth.bmp"));
    ASSERT_TRUE(Solid(8, 4, 10, 20, 30, 255).Save(colourPath));
    struct Case {
        const char* name;
        qzm::Bytes png;
        unsigned char alpha;
    };
    const Case cases[] = {
        {"8-bit grey", UniformPng(8, 0, {0x9C}), 0x9C},
        {"16-bit grey", UniformPng(16, 0, {0x9C40}), 0x9C},
        {"16-bit grey and alpha", UniformPng(16, 4, {0x9C40, 0x1000}), 0x9C},
        {"16-bit RGB", UniformPng(16, 2, {0x1111, 0x2222, 0x9C40}), 0x9C},
    };
    CGenTextureManager manager(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string maskPath = dir.File("Cloth_mask.png");
        {
            std::ofstream out(maskPath, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(c.png.data()), static_cast<std::streamsize>(c.png.size()));
        }
        const std::wstring combined = manager.MakeMaskedImage(colourPath.c_str(), utf2Wide(maskPath).c_str());
        ASSERT_FALSE(combined.empty()) << "the mask took its colour texture down";
        MImage read(combined);
        ASSERT_TRUE(read.HasPixels());
        EXPECT_EQ(cv::Vec4b(10, 20, 30, c.alpha), read.GetMat().at<cv::Vec4b>(2, 5));
        std::filesystem::remove(wide2utf(combined));
    }
}

// The combined image of pixel (0, 0), as a texture reads it back.
cv::Vec4b FirstCombinedPixel(const std::wstring& path)
{
    MImage read(path);
    if (!read.HasPixels() || read.GetMat().type() != CV_8UC4)
        return cv::Vec4b(0, 0, 0, 0);
    return read.GetMat().at<cv::Vec4b>(0, 0);
}

TEST(TextureManagerTest, ColourImagesOfOneStemEachKeepTheirOwnCombinedImage)
{
    InitImageLibrary();
    TempDir dir;
    std::filesystem::create_directories(dir.File("other"));
    struct Pair {
        std::string colour;
        std::string mask;
        unsigned char blue;
        unsigned char maskBlue;
    };
    // Two formats of one name in one folder, and the first name again in another folder.
    const Pair pairs[] = {
        {"Twill.png", "Twill_mask.png", 10, 40},
        {"Twill.bmp", "Twill_mask.bmp", 20, 50},
        {"other/Twill.png", "other/Twill_mask.png", 30, 60},
    };
    CGenTextureManager manager(nullptr);
    std::vector<std::wstring> combined;
    for (const Pair& pair : pairs) {
        const std::wstring colourPath = utf2Wide(dir.File(pair.colour));
        const std::wstring maskPath = utf2Wide(dir.File(pair.mask));
        ASSERT_TRUE(Solid(4, 2, pair.blue, 0, 0, 255).Save(colourPath));
        ASSERT_TRUE(Solid(4, 2, pair.maskBlue, 0, 0, 255).Save(maskPath));
        combined.push_back(manager.MakeMaskedImage(colourPath.c_str(), maskPath.c_str()));
        ASSERT_FALSE(combined.back().empty()) << pair.colour;
    }
    EXPECT_EQ(combined[0], GetTempFolder(true) + L"_Twill.bmp") << "the first keeps the usual name";
    // Read once all are made, as the textures of one parallel batch would read them.
    for (std::size_t i = 0; i < combined.size(); ++i) {
        SCOPED_TRACE(pairs[i].colour);
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(combined[i], combined[j]);
        EXPECT_EQ(FirstCombinedPixel(combined[i]), cv::Vec4b(pairs[i].blue, 0, 0, pairs[i].maskBlue));
    }
    // A pair asked again gets its own file again.
    EXPECT_EQ(manager.MakeMaskedImage(utf2Wide(dir.File(pairs[0].colour)).c_str(),
                                      utf2Wide(dir.File(pairs[0].mask)).c_str()),
              combined[0]);
    EXPECT_EQ(FirstCombinedPixel(combined[0]), cv::Vec4b(10, 0, 0, 40));
    for (const std::wstring& path : combined)
        std::filesystem::remove(wide2utf(path));
}

// Moves a new file of the given image into path, with the modification time path had: as a
// copy that keeps times puts a file in place.
void ReplaceKeepingTime(const std::string& path, MImage image)
{
    const std::string fresh = path + ".new.bmp";
    ASSERT_TRUE(image.Save(utf2Wide(fresh)));
    std::filesystem::last_write_time(fresh, std::filesystem::last_write_time(path));
    std::filesystem::rename(fresh, path);
}

// A colour texture must never show a combination of files that are no longer there: a pair
// asked again in a run is combined again once either image changed on disk, even with its
// size and time kept.
TEST(TextureManagerTest, APairIsCombinedAgainWhenEitherImageChanged)
{
    InitImageLibrary();
    TempDir dir;
    const std::string colour = dir.File("Denim.bmp");
    const std::string mask = dir.File("Denim_mask.bmp");
    ASSERT_TRUE(Solid(4, 2, 10, 0, 0, 255).Save(utf2Wide(colour)));
    ASSERT_TRUE(Solid(4, 2, 40, 0, 0, 255).Save(utf2Wide(mask)));
    struct Case {
        const char* what;
        std::function<void()> change;
        cv::Vec4b shown;
        bool sameFile;
    };
    const Case cases[] = {
        {"first", [] {}, {10, 0, 0, 40}, false},
        {"asked again", [] {}, {10, 0, 0, 40}, true},
        {"mask rewritten",
         [&] {
             const auto time = std::filesystem::last_write_time(mask);
             ASSERT_TRUE(Solid(4, 2, 90, 0, 0, 255).Save(utf2Wide(mask)));
             std::filesystem::last_write_time(mask, time + std::chrono::seconds(1));
         },
         {10, 0, 0, 90}, false},
        {"mask replaced with its size and time kept", [&] { ReplaceKeepingTime(mask, Solid(4, 2, 120, 0, 0, 255)); },
         {10, 0, 0, 120}, false},
        {"colour replaced with its size and time kept", [&] { ReplaceKeepingTime(colour, Solid(4, 2, 30, 0, 0, 255)); },
         {30, 0, 0, 120}, false},
    };
    CGenTextureManager manager(nullptr);
    std::wstring first;
    qz::FileIdentity previous;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        const std::wstring combined = manager.MakeMaskedImage(utf2Wide(colour).c_str(), utf2Wide(mask).c_str());
        ASSERT_FALSE(combined.empty());
        if (first.empty())
            first = combined;
        EXPECT_EQ(combined, first) << "a pair keeps its name for the run";
        EXPECT_EQ(FirstCombinedPixel(combined), c.shown);
        EXPECT_EQ(qz::IsSameRegularFile(wide2utf(combined), previous), c.sameFile);
        ASSERT_TRUE(qz::IdentifyRegularFile(wide2utf(combined), previous));
    }
}

// Runs body in a child process whose temporary folders lie in temporary, as another run of the
// viewer would, and ends it through the exit handlers as the viewer ends. Its exit status:
// body's answer, or kClaimedBefore when this process had claimed its folders before.
constexpr int kClaimedBefore = 77;

int InAnotherRun(const std::string& temporary, const std::function<int()>& body)
{
    const pid_t child = fork();
    if (child == 0) {
        setenv("TMPDIR", temporary.c_str(), 1);
        if (wide2utf(GetTempFolder(false)).rfind(temporary, 0) != 0)
            _exit(kClaimedBefore);
        std::exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One run's combined image is never another's: a run after the mask was replaced shows the
// new mask, and another environment's image of the same name and time shows its own pair.
// Nothing is written to the shared temporary folder, which another viewer keeps, and a run
// leaves nothing behind, not even for a pair whose combining ends after the run's folder
// went (a decode still running as the viewer ends).
TEST(TextureManagerTest, EachRunShowsItsOwnPairAndLeavesNothing)
{
    InitImageLibrary();
    TempDir dir, temporary;
    for (const char* folder : {"first", "second"})
        std::filesystem::create_directories(dir.File(folder));
    const auto colour = [&](const char* env) { return dir.File(std::string(env) + "/Cloth.bmp"); };
    const auto mask = [&](const char* env) { return dir.File(std::string(env) + "/Cloth_mask.bmp"); };
    ASSERT_TRUE(Solid(4, 2, 10, 0, 0, 255).Save(utf2Wide(colour("first"))));
    ASSERT_TRUE(Solid(4, 2, 40, 0, 0, 255).Save(utf2Wide(mask("first"))));
    ASSERT_TRUE(Solid(4, 2, 20, 0, 0, 255).Save(utf2Wide(colour("second"))));
    ASSERT_TRUE(Solid(4, 2, 60, 0, 0, 255).Save(utf2Wide(mask("second"))));
    std::filesystem::last_write_time(colour("second"), std::filesystem::last_write_time(colour("first")));
    const std::string sharedName = "qz-" + std::to_string(getuid());
    const std::string shared = temporary.File(sharedName) + "/";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    std::ofstream(shared + "neighbour.txt") << "another viewer's";

    struct Run {
        const char* what;
        std::function<void()> before;
        const char* env;
        bool endedFirst;
        cv::Vec4b shown;
    };
    const Run runs[] = {
        {"first run", [] {}, "first", false, {10, 0, 0, 40}},
        {"after the mask was replaced", [&] { ASSERT_TRUE(Solid(4, 2, 90, 0, 0, 255).Save(utf2Wide(mask("first")))); },
         "first", false, {10, 0, 0, 90}},
        {"another environment", [] {}, "second", false, {20, 0, 0, 60}},
        {"combined after the run's folder went", [] {}, "second", true, {}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        run.before();
        const int status = InAnotherRun(temporary.Path(), [&] {
            const std::string id =
                std::filesystem::path(wide2utf(GetTempFolder(true))).parent_path().filename().string();
            if (run.endedFirst)
                qz::ReleaseProcessFolder();
            CGenTextureManager manager(nullptr);
            const std::wstring combined =
                manager.MakeMaskedImage(utf2Wide(colour(run.env)).c_str(), utf2Wide(mask(run.env)).c_str());
            if (run.endedFirst)
                return combined.empty() ? 0 : 4;
            if (combined.empty())
                return 1;
            if (FirstCombinedPixel(combined) != run.shown)
                return 2;
            if (FilesIn(wide2utf(GetTempFolder(false))) != std::set<std::string>{id, id + ".lock", "neighbour.txt"})
                return 3;
            return 0;
        });
        if (status == kClaimedBefore)
            GTEST_SKIP() << "this process claimed its temporary folders before the test: run it alone";
        EXPECT_NE(status, 1) << "nothing was combined";
        EXPECT_NE(status, 2) << "another pair's picture was shown";
        EXPECT_NE(status, 3) << "the shared folder was written to";
        EXPECT_NE(status, 4) << "a combined image was made after the folder went";
        EXPECT_EQ(status, 0);
        EXPECT_EQ(FilesIn(temporary.Path()), std::set<std::string>{sharedName});
        EXPECT_EQ(FilesIn(shared), std::set<std::string>{"neighbour.txt"}) << "the run left files behind";
    }
}

// The basic texture record after its name: file name, transparent, mipmaps, reserved, load mode.
RecordBytes& TextureRecord(RecordBytes& bytes, const std::string& name)
{
    return bytes.String(name).String(name).Raw8(0).Raw8(1).Int32(0).Int32(0);
}

TEST(TextureManagerTest, SectionNamesResolveBelowTheScenesImagesFolderOnly)
{
    CMUniverse universe;
    universe.AdoptDevice(RecordingDevice::WithTextureRecords());
    TempDir dir;
    std::filesystem::create_directories(dir.File("Images/Sub"));
    std::filesystem::create_directories(dir.File("Images/Back"));
    for (const char* file : {"Escape.png", "Images/First.png", "Images/Sub/Cloth.png", "Images/Back/Slash.png"})
        std::ofstream(dir.File(file)) << "x";
    const std::vector<std::string> hostile = {"../Escape.png", "/etc/Abs.png", std::string("Nul\0.png", 8)};
    const std::vector<std::string> kept = {"Sub/Cloth.png", "Back\\Slash.png"};
    RecordBytes bytes;
    bytes.Int32(static_cast<int32_t>(hostile.size() + kept.size() + 2));
    TextureRecord(bytes, "First.png");
    for (const std::string& name : hostile)
        TextureRecord(bytes, name);
    for (const std::string& name : kept)
        TextureRecord(bytes, name);
    TextureRecord(bytes, "Last.png");
    const std::string path = dir.File("section.bin");
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(bytes.Data().size(), std::fwrite(bytes.Data().data(), 1, bytes.Data().size(), f));
        std::fclose(f);
    }
    CFileSZ file;
    ASSERT_TRUE(file.Open(path.c_str(), CFileSZ::kRead));
    CGenTextureManager manager(&universe);
    // The records after the refused names are still found: each one was read past.
    ASSERT_TRUE(manager.ReadTextureSection(file, utf2Wide(dir.Path())));
    EXPECT_EQ(0, file.BytesLeft());
    const std::map<std::wstring, std::string> expected = {
        {L"First.png", "Images/First.png"},
        {L"Sub/Cloth.png", "Images/Sub/Cloth.png"},
        {L"Back\\Slash.png", "Images/Back/Slash.png"},
        {L"Last.png", ""}, // a missing file
    };
    ASSERT_EQ(expected.size(), manager.Textures().size());
    for (const auto& [name, found] : expected) {
        SCOPED_TRACE(wide2utf(name));
        ASSERT_EQ(1u, manager.Textures().count(wide2utf(name)));
        const std::shared_ptr<CGenTextureInfo>& record = *manager.Textures().find(wide2utf(name));
        EXPECT_TRUE(record->HasResolvedPath());
        EXPECT_EQ(found.empty() ? std::wstring() : utf2Wide(dir.File(found)), record->GetResolvedPath());
    }
}

TEST(TextureManagerTest, ASecondRecordInAnotherCaseIsFoundInTheWorkingFolderNotInImages)
{
    TempDir dir;
    std::filesystem::create_directories(dir.File("Images"));
    std::ofstream(dir.File("Images/Cloth.JPG")) << "x";
    std::ofstream(dir.File("Images/Wool.png")) << "x";
    std::ofstream(dir.File("Wool.png")) << "x";
    CMUniverse universe;
    universe.AdoptDevice(RecordingDevice::WithTextureRecords());
    // The environment's folder stands for the working folder.
    universe.environment.SetEnvironmentFile(utf2Wide(dir.File("env.mvr")).c_str());
    RecordBytes bytes;
    bytes.Int32(2);
    TextureRecord(bytes, "Cloth.JPG");
    TextureRecord(bytes, "Wool.png");
    {
        std::ofstream out(dir.File("section.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.Data().data()), static_cast<std::streamsize>(bytes.Data().size()));
    }
    CFileSZ file;
    ASSERT_TRUE(file.Open(dir.File("section.bin").c_str(), CFileSZ::kRead));
    CGenTextureManager manager(&universe);
    ASSERT_TRUE(manager.ReadTextureSection(file, utf2Wide(dir.Path())));

    struct Case {
        const wchar_t* name;
        std::string section; // the section's record's file
        std::string second;  // the file of the record a request makes, empty for none
    };
    const Case cases[] = {
        {L"Cloth.JPG", "Images/Cloth.JPG", ""},
        {L"Wool.png", "Images/Wool.png", "Wool.png"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(wide2utf(row.name));
        const std::shared_ptr<CGenTextureInfo> section = manager.Cached(wide2utf(row.name));
        EXPECT_EQ(section->GetFilePath(), utf2Wide(dir.File(row.section)));
        const std::shared_ptr<CGenTextureInfo> second = manager.LoadTexture(row.name);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(second, section);
        EXPECT_EQ(second->GetFilePath(), row.second.empty() ? std::wstring() : utf2Wide(dir.File(row.second)));
    }
}

TEST(TextureManagerTest, RecordsWhoseMasksRunInACircleAreFreed)
{
    CMUniverse universe;
    universe.AdoptDevice(RecordingDevice::WithTextureRecords());
    std::weak_ptr<CGenTextureInfo> first, second, self;
    {
        CGenTextureManager manager(&universe);
        std::shared_ptr<CGenTextureInfo> a = manager.LoadTexture(L"Cloth.png");
        std::shared_ptr<CGenTextureInfo> b = manager.LoadTexture(L"Cloth_mask.png");
        std::shared_ptr<CGenTextureInfo> c = manager.LoadTexture(L"Alone.png");
        ASSERT_TRUE(a && b && c);
        a->SetMaskTexture(b, false);
        b->SetMaskTexture(a, false);
        c->SetMaskTexture(c, false);
        first = a;
        second = b;
        self = c;
    }
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(second.expired());
    EXPECT_TRUE(self.expired());
}

// A package's sections may name a great many textures, each a record here before any image
// is loaded: such a record holds its two names, its cache entry and itself, and no room for an
// image or a histogram until it has one.
TEST(TextureManagerTest, ARecordWithoutAnImageHoldsLittleBesidesItsNames)
{
    CMUniverse universe;
    universe.AdoptDevice(RecordingDevice::WithTextureRecords());
    CGenTextureManager manager(&universe);
    constexpr int kRecords = 2000;
    std::vector<std::wstring> names;
    for (int i = 0; i < kRecords; ++i)
        names.push_back(L"t" + std::to_wstring(100000 + i) + L".png");
    std::size_t peak = 0;
    {
        AllocationProbe probe;
        for (const std::wstring& name : names)
            ASSERT_TRUE(manager.LoadTexture(name.c_str()));
        peak = probe.Peak();
    }
    ASSERT_EQ(static_cast<std::size_t>(kRecords), manager.Textures().size());
    EXPECT_LT(peak / kRecords, 512u);
    EXPECT_FALSE((*manager.Textures().begin())->HasImage());
}

std::wstring Upper(std::wstring text)
{
    for (wchar_t& c : text)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

std::wstring ShortTextureName(int i) { return L"t" + std::to_wstring(100000 + i) + L".png"; }

std::wstring LongTextureName(int i)
{
    return L"a-rather-long-texture-name-of-a-style-" + std::to_wstring(100000 + i) + L".png";
}

// Until its image is loaded, what a request holds, through the frame that tries to load it:
// the record, the cache's entry and its place in the queue, with the name kept once as its
// UTF-8 bytes: the cache finds a record by the record's own name. A name already cached, in
// any case, holds nothing more.
TEST(TextureManagerTest, ATextureRequestHoldsLittleMoreThanItsName)
{
    struct Case {
        const char* what;
        std::wstring (*name)(int);
        bool askedBefore; // every name was requested once before, in upper case
        std::size_t bound; // bytes per request
    };
    // A record and its entries; a long name adds its bytes once.
    constexpr std::size_t kRecord = 136;
    const std::size_t longName = LongTextureName(0).size();
    const Case cases[] = {
        {"short names", ShortTextureName, false, kRecord},
        {"long names", LongTextureName, false, kRecord + longName + 16},
        {"names cached already", LongTextureName, true, 8},
    };
    constexpr int kRequests = 20000;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        CMUniverse universe;
        universe.AdoptDevice(RecordingDevice::WithTextureRecords());
        CGenTextureManager manager(&universe);
        // A package is read after its environment: its requests are queued at once.
        manager.FinalizeTextures();
        manager.LoadTexture(L"first.png");
        manager.Update(0);
        std::vector<std::wstring> names;
        for (int i = 0; i < kRequests; ++i)
            names.push_back(row.name(i));
        if (row.askedBefore) {
            for (const std::wstring& name : names)
                ASSERT_TRUE(manager.LoadTexture(Upper(name).c_str()));
        }
        std::size_t peak = 0;
        {
            AllocationProbe probe;
            for (const std::wstring& name : names)
                ASSERT_TRUE(manager.LoadTexture(name.c_str()));
            // The frame that loads them: no file is found, and every record stays without image.
            manager.Update(0);
            peak = probe.Peak();
        }
        ASSERT_EQ(static_cast<std::size_t>(kRequests) + 1, manager.Textures().size());
        EXPECT_TRUE(manager.Pending().empty());
        EXPECT_LE(peak / kRequests, row.bound) << "held per request: " << peak / kRequests;
    }
}

// A picture in a format textures do not take makes no record, and says so once per name at
// level 3; names of the formats they take, in any case, say nothing.
TEST(TextureManagerTest, ANameOfAFormatTexturesDoNotTakeIsToldOnce)
{
    CMUniverse universe;
    universe.AdoptDevice(RecordingDevice::WithTextureRecords());
    CGenTextureManager manager(&universe);
    const int saved = qz::GetLogLevel();
    qz::SetLogLevel(3);
    LogCapture log;
    for (const wchar_t* name : {L"Cloth.gif", L"Cloth.webp", L"Cloth.GIF", L"NoExtension", L"Cloth.gif"})
        EXPECT_FALSE(manager.LoadTexture(name)) << wide2utf(name);
    for (const wchar_t* name : {L"Cloth.png", L"Cloth.TIFF", L"Cloth.bmpz"})
        EXPECT_TRUE(manager.LoadTexture(name)) << wide2utf(name);
    qz::SetLogLevel(saved);
    std::vector<std::string> lines;
    for (const qz::LogLine& line : log.Lines()) {
        EXPECT_EQ(3, line.level) << line.message;
        lines.push_back(line.message);
    }
    const std::string formats = "' is not loaded: textures are read from .jpg, .jpeg, .tga, .tgaz, .bmp, .bmpz, .tif, "
                                ".tiff and .png files only";
    // The cache's key ignores case: Cloth.GIF is Cloth.gif again.
    EXPECT_EQ((std::vector<std::string>{"texture 'Cloth.gif" + formats, "texture 'Cloth.webp" + formats,
                                        "texture 'NoExtension" + formats}),
              lines);
    EXPECT_EQ(3u, manager.Textures().size());

    // A package of many such names tells a thousand and then one line for the rest.
    qz::SetLogLevel(3);
    LogCapture many;
    for (int i = 0; i < 1500; ++i)
        manager.LoadTexture((L"t" + std::to_wstring(i) + L".xyz").c_str());
    qz::SetLogLevel(saved);
    const std::vector<std::string> told = many.Messages();
    ASSERT_EQ(told.size(), 1000u - 3u + 1u);
    EXPECT_EQ(told.back(), "more than 1000 textures are of formats that are not read; the rest are not logged");
}

TEST(TextureManagerTest, SpecularLobeTable)
{
    const std::vector<float> expected = {1.0f, 2.0f, 3.97118f, 8.93196f, 21.5261f, 53.5318f, 134.881f, 341.652f, 867.202f, 9999.0f};
    const std::vector<float> table = GetSpecularLobeTable();
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(table[i], expected[i], expected[i] * 2e-5f) << i;
}

TEST(TextureManagerTest, SpecularLobeIndexAndWeight)
{
    // The lobe angle of an exponent, and the exponent whose angle lies halfway between two.
    const auto angle = [](double e) { return std::acos(std::pow(0.5, 1.0 / e)); };
    const auto halfway = [&](double a, double b) {
        return std::log(0.5) / std::log(std::cos((angle(a) + angle(b)) / 2.0));
    };
    struct Row {
        const char* name;
        float exponent;
        int index;
        float weight;
    };
    const Row rows[] = {
        {"below the table", 0.5f, 0, 1.0f},
        {"the first entry", 1.0f, 0, 1.0f},
        {"an inner entry starts its lobe", 2.0f, 1, 1.0f},
        {"halfway in the first lobe", static_cast<float>(halfway(1.0, 2.0)), 0, 0.5f},
        {"halfway in an inner lobe", static_cast<float>(halfway(21.5261, 53.5318)), 4, 0.5f},
        {"just below an entry ends the lobe before it", 8.93f, 2, 0.0f},
        {"halfway in the last lobe", static_cast<float>(halfway(867.202, 9999.0)), 8, 0.5f},
        {"the last entry", 9999.0f, 8, 0.0f},
        {"beyond the table", 1e6f, 8, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        float weight = -1.0f;
        EXPECT_EQ(FindSpecularLobe(row.exponent, weight), row.index);
        EXPECT_NEAR(weight, row.weight, 2e-3f);
    }
}

} // namespace
