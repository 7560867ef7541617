// Draws the 3D view's direction cursors and writes them as .cur files:
//   MakeCur <output-folder>
// Written with its own byte writer so the files never depend on the program's reader.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int kSize = 32;
constexpr int kHotSpot = 16;

class LittleEndianWriter {
public:
    void U8(uint32_t value) { m_bytes.push_back(static_cast<unsigned char>(value & 0xFF)); }
    void U16(uint32_t value)
    {
        U8(value);
        U8(value >> 8);
    }
    void U32(uint32_t value)
    {
        U16(value & 0xFFFF);
        U16(value >> 16);
    }
    const std::vector<unsigned char>& Bytes() const { return m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
};

struct Point {
    double x;
    double y;
};

// Pointing up from the hot spot, in pixels (y grows downwards).
const Point kArrow[] = {{0, -13}, {8, -4}, {3, -4}, {3, 12}, {-3, 12}, {-3, -4}, {-8, -4}};
constexpr int kArrowCorners = sizeof kArrow / sizeof kArrow[0];

std::size_t At(int x, int y) { return static_cast<std::size_t>(y * kSize + x); }

double DistanceToSegment(Point p, Point a, Point b)
{
    const double dx = b.x - a.x, dy = b.y - a.y;
    double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
    t = std::fmin(1.0, std::fmax(0.0, t));
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Negative inside the arrow.
double SignedDistance(Point p)
{
    bool inside = false;
    double distance = 1e9;
    for (int i = 0, j = kArrowCorners - 1; i < kArrowCorners; j = i++) {
        const Point a = kArrow[i], b = kArrow[j];
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x)
            inside = !inside;
        distance = std::fmin(distance, DistanceToSegment(p, a, b));
    }
    return inside ? -distance : distance;
}

// Top row first, 0xAARRGGBB (straight alpha), smoothed by 4x4 samples per pixel.
std::vector<uint32_t> DrawArrow(int dirX, int dirY)
{
    constexpr int kSamples = 4;
    constexpr double kOutline = 1.5; // black band, half of it outside the shape
    const double length = std::hypot(dirX, dirY);
    const double ux = dirX / length, uy = dirY / length;
    std::vector<uint32_t> pixels(kSize * kSize, 0);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            int covered = 0, filled = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double qx = x - kHotSpot + (sx + 0.5) / kSamples - 0.5;
                    const double qy = y - kHotSpot + (sy + 0.5) / kSamples - 0.5;
                    // Into the frame of the upward arrow: along the direction is up, across is x.
                    const double s = SignedDistance({qx * -uy + qy * ux, -(qx * ux + qy * uy)});
                    covered += s <= kOutline / 3;
                    filled += s <= -kOutline * 2 / 3;
                }
            }
            if (covered == 0)
                continue;
            const uint32_t alpha = static_cast<uint32_t>(covered * 255 / (kSamples * kSamples));
            const uint32_t grey = static_cast<uint32_t>(filled * 255 / covered);
            pixels[At(x, y)] = alpha << 24 | grey << 16 | grey << 8 | grey;
        }
    }
    return pixels;
}

std::vector<unsigned char> EncodeCursor(const std::vector<uint32_t>& pixels)
{
    constexpr uint32_t kHeaderSize = 40;
    constexpr uint32_t kMaskStride = (kSize + 31) / 32 * 4;
    constexpr uint32_t kImageBytes = kSize * kSize * 4 + kMaskStride * kSize;
    LittleEndianWriter out;
    out.U16(0); // reserved
    out.U16(2); // cursor
    out.U16(1); // one image
    out.U8(kSize);
    out.U8(kSize);
    out.U8(0); // colour count
    out.U8(0); // reserved
    out.U16(kHotSpot);
    out.U16(kHotSpot);
    out.U32(kHeaderSize + kImageBytes);
    out.U32(6 + 16); // image follows the directory
    out.U32(kHeaderSize);
    out.U32(kSize);
    out.U32(kSize * 2); // image and mask
    out.U16(1);          // planes
    out.U16(32);         // bits per pixel
    out.U32(0);          // uncompressed
    out.U32(kImageBytes);
    out.U32(0);
    out.U32(0);
    out.U32(0);
    out.U32(0);
    for (int y = kSize - 1; y >= 0; --y) {
        for (int x = 0; x < kSize; ++x) {
            const uint32_t argb = pixels[At(x, y)];
            out.U8(argb);       // blue
            out.U8(argb >> 8);  // green
            out.U8(argb >> 16); // red
            out.U8(argb >> 24); // alpha
        }
    }
    // The AND mask too, for readers that ignore alpha.
    for (int y = kSize - 1; y >= 0; --y) {
        uint32_t bits = 0;
        for (int x = 0; x < kSize; ++x)
            if ((pixels[At(x, y)] >> 24) == 0)
                bits |= 0x80000000u >> x;
        for (int shift = 24; shift >= 0; shift -= 8)
            out.U8(bits >> shift); // leftmost pixel in the high bit of the first byte
    }
    return out.Bytes();
}

bool WriteFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output-folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder(argv[1]);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "MakeCur: cannot create %s: %s\n", argv[1], error.message().c_str());
        return 1;
    }
    struct Cursor {
        const char* name;
        int dirX;
        int dirY;
    };
    static const Cursor kCursors[] = {
        {"3d_up.cur", 0, -1},        {"3d_down.cur", 0, 1},        {"3d_right.cur", 1, 0},
        {"3d_left.cur", -1, 0},      {"3d_right-up.cur", 1, -1},   {"3d_right-down.cur", 1, 1},
        {"3d_left-up.cur", -1, -1},  {"3d_left-down.cur", -1, 1},
    };
    for (const Cursor& cursor : kCursors) {
        const std::filesystem::path path = folder / cursor.name;
        if (!WriteFile(path, EncodeCursor(DrawArrow(cursor.dirX, cursor.dirY)))) {
            std::fprintf(stderr, "MakeCur: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
