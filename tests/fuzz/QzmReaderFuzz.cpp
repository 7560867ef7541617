// Style packages from arbitrary bytes read into a small scene. The input is the unpacked
// stream, put in a container here so that mutations reach the reader behind it; inputs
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
#include "QzFolderFile.h"
#include "QzLog.h"
#include "QzUnicode.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {

class TextureDevice : public NullRenderDevice {
public:
    std::shared_ptr<OglTextureInfo> CreateTexture(CGenTextureInfoTarget* owner, CMUniverse* universe) override
    {
        return std::make_shared<OglTextureInfo>(nullptr, owner, universe);
    }
};

// Named before it joins the tree, so that it is registered once under its name.
CMNode* Add(CMNode* parent, CMNode* child, const wchar_t* name)
{
    child->SetName(name);
    parent->AddChild(child);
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

// A zlib container of stored blocks. The reader unpacks it as any other, and setting up a
// compressor for each input took longer than reading most of them.
std::vector<unsigned char> Container(const uint8_t* data, std::size_t size)
{
    constexpr std::size_t kMaxStored = 65535;
    std::vector<unsigned char> packed{0x78, 0x01};
    packed.reserve(size + size / kMaxStored * 5 + 11);
    std::size_t at = 0;
    do {
        const std::size_t length = std::min(size - at, kMaxStored);
        const unsigned last = at + length == size ? 1 : 0;
        packed.insert(packed.end(), {static_cast<unsigned char>(last), static_cast<unsigned char>(length),
                                     static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(~length),
                                     static_cast<unsigned char>(~length >> 8)});
        packed.insert(packed.end(), data + at, data + at + length);
        at += length;
    } while (at < size);
    const uLong check = adler32(adler32(0, nullptr, 0), data, static_cast<uInt>(size));
    for (int shift = 24; shift >= 0; shift -= 8)
        packed.push_back(static_cast<unsigned char>(check >> shift));
    return packed;
}

} // namespace

// Each input runs through most of the engine, so each run reports tens of thousands of
// features; this libFuzzer's entropic schedule looks each one up in its list of rare features,
// which took most of every run. Unless the command line chooses, the plain schedule is used.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The reader unpacks into a block advised as huge pages, so that a large package faults
    // once per 2 MB; for inputs of a few hundred bytes, clearing that first huge page was a
    // fifth of every run.
    ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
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
        packed = Container(stream.data(), stream.size());
    } else {
        stream.assign(data, data + size);
        packed = Container(data, size);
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
    // The files go now as they would at exit, so that nothing of one input is kept for the next.
    qz::RemoveRegisteredFilesNow();
    return 0;
}
