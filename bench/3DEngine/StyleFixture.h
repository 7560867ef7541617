// A generated style of 1,000,000 triangles (or another size) in two sections with a
// 2048 x 2048 texture each, written as a .qzm package and, with the same triangles and images,
// as a glTF binary for a peer viewer. Both writers are ours.
#pragma once

#include "QzmPackageWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace style {

// Generates a wavy cloth grid and its procedural textures, and serialises them into two
// containers. MakeSections builds the geometry once, and WriteQzm and WriteGlb both take that same
// vector; both also draw their pixels from Texel, so the two outputs hold matching content.
// WriteQzm assembles a stream, deflates it whole and can have StreamLayout search the uncompressed
// bytes for the arrays; WriteGlb gathers vertices, indices and PNGs in one binary buffer while
// building the JSON that points into it. Nothing here is random or kept between calls, so equal
// arguments give equal geometry and pixels. Failures come back as false, 0 or an empty result.
constexpr int kSections = 2;
constexpr int kQuadsPerSide = 500; // 500 x 500 quads, two triangles each, per section
// 2 sections x 500 x 500 quads x 2 triangles = 1,000,000.
constexpr int kTriangles = kSections * kQuadsPerSide * kQuadsPerSide * 2;
constexpr int kTextureSize = 2048;

// The section flag that turns back-face culling off.
constexpr uint32_t kTwoSidedSection = 0x20;
// The sections are made in [-0.9, 0.9] and stored at a garment's size and place, where the
// environment's camera looks: p * kStyleScale + (0, kStyleCentreY, 0).
constexpr float kStyleScale = 45.0f;
// With the scale of 45, y from -0.9 to 0.9 lands between -103.5 and -22.5. Whoever draws the style
// back in the unit square has to undo both constants.
constexpr float kStyleCentreY = -63.0f;

// Sections and textures are tied together by this string: MakeSection stores it as the section's
// colour texture and WriteQzm names the image with it, so both must take it from here.
inline const char* TextureName(int section) { return section == 0 ? "cloth_a.bmp" : "cloth_b.bmp"; }

// A woven check with a little noise, so the image neither vanishes under deflate nor is noise.
inline qzm::Bgra Texel(int section, int x, int y)
{
    // Hashes the position and section instead of using a random generator, so a texel has the same
    // value whichever writer asks for it and in whatever order. The unsigned products wrap, which
    // is well defined.
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^ static_cast<uint32_t>(section) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    const int noise = static_cast<int>(h & 31);
    // Bit 3 of x and y flips every 8 texels, which makes checks of 8 x 8: (0, 0) gives false, (8,
    // 0) true and (8, 8) false again.
    const bool warp = (((x >> 3) ^ (y >> 3)) & 1) != 0;
    const int base = warp ? 170 : 70;
    // With noise from 0 to 31 the results stay between 70 - 40 = 30 and 170 + 40 + 31 = 241, so
    // the narrowing to a byte loses nothing. Larger offsets or bases need this range checked
    // again, as there is no clamp at zero.
    const auto c = [&](int offset) { return static_cast<uint8_t>(std::min(255, base + offset + noise)); };
    return section == 0 ? qzm::Bgra{c(40), c(0), c(-40), 255} : qzm::Bgra{c(-40), c(30), c(10), 255};
}

