// Style packages from arbitrary bytes read into a small scene. The input is the unpacked
// stream, compressed here so that mutations reach the reader behind the container; inputs
// that start with 0xA5 have the rest spliced behind a version-11 header, and inputs that
// start with 0xA6 are handed over as the container itself.
#include "GeomMash.h"
#include "MGeometry.h"
#include "MNode.h"
#include "MRootNode.h"
#include "MUniverse.h"
#include "QZMExport.h"

#include "OglTextureInfo.h"

#include "NullRenderDevice.h"

#include "QzDesktop.h"
#include "QzLog.h"
#include "QzUnicode.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class TextureDevice : public NullRenderDevice {
public:
    OglTextureInfo* CreateTexture(CGenTextureInfoTarget* owner, CMUniverse* universe) override
    {
        return new OglTextureInfo(nullptr, owner, universe);
    }
};

CMNode* Add(CMNode* parent, CMNode* child, const wchar_t* name)
{
    parent->AddChild(child);
    child->SetName(name);
    return child;
}

// In memory where the system offers it: every input writes its files, and waiting for a disk
// took most of each run.
const std::wstring& UnpackFolder()
{
    static const std::wstring folder = [] {
        static std::string made;
        for (const char* parent : {"/dev/shm", "/tmp"}) {
            std::string pattern = std::string(parent) + "/qzm-fuzz-XXXXXX";
            if (mkdtemp(pattern.data())) {
                made = pattern;
                // After the written files, which go at exit too.
                std::atexit([] { ::rmdir(made.c_str()); });
                return utf2Wide(made + "/");
            }
        }
        return std::wstring();
    }();
    return folder;
}

std::vector<unsigned char> Compress(const uint8_t* data, std::size_t size)
{
    uLongf packedSize = compressBound(static_cast<uLong>(size));
    std::vector<unsigned char> packed(packedSize);
    if (compress2(packed.data(), &packedSize, data, static_cast<uLong>(size), 1) != Z_OK)
        return {};
    packed.resize(packedSize);
    return packed;
}

} // namespace

// Each input runs through most of the engine, so each run reports tens of thousands of
// features; this libFuzzer's entropic schedule looks each one up in its list of rare features,
// which took most of every run. Unless the command line chooses, the plain schedule is used.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static std::vector<char*> arguments;
    static char plain[] = "-entropic=0";
    for (int i = 0; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-entropic=", 10) == 0)
            return 0;
        arguments.push_back((*argv)[i]);
    }
    arguments.push_back(plain);
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size()) - 1;
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        qz::InitWindowing(qz::WindowingBackend::Headless);
        // Newer-version messages are answered at once.
        qz::SetDesktopScript([](const qz::DesktopRequest&) { return qz::DesktopAnswer{}; });
        // The lines are still made, but a long run would fill its log with them.
        qz::SetLogToStandardOutputs(false);
        return true;
    }();
    (void)ready;
    if (UnpackFolder().empty())
        return 0;

    std::vector<unsigned char> packed;
    std::vector<unsigned char> stream;
    if (size > 0 && data[0] == 0xA6) {
        packed.assign(data + 1, data + size);
    } else if (size > 0 && data[0] == 0xA5) {
        stream = {11, 0, 0, 0, 'F', 'M', 'Z', 'Q'};
        stream.insert(stream.end(), data + 1, data + size);
        packed = Compress(stream.data(), stream.size());
    } else {
        stream.assign(data, data + size);
        packed = Compress(data, size);
    }
    // The records as the prefetch thread reads them, without a scene.
    if (!stream.empty()) {
        CQZMMeshRecords records;
        CQZMExport::ReadMeshRecords(stream.data(), stream.size(), kSceneVersionAfterOpen, records);
    }
    if (packed.empty())
        return 0;

    CMUniverse universe;
    universe.AdoptDevice(std::make_unique<TextureDevice>());
    {
        CMRootNode root(&universe);
        CMNode* group = Add(&root, new CMNode(), L"PolysGroup");
        CMNode* logo = Add(&root, new CMNode(), L"Logo");
        for (const wchar_t* corner : {L"TopLeft", L"TopRight", L"BottomLeft", L"BottomRight"})
            Add(logo, new CMNode(), corner);
        for (const wchar_t* face : {L"TopLeft_F", L"TopLeft_B", L"TopRight_B", L"BottomLeft_B", L"BottomRight_B"})
            Add(logo, new CMGeometry(), face);
        static_cast<CMGeometry*>(universe.FindNode(L"TopLeft_B"))->SetGeometry(std::make_shared<CGeomMash>(&universe));
        CQZMExport reader;
        reader.unpackFolder = UnpackFolder();
        reader.maxUnpackedBytes = std::size_t{8} << 20;
        reader.LoadBuffer(packed.data(), static_cast<int>(packed.size()), group,
                          MakeReadContext(&universe, kSceneVersionAfterOpen));
        reader.meshes.clear();
    }
    return 0;
}
