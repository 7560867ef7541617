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
    qz::SetLogLevel(6);
    EXPECT_EQ(qz::GetLogLevel(), 6);
    qz::SetLogLevel(3);
}

TEST(QzLogTest, LinesGoToStandardErrorWhenNotCaptured)
{
    testing::internal::CaptureStderr();
    qz::WriteLogRaw("GPU Vendor: test", "render", 12, 6);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("GPU Vendor: test"), std::string::npos);
    EXPECT_NE(text.find("render:12"), std::string::npos);
}

} // namespace