// Section s covers x in [-0.9, 0] or [0, 0.9] and y in [-0.9, 0.9], a shallow wave in z.
inline qzm::Section MakeSection(int s, int quadsPerSide = kQuadsPerSide)
{
    qzm::Section section;
    // A row of q quads needs q + 1 vertices: 500 quads give 501 x 501 = 251,001 vertices. The two
    // sections each have their own copy of the seam at x = 0.
    const int n = quadsPerSide + 1;
    section.vertices.reserve(static_cast<std::size_t>(n) * n);
    const float x0 = s == 0 ? -0.9f : 0.0f;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const float u = static_cast<float>(i) / static_cast<float>(quadsPerSide);
            const float v = static_cast<float>(j) / static_cast<float>(quadsPerSide);
            const float x = x0 + 0.9f * u;
            const float y = -0.9f + 1.8f * v;
            const float z = 0.05f * std::sin(12.0f * x) * std::cos(9.0f * y);
            // dx and dy are the partial derivatives of z, with 0.05 x 12 = 0.6 and 0.05 x 9 =
            // 0.45, so changing the wave means changing them too. The normal is (-dx, -dy, 1)
            // normalised; the uniform scale and the shift applied to the position leave its
            // direction alone.
            const float dx = 0.6f * std::cos(12.0f * x) * std::cos(9.0f * y);
            const float dy = -0.45f * std::sin(12.0f * x) * std::sin(9.0f * y);
            const float len = std::sqrt(dx * dx + dy * dy + 1.0f);
            section.vertices.push_back({{x * kStyleScale, y * kStyleScale + kStyleCentreY, z * kStyleScale},
                                        {-dx / len, -dy / len, 1.0f / len},
                                        {u, v}});
        }
    }
    section.indices.reserve(static_cast<std::size_t>(quadsPerSide) * quadsPerSide * 6);
    for (int j = 0; j < quadsPerSide; ++j) {
        for (int i = 0; i < quadsPerSide; ++i) {
            // a and b are neighbours in row j, c and d the vertices above them in the next row.
            // The first quad of a 500-quad grid has a = 0, b = 1, c = 501, d = 502 and gives
            // triangles 0, 1, 502 and 0, 502, 501, both wound the same way around the diagonal
            // a-d.
            const uint32_t a = static_cast<uint32_t>(j * n + i);
            const uint32_t b = a + 1;
            const uint32_t c = a + static_cast<uint32_t>(n);
            const uint32_t d = c + 1;
            section.indices.insert(section.indices.end(), {a, b, d, a, d, c});
        }
    }
    section.colourTexture = TextureName(s);
    section.id = s + 1;
    // Cloth is seen from both sides; the viewer's camera faces the back of this winding.
    section.flags = kTwoSidedSection;
    return section;
}

// triangles: kSections x 2 x q x q for a whole number q of quads per side.
inline std::vector<qzm::Section> MakeSections(int triangles = kTriangles)
{
    // Solves triangles = 4 x q x q for q and rounds, so other counts come out near the request:
    // 1,000,000 gives exactly 500, while 100,000 gives 158 and therefore 99,856 triangles.
    const int quadsPerSide = static_cast<int>(std::lround(std::sqrt(triangles / (2.0 * kSections))));
    std::vector<qzm::Section> sections;
    for (int s = 0; s < kSections; ++s)
        sections.push_back(MakeSection(s, quadsPerSide));
    return sections;
}

