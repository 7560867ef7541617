// Writes the default environment scene, DefEnv.mvr: the scene is built in memory and its
// universe record and the floor mesh are written by the scene's own save operations; the
// file frame and the empty sections around them are written here.
//
// usage: MakeDefEnv OUTPUT_FILE [WIDTH HEIGHT [MESHES]]
// WIDTH and HEIGHT set the 3D window's stored rectangle (500 x 400 without them). MESHES adds
// that many one-triangle meshes to the geometry section, which no node shows, for an
// environment with many meshes to make.
#include "GeomMash.h"
#include "MDirectedLight.h"
#include "MGeometry.h"
#include "MNode.h"
#include "MRootNode.h"
#include "MUniverse.h"
#include "MViewpoint.h"
#include "MWindow.h"
#include "PolySection.h"

#include "ArchiveStreams.h"
#include "ArchiveString.h"
#include "FileSZ.h"
#include "MemFileSZ.h"

#include "QzDesktop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int32_t kMagic = 0x4D565249;
constexpr float kVersion = 2.05f;
constexpr int kDefaultWidth = 500;
constexpr int kDefaultHeight = 400;
// Height, both-button zoom and the Up/Down step follow the move speed. At 60 frames a second,
// with the style framed 200 from the axis, the cursor held at the view's top or bottom edge
// crosses the height range of 200 in about two seconds (1.8 in the window as it opens, 2.5
// maximised), both buttons held there cross the distances from 25 to 550 in four to five, and
// Up moves 3 units; at the mouse's default of 0.1 none of them moves visibly.
constexpr float kMoveSpeed = 6.0f;
// Turning has a speed of its own, kept at the default.
constexpr float kRotateSpeed = 0.1f;

CMNode* AddNode(CMNode* parent, CMNode* child, const wchar_t* name)
{
    child->SetName(name);
    parent->AddChild(child);
    return child;
}

// The floor the style stands on: a square of quads in the y = 0 plane, facing up.
std::shared_ptr<CGeomMash> MakeFloor(CMUniverse& universe)
{
    constexpr int kQuads = 8;
    constexpr float kSize = 600.0f;
    auto floor = std::make_shared<CGeomMash>(&universe);
    floor->SetName(L"Floor");
    floor->sceneId = 0;
    auto* section = new CPolySection();
    const int side = kQuads + 1;
    section->Allocate(side * side, 2 * kQuads * kQuads);
    for (int z = 0; z < side; ++z) {
        for (int x = 0; x < side; ++x) {
            PolyVertex& v = section->EditGeo().vertices[static_cast<std::size_t>(z * side + x)];
            v.position[0] = kSize * (static_cast<float>(x) / kQuads - 0.5f);
            v.position[2] = kSize * (static_cast<float>(z) / kQuads - 0.5f);
            v.uv[0] = static_cast<float>(x);
            v.uv[1] = static_cast<float>(z);
        }
    }
    std::size_t entry = 0;
    for (int z = 0; z < kQuads; ++z) {
        for (int x = 0; x < kQuads; ++x) {
            const auto a = static_cast<uint32_t>(z * side + x);
            const auto c = a + static_cast<uint32_t>(side);
            for (uint32_t i : {a, c, a + 1, a + 1, c, c + 1})
                section->SetIndex(entry++, i);
        }
    }
    section->vertexCount = side * side;
    section->triangleCount = 2 * kQuads * kQuads;
    section->id = 0;
    section->opaque = 1;
    section->GetMaterialSlot(0);
    floor->sections.push_back(section);
    floor->UpdateBounds();
    floor->RebuildSections();
    return floor;
}

// A triangle below the floor, where no view of the style looks.
std::shared_ptr<CGeomMash> MakePiece(CMUniverse& universe)
{
    auto piece = std::make_shared<CGeomMash>(&universe);
    piece->SetName(L"Piece");
    auto* section = new CPolySection();
    section->Allocate(3, 1);
    for (int i = 0; i < 3; ++i) {
        PolyVertex& v = section->EditGeo().vertices[static_cast<std::size_t>(i)];
        v.position[0] = static_cast<float>(i);
        v.position[1] = 1000.0f;
        v.position[2] = static_cast<float>(i % 2);
        v.normal[1] = -1.0f;
        section->SetIndex(static_cast<std::size_t>(i), static_cast<uint32_t>(i));
    }
    section->vertexCount = 3;
    section->triangleCount = 1;
    section->GetMaterialSlot(0);
    piece->sections.push_back(section);
    piece->UpdateBounds();
    return piece;
}

