// A node tree read from arbitrary bytes under a root of a universe, with the scene classes
// registered as the program registers them; a tree that reads is then bounded, drawn
// through a null device, picked, written and read back. Inputs that start with 0xA5 are
// edits to a tree of every class instead, so that mutations reach deep into valid records
// without a seed corpus.
#include "MDirectedLight.h"
#include "MGeometry.h"
#include "MLight.h"
#include "MNode.h"
#include "MPointLight.h"
#include "MRootNode.h"
#include "MSpotLight.h"
#include "MSwitcher.h"
#include "MViewpoint.h"
#include "ObjToViewEffect.h"
#include "ObjectCreator.h"
#include "PickInfo.h"
#include "RenderState.h"
#include "SceneHost.h"
#include "SceneReadContext.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"
#include "NullRenderDevice.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

CObjectCreatorMapper<CMSwitcher> g_switcher(L"CMSwitcher", L"CMNode");
CObjectCreatorMapper<CMNode> g_node(L"CMNode", nullptr);
CObjectCreatorMapper<CMViewpoint> g_viewpoint(L"CMViewpoint", nullptr);
CObjectCreatorMapper<CMGeometry> g_geometry(L"CMGeometry", L"CMNode");
CObjectCreatorMapper<CMLight> g_light(L"CMLight", L"CMNode");
CObjectCreatorMapper<CMDirectedLight> g_directed(L"CMDirectedLight", L"CMLight");
CObjectCreatorMapper<CMPointLight> g_point(L"CMPointLight", L"CMLight");
CObjectCreatorMapper<CMSpotLight> g_spot(L"CMSpotLight", L"CMLight");
CEffectClassServerCObjToViewEffect g_objToView(L"CObjToViewEffect", L"Object To View");

class Universe : public CSceneHost {
public:
    bool RegisterNode(CMNode* node) override
    {
        if (!*node->GetName())
            return false;
        registry[node->GetName()] = node;
        return true;
    }
    void UnregisterNode(CMNode* node) override { registry.erase(node->GetName()); }
    CMNode* FindNode(const wchar_t* name) override
    {
        const auto found = registry.find(name);
        return found == registry.end() ? nullptr : found->second;
    }
    bool IsMerging() override { return false; }
    void ForgetPick() override { pick.Clear(); }
    std::shared_ptr<CGeomMash> GetGeometryById(int32_t) override { return nullptr; }
    const CEnvironment* GetEnvironment() override { return nullptr; }

    std::map<std::wstring, CMNode*> registry;
    PickInfo pick;
};

using Bytes = std::vector<uint8_t>;

void Put(Bytes& out, const void* data, std::size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + n);
}

void Int(Bytes& out, int32_t v) { Put(out, &v, 4); }
void Float(Bytes& out, float v) { Put(out, &v, 4); }
void Text(Bytes& out, const char* text)
{
    out.push_back(static_cast<uint8_t>(std::strlen(text)));
    Put(out, text, std::strlen(text));
}

struct Child {
    const char* className;
    Bytes record;
};

Bytes Node(const char* name, const std::vector<Child>& children, const Bytes& tail, bool withEffect = false)
{
    Bytes r;
    Text(r, name);
    Int(r, 1);
    Text(r, "key");
    Int(r, 4);
    for (float v : {1.0f, 2.0f, 3.0f})
        Float(r, v);
    Int(r, static_cast<int32_t>(children.size()));
    for (const Child& c : children) {
        Text(r, c.className);
        Put(r, c.record.data(), c.record.size());
    }
    for (float v : {0.0f, 0.0f, 5.0f, 0.0f, 0.0f, 0.0f, 1.0f})
        Float(r, v);
    Int(r, 1);
    r.push_back(0);
    Int(r, withEffect ? 1 : 0);
    if (withEffect) {
        Text(r, "CObjToViewEffect");
        Text(r, "fx");
        Int(r, 0);
        r.push_back(1);
        Float(r, 0.5f);
        r.push_back(1);
    }
    Put(r, tail.data(), tail.size());
    return r;
}

