#include "BinarySaver.h"

#include "GenTextureManager.h"
#include "MPathCollection.h"
#include "MPathCollectionMng.h"
#include "MRootNode.h"
#include "MUniverse.h"
#include "MWindow.h"
#include "MvrFileVersion.h"
#include "SceneReadContext.h"
#include "ObjectCreator.h"

#include "QzApp.h"
#include "ShowMessage.h"

#include "ArchiveStreams.h"
#include "ArchiveString.h"
#include "FileSZ.h"
#include "IOUtils.h"
#include "MemFileSZ.h"
#include "TextFormat.h"

#include "QzLog.h"
#include "QzThread.h"
#include "QzUnicode.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kLogSource = "..\\Src\\BinarySaver";
constexpr int kFailureLevel = 3;
constexpr const wchar_t* kWrongFormatText = L"Wrong Mvr file format !!!";
constexpr float kLowestVersion = 2.0f;

enum Section { kTextures = 1, kImagePaths, kMaterials, kGeometry, kUniverseRecord, kPaths };

// A large scene takes seconds to read: between reads the application gets the turn the
// texture loads give it while they wait, so that a close request is still answered.
class BusyTurns {
public:
    static constexpr uint32_t kReadsPerTurn = 1024;

    void Read()
    {
        if (++m_reads >= kReadsPerTurn)
            Give();
    }
    void Give()
    {
        m_reads = 0;
        if (TheQzApp && IsMainThread())
            TheQzApp->OnBusyWait();
    }

private:
    uint32_t m_reads = 0;
};

class SceneFile : public CFileSZ {
public:
    explicit SceneFile(BusyTurns& turns) : m_turns(turns) {}
    uint32_t Read(void* buffer, uint32_t count) override
    {
        m_turns.Read();
        return CFileSZ::Read(buffer, count);
    }

private:
    BusyTurns& m_turns;
};

class SectionCopy : public CMemFileSZ {
public:
    SectionCopy(const std::vector<unsigned char>& body, BusyTurns& turns)
        : CMemFileSZ(body.data(), body.size()), m_turns(turns)
    {
    }
    uint32_t Read(void* buffer, uint32_t count) override
    {
        m_turns.Read();
        return CMemFileSZ::Read(buffer, count);
    }

private:
    BusyTurns& m_turns;
};

void LogSectionFailure(int section, int line)
{
    if (qz::GetLogLevel() >= kFailureLevel)
        qz::WriteLogRaw(FormatA("scene file section %d could not be read", section), kLogSource, line, kFailureLevel);
}

// A copy of one section body, so that its readers see only its own bytes as left. A large
// one is sized and read in slices with a turn between, as clearing and reading hundreds of
// megabytes takes most of a second.
bool ReadSectionBody(CFileSZ& file, int32_t length, std::vector<unsigned char>& body, BusyTurns& turns)
{
    constexpr std::size_t kSliceBytes = std::size_t{4} << 20;
    const auto total = static_cast<std::size_t>(length);
    body.clear();
    body.reserve(total);
    while (body.size() < total) {
        turns.Give();
        const std::size_t at = body.size();
        const std::size_t slice = std::min(kSliceBytes, total - at);
        body.resize(at + slice);
        if (file.Read(body.data() + at, static_cast<uint32_t>(slice)) != static_cast<uint32_t>(slice))
            return false;
    }
    return true;
}

// A collection whose record fails is dropped, and nothing after it is read.
bool ReadPathSection(ArchiveStreams& archive, CMUniverse& universe, const SceneReadContext& context)
{
    CMPathCollectionMng& collections = universe.pathCollections;
    if (!universe.merging)
        collections.Clear();
    int32_t count = 0;
    if (!ReadValue(archive, count))
        return false;
    const int64_t left = archive.input->BytesLeft();
    if (count < 0 || count > left / CMPathCollection::kMinRecordBytes)
        return false;
    for (int32_t i = 0; i < count; ++i) {
        CMPathCollection* collection = collections.AddCollection();
        if (!collection->Read(archive, context)) {
            collections.RemoveCollection(collection);
            return false;
        }
    }
    return true;
}

} // namespace

