// Writes QZM style packages field by field with a little-endian writer of its own, for the
// sample style and the reader's tests; nothing here shares code with the reader. Also a
// 32-bit BMP writer for the images inside them.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qzm {

using Bytes = std::vector<unsigned char>;

class Writer {
public:
    Writer& Int32(int32_t v) { return Raw(&v, 4); }
    Writer& Int16(int16_t v) { return Raw(&v, 2); }
    Writer& UInt16(uint16_t v) { return Raw(&v, 2); }
    Writer& UInt32(uint32_t v) { return Raw(&v, 4); }
    Writer& Byte(uint8_t v) { return Raw(&v, 1); }
    Writer& Float(float v) { return Raw(&v, 4); }
    Writer& Floats(const float* v, int n)
    {
        for (int i = 0; i < n; ++i)
            Float(v[i]);
        return *this;
    }
    // An archive string of UTF-8 bytes: a one-byte length below 255, else 0xFF and 16 bits.
    Writer& String(const std::string& text)
    {
        if (text.size() < 0xFF) {
            Byte(static_cast<uint8_t>(text.size()));
        } else {
            Byte(0xFF);
            UInt16(static_cast<uint16_t>(text.size()));
        }
        return Raw(text.data(), text.size());
    }
    Writer& Append(const Bytes& bytes) { return Raw(bytes.data(), bytes.size()); }
    Writer& Raw(const void* data, std::size_t n)
    {
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "fields are copied as stored");
        const auto* p = static_cast<const unsigned char*>(data);
        m_bytes.insert(m_bytes.end(), p, p + n);
        return *this;
    }
    const Bytes& Data() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// Colours in the file's order: red, green, blue.
struct Entry {
    float diffuse[3] = {1, 1, 1};
    float ambient[3] = {1, 1, 1};
    float specular[3] = {0, 0, 0};
    float emission[3] = {0, 0, 0};
    float shininess = 10.0f;
    float opacity = 1.0f;
    std::string name = "Material";
    int32_t mode = 1;
    float normalMapFactor = 1.0f;

    void Write(Writer& w, int version) const
    {
        w.Floats(diffuse, 3).Floats(ambient, 3).Floats(specular, 3).Floats(emission, 3);
        w.Float(shininess).Float(opacity).String(name);
        if (version >= 1)
            w.Int32(mode).Float(normalMapFactor);
    }
};

struct Table {
    int32_t version = 2;
    std::string name = "Table";
    std::vector<Entry> entries{Entry{}};

    // The versioned record: version, name, count, entries of that version.
    void Write(Writer& w) const
    {
        w.Int32(version).String(name).Int32(static_cast<int32_t>(entries.size()));
        for (const Entry& e : entries)
            e.Write(w, version);
    }
    // The old packages' form: name, count, version-0 entries.
    void WriteOld(Writer& w) const
    {
        w.String(name).Int32(static_cast<int32_t>(entries.size()));
        for (const Entry& e : entries)
            e.Write(w, 0);
    }
};

struct Vertex {
    float position[3];
    float normal[3];
    float uv[2];
};

// A section record of version 16 with one material.
struct Section {
    int32_t materialIndex = 0;
    // Channel 0 is the colour texture, channel 1 its mask when type is 2; empty: none.
    std::string colourTexture;
    std::string maskTexture;
    int32_t type = 0;
    int32_t id = 0;
    uint32_t flags = 0;
    std::string materialTableName;
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    // The vertex-array size the record announces; -1: the vertex count.
    int32_t arraySize = -1;
    // Vertex marks and values (zero for every stored vertex), which take the array's size.
    bool marksAndValues = false;
    // The material's triangle range; unless set, all the section's triangles.
    int32_t firstTriangle = 0;
    std::optional<int32_t> rangeTriangles;
    // Shared-vertex entries in the order written: a vertex and its others.
    std::vector<std::pair<int32_t, std::vector<int32_t>>> sharedVertices;

