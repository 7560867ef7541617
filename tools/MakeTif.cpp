// Writes the resources folder's "empty.tif", the small TIFF the image library is started with:
//   MakeTif <output-file>
// One white RGB pixel in an uncompressed strip, written with its own byte writer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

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
    std::size_t Size() const { return m_bytes.size(); }
    const std::vector<unsigned char>& Bytes() const { return m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
};

constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;

void Entry(LittleEndianWriter& out, uint16_t tag, uint16_t type, uint32_t value)
{
    out.U16(tag);
    out.U16(type);
    out.U32(1);
    if (type == kShort) {
        out.U16(value);
        out.U16(0);
    } else {
        out.U32(value);
    }
}

std::vector<unsigned char> EmptyTiff()
{
    LittleEndianWriter out;
    out.U8('I');
    out.U8('I');
    out.U16(42);
    out.U32(8 + 4); // the IFD follows the pixel
    out.U8(255);
    out.U8(255);
    out.U8(255);
    out.U8(0); // keeps the IFD on a word boundary
    const uint16_t entries = 9;
    out.U16(entries);
    Entry(out, 256, kLong, 1);  // width
    Entry(out, 257, kLong, 1);  // height
    Entry(out, 258, kShort, 8); // bits per sample (one value stands for all three)
    Entry(out, 259, kShort, 1); // no compression
    Entry(out, 262, kShort, 2); // RGB
    Entry(out, 273, kLong, 8);  // strip offset
    Entry(out, 277, kShort, 3); // samples per pixel
    Entry(out, 278, kLong, 1);  // rows per strip
    Entry(out, 279, kLong, 3);  // strip bytes
    out.U32(0);
    return out.Bytes();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeTif <output-file>\n");
        return 2;
    }
    const std::filesystem::path target(argv[1]);
    std::error_code error;
    if (target.has_parent_path())
        std::filesystem::create_directories(target.parent_path(), error);
    const std::vector<unsigned char> bytes = EmptyTiff();
    FILE* file = std::fopen(argv[1], "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        std::fprintf(stderr, "MakeTif: cannot write %s\n", argv[1]);
        if (file)
            std::fclose(file);
        return 1;
    }
    return std::fclose(file) == 0 ? 0 : 1;
}