bool CBinarySaver::Load(const wchar_t* path, CMUniverse* universe)
{
    if (!path || !universe)
        return false;
    BusyTurns turns;
    SceneFile file(turns);
    const std::string utf8Path = wide2utf(path);
    if (!file.Open(utf8Path.c_str(), CFileSZ::kRead))
        return false;
    const std::wstring sceneFolder = SplitPath(utf8Path).Folder();

    unsigned char header[kHeaderBytes];
    if (file.Read(header, kHeaderBytes) != static_cast<uint32_t>(kHeaderBytes))
        return false;
    int32_t magic = 0;
    float version = 0.0f;
    std::memcpy(&magic, header + 4, sizeof(magic));
    std::memcpy(&version, header + 8, sizeof(version));
    if (magic != kMagic)
        return false;
    MvrFileVersion = version;
    if (!(version >= kLowestVersion)) {
        ShowMessage(kWrongFormatText);
        return false;
    }
    const SceneReadContext context = MakeReadContext(universe, version);
    const bool idsOnly = header[12] != 0;
    const int64_t fileLength = file.GetLength();

    // A frame cut short or pointing outside the file leaves no way to find the sections after
    // it: what it held is dropped, the sections before it are kept, and the scene is finished.
    bool framesIntact = true;
    for (int section = kTextures; section <= kPaths; ++section) {
        turns.Give();
        ArchiveStreams frame(&file, &file);
        int32_t length = 0;
        if (!ReadValue(frame, length)) {
            framesIntact = false;
            LogSectionFailure(section, __LINE__);
            break;
        }
        const int64_t start = file.GetPosition();
        if (length < 0 || start < 0 || length > fileLength - start) {
            framesIntact = false;
            LogSectionFailure(section, __LINE__);
            break;
        }
        bool ok = false;
        switch (section) {
        case kTextures:
            ok = universe->GetTextureManager() && universe->GetTextureManager()->ReadTextureSection(file, sceneFolder);
            break;
        case kImagePaths:
            ok = universe->environment.ReadImagePaths(file);
            ok = ok && ReadClassAliasTable(file, start + length);
            break;
        case kMaterials:
            ok = universe->materialManager.ReadMaterialSection(&file, universe->merging);
            break;
        case kGeometry:
            ok = idsOnly ? universe->meshManager.ReadGeometryIds(&file) : universe->meshManager.ReadGeometryBlock(&file, context);
            break;
        case kUniverseRecord: {
            // The node tree asks for the bytes left at every record; a memory copy of the
            // section answers without a system call each time, and keeps the tree inside it.
            std::vector<unsigned char> body;
            if (!ReadSectionBody(file, length, body, turns)) {
                framesIntact = false;
                break;
            }
            SectionCopy memory(body, turns);
            ArchiveStreams archive(&memory, &memory);
            ok = universe->LoadRecord(archive, context);
            break;
        }
        case kPaths: {
            std::vector<unsigned char> body;
            if (!ReadSectionBody(file, length, body, turns)) {
                framesIntact = false;
                break;
            }
            SectionCopy memory(body, turns);
            ArchiveStreams archive(&memory, &memory);
            ok = ReadPathSection(archive, *universe, context);
            break;
        }
        default:
            break;
        }
        if (!ok)
            LogSectionFailure(section, __LINE__);
        if (!framesIntact)
            break;
        // Whatever the reader took, the next section starts where the frame says.
        file.Seek(start + length, 0);
    }
    // The paths of an earlier scene never outlive the load, whether or not its paths were read.
    if (!framesIntact && !universe->merging)
        universe->pathCollections.Clear();

    if (!universe->merging) {
        universe->NotifySceneLoaded();
        CMWindow* window = universe->GetWindow();
        if (window && window->GetRoot())
            window->GetRoot()->PropagateShown(-1);
    }
    file.Close();
    return framesIntact;
}