// The tree the viewer and the style reader look for: a light switcher whose directed light
// lights everything the root draws after it, the empty group that receives the style, and
// the logo corners.
CMRootNode* BuildTree(CMUniverse& universe, const std::shared_ptr<CGeomMash>& floor)
{
    auto* root = new CMRootNode(&universe);
    root->SetName(L"Root");
    CMNode* switcher = AddNode(root, new CMNode(), L"LightSwitcer-2");
    auto* light = new CMDirectedLight();
    light->SetScope(1);
    AddNode(switcher, light, L"DirectedLight");
    auto* floorNode = new CMGeometry();
    floorNode->SetGeometry(floor);
    AddNode(root, floorNode, L"Floor");
    AddNode(root, new CMNode(), L"PolysGroup");
    CMNode* logo = AddNode(root, new CMNode(), L"Logo");
    for (const wchar_t* corner : {L"TopLeft", L"TopRight", L"BottomLeft", L"BottomRight"})
        AddNode(logo, new CMNode(), corner);
    for (const wchar_t* face : {L"TopLeft_F", L"TopLeft_B", L"TopRight_B", L"BottomLeft_B", L"BottomRight_B"})
        AddNode(logo, new CMGeometry(), face);
    return root;
}

void Append(std::vector<unsigned char>& out, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

void AppendInt(std::vector<unsigned char>& out, int32_t value)
{
    Append(out, &value, sizeof(value));
}

void AppendSection(std::vector<unsigned char>& out, const std::vector<unsigned char>& body)
{
    AppendInt(out, static_cast<int32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

std::vector<unsigned char> Ints(std::initializer_list<int32_t> values)
{
    std::vector<unsigned char> out;
    for (int32_t v : values)
        AppendInt(out, v);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    int width = kDefaultWidth, height = kDefaultHeight, pieces = 0;
    if (argc >= 4) {
        width = std::atoi(argv[2]);
        height = std::atoi(argv[3]);
    }
    if (argc == 5)
        pieces = std::atoi(argv[4]);
    if ((argc != 2 && argc != 4 && argc != 5) || width <= 0 || height <= 0 || pieces < 0 || pieces > 10000000) {
        std::fprintf(stderr, "usage: MakeDefEnv OUTPUT_FILE [WIDTH HEIGHT [MESHES]]\n");
        return 2;
    }
    // The 3D window object needs the windowing layer, never a display.
    qz::InitWindowing(qz::WindowingBackend::Headless);

    std::vector<unsigned char> universeRecord;
    std::vector<unsigned char> geometry;
    {
        CMUniverse universe;
        universe.mouse.moveSpeed = kMoveSpeed;
        universe.mouse.rotateSpeed = kRotateSpeed;
        std::shared_ptr<CGeomMash> floor = MakeFloor(universe);
        // The geometry section: the count, then each id and its mesh record.
        CMemFileSZ meshes;
        const int32_t count = 1 + pieces;
        meshes.Write(&count, sizeof(count));
        meshes.Write(&floor->sceneId, sizeof(floor->sceneId));
        floor->WriteToStream(&meshes);
        geometry.assign(meshes.GetData(), meshes.GetData() + meshes.GetSize());
        if (pieces > 0) {
            CMemFileSZ record;
            MakePiece(universe)->WriteToStream(&record);
            for (int32_t id = 1; id <= pieces; ++id) {
                AppendInt(geometry, id);
                geometry.insert(geometry.end(), record.GetData(), record.GetData() + record.GetSize());
            }
        }
        auto* window = new CMWindow(&universe);
        window->SetName(L"MWindow");
        window->SetRecordRect(0, 0, width, height);
        window->viewAngle = 0.5f;
        window->nearDistance = 10.0f;
        window->farDistance = 2000.0f;
        auto* viewpoint = new CMViewpoint();
        viewpoint->SetName(L"Viewpoint");
        viewpoint->SetPosition(CVect3D{0.0f, 0.0f, -200.0f});
        window->SetViewpoint(viewpoint);
        window->SetRoot(BuildTree(universe, floor));
        universe.AttachWindow(window);

        CMemFileSZ stream;
        ArchiveStreams archive(nullptr, &stream);
        if (!universe.Save(archive)) {
            std::fprintf(stderr, "MakeDefEnv: the universe record could not be written\n");
            return 1;
        }
        universeRecord.assign(stream.GetData(), stream.GetData() + stream.GetSize());
    }

    std::vector<unsigned char> file;
    AppendInt(file, 0);
    AppendInt(file, kMagic);
    Append(file, &kVersion, sizeof(kVersion));
    AppendInt(file, 0); // full geometry form
    AppendSection(file, Ints({0}));    // textures
    AppendSection(file, Ints({0, 0})); // image paths, class aliases
    std::vector<unsigned char> materials{0};
    Append(materials, "\0\0\0\0", 4);
    AppendSection(file, materials);    // plain form, no tables
    AppendSection(file, geometry);     // the floor mesh
    AppendSection(file, universeRecord);
    AppendSection(file, Ints({0}));    // camera paths

    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "MakeDefEnv: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