const Bytes& SeedTree()
{
    static const Bytes tree = [] {
        Bytes light;
        for (float v : {1.0f, 16e6f, 1.0f, 1.0f, 1.0f})
            Float(light, v);
        Int(light, 1);
        Bytes spot = light;
        for (float v : {1.0f, 0.4f, 1.0f, 0.0f, 0.0f})
            Float(spot, v);
        Bytes point = light;
        for (float v : {1.0f, 0.0f, 0.0f})
            Float(point, v);
        Bytes geometry;
        for (float v : {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f})
            Float(geometry, v);
        Int(geometry, 2);
        Int(geometry, 0);
        geometry.push_back(1);
        Text(geometry, "");
        Int(geometry, 0);
        Text(geometry, "");
        geometry.push_back(1);
        geometry.push_back(1);
        Bytes index;
        Int(index, 1);
        return Node("Top",
                    {{"CMNode", Node("A", {{"CMSpotLight", Node("S", {}, spot)}}, {}, true)},
                     {"CMGeometry", Node("G", {}, geometry)},
                     {"CSwitcher", Node("W", {{"CMNode", Node("x", {}, {})}, {"CMDirectedLight", Node("D", {}, light)}}, index)},
                     {"CMPointLight", Node("P", {}, point)},
                     {"CMLight", Node("L", {}, light)}},
                    {}, true);
    }();
    return tree;
}

// 0xA5, then the length to keep (16 bits), then (offset 16 bits, byte) edits.
Bytes EditedSeed(const uint8_t* data, size_t size)
{
    Bytes tree = SeedTree();
    if (size >= 3) {
        const std::size_t keep = static_cast<std::size_t>(data[1] | (data[2] << 8));
        if (keep < tree.size())
            tree.resize(keep);
    }
    for (size_t i = 3; i + 2 < size && !tree.empty(); i += 3) {
        const std::size_t at = static_cast<std::size_t>(data[i] | (data[i + 1] << 8)) % tree.size();
        tree[at] = data[i + 2];
    }
    return tree;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The seed's geometry carries the extra flag of the newer scene files.
    SceneReadContext scene;
    scene.sceneVersion = kSceneVersionAfterOpen;
    Bytes edited;
    const bool unedited = size == 1 && data[0] == 0xA5;
    if (size >= 1 && data[0] == 0xA5) {
        edited = EditedSeed(data, size);
        data = edited.data();
        size = edited.size();
    }
    Universe universe;
    auto root = std::make_unique<CMRootNode>(&universe);
    CMemFileSZ in(data, size);
    ArchiveStreams read(&in, &in);
    const bool ok = root->LoadInUniverse(&universe, read, scene);
    if (ok != !read.failed || (unedited && !ok))
        __builtin_trap();
    if (ok) {
        root->PropagateShown(-1);
        NullRenderDevice device;
        device.SetLookAt({0, 0, -10}, {0, 0, 0, 1});
        device.SetPerspective(1.0f, 1000.0f, 0.6f, 1.0f);
        CRenderState state;
        state.device = &device;
        root->UpdateBounds(state);
        root->Render(state);
        state.DrawQueue();
        PickInfo pick;
        pick.rayDirection = {0, 0, 1};
        root->Pick(pick);

        // What was read is written back, and reads again to the same bytes.
        CMemFileSZ out;
        ArchiveStreams write(&out, &out);
        root->Save(write);
        Universe again;
        CMRootNode copy(&again);
        CMemFileSZ back(out.GetData(), out.GetSize());
        ArchiveStreams reread(&back, &back);
        if (!copy.LoadInUniverse(&again, reread, scene) || back.BytesLeft() != 0)
            __builtin_trap();
    }
    // Every node leaves the registry with its tree.
    root.reset();
    if (!universe.registry.empty())
        __builtin_trap();
    return 0;
}