    void Write(Writer& w) const
    {
        static const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        const int32_t triangles = static_cast<int32_t>(indices.size() / 3);
        w.Float(16.0f);
        w.Int32(1);                                       // one material
        w.Int32(0).Int32(materialIndex).Int32(firstTriangle).Int32(rangeTriangles.value_or(triangles));
        w.String("").String("");                          // shader, program
        std::vector<std::pair<int32_t, std::string>> channels;
        if (!colourTexture.empty())
            channels.emplace_back(0, colourTexture);
        if (!maskTexture.empty())
            channels.emplace_back(1, maskTexture);
        w.Int32(static_cast<int32_t>(channels.size()));
        for (const auto& [channel, file] : channels)
            w.Int32(channel).Floats(kIdentity, 9).String(file).Int32(0);
        const auto vertexCount = static_cast<int32_t>(vertices.size());
        w.Int32(triangles).Int32(vertexCount).Int32(arraySize < 0 ? vertexCount : arraySize);
        w.UInt32(flags).Byte(1).Int32(id).Byte(1).Int32(1).Int32(type).Int32(0).Int32(0);
        w.Float(0.0f).Int32(0);                           // child order, draw order
        w.Byte(0).Byte(1);                                // tangents, keep buffers
        w.String(materialTableName).Byte(1);
        for (const Vertex& v : vertices)
            w.Floats(v.position, 3).Floats(v.normal, 3).Floats(v.uv, 2);
        const bool wide = (arraySize < 0 ? vertexCount : arraySize) > 65535;
        w.Int32(static_cast<int32_t>(indices.size() * (wide ? 4 : 2)));
        for (uint32_t i : indices) {
            if (wide)
                w.UInt32(i);
            else
                w.UInt16(static_cast<uint16_t>(i));
        }
        w.Int32(static_cast<int32_t>(sharedVertices.size()));
        for (const auto& [vertex, others] : sharedVertices) {
            w.Int32(vertex).Int32(static_cast<int32_t>(others.size()));
            w.Raw(others.data(), others.size() * sizeof(int32_t));
        }
        w.Int32(0);                                       // hidden triangles
        w.Byte(marksAndValues);                           // marks, values, parent id
        for (int32_t v = 0; marksAndValues && v < vertexCount; ++v)
            w.Byte(0);
        w.Byte(marksAndValues).Int32(-1);
        for (int32_t v = 0; marksAndValues && v < vertexCount; ++v)
            w.Int32(0);
        w.Int32(-1).Int32(-1).Byte(0);                    // tag
        w.Int32(0);                                       // properties
    }
};

struct Mesh {
    std::string name = "Mesh";
    Table table;
    uint8_t autoTransparency = 1;
    // The byte that follows the coloured mode when a scene file has been opened.
    bool sceneByte = true;
    std::vector<Section> sections;
    std::vector<std::pair<std::string, Table>> sectionTables;
    // The material-table name of the mesh record.
    std::string recordTableName = "NoName";
    int16_t pickMode = 0;
    float userValue = 0.0f;
    int32_t drawFlags = 9;
    float scale[3] = {1, 1, 1};
    int32_t texturedColorMode = 2;

    void Write(Writer& w, int32_t version) const
    {
        if (version < 7)
            table.WriteOld(w);
        else
            table.Write(w);
        if (version >= 8)
            w.Byte(autoTransparency);
        WriteRecord(w);
        if (version >= 9) {
            w.Int32(static_cast<int32_t>(sectionTables.size()));
            for (const auto& [key, t] : sectionTables) {
                w.String(key);
                t.Write(w);
            }
        }
    }
    // The mesh record alone.
    void WriteRecord(Writer& w) const
    {
        w.String(name).Int16(pickMode).Float(userValue).Int32(drawFlags).Int32(0).Floats(scale, 3).Int32(texturedColorMode);
        if (sceneByte)
            w.Byte(0);
        w.String(recordTableName).Int32(static_cast<int32_t>(sections.size()));
        for (const Section& s : sections)
            s.Write(w);
    }
};

struct Texture {
    std::string name;
    int32_t srgb = 1;
    uint8_t transparent = 0;
    uint8_t mipmaps = 1;
    int32_t loadMode = 0;
    Bytes image;

    void Write(Writer& w, int32_t version) const
    {
        w.String(name);
        if (version >= 10)
            w.Int32(srgb);
        w.String(name).Byte(transparent).Byte(mipmaps).Int32(0).Int32(loadMode);
        if (version > 2)
            w.Byte(0).Int32(0);
        w.Int32(static_cast<int32_t>(image.size())).Append(image);
    }
};

