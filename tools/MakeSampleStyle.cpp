// Writes the sample style package: a shirt-like mesh (body, two sleeves, collar) with its
// colour materials, a fabric texture paired with a mask, and a logo.
//
// usage: MakeSampleStyle OUTPUT_FILE
#include "QzmPackageWriter.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr float kPi = 3.14159265f;
constexpr uint32_t kTwoSided = 0x20;

// An open tube about the vertical axis through (cx, ., cz), from y0 to y1, tilted in x by
// dx over its height; u goes round, v up.
qzm::Section Tube(float cx, float cz, float radius, float y0, float y1, float dx, int segments, int32_t materialIndex,
                  int32_t id)
{
    qzm::Section s;
    s.materialIndex = materialIndex;
    s.id = id;
    s.flags = kTwoSided;
    for (int ring = 0; ring < 2; ++ring) {
        const float y = ring == 0 ? y0 : y1;
        const float shift = ring == 0 ? 0.0f : dx;
        for (int i = 0; i <= segments; ++i) {
            const float a = 2.0f * kPi * static_cast<float>(i) / static_cast<float>(segments);
            const float nx = std::sin(a);
            const float nz = -std::cos(a);
            qzm::Vertex v{{cx + shift + radius * nx, y, cz + radius * nz},
                          {nx, 0.0f, nz},
                          {static_cast<float>(i) / static_cast<float>(segments), static_cast<float>(ring)}};
            s.vertices.push_back(v);
        }
    }
    const uint32_t row = static_cast<uint32_t>(segments + 1);
    for (uint32_t i = 0; i < static_cast<uint32_t>(segments); ++i) {
        s.indices.insert(s.indices.end(), {i, i + row, i + 1, i + 1, i + row, i + row + 1});
    }
    return s;
}

qzm::Entry Colour(const char* name, float r, float g, float b)
{
    qzm::Entry e;
    e.name = name;
    e.diffuse[0] = r;
    e.diffuse[1] = g;
    e.diffuse[2] = b;
    e.ambient[0] = r;
    e.ambient[1] = g;
    e.ambient[2] = b;
    e.specular[0] = e.specular[1] = e.specular[2] = 0.2f;
    return e;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeSampleStyle OUTPUT_FILE\n");
        return 2;
    }

    qzm::Mesh shirt;
    shirt.name = "SampleShirt";
    shirt.table.name = "SampleShirt";
    shirt.table.entries = {Colour("Body", 0.10f, 0.25f, 0.80f), Colour("Sleeves", 0.80f, 0.15f, 0.10f),
                           Colour("Collar", 0.95f, 0.95f, 0.90f)};
    shirt.autoTransparency = 1;
    // The scene's y axis points down: the collar has the smallest y.
    qzm::Section body = Tube(0.0f, 0.0f, 30.0f, -100.0f, -20.0f, 0.0f, 32, 0, 1);
    body.colourTexture = "SampleFabric.bmp";
    // Named in the section so that the texture manager knows it; the package pairs the two.
    body.maskTexture = "SampleFabric_mask.bmp";
    shirt.sections = {body,
                      Tube(-36.0f, 0.0f, 9.0f, -98.0f, -62.0f, -10.0f, 16, 1, 2),
                      Tube(36.0f, 0.0f, 9.0f, -98.0f, -62.0f, 10.0f, 16, 1, 3),
                      Tube(0.0f, 0.0f, 12.0f, -106.0f, -100.0f, 0.0f, 24, 2, 4)};

    // A woven look in blues, and a mask that keeps all of it.
    const qzm::Bytes fabric = qzm::Bmp32(16, 16, [](int x, int y) {
        const bool thread = ((x / 2) + (y / 2)) % 2 == 0;
        return qzm::Bgra{static_cast<uint8_t>(thread ? 230 : 200), static_cast<uint8_t>(thread ? 210 : 180),
                         static_cast<uint8_t>(thread ? 200 : 170), 255};
    });
    const qzm::Bytes mask = qzm::SolidBmp(16, 16, {255, 255, 255, 255});
    const qzm::Bytes logo = qzm::Bmp32(8, 16, [](int x, int y) {
        const bool mark = x > 1 && x < 6 && y > 2 && y < 13;
        return mark ? qzm::Bgra{40, 40, 200, 255} : qzm::Bgra{255, 255, 255, 0};
    });

    qzm::Package package;
    package.version = 11;
    package.meshes = {shirt};
    package.textures = {{"SampleFabric.bmp", 1, 0, 1, 0, fabric}, {"SampleFabric_mask.bmp", 0, 0, 1, 0, mask}};
    package.pairs = {{"SampleFabric.bmp", "SampleFabric_mask.bmp"}};
    package.logoPresent = true;
    package.keepTopLeft = true;
    package.logo = {"SampleLogo.bmp", logo};

    const qzm::Bytes packed = qzm::Compress(package.Stream());
    return qzm::WriteFile("MakeSampleStyle", argv[1], packed) ? 0 : 1;
}