// Where the arrays lie in the unpacked stream, for a program that uses them in place:
//   stream BYTES
//   place SCALE CENTRE_Y   (positions are p * SCALE + (0, CENTRE_Y, 0) for p in [-0.9, 0.9])
//   section VERTEX_OFFSET VERTICES INDEX_OFFSET INDICES INDEX_BYTES TEXTURE
//   texture PIXEL_OFFSET WIDTH HEIGHT   (32-bit BGRA rows, bottom first)
// Empty when an array is not found.
inline std::string StreamLayout(const qzm::Bytes& stream, const std::vector<qzm::Section>& sections,
                                const std::vector<qzm::Bytes>& bitmaps)
{
    // Compares the first byte before calling memcmp, which keeps the byte-by-byte scan cheap over
    // a stream of many megabytes. Starting at from keeps a search from matching data that belongs
    // to an earlier array.
    const auto find = [&stream](const unsigned char* bytes, std::size_t length, std::size_t from) {
        for (std::size_t at = from; at + length <= stream.size(); ++at)
            if (stream[at] == bytes[0] && std::memcmp(&stream[at], bytes, length) == 0)
                return at;
        return std::string::npos;
    };
    std::string layout = "stream " + std::to_string(stream.size()) + "\n";
    layout += "place " + std::to_string(kStyleScale) + " " + std::to_string(kStyleCentreY) + "\n";
    std::size_t from = 0;
    for (std::size_t s = 0; s < sections.size(); ++s) {
        const qzm::Section& section = sections[s];
        // The search uses the vertices' bytes as they lie in memory, so it succeeds only while the
        // stream stores them in the same layout as qzm::Vertex, without gaps.
        const auto* first = reinterpret_cast<const unsigned char*>(section.vertices.data());
        const std::size_t vertexBytes = section.vertices.size() * sizeof(qzm::Vertex);
        const std::size_t at = find(first, vertexBytes, from);
        if (at == std::string::npos)
            return {};
        // The index width is derived from the vertex count, not read from the stream, so it has to
        // agree with what the package writer does. 254 quads per side make 65,025 vertices and
        // 2-byte indices; 255 make 65,536 and 4-byte ones.
        const bool wide = section.vertices.size() > 65535;
        // The index array follows its byte count.
        const std::size_t indices = at + vertexBytes + 4;
        from = indices;
        layout += "section " + std::to_string(at) + " " + std::to_string(section.vertices.size()) + " " +
                  std::to_string(indices) + " " + std::to_string(section.indices.size()) + " " + (wide ? "4" : "2") +
                  " " + std::to_string(s) + "\n";
    }
    // Runs after all sections, with from still beyond the last vertex array, so the bitmaps must
    // follow the meshes in the stream and come in the order of the vector.
    for (const qzm::Bytes& bitmap : bitmaps) {
        // The first 256 bytes are enough to tell the images apart: past the 54 header bytes they
        // hold about 50 pixels, and the two sections are coloured differently.
        const std::size_t at = find(bitmap.data(), 256, from);
        if (at == std::string::npos)
            return {};
        from = at + bitmap.size();
        // The pixels start after the 54 bytes of BMP headers, 14 for the file and 40 for the
        // image.
        layout += "texture " + std::to_string(at + 54) + " " + std::to_string(kTextureSize) + " " +
                  std::to_string(kTextureSize) + "\n";
    }
    return layout;
}

inline bool WriteBytes(const std::string& path, const qzm::Bytes& bytes)
{
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result counts as well, since buffered data may fail to reach the disk only then.
    return std::fclose(out) == 0 && ok;
}

// Returns a complete zlib stream, the form that a PNG's IDAT needs too. An empty result means
// failure without ambiguity, because even empty input compresses to a few bytes.
inline qzm::Bytes Deflate(const qzm::Bytes& bytes, int level)
{
    // compressBound gives the worst-case size; compress2 then replaces it with the length really
    // used, to which the buffer is cut.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    qzm::Bytes out(size);
    if (compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), level) != Z_OK)
        return {};
    out.resize(size);
    return out;
}

// Writes the package, and with layoutPath its StreamLayout; returns the unpacked stream's
// size, 0 on failure.
inline std::size_t WriteQzm(const std::string& path, const std::vector<qzm::Section>& sections,
                            const std::string& layoutPath = {})
{
    qzm::Package p;
    qzm::Mesh mesh;
    mesh.name = "Garment";
    mesh.sections = sections;
    p.meshes = {mesh};
    // Adds the textures in section order, which is the order StreamLayout later relies on for its
    // texture lines.
    for (int s = 0; s < kSections; ++s) {
        qzm::Texture t;
        t.name = TextureName(s);
        t.image = qzm::Bmp32(kTextureSize, kTextureSize, [s](int x, int y) { return Texel(s, x, y); });
        p.textures.push_back(std::move(t));
    }
    const qzm::Bytes stream = p.Stream();
    // Level 6, zlib's default: what a writer would ordinarily use.
    const qzm::Bytes packed = Deflate(stream, 6);
    if (packed.empty() || !WriteBytes(path, packed))
        return 0;
    if (!layoutPath.empty()) {
        std::vector<qzm::Bytes> bitmaps;
        for (const qzm::Texture& t : p.textures)
            bitmaps.push_back(t.image);
        // Offsets refer to the stream before compression, so a reader has to inflate the package
        // before using them. The package is already on disk here and stays there if the layout
        // fails.
        const std::string layout = StreamLayout(stream, sections, bitmaps);
        if (layout.empty() || !WriteBytes(layoutPath, qzm::Bytes(layout.begin(), layout.end())))
            return 0;
    }
    return stream.size();
}

