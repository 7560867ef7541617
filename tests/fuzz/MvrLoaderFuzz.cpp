// Scene files from arbitrary bytes read into a universe on a null device, then frames
// drawn. Inputs that start with 0xA5 have the rest spliced behind a valid header, so that
// mutations reach the sections without a seed corpus; inputs that start with 0xA6 become
// the camera-path section behind valid ones, with nodes named "Root" and "PolysGroup" and
// the viewpoint "Viewpoint" for the paths to drive.
#include "BinarySaver.h"
#include "MDirectedLight.h"
#include "MGeometry.h"
#include "MLight.h"
#include "MNode.h"
#include "MPointLight.h"
#include "MSpotLight.h"
#include "MSwitcher.h"
#include "MUniverse.h"
#include "MViewpoint.h"
#include "ObjToViewEffect.h"
#include "ObjectCreator.h"

#include "NullRenderDevice.h"
#include "RecordBytes.h"

#include "QzDesktop.h"
#include "QzLog.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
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

constexpr int kFramesPlayed = 12;

// Header and the first five sections of a small valid scene.
RecordBytes ScenePrefix()
{
    RecordBytes node;
    node.String("PolysGroup").Int32(0).Int32(0).Floats({0, 0, 0}).Floats({0, 0, 0, 1}).Int32(1).Raw8(0).Int32(0);
    RecordBytes universe;
    universe.String("Universe").Int32(0).Floats({1, 1, 1}).Float(0.4f).Raw8(0);
    universe.String("MWindow").Int32(0).Int32(0).Int32(0).Int32(0).Int32(64).Int32(64);
    universe.Float(0.5f).Float(1.0f).Float(1000.0f).Int32(0);
    universe.String("Viewpoint").Int32(0).Floats({0, 0, -200}).Floats({0, 0, 0, 1});
    universe.String("Root").Int32(0).Int32(1).String("CMNode").Append(node.Data());
    universe.Floats({0, 0, 0}).Floats({0, 0, 0, 1}).Int32(1).Raw8(0).Int32(0);
    universe.String("Mouse").Int32(0).Float(0.2f).Float(0.3f).Raw8(0).Raw8(0).Float(0.0f);

    RecordBytes r;
    r.Int32(0).Int32(0x4D565249).Float(2.05f).Raw8(0).Raw8(0).Raw8(0).Raw8(0);
    r.Int32(4).Int32(0);
    r.Int32(8).Int32(0).Int32(0);
    r.Int32(5).Raw8(0).Int32(0);
    r.Int32(4).Int32(0);
    r.Int32(static_cast<int32_t>(universe.Data().size())).Append(universe.Data());
    return r;
}

const std::string& ScenePath()
{
    static const std::string path = "/tmp/qz-mvr-fuzz-" + std::to_string(getpid()) + ".mvr";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        qz::InitWindowing(qz::WindowingBackend::Headless);
        qz::SetDesktopScript([](const qz::DesktopRequest&) { return qz::DesktopAnswer{}; });
        // The lines are still made, but a long run would fill its log with them.
        qz::SetLogToStandardOutputs(false);
        return true;
    }();
    (void)ready;
    std::vector<uint8_t> bytes;
    if (size > 0 && data[0] == 0xA5) {
        const uint8_t header[16] = {0, 0, 0, 0, 0x49, 0x52, 0x56, 0x4D, 0x33, 0x33, 0x03, 0x40, 0, 0, 0, 0};
        bytes.assign(header, header + 16);
        bytes.insert(bytes.end(), data + 1, data + size);
    } else if (size > 0 && data[0] == 0xA6) {
        static const RecordBytes::Bytes prefix = ScenePrefix().Data();
        bytes = prefix;
        const auto length = static_cast<int32_t>(size - 1);
        const auto* lengthBytes = reinterpret_cast<const uint8_t*>(&length);
        bytes.insert(bytes.end(), lengthBytes, lengthBytes + 4);
        bytes.insert(bytes.end(), data + 1, data + size);
    } else {
        bytes.assign(data, data + size);
    }
    std::FILE* f = std::fopen(ScenePath().c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    {
        CMUniverse universe;
        universe.AdoptDevice(std::make_unique<NullRenderDevice>());
        universe.Init();
        CBinarySaver saver;
        const std::wstring path(ScenePath().begin(), ScenePath().end());
        if (saver.Load(path.c_str(), &universe)) {
            for (int frame = 0; frame < kFramesPlayed; ++frame)
                universe.Go1();
        }
    }
    qz::ResetWindowingForTests();
    std::remove(ScenePath().c_str());
    return 0;
}
