// A texture whose file cannot be used says so in one line at the default log level, naming the
// texture and the reason; what the image library says about it comes once, in that line.
#include "OglTextureInfo.h"

#include "ColorTables.h"
#include "ImageFixtures.h"
#include "ImageLibraryMessages.h"
#include "MImage.h"
#include "RenderDevice_Ogl.h"
#include "SmallPng.h"

#include "AppFolders.h"
#include "LogCapture.h"
#include "TempDir.h"

#include "QzLog.h"
#include "QzUnicode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The default log level: what a user sees without asking for more.
constexpr int kDefaultLevel = 3;

Bytes Png(uint32_t width, uint32_t height, uint32_t rows)
{
    return MakePng(width, height, rows);
}

// A 32-bit BMP header with the given size, and the pixels of one row behind it.
Bytes Bmp32Header(int32_t width, int32_t height)
{
    Bytes b = MakeBmp32(1, 1, Bytes(4, 0x40));
    auto put32 = [&](std::size_t at, int32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
    };
    put32(18, width);
    put32(22, height);
    return b;
}

// A BMP with a bit count no reader knows.
Bytes BmpWithBitCount(uint16_t bits)
{
    Bytes b = MakeBmp24(1, 1, Bytes(3, 0x40));
    b[28] = static_cast<uint8_t>(bits);
    b[29] = static_cast<uint8_t>(bits >> 8);
    return b;
}

class Folder : public CGenTextureInfoTarget {
public:
    explicit Folder(const TempDir& dir) : m_dir(dir) {}
    std::wstring ResolveImagePath(const wchar_t* name) override { return utf2Wide(m_dir.Path()) + name; }
    std::wstring MakeMaskedImage(const wchar_t*, const wchar_t*) override { return L""; }
    void ImageWaitsForBudget() override { ++waits; }

    int waits = 0;

private:
    const TempDir& m_dir;
};

class TextureRefusalTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        InitColorTables();
        SetResourcesFolder(utf2Wide(QZ_RESOURCES_DIR "/"));
        InitImageLibrary();
    }

    void SetUp() override
    {
        m_level = qz::GetLogLevel();
        qz::SetLogLevel(kDefaultLevel);
    }
    void TearDown() override { qz::SetLogLevel(m_level); }

    // Loads the file as a texture named name; the lines a user would see.
    std::vector<std::string> LoadAsTexture(const std::string& name, const Bytes& bytes, bool& loaded,
                                           std::shared_ptr<OglTextureInfo>* kept = nullptr)
    {
        EXPECT_TRUE(WriteFileBytes(m_dir.File(name), bytes));
        std::shared_ptr<OglTextureInfo> local;
        std::shared_ptr<OglTextureInfo>& texture = kept ? *kept : local;
        texture = m_device.CreateTexture(&m_folder, nullptr);
        texture->SetFileName(utf2Wide(name));
        texture->SetLoadRequested(true);
        LogCapture log;
        loaded = texture->LoadImage(true);
        std::vector<std::string> shown;
        for (const qz::LogLine& line : log.Lines())
            if (line.level <= kDefaultLevel)
                shown.push_back(line.message);
        return shown;
    }

    TempDir m_dir;
    Folder m_folder{m_dir};
    CRenderDevice_Ogl m_device;
    int m_level = 3;
};

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

struct RefusalCase {
    const char* name;
    std::string file;
    Bytes bytes;
    // Parts the one line holds after "texture '<file>' refused: ".
    std::vector<std::string> reason;
};

TEST_F(TextureRefusalTest, EveryRefusedFileGetsOneLineWithItsNameAndWhy)
{
    // The budget of a machine of 4 GiB, whatever this one has.
    struct BudgetScope {
        BudgetScope() { ImagePixelReservation::SetBudgetPixels(1LL << 28); }
        ~BudgetScope() { ImagePixelReservation::SetBudgetPixels(0); }
    } budget;
    const RefusalCase cases[] = {
        {"header claims 30000 x 30000", "Huge.png", Png(30000, 30000, 0),
         {"too large for the memory images may take", "30000 x 30000 pixels", "268435456 pixels"}},
        {"32-bit BMP whose byte size wraps", "Wrapped.bmp", Bmp32Header(65536, 16384),
         {"too large", "65536 x 16384 pixels"}},
        {"negative BMP width", "Negative.bmp", Bmp32Header(-4, 4), {"not readable as BMP"}},
        {"bit count no reader knows", "Layout.bmp", BmpWithBitCount(7), {"not readable as BMP"}},
        {"JPEG name, text content", "Text.jpg", Bytes{'h', 'e', 'l', 'l', 'o'},
         {"not readable as JPEG, and its content is no other image format"}},
        {"PNG whose rows are missing", "Short.png", Png(4, 4, 1), {"its pixels are not readable as PNG", "PNG: "}},
        {"empty file", "Empty.tga", Bytes{}, {"the file is empty"}},
    };
    for (const RefusalCase& row : cases) {
        SCOPED_TRACE(row.name);
        bool loaded = true;
        const std::vector<std::string> shown = LoadAsTexture(row.file, row.bytes, loaded);
        EXPECT_FALSE(loaded);
        ASSERT_EQ(shown.size(), 1u) << (shown.empty() ? "no line" : shown[0] + " | " + shown.back());
        const std::string& line = shown[0];
        const std::string lead = "texture '" + row.file + "' refused: ";
        EXPECT_EQ(line.rfind(lead, 0), 0u) << line;
        for (const std::string& part : row.reason)
            EXPECT_NE(line.find(part), std::string::npos) << line << "\n  lacks: " << part;
        // The unpacked path is not the texture's name.
        EXPECT_EQ(line.find(m_dir.Path()), std::string::npos) << line;
    }
}