// An RGBA PNG of pixel(x, y) -> {b, g, r, a}, y = 0 at the top, deflated at zlib's default level.
template <class PixelFunction>
qzm::Bytes PngImage(int width, int height, PixelFunction pixel)
{
    qzm::Bytes raw;
    raw.reserve(static_cast<std::size_t>(height) * (static_cast<std::size_t>(width) * 4 + 1));
    for (int y = 0; y < height; ++y) {
        // Each PNG row begins with a filter type, and 0 means unfiltered. That is the extra byte
        // per row in the reserve above: a 2048-wide image takes 8,193 bytes a row.
        raw.push_back(0);
        for (int x = 0; x < width; ++x) {
            const qzm::Bgra p = pixel(x, y);
            raw.insert(raw.end(), {p.r, p.g, p.b, p.a});
        }
    }
    qzm::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto be32 = [&out](uint32_t n) {
        out.insert(out.end(), {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                               static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    };
    // The length counts the data alone, while the checksum covers the four type letters and the
    // data, hence the start taken after the length was written.
    const auto chunk = [&](const char* type, const qzm::Bytes& data) {
        be32(static_cast<uint32_t>(data.size()));
        const std::size_t start = out.size();
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), data.begin(), data.end());
        be32(static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
    };
    qzm::Bytes header;
    // Writes the same big-endian form as be32, which cannot be used here because it appends to out
    // and the header must first be complete for chunk to measure it.
    for (uint32_t n : {static_cast<uint32_t>(width), static_cast<uint32_t>(height)})
        header.insert(header.end(), {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                     static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    // 8 bits per channel, colour type 6 for RGBA, then standard compression and filtering and no
    // interlacing. The rows built above depend on these values.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", header);
    chunk("IDAT", Deflate(raw, 6));
    chunk("IEND", {});
    return out;
}

inline qzm::Bytes Png(int section)
{
    return PngImage(kTextureSize, kTextureSize, [section](int x, int y) { return Texel(section, x, y); });
}

// The same sections as a glTF binary: one mesh and one textured material per section,
// 32-bit indices, images as PNG buffer views.
inline bool WriteGlb(const std::string& path, const std::vector<qzm::Section>& sections)
{
    qzm::Writer bin;
    std::string views;
    std::string accessors;
    std::string meshes;
    std::string nodes;
    int viewCount = 0;
    // Appends a buffer view to the JSON and returns its index for accessors and images to refer
    // to. A target of 0 leaves the field out, as the images need.
    const auto view = [&](std::size_t offset, std::size_t length, int target) {
        if (viewCount)
            views += ",";
        views += "{\"buffer\":0,\"byteOffset\":" + std::to_string(offset) + ",\"byteLength\":" + std::to_string(length);
        if (target)
            views += ",\"target\":" + std::to_string(target);
        views += "}";
        return viewCount++;
    };
    const auto pad = [&bin] {
        while (bin.Data().size() % 4)
            bin.Byte(0);
    };
    int accessorCount = 0;
    for (std::size_t s = 0; s < sections.size(); ++s) {
        const qzm::Section& section = sections[s];
        // Start beyond any coordinate the grid produces, so the first vertex replaces both; glTF
        // requires these bounds on the position accessor.
        float lo[3] = {1e30f, 1e30f, 1e30f};
        float hi[3] = {-1e30f, -1e30f, -1e30f};
        const std::size_t positions = bin.Data().size();
        for (const qzm::Vertex& v : section.vertices) {
            bin.Floats(v.position, 3).Floats(v.normal, 3);
            // glTF's v runs down the image; the package's up.
            bin.Float(v.uv[0]).Float(1.0f - v.uv[1]);
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], v.position[k]);
                hi[k] = std::max(hi[k], v.position[k]);
            }
        }
        const int vertexView = view(positions, bin.Data().size() - positions, 34962);
        // Reopens the view just written by turning its closing brace into a comma, then adds the
        // stride: 12 bytes of position, 12 of normal and 8 of uv make 32. No other view may be
        // added in between.
        views.back() = ',';
        views += "\"byteStride\":32}";
        const std::size_t indices = bin.Data().size();
        for (uint32_t i : section.indices)
            bin.UInt32(i);
        const int indexView = view(indices, bin.Data().size() - indices, 34963);
        const std::string count = std::to_string(section.vertices.size());
        // The byte offset is relative to the view, so the three vertex attributes share one view
        // at 0, 12 and 24. Each section adds four accessors: 0 to 3 for the first, 4 to 7 for the
        // second.
        const auto accessor = [&](int v, int offset, const char* type, const std::string& n, int component,
                                  const std::string& extra) {
            if (accessorCount)
                accessors += ",";
            accessors += "{\"bufferView\":" + std::to_string(v) + ",\"byteOffset\":" + std::to_string(offset) +
                         ",\"componentType\":" + std::to_string(component) + ",\"count\":" + n + ",\"type\":\"" +
                         type + "\"" + extra + "}";
            return accessorCount++;
        };
        char bounds[200];
        std::snprintf(bounds, sizeof(bounds), ",\"min\":[%g,%g,%g],\"max\":[%g,%g,%g]", lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
        const int position = accessor(vertexView, 0, "VEC3", count, 5126, bounds);
        const int normal = accessor(vertexView, 12, "VEC3", count, 5126, "");
        const int uv = accessor(vertexView, 24, "VEC2", count, 5126, "");
        const int index = accessor(indexView, 0, "SCALAR", std::to_string(section.indices.size()), 5125, "");
        if (s) {
            meshes += ",";
            nodes += ",";
        }
        meshes += "{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(position) + ",\"NORMAL\":" +
                  std::to_string(normal) + ",\"TEXCOORD_0\":" + std::to_string(uv) + "},\"indices\":" +
                  std::to_string(index) + ",\"material\":" + std::to_string(s) + "}]}";
        nodes += "{\"mesh\":" + std::to_string(s) + "}";
    }
    std::string images;
    std::string materials;
    std::string textures;
    for (std::size_t s = 0; s < sections.size(); ++s) {
        // Vertices and indices fill whole multiples of four bytes, but a PNG can end anywhere, so
        // the next image needs the padding to start aligned.
        pad();
        const std::size_t offset = bin.Data().size();
        bin.Append(Png(static_cast<int>(s)));
        const int imageView = view(offset, bin.Data().size() - offset, 0);
        // Image, texture and material share the section's number, which is what lets the mesh
        // above name its material before the materials exist.
        const std::string i = std::to_string(s);
        if (s) {
            images += ",";
            materials += ",";
            textures += ",";
        }
        images += "{\"bufferView\":" + std::to_string(imageView) + ",\"mimeType\":\"image/png\"}";
        textures += "{\"sampler\":0,\"source\":" + i + "}";
        materials += "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":" + i +
                     "},\"metallicFactor\":0,\"roughnessFactor\":1}}";
    }
    // Pads the end before the JSON records the buffer's byteLength, so that it equals the length
    // of the binary chunk.
    pad();
    std::string scene = "[";
    for (std::size_t s = 0; s < sections.size(); ++s)
        scene += (s ? "," : "") + std::to_string(s);
    scene += "]";
    std::string json = "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":" + scene + "}],\"nodes\":[" +
                       nodes + "],\"meshes\":[" + meshes + "],\"materials\":[" + materials + "],\"textures\":[" +
                       textures + "],\"samplers\":[{\"magFilter\":9729,\"minFilter\":9987}],\"images\":[" + images +
                       "],\"accessors\":[" + accessors + "],\"bufferViews\":[" + views + "],\"buffers\":[{\"byteLength\":" +
                       std::to_string(bin.Data().size()) + "}]}";
    // Chunks must end on a four-byte boundary; JSON is filled with spaces, which a parser ignores,
    // where the binary part takes zeros.
    while (json.size() % 4)
        json += ' ';
    qzm::Writer glb;
    // The total covers the 12-byte file header and two chunks with 8 bytes of length and type
    // each, so both parts must have their padding by now.
    glb.UInt32(0x46546C67).UInt32(2).UInt32(static_cast<uint32_t>(12 + 8 + json.size() + 8 + bin.Data().size()));
    glb.UInt32(static_cast<uint32_t>(json.size())).UInt32(0x4E4F534A).Raw(json.data(), json.size());
    glb.UInt32(static_cast<uint32_t>(bin.Data().size())).UInt32(0x004E4942).Append(bin.Data());
    return WriteBytes(path, glb.Data());
}

} // namespace style