struct File {
    std::string name;
    Bytes bytes;
};

struct Package {
    int32_t version = 11;
    std::string magic = "FMZQ";
    bool logoPresent = false;
    bool keepBackLogos = false;
    bool keepTopLeft = false;
    bool keepTopRight = false;
    bool keepBottomLeft = false;
    bool keepBottomRight = false;
    File logo;
    bool secondImagePresent = false;
    File secondImage;
    std::vector<Mesh> meshes;
    std::vector<Texture> textures;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<File> extras;

    // The unpacked stream.
    Bytes Stream() const
    {
        Writer w;
        w.Int32(version).Raw(magic.data(), 4);
        if (version >= 5) {
            w.Int32(0).Int32(0).Byte(logoPresent).Byte(keepBackLogos).Byte(keepTopLeft).Byte(keepTopRight);
            w.Byte(keepBottomLeft).Byte(keepBottomRight).Int32(0).Int32(static_cast<int32_t>(logo.bytes.size()));
            w.Byte(secondImagePresent).Int32(0).Int32(static_cast<int32_t>(secondImage.bytes.size()));
        }
        w.Int32(static_cast<int32_t>(meshes.size()));
        for (const Mesh& m : meshes)
            m.Write(w, version);
        w.Int32(static_cast<int32_t>(textures.size()));
        for (const Texture& t : textures)
            t.Write(w, version);
        if (version >= 4) {
            w.Int32(static_cast<int32_t>(pairs.size()));
            for (const auto& [colour, mask] : pairs)
                w.String(colour).String(mask);
        }
        if (version >= 5) {
            if (logoPresent)
                w.Append(logo.bytes).String(logo.name);
            if (secondImagePresent)
                w.Append(secondImage.bytes).String(secondImage.name);
            w.Int32(static_cast<int32_t>(extras.size()));
            for (const File& f : extras)
                w.String(f.name).Int32(static_cast<int32_t>(f.bytes.size())).Append(f.bytes);
        }
        return w.Data();
    }
};

// The zlib stream of bytes; empty when zlib fails.
inline Bytes Compress(const Bytes& bytes)
{
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 9) != Z_OK)
        return {};
    out.resize(size);
    return out;
}

// v as four bytes, most significant first, as PNG writes its numbers.
inline void AppendBigEndian32(Bytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

// One PNG chunk: length, type, data and the CRC over type and data.
inline void AppendPngChunk(Bytes& out, const char* type, const Bytes& data)
{
    AppendBigEndian32(out, static_cast<uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    AppendBigEndian32(out, static_cast<uint32_t>(crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Writes bytes to path; false, with a line on standard error naming the program, when the
// bytes are empty or the file cannot be written whole.
inline bool WriteFile(const char* program, const std::string& path, const Bytes& bytes)
{
    std::FILE* out = bytes.empty() ? nullptr : std::fopen(path.c_str(), "wb");
    bool written = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (out && std::fclose(out) != 0)
        written = false;
    if (!written)
        std::fprintf(stderr, "%s: cannot write %s\n", program, path.c_str());
    return written;
}

// An uncompressed 32-bit BMP, rows bottom first; pixel(x, y) gives {b, g, r, a} with y = 0 at
// the top.
template <class PixelFunction>
Bytes Bmp32(int width, int height, PixelFunction pixel)
{
    Writer w;
    const uint32_t imageBytes = static_cast<uint32_t>(width * height * 4);
    w.Byte('B').Byte('M').UInt32(14 + 40 + imageBytes).UInt32(0).UInt32(14 + 40);
    w.UInt32(40).Int32(width).Int32(height).UInt16(1).UInt16(32).UInt32(0).UInt32(imageBytes);
    w.Int32(2835).Int32(2835).UInt32(0).UInt32(0);
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            const auto [b, g, r, a] = pixel(x, y);
            w.Byte(b).Byte(g).Byte(r).Byte(a);
        }
    }
    return w.Data();
}

struct Bgra {
    uint8_t b, g, r, a;
};

inline Bytes SolidBmp(int width, int height, Bgra colour)
{
    return Bmp32(width, height, [&](int, int) { return colour; });
}

} // namespace qzm
