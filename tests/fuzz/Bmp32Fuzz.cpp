// The own 32-bit BMP reader and the alpha-channel-name scan over arbitrary file contents.
#include "MImage.h"

#include "TextConv.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string& FuzzFile()
{
    static const std::string path = "/tmp/qz_fuzz_bmp32_" + std::to_string(getpid()) + ".bmp";
    return path;
}

// Odd first bytes give the file as it is; even ones build a 32-bit BMP whose width, height and
// pixel offset come from the input, so that random inputs also reach the size checks.
std::vector<uint8_t> FileBytes(const uint8_t* data, size_t size)
{
    if (size < 13 || data[0] % 2 == 1)
        return std::vector<uint8_t>(data, data + size);
    auto le32 = [](std::vector<uint8_t>& out, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto field = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, data + at, 4);
        return v;
    };
    std::vector<uint8_t> out = {'B', 'M'};
    le32(out, 0);
    le32(out, 0);
    le32(out, data[0] & 2 ? field(9) : 54);
    le32(out, 40);
    le32(out, field(1) % 64);
    le32(out, data[0] & 4 ? field(5) : field(5) % 64 - 32);
    out.insert(out.end(), {1, 0, 32, 0});
    out.resize(out.size() + 24, 0);
    out.insert(out.end(), data + 13, data + size);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = FuzzFile();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return 0;
    const std::vector<uint8_t> bytes = FileBytes(data, size);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    size = bytes.size();
    std::wstring wide;
    Utf8ToWide(wide, path);
    MImage image;
    if (image.ReadBmp32(wide, size % 2 == 0)) {
        // What was read must fit what the file held.
        const long long bytes = static_cast<long long>(image.GetWidth()) * image.GetHeight() * 4;
        if (bytes > static_cast<long long>(size))
            __builtin_trap();
        // Only a picture whose alpha was 0 everywhere is taken as opaque, and then it is.
        if (!image.IsTransparent()) {
            const cv::Mat pixels = image.GetMat();
            for (int row = 0; row < pixels.rows; ++row)
                for (int x = 0; x < pixels.cols; ++x)
                    if (pixels.ptr(row)[x * 4 + 3] != 255)
                        __builtin_trap();
        }
    }
    const std::string name = ReadFirstAlphaChannelName(path);
    if (name.size() > size)
        __builtin_trap();
    return 0;
}
