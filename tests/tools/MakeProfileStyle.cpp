// Writes a style package whose one mesh uses one small texture with a large embedded colour
// profile: an RGB profile that differs from sRGB, padded with a private tag of zero bytes.
// The padding packs to almost nothing, so a 64 MB profile makes a package of some 65 KB.
//
// usage: MakeProfileStyle OUTPUT_FILE PROFILE_MEGABYTES [tif|png]
//   PROFILE_MEGABYTES 0 writes the same texture without a profile.
#include "QzmPackageWriter.h"

#include <lcms2.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kSide = 64;
constexpr cmsTagSignature kPaddingTag = static_cast<cmsTagSignature>(0x7170616Du); // 'qpad'

// Adobe RGB's primaries under sRGB's curve: converting it to sRGB changes every colour pixel.
qzm::Bytes Profile(std::size_t paddingBytes)
{
    const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    const cmsFloat64Number srgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
    cmsMLU* description = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(description, "en", "US", "Large padded profile");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
    const qzm::Bytes padding(paddingBytes, 0);
    cmsWriteRawTag(profile, kPaddingTag, padding.data(), static_cast<cmsUInt32Number>(padding.size()));
    cmsUInt32Number size = 0;
    qzm::Bytes bytes;
    if (cmsSaveProfileToMem(profile, nullptr, &size)) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size))
            bytes.clear();
    }
    cmsMLUfree(description);
    cmsFreeToneCurve(curve);
    cmsCloseProfile(profile);
    return bytes;
}

// The colour of pixel (x, y): a pattern of saturated colours.
void Pixel(int x, int y, unsigned char* rgb)
{
    rgb[0] = static_cast<unsigned char>(x * 4);
    rgb[1] = static_cast<unsigned char>(y * 4);
    rgb[2] = static_cast<unsigned char>((x ^ y) * 4);
}

void Le16(qzm::Bytes& out, uint32_t v)
{
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}

void Le32(qzm::Bytes& out, uint32_t v)
{
    Le16(out, v & 0xFFFF);
    Le16(out, v >> 16);
}

// A little-endian RGB TIFF with one uncompressed strip, the profile in its ICC tag.
qzm::Bytes Tiff(const qzm::Bytes& profile)
{
    qzm::Bytes pixels;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            unsigned char rgb[3];
            Pixel(x, y, rgb);
            pixels.insert(pixels.end(), rgb, rgb + 3);
        }
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const uint32_t pixelOffset = 8;
    const uint32_t bitsOffset = pixelOffset + static_cast<uint32_t>(pixels.size());
    const uint32_t profileOffset = bitsOffset + 6;
    const uint32_t ifdOffset = profileOffset + static_cast<uint32_t>(profile.size() + (profile.size() & 1));
    std::vector<Entry> entries = {
        {256, 4, 1, kSide},           {257, 4, 1, kSide},       {258, 3, 3, bitsOffset}, {259, 3, 1, 1},
        {262, 3, 1, 2},               {273, 4, 1, pixelOffset}, {277, 3, 1, 3},          {278, 4, 1, kSide},
        {279, 4, 1, static_cast<uint32_t>(pixels.size())}, {284, 3, 1, 1},
    };
    if (!profile.empty())
        entries.push_back({34675, 7, static_cast<uint32_t>(profile.size()), profileOffset});
    qzm::Bytes out = {'I', 'I', 42, 0};
    Le32(out, ifdOffset);
    out.insert(out.end(), pixels.begin(), pixels.end());
    for (int i = 0; i < 3; ++i)
        Le16(out, 8);
    out.insert(out.end(), profile.begin(), profile.end());
    if (profile.size() & 1)
        out.push_back(0);
    Le16(out, static_cast<uint32_t>(entries.size()));
    for (const Entry& e : entries) {
        Le16(out, e.tag);
        Le16(out, e.type);
        Le32(out, e.count);
        if (e.type == 3 && e.count == 1) {
            Le16(out, e.value);
            Le16(out, 0);
        } else {
            Le32(out, e.value);
        }
    }
    Le32(out, 0);
    return out;
}

// An RGB PNG, the profile deflated in its iCCP chunk.
qzm::Bytes Png(const qzm::Bytes& profile)
{
    qzm::Bytes raw;
    for (int y = 0; y < kSide; ++y) {
        raw.push_back(0);
        for (int x = 0; x < kSide; ++x) {
            unsigned char rgb[3];
            Pixel(x, y, rgb);
            raw.insert(raw.end(), rgb, rgb + 3);
        }
    }
    qzm::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    qzm::Bytes header;
    qzm::AppendBigEndian32(header, kSide);
    qzm::AppendBigEndian32(header, kSide);
    header.insert(header.end(), {8, 2, 0, 0, 0});
    qzm::AppendPngChunk(png, "IHDR", header);
    if (!profile.empty()) {
        const qzm::Bytes packed = qzm::Compress(profile);
        qzm::Bytes iccp = {'p', 'a', 'd', 'd', 'e', 'd', 0, 0};
        iccp.insert(iccp.end(), packed.begin(), packed.end());
        qzm::AppendPngChunk(png, "iCCP", iccp);
    }
    qzm::AppendPngChunk(png, "IDAT", qzm::Compress(raw));
    qzm::AppendPngChunk(png, "IEND", {});
    return png;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: MakeProfileStyle OUTPUT_FILE PROFILE_MEGABYTES [tif|png]\n");
        return 2;
    }
    const long megabytes = std::atol(argv[2]);
    const std::string format = argc == 4 ? argv[3] : "tif";
    if (megabytes < 0 || megabytes > 1024 || (format != "tif" && format != "png")) {
        std::fprintf(stderr, "MakeProfileStyle: 0 to 1024 megabytes, format tif or png\n");
        return 2;
    }
    const qzm::Bytes profile = megabytes > 0 ? Profile(static_cast<std::size_t>(megabytes) * 1000000) : qzm::Bytes();
    if (megabytes > 0 && profile.empty()) {
        std::fprintf(stderr, "MakeProfileStyle: cannot make the profile\n");
        return 1;
    }
    const std::string name = "Profiled." + format;
    qzm::Mesh mesh;
    mesh.name = "ProfiledMesh";
    qzm::Section section;
    section.colourTexture = name;
    section.vertices = {{{-50, -50, 0}, {0, 0, -1}, {0, 0}}, {{50, -50, 0}, {0, 0, -1}, {1, 0}},
                        {{0, 50, 0}, {0, 0, -1}, {0.5f, 1}}};
    section.indices = {0, 1, 2};
    mesh.sections = {section};
    qzm::Package package;
    package.meshes = {mesh};
    // An sRGB texture: its embedded profile is compared with sRGB and converted from.
    package.textures = {{name, 1, 0, 1, 0, format == "tif" ? Tiff(profile) : Png(profile)}};
    return qzm::WriteFile("MakeProfileStyle", argv[1], qzm::Compress(package.Stream())) ? 0 : 1;
}