TEST_F(TextureRefusalTest, TheLibrarysOwnMessageComesOnceInTheLine)
{
    bool loaded = true;
    const std::vector<std::string> shown = LoadAsTexture("Short.png", Png(4, 4, 1), loaded);
    EXPECT_FALSE(loaded);
    ASSERT_EQ(shown.size(), 1u);
    // The library's words follow its format's name, once.
    const std::size_t at = shown[0].find("(PNG: ");
    ASSERT_NE(at, std::string::npos) << shown[0];
    const std::string said = shown[0].substr(at + 6, shown[0].size() - at - 7);
    EXPECT_EQ(Count(shown[0], said), 1u) << shown[0];
}

// The image library looks up tags a file lacks and complains of each as an error; a refused
// TIFF's line keeps the decoder's reason and none of those.
TEST_F(TextureRefusalTest, ATiffsLineHoldsItsReasonWithoutTheTagLookups)
{
    // The budget of a machine of 4 GiB, which 30000 x 30000 is past.
    struct BudgetScope {
        BudgetScope() { ImagePixelReservation::SetBudgetPixels(1LL << 28); }
        ~BudgetScope() { ImagePixelReservation::SetBudgetPixels(0); }
    } budget;
    RouteImageLibraryMessages();
    bool loaded = true;
    const std::vector<std::string> shown =
        LoadAsTexture("Huge.tif", MakeTiff(30000, 30000, 3, 2, Bytes(12, 0x80)), loaded);
    EXPECT_FALSE(loaded);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind("texture 'Huge.tif' refused: ", 0), 0u) << shown[0];
    EXPECT_NE(shown[0].find("30000 x 30000"), std::string::npos) << shown[0];
    EXPECT_EQ(shown[0].find("unknown tag"), std::string::npos) << shown[0];
    EXPECT_EQ(shown[0].find(" more)"), std::string::npos) << shown[0];
}

TEST_F(TextureRefusalTest, AFileThatLoadsSaysNothing)
{
    bool loaded = false;
    EXPECT_TRUE(LoadAsTexture("Fine.png", Png(2, 2, 2), loaded).empty());
    EXPECT_TRUE(loaded);
    // The extension is wrong, but the content is a PNG and reads as one.
    EXPECT_TRUE(LoadAsTexture("Png.bmp", Png(2, 2, 2), loaded).empty());
    EXPECT_TRUE(loaded);
}

TEST_F(TextureRefusalTest, ATextureWaitsForTheBudgetUnlessItAloneExceedsIt)
{
    struct Row {
        const char* name;
        long long budget; // 0: from memory
        long long heldByOthers; // of what is free
        bool refused;
    };
    // 4 x 4 pixels each time: the budget is full but would hold it later, or is smaller
    // than the image itself.
    const Row rows[] = {
        {"others_hold_the_budget", 0, -8, false},
        {"larger_than_the_whole_budget", 15, 0, true},
        {"the_whole_budget_is_the_image", 16, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ImagePixelReservation::SetBudgetPixels(row.budget);
        const long long free = ImagePixelReservation::BudgetPixels() - ImagePixelReservation::PixelsInUse();
        std::shared_ptr<const ImagePixelReservation> others;
        if (row.heldByOthers < 0) {
            others = ImagePixelReservation::Reserve(free + row.heldByOthers);
            ASSERT_TRUE(others);
        }
        bool loaded = true;
        std::shared_ptr<OglTextureInfo> texture;
        const std::vector<std::string> shown = LoadAsTexture("Budget.png", Png(4, 4, 4), loaded, &texture);
        ImagePixelReservation::SetBudgetPixels(0);
        if (row.refused) {
            EXPECT_FALSE(loaded);
            EXPECT_FALSE(texture->IsWaitingForBudget());
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].rfind("texture 'Budget.png' refused: too large for the memory images may take: 4 x 4 "
                                     "pixels, more than the 15 pixels",
                                     0),
                      0u)
                << shown[0];
        } else if (others) {
            // Nothing to see yet: it is loaded again once the others let go.
            EXPECT_FALSE(loaded);
            EXPECT_TRUE(texture->IsWaitingForBudget());
            EXPECT_TRUE(shown.empty()) << shown[0];
            EXPECT_EQ(1, m_folder.waits);
            others.reset();
            EXPECT_TRUE(texture->LoadImage(true));
            EXPECT_FALSE(texture->IsWaitingForBudget());
        } else {
            EXPECT_TRUE(loaded);
            EXPECT_TRUE(shown.empty()) << shown[0];
        }
        m_folder.waits = 0;
    }
}

// A name read from a package can hold any character: the line keeps it on one line and
// passes no escape sequence to the terminal.
TEST_F(TextureRefusalTest, ControlCharactersOfTheNameAreEscaped)
{
    bool loaded = true;
    const std::vector<std::string> shown = LoadAsTexture("Bad\n\x1b[2JName.jpg", Bytes{'x'}, loaded);
    EXPECT_FALSE(loaded);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind("texture 'Bad\\n\\x1b[2JName.jpg' refused: ", 0), 0u) << shown[0];
    EXPECT_EQ(shown[0].find('\n'), std::string::npos);
    EXPECT_EQ(shown[0].find('\x1b'), std::string::npos);
}

} // namespace
