// Scene files from arbitrary bytes read into a universe on a null device, then one frame
// drawn. Inputs that start with 0xA5 have the rest spliced behind a valid header, so that
// mutations reach the sections without a seed corpus.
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

#include "QzDesktop.h"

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
        return true;
    }();
    (void)ready;
    std::vector<uint8_t> bytes;
    if (size > 0 && data[0] == 0xA5) {
        const uint8_t header[16] = {0, 0, 0, 0, 0x49, 0x52, 0x56, 0x4D, 0x33, 0x33, 0x03, 0x40, 0, 0, 0, 0};
        bytes.assign(header, header + 16);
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
        if (saver.Load(path.c_str(), &universe))
            universe.Go1();
    }
    qz::ResetWindowingForTests();
    std::remove(ScenePath().c_str());
    return 0;
}
