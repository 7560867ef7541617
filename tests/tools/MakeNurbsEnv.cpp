// Writes an environment scene whose backdrop is one 50 x 50 bicubic NURBS patch, tessellated
// at 6 steps per span (283 x 283 samples, so the draw needs 32-bit indices), in a material
// of its own behind the place where the viewer shows a style. Written field by field with
// the tests' byte writer. TEXTURE_NAME, when given, is the patch's texture.
//
// usage: MakeNurbsEnv OUTPUT_FILE [TEXTURE_NAME]
//        MakeNurbsEnv OUTPUT_FILE NET_SIZE STEPS_PER_SPAN
//   a net of NET_SIZE x NET_SIZE points and that many steps per span in place of 50 and 6:
//   a net of 2040 at one step takes a second or more to tessellate.
#include "NrbFixtures.h"
#include "RecordBytes.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int32_t kMagic = 0x4D565249;
constexpr float kVersion = 2.05f;
constexpr int32_t kNurbsId = 0x10000000;
int g_netSize = 50;
int32_t g_stepsPerSpan = 6;
// Far wider than the view at its distance from the style camera.
constexpr float kHalfWidth = 3000.0f;
constexpr float kDepth = 150.0f;

RecordBytes::Bytes Node(const char* name, const RecordBytes::Bytes& tail = {})
{
    RecordBytes r;
    r.String(name).Int32(0).Int32(0).Floats({0, 0, 0}).Floats({0, 0, 0, 1}).Int32(1).Raw8(0).Int32(0);
    return r.Append(tail).Data();
}

RecordBytes::Bytes GeometrySection(const char* textureName)
{
    NrbPatch patch = MakeFlatPatch(g_netSize, g_netSize, -kHalfWidth, -kHalfWidth, 2.0f * kHalfWidth, kDepth);
    patch.twoSided = 1;
    patch.textureName = textureName;
    RecordBytes r;
    r.Int32(1).Int32(kNurbsId);
    // Textures are drawn only with the mesh's textured flag.
    AppendNurbsSceneRecord(r, {patch}, "PatchMat", *textureName ? 1 : 0);
    return r.Data();
}

RecordBytes::Bytes UniverseSection()
{
    RecordBytes patchFields;
    patchFields.Floats({0, 0, 0}).Floats({1, 1, 1}).Int32(1).Int32(0).Raw8(0).String("").Int32(kNurbsId).String("");
    patchFields.Raw8(1).Raw8(1).Int32(g_stepsPerSpan).Int32(g_stepsPerSpan).Int32(0).Int32(0);

    RecordBytes r;
    r.String("Universe").Int32(0).Floats({0.5f, 0.5f, 0.5f}).Float(1.0f).Raw8(1);
    r.String("MWindow").Int32(0).Int32(0).Int32(0).Int32(0).Int32(500).Int32(400);
    r.Float(0.5f).Float(10.0f).Float(2000.0f).Int32(0);
    r.String("Viewpoint").Int32(0).Floats({0, 0, -200}).Floats({0, 0, 0, 1});
    r.String("Root").Int32(0).Int32(3);
    r.String("CMNode").Append(Node("LightSwitcer-2"));
    r.String("CMNode").Append(Node("PolysGroup"));
    r.String("CMNurbsGeometry").Append(Node("Backdrop", patchFields.Data()));
    r.Floats({0, 0, 0}).Floats({0, 0, 0, 1}).Int32(1).Raw8(0).Int32(0);
    r.String("Mouse").Int32(0).Float(0.2f).Float(0.3f).Raw8(0).Raw8(0).Float(0.0f);
    return r.Data();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: MakeNurbsEnv OUTPUT_FILE [TEXTURE_NAME]\n"
                             "       MakeNurbsEnv OUTPUT_FILE NET_SIZE STEPS_PER_SPAN\n");
        return 2;
    }
    if (argc == 4) {
        g_netSize = std::atoi(argv[2]);
        g_stepsPerSpan = std::atoi(argv[3]);
        if (g_netSize < 4 || g_netSize > 4096 || g_stepsPerSpan < 1 || g_stepsPerSpan > 64) {
            std::fprintf(stderr, "MakeNurbsEnv: the net size must be 4 to 4096, the steps 1 to 64\n");
            return 2;
        }
    }
    RecordBytes file;
    file.Int32(0).Int32(kMagic).Float(kVersion).Int32(0);
    const RecordBytes::Bytes sections[] = {
        RecordBytes().Int32(0).Data(),         // textures
        RecordBytes().Int32(0).Int32(0).Data(), // image paths, class aliases
        PatchMaterialSection(),
        GeometrySection(argc == 3 ? argv[2] : ""),
        UniverseSection(),
        RecordBytes().Int32(0).Data(), // camera paths
    };
    for (const RecordBytes::Bytes& body : sections)
        file.Int32(static_cast<int32_t>(body.size())).Append(body);
    const RecordBytes::Bytes& bytes = file.Data();
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "MakeNurbsEnv: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
