// What the image libraries say while they start and read TIFF files goes to the log at its
// own level, never to standard error.
#include "ImageLibraryMessages.h"

#include "ColorTables.h"
#include "ImageFixtures.h"
#include "MImage.h"

#include "AppFolders.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "TextConv.h"

#include "QzLog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string kResources = QZ_RESOURCES_DIR "/";

std::wstring Wide(const std::string& utf8)
{
    std::wstring out;
    Utf8ToWide(out, utf8);
    return out;
}

// Everything written to the standard error descriptor while it runs, whoever writes it.
class StderrCapture {
public:
    StderrCapture() : m_file(std::tmpfile())
    {
        std::fflush(stderr);
        m_saved = dup(2);
        dup2(fileno(m_file), 2);
    }
    ~StderrCapture() { Stop(); }

    std::string Stop()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            dup2(m_saved, 2);
            close(m_saved);
            m_saved = -1;
            std::rewind(m_file);
            char buffer[4096];
            std::size_t got;
            while ((got = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
                m_text.append(buffer, got);
            std::fclose(m_file);
        }
        return m_text;
    }

private:
    std::FILE* m_file;
    int m_saved = -1;
    std::string m_text;
};

std::vector<qz::LogLine> LibraryLines(const LogCapture& capture)
{
    std::vector<qz::LogLine> lines;
    for (const qz::LogLine& line : capture.Lines())
        if (line.sourceFile == "ImageLibraryMessages")
            lines.push_back(line);
    return lines;
}

// The start-up load of "empty.tif" and a TIFF file with a tag libtiff does not know: every
// complaint lands in the log, and only when the level asks for it.
TEST(ImageLibraryMessagesTest, TiffComplaintsGoToTheLogAtTheirLevel)
{
    TempDir dir;
    const std::string tiff = dir.File("private-tag.tif");
    const Bytes pixels(2 * 2 * 3, 0x80);
    ASSERT_TRUE(WriteFileBytes(tiff, MakeTiff(2, 2, 3, 2, pixels, false, {TiffShort(65000, 1)})));
    InitColorTables();
    SetResourcesFolder(Wide(kResources));
    const int saved = qz::GetLogLevel();
    for (int level : {kImageLibraryLogLevel, 3}) {
        SCOPED_TRACE(level);
        qz::SetLogLevel(level);
        LogCapture capture;
        StderrCapture errors;
        RouteImageLibraryMessages();
        InitImageLibrary();
        MImage image;
        EXPECT_TRUE(image.Load(Wide(tiff), true, true, true));
        EXPECT_EQ(errors.Stop(), "");

        const std::vector<qz::LogLine> lines = LibraryLines(capture);
        if (level < kImageLibraryLogLevel) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_FALSE(lines.empty());
        for (const qz::LogLine& line : lines) {
            EXPECT_EQ(line.level, kImageLibraryLogLevel);
            EXPECT_EQ(line.message.rfind("libtiff ", 0), 0u) << line.message;
        }
    }
    qz::SetLogLevel(saved);
}

} // namespace

// A damaged file can make a decoder complain once per segment, each time with other numbers:
// what a load keeps, and the refusal line made of it, stay small.
TEST(ImageLibraryMessagesTest, ALoadKeepsAFewMessagesAndCountsTheRest)
{
    ImageLibraryMessageScope scope;
    const std::string longText(10000, 'x');
    for (int i = 0; i < 5000; ++i) {
        const std::string said = "corrupt segment " + std::to_string(i) + " " + longText;
        ASSERT_TRUE(ImageLibraryMessageScope::Keep({said, said, "test", 1}));
    }
    EXPECT_EQ(ImageLibraryMessageScope::kMaxKeptMessages, scope.Messages().size());
    const std::string said = scope.Said();
    EXPECT_EQ(0u, said.find("corrupt segment 0 "));
    EXPECT_NE(std::string::npos, said.find("; 4992 more"));
    EXPECT_LT(said.size(), 8 * 1024u);
}
