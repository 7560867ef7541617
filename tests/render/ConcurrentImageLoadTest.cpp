// Image files are read on many threads at once (a package's textures decode in one parallel
// loop): a load must keep no state that another thread's load can see.
#include "MImage.h"

#include "ColorTables.h"
#include "ImageFixtures.h"
#include "SmallPng.h"

#include "AppFolders.h"
#include "TempDir.h"

#include "QzUnicode.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

class ConcurrentImageLoadTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        InitColorTables();
        SetResourcesFolder(utf2Wide(QZ_RESOURCES_DIR "/"));
        InitImageLibrary();
    }

    std::string Write(const std::string& name, const Bytes& bytes)
    {
        const std::string path = m_dir.File(name);
        EXPECT_TRUE(WriteFileBytes(path, bytes));
        return path;
    }

    TempDir m_dir;
};

// strtok keeps one position for the whole process: a load that tokenizes anything with it
// moves the position of every other thread that is tokenizing at that moment, and may leave
// it inside memory the load has freed. Seen from one thread, the position must survive a load.
TEST_F(ConcurrentImageLoadTest, ALoadLeavesTheProcessWideTokenizerAlone)
{
    const std::string png = Write("one.png", MakePng(1, 1, 1));
    const std::string bmp = Write("one.bmp", MakeBmp24(1, 1, Bytes(3, 0x40)));
    for (const std::string& path : {png, bmp}) {
        SCOPED_TRACE(path);
        char list[] = "first,second,third";
        ASSERT_STREQ(std::strtok(list, ","), "first");
        MImage image;
        ASSERT_TRUE(image.Load(utf2Wide(path), true, true, true));
        const char* next = std::strtok(nullptr, ",");
        ASSERT_NE(next, nullptr) << "the load ended the tokenizing of another caller";
        EXPECT_STREQ(next, "second");
    }
}

// Names are told apart as the image library tells them: its format names and every extension
// it lists, in any case, by the text after the last point.
TEST_F(ConcurrentImageLoadTest, FileNamesNameTheFormatsTheLibraryNames)
{
    const char* names[] = {"a.png", "a.PNG", "a.jpg", "a.jpeg", "a.JPE", "a.jif", "a.bmp", "a.tga", "a.targa",
                           "a.tif", "a.tiff", "a.psd", "a.gif", "a.exr", "a.webp", "a.tgaz", "a.bmpz", "a.txt",
                           "a", "png", "dir.png/file", "a.", ".png", "a.png.", "a.p,ng"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(IsImageFileName(name), FreeImage_GetFIFFromFilename(name) != FIF_UNKNOWN);
    }
}

// Several formats decoded side by side, over and over: every load gets its own file's pixel.
// The race detector's build sees any state the loads share.
TEST_F(ConcurrentImageLoadTest, LoadsOnManyThreadsEachGetTheirOwnPixels)
{
    struct File {
        std::string path;
        uint8_t red, green, blue;
    };
    std::vector<File> files;
    for (int i = 0; i < 16; ++i) {
        const auto red = static_cast<uint8_t>(16 * i);
        const auto green = static_cast<uint8_t>(255 - 16 * i);
        const auto blue = static_cast<uint8_t>(7 * i);
        const std::string stem = "f" + std::to_string(i);
        switch (i % 4) {
        case 0: files.push_back({Write(stem + ".png", MakePng(1, 1, 1, red, green, blue)), red, green, blue}); break;
        case 1: files.push_back({Write(stem + ".bmp", MakeBmp24(1, 1, Bytes{blue, green, red})), red, green, blue}); break;
        case 2:
            files.push_back({Write(stem + ".tif", MakeTiff(1, 1, 3, 2, Bytes{red, green, blue})), red, green, blue});
            break;
        default:
            files.push_back({Write(stem + ".tga", Bytes{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, blue, green, red}),
                             red, green, blue});
            break;
        }
    }
    constexpr int kThreads = 8;
    constexpr int kLoadsPerThread = 400;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kLoadsPerThread; ++n) {
                const File& file = files[static_cast<std::size_t>(t + n) % files.size()];
                MImage image;
                // keepEmbeddedProfile: the pixels as the file holds them.
                if (!image.Load(utf2Wide(file.path), true, true, true) || image.GetWidth() != 1 ||
                    image.GetHeight() != 1 ||
                    image.GetMat().at<cv::Vec4b>(0, 0) != cv::Vec4b(file.blue, file.green, file.red, 255))
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
