/*
 * Checks the log from both ends: what a sink receives when a line is written raw, and what reaches
 * standard error when nothing captures it. LogCapture collects the lines written while it is in
 * scope, so a test creates it first and reads its lines afterwards. The level is state shared by
 * the process, and Printable is checked on its own with a table of strings.
 */
#include "QzLog.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

TEST(QzLogTest, SinksReceiveEveryFieldOfALine)
{
    LogCapture log;
    EXPECT_EQ(qz::WriteLogRaw("error in SplitPath: x", "Common\\IOUtils", 725, 3), 0);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "error in SplitPath: x");
    EXPECT_EQ(lines[0].sourceFile, "Common\\IOUtils");
    EXPECT_EQ(lines[0].line, 725);
    EXPECT_EQ(lines[0].level, 3);
}

TEST(QzLogTest, LevelDefaultsToThreeAndCanBeChanged)
{
    // The test command runs without QZ_LOG_LEVEL.
    EXPECT_EQ(qz::GetLogLevel(), 3);
    // The level outlasts this test, so it is set back to 3 before the test ends.
    qz::SetLogLevel(6);
    EXPECT_EQ(qz::GetLogLevel(), 6);
    qz::SetLogLevel(3);
}

// Names from files are printed through Printable: whatever they hold, they stay on their line
// and send nothing to the terminal but text.
TEST(QzLogTest, PrintableEscapesWhatCouldBreakALineOrDriveTheTerminal)
{
    struct Row {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Row rows[] = {
        {"plain", "Cloth_01.jpg", "Cloth_01.jpg"},
        {"non-ASCII text stays", "Stoff-\xc3\x84rmel \xe6\x9c\x8d.png", "Stoff-\xc3\x84rmel \xe6\x9c\x8d.png"},
        {"backslashes stay", "Images\\Cloth.jpg", "Images\\Cloth.jpg"},
        {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"escape sequence", "\x1b[31mred\x1b]0;title\x07", "\\x1b[31mred\\x1b]0;title\\x07"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"C1 control (CSI)", "\xc2\x9b" "2J", "\\u009b2J"},
        {"line separator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
        {"right-to-left override", "gpj.\xe2\x80\xae" "exe", "gpj.\\u202eexe"},
        {"byte that is no UTF-8", "a\xff" "b", "a\\xffb"},
        {"overlong encoding", "\xc0\xaf", "\\xc0\\xaf"},
        {"sequence cut short at the end", "a\xe2\x82", "a\\xe2\\x82"},
        {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(qz::Printable(row.input), row.expected);
    }
    EXPECT_EQ(qz::Printable(std::wstring(L"T\n\x1b[2J\u00c4.png")), "T\\n\\x1b[2J\xc3\x84.png");
}

TEST(QzLogTest, LinesGoToStandardErrorWhenNotCaptured)
{
    // Capturing has to begin before the line is written, and no LogCapture exists here that could
    // take the line instead.
    testing::internal::CaptureStderr();
    qz::WriteLogRaw("GPU Vendor: test", "render", 12, 6);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("GPU Vendor: test"), std::string::npos);
    EXPECT_NE(text.find("render:12"), std::string::npos);
}

} // namespace
