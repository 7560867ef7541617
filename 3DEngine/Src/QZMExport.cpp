#include "QZMExport.h"

#include "GenTextureManager.h"
#include "GeomMash.h"
#include "MGeometry.h"
#include "MImage.h"
#include "MNode.h"
#include "MSwitcher.h"
#include "MUniverse.h"
#include "MatTable.h"
#include "PolySection.h"
#include "QZMPrefetch.h"

#include "LoadMessages.h"
#include "OglTextureInfo.h"
#include "RenderDevice.h"

#include "ShowMessage.h"

#include "BusyTurn.h"

#include "ArchiveString.h"
#include "IOUtils.h"
#include "TextFormat.h"

#include "QzFileIO.h"
#include "QzFolderFile.h"
#include "QzLog.h"
#include "QzUnicode.h"
#include "QzZip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <map>
#include <new>
#include <stdexcept>

namespace {

// Reads the unpacked package where the unzipper left it: copying hundreds of megabytes into
// a stream of its own cost more than reading them. Passed once, front to back, so with an
// owner the part behind the reader goes back to the system every step bytes: nothing refers
// into it after it is read, except the bytes last taken, which stay until they are let go.
class UnpackedReader final : public BasicQzStream {
public:
    UnpackedReader(const unsigned char* data, std::size_t length, CUnZip* owner = nullptr,
                   std::size_t step = CQZMExport::kGiveBackStep)
        : m_data(data), m_length(length), m_owner(owner), m_step(std::max<std::size_t>(step, 1)),
          m_nextGiveBack(m_step)
    {
    }
    uint32_t Read(void* buffer, uint32_t count) override
    {
        const std::size_t n = std::min<std::size_t>(count, m_length - m_position);
        if (n > 0)
            std::memcpy(buffer, m_data + m_position, n);
        m_position += n;
        GiveBackBehind(m_position);
        return static_cast<uint32_t>(n);
    }
    bool Write(const void*, uint32_t) override { return false; }
    // Only a stream without an owner is read again.
    void SeekToBegin() override { m_position = 0; }
    int64_t GetLength() override { return static_cast<int64_t>(m_length); }
    int64_t BytesLeft() override { return static_cast<int64_t>(m_length - m_position); }
    // The next count bytes where they lie, passed over; count must not pass the end. They
    // stay until LetGo or the next Take.
    const unsigned char* Take(std::size_t count)
    {
        m_kept = m_position;
        const unsigned char* at = m_data + m_position;
        m_position += count;
        return at;
    }
    void LetGo()
    {
        m_kept = SIZE_MAX;
        GiveBackBehind(m_position);
    }
    // Passes over count bytes that nothing reads.
    void Skip(std::size_t count)
    {
        m_position += count;
        GiveBackBehind(m_position);
    }

private:
    void GiveBackBehind(std::size_t position)
    {
        if (!m_owner || position < m_nextGiveBack)
            return;
        const std::size_t upTo = std::min(position, m_kept);
        if (upTo < m_nextGiveBack)
            return;
        m_owner->GiveBackBefore(upTo);
        m_nextGiveBack = upTo + m_step;
    }

    const unsigned char* m_data;
    std::size_t m_length;
    std::size_t m_position = 0;
    CUnZip* m_owner;
    std::size_t m_step;
    std::size_t m_nextGiveBack;
    std::size_t m_kept = SIZE_MAX;
};

constexpr char kMagic[4] = {'F', 'M', 'Z', 'Q'};
constexpr int32_t kFirstNewerVersion = 12;
constexpr const wchar_t* kNewerVersionText =
    L"To View this style in 3D please download and install the latest version of QZM viewer.\n \n ";
constexpr const wchar_t* kContactVendorText = L" \n Or Contact your vendor.";
constexpr const wchar_t* kLogoTextureName = L"Logo.jpg";
constexpr const wchar_t* kLogoGroupName = L"Logo";
constexpr const wchar_t* kFrontLogoName = L"TopLeft_F";
constexpr const wchar_t* kBackLogoName = L"TopLeft_B";
constexpr const char* kOutOfMemoryText = "there is not enough memory to read it";
// A version-0 material entry: 14 floats and at least the one-byte length of its name.
constexpr int64_t kSmallestOldEntryBytes = 57;

bool ReadInt(ArchiveStreams& in, int32_t& value)
{
    return ReadValue(in, value);
}

bool ReadFlag(ArchiveStreams& in, bool& value)
{
    uint8_t byte = 0;
    const bool ok = ReadValue(in, byte);
    value = byte != 0;
    return ok;
}

std::string TooLarge(const char* what)
{
    return std::string(what) + " is larger than the rest of the file can hold";
}

// A mesh record alone, with empty names and no sections, takes more than this.
constexpr int64_t kSmallestMeshBytes = 32;

// A count of blocks that each take at least minBlockBytes; below 1 means none. A count the
// rest of the stream cannot hold marks the record failed and says so in failure.
bool ReadCount(ArchiveStreams& in, int32_t& count, int64_t minBlockBytes, const char* what, std::string& failure)
{
    if (!ReadInt(in, count))
        return false;
    if (count < 1) {
        count = 0;
        return true;
    }
    if (count > in.input->BytesLeft() / minBlockBytes) {
        in.failed = true;
        failure = TooLarge(what);
        return false;
    }
    return true;
}

CMGeometry* FindGeometryNode(CMUniverse* universe, const wchar_t* name)
{
    return dynamic_cast<CMGeometry*>(universe->FindNode(name));
}

void HideNode(CMUniverse* universe, const wchar_t* name)
{
    if (CMNode* node = universe->FindNode(name))
        node->Hide();
}

// The version-0 table of old packages: a name, a count and that many entries.
bool ReadOldTable(ArchiveStreams& in, CMatTable& table, std::string& failure)
{
    std::wstring name;
    ReadString(in, name);
    table.SetName(name.c_str());
    int32_t count = 0;
    if (in.failed || !ReadCount(in, count, kSmallestOldEntryBytes, "a material table's entry count", failure))
        return false;
    for (int32_t i = 0; i < count && !in.failed; ++i) {
        GiveBusyTurn();
        CEntryTable entry = CMatTable::BlankEntry();
        entry.Read(in, 0);
        table.AddReadEntry(std::move(entry));
    }
    return !in.failed;
}

} // namespace

CQZMExport::~CQZMExport() = default;

std::string CQZMExport::UnpackOutOfMemoryReason(std::size_t unpackedBytes, std::size_t allowedBytes)
{
    const std::string unpacked = std::to_string(unpackedBytes >> 20) + " MB unpacked";
    if (unpackedBytes >= allowedBytes)
        return std::string(kOutOfMemoryText) + " (" + unpacked + ")";
    const std::string allowed = " of the " + std::to_string(allowedBytes >> 20) + " MB allowed";
    if (unpackedBytes == 0)
        return std::string(kOutOfMemoryText) + " (" + unpacked + ": not even 1 MB" + allowed + " could be reserved)";
    return std::string(kOutOfMemoryText) + " (" + unpacked + ": only " + std::to_string(unpackedBytes >> 20) + " MB" +
           allowed + " could be reserved)";
}

std::wstring CQZMExport::UnpackFolder() const
{
    if (!unpackFolder.empty())
        return unpackFolder.back() == L'/' ? unpackFolder : unpackFolder + L'/';
    // A folder of this process's own: another viewer unpacks files of the same names.
    return FormatW(L"%sQZM/", GetTempFolder(true));
}

bool CQZMExport::LoadFile(const wchar_t* path, CMNode* target, const SceneReadContext& scene)
{
    m_failure.clear();
    std::vector<unsigned char> bytes;
    std::string failure;
    if (!ReadStylePackageFile(path, bytes, failure))
        return Fail(std::move(failure));
    return LoadBuffer(bytes.data(), static_cast<int>(bytes.size()), target, scene);
}

bool CQZMExport::LoadPrefetched(CQZMPrefetch& prefetch, CMNode* target, const SceneReadContext& scene)
{
    m_failure.clear();
    BeginLoadMessages();
    prefetch.Wait();
    if (!prefetch.GetReadFailure().empty())
        return Fail(prefetch.GetReadFailure());
    try {
        // The checks and their order are ReadPackage's.
        universe = scene.universe;
        if (!universe || !scene.tables || !target)
            return Fail("the target node is in no scene");
        if (prefetch.GetFileLength() == 0)
            return Fail("the file is empty");
        switch (prefetch.GetUnpack()) {
        case CQZMPrefetch::Unpack::Done: {
            // Unpacked quietly ahead: the line a direct unpack writes comes here, in its place.
            if (prefetch.GetBytesAfterStream() > 0)
                CUnZip::LogBytesAfterStream(prefetch.GetBytesAfterStream());
            CQZMMeshRecords* records = prefetch.GetMeshRecords();
            const bool usable = records && records->headerRead && records->sceneVersion == scene.sceneVersion;
            // Read again below: what was read ahead goes first, so as not to be held twice.
            if (records && !usable) {
                records->meshes.clear();
                records->emptyMeshes.clear();
            }
            CUnZip* unpacked = prefetch.GetUnpacked();
            // Where a part still to be read has gone back (the records were read for another
            // scene version, or the stream was read before), the file is read again as a
            // direct load reads it.
            if (!unpacked || unpacked->GetGivenBack() > (usable ? records->end : 0)) {
                prefetch.DropUnpacked();
                std::vector<unsigned char> bytes;
                std::string failure;
                if (!ReadStylePackageFile(prefetch.GetPath().c_str(), bytes, failure))
                    return Fail(std::move(failure));
                return ReadPackage(bytes.data(), static_cast<int>(bytes.size()), target, scene);
            }
            return ReadUnpacked(*unpacked, target, scene, usable ? records : nullptr);
        }
        case CQZMPrefetch::Unpack::OutOfMemory:
            return Fail(UnpackOutOfMemoryReason(prefetch.GetUnpackedBeforeFailure(), prefetch.GetOutputAllowed()));
        default:
            // Unpacked again to log why, where the log expects it.
            return ReadPackage(prefetch.GetFileBytes().data(), static_cast<int>(prefetch.GetFileBytes().size()),
                               target, scene);
        }
    } catch (const std::bad_alloc&) {
        return Fail(kOutOfMemoryText);
    } catch (const std::length_error&) {
        return Fail(kOutOfMemoryText);
    }
}

bool CQZMExport::LoadBuffer(const void* bytes, int length, CMNode* target, const SceneReadContext& scene)
{
    m_failure.clear();
    BeginLoadMessages();
    try {
        return ReadPackage(bytes, length, target, scene);
    } catch (const std::bad_alloc&) {
        return Fail(kOutOfMemoryText);
    } catch (const std::length_error&) {
        return Fail(kOutOfMemoryText);
    }
}

bool CQZMExport::Fail(std::string reason)
{
    if (m_failure.empty())
        m_failure = std::move(reason);
    return false;
}

// The state of one package read, shared by the readers of its parts.
struct CQZMExport::PackageRead {
    PackageRead(UnpackedReader& source, const SceneReadContext& context) : stream(source), in(&source, nullptr)
    {
        universe = context.universe;
        tables = context.tables;
        textures = context.textures;
        device = universe ? universe->GetDevice() : nullptr;
        // The package carries the material tables of its meshes; none is looked up by name.
        // Their textures are bound once the records are read.
        meshScene = context;
        meshScene.tables = nullptr;
        meshScene.textures = nullptr;
        meshScene.arrayAddressSpace = &arrayAddressSpace;
    }
    PackageRead(const PackageRead&) = delete;

    UnpackedReader& stream;
    ArchiveStreams in;
    CMUniverse* universe = nullptr;
    CMatTableManager* tables = nullptr;
    CGenTextureManager* textures = nullptr;
    CRenderDevice* device = nullptr;
    SceneReadContext meshScene;
    // Shared by the arrays of every mesh of the package.
    int64_t arrayAddressSpace = kMaxArrayAddressSpace;
    std::wstring folder;
    std::string folderUtf8;
    bool folderUsable = false;
    // The file names made for names that could not be used as they are, and whose they are.
    std::map<std::string, std::wstring> madeNames;
    CQZMMeshRecords::Header header;
    // Without a scene (on the prefetch thread) nothing is shown: the load is left to the scene.
    bool quiet = false;
    // The bytes of the file being passed on, where they lie in the unpacked package.
    const unsigned char* data = nullptr;
    std::size_t dataSize = 0;

    // size bytes, checked against what is left; a negative size is read as none.
    bool ReadBlob(int32_t size)
    {
        LetGoOfBlob();
        if (size <= 0)
            return !in.failed;
        if (size > stream.BytesLeft()) {
            in.failed = true;
            return false;
        }
        dataSize = static_cast<std::size_t>(size);
        data = stream.Take(dataSize);
        return true;
    }
    // Once the bytes of the last blob are written out.
    void LetGoOfBlob()
    {
        data = nullptr;
        dataSize = 0;
        stream.LetGo();
    }
};

bool CQZMExport::ReadPackage(const void* bytes, int length, CMNode* target, const SceneReadContext& scene)
{
    universe = scene.universe;
    if (!universe || !scene.tables || !target)
        return Fail("the target node is in no scene");
    if (!bytes || length <= 0)
        return Fail("the file is empty");

    CUnZip unzip(true);
    unzip.SetOutputLimit(maxUnpackedBytes);
    if (!unzip.UnZipBuffer(bytes, length)) {
        if (unzip.GetFailure() == CUnZip::Failure::OutOfMemory)
            return Fail(UnpackOutOfMemoryReason(unzip.GetUnpackedBeforeFailure(), unzip.GetOutputAllowed()));
        return Fail("it does not unpack as a style package");
    }
    return ReadUnpacked(unzip, target, scene);
}

void CQZMExport::ReadMeshRecords(const unsigned char* unpacked, std::size_t length, float sceneVersion,
                                 CQZMMeshRecords& out, CUnZip* owner, std::size_t giveBackStep)
{
    out = CQZMMeshRecords();
    out.sceneVersion = sceneVersion;
    SceneReadContext scene;
    scene.sceneVersion = sceneVersion;
    UnpackedReader stream(unpacked, length, owner, giveBackStep);
    PackageRead read(stream, scene);
    read.quiet = true;
    CQZMExport reader;
    try {
        if (!reader.ReadHeader(read))
            return;
        out.header = read.header;
        out.complete = reader.ReadMeshRecords(read, out.meshes, out.emptyMeshes);
    } catch (const std::bad_alloc&) {
        out.meshes.clear();
        out.emptyMeshes.clear();
        return;
    } catch (const std::length_error&) {
        out.meshes.clear();
        out.emptyMeshes.clear();
        return;
    }
    // Every way out of the records gives its reason; without one the scene reads them.
    if (!out.complete && reader.m_failure.empty()) {
        out.meshes.clear();
        out.emptyMeshes.clear();
        return;
    }
    out.failure = reader.m_failure;
    out.end = static_cast<std::size_t>(stream.GetLength() - stream.BytesLeft());
    out.headerRead = true;
}

bool CQZMExport::ReadUnpacked(CUnZip& unpacked, CMNode* target, const SceneReadContext& scene,
                              CQZMMeshRecords* records)
{
    const std::size_t length = unpacked.GetLength();
    UnpackedReader stream(unpacked.GetBuffer(), length, &unpacked, giveBackStep);
    PackageRead read(stream, scene);

    read.folder = UnpackFolder();
    read.folderUtf8 = wide2utf(read.folder);
    CreateDirectories(read.folderUtf8);
    // The folder must be ours and real before anything from the package goes into it.
    read.folderUsable = qz::IsOwnPrivateFolder(read.folderUtf8);

    if (records) {
        read.header = records->header;
        ApplyHeader(read.header);
        stream.Skip(std::min(records->end, length));
        AttachMeshes(read, records->meshes, records->emptyMeshes, target);
        if (!records->complete)
            return Fail(records->failure);
    } else {
        if (!ReadHeader(read))
            return false;
        ApplyHeader(read.header);
        if (!ReadMeshes(read, target))
            return false;
    }
    if (read.textures)
        read.textures->SetLoadAtOnce(true);
    if (!ReadTextures(read))
        return false;
    if (read.header.version >= 4 && !ReadMaskPairs(read))
        return false;
    if (read.header.version < 5) {
        HideNode(universe, kLogoGroupName);
    } else if (!ReadLogo(read) || !ReadExtras(read)) {
        return false;
    }

    if (target->AreBoundsValid())
        CMNode::InvalidateBounds(target);
    return true;
}

bool CQZMExport::Stop(PackageRead& read, const char* block, const char* damaged)
{
    // The first reason found wins; a count or size that did not fit has given its own.
    if (read.in.failed || read.stream.BytesLeft() == 0)
        return Fail(std::string("the file ends inside ") + block);
    return Fail(damaged ? std::string(damaged) : std::string(block) + " is damaged");
}

namespace {

constexpr const char* kLogSource = "..\\Src\\QZMExport";
constexpr int kWriteFailureLevel = 3;

} // namespace

namespace {

// The longest file name the file systems here take, in bytes.
constexpr std::size_t kLongestFileName = 255;

std::string HexOf(uint64_t value)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = digits[value & 0xF];
    return text;
}

} // namespace

std::string CQZMExport::UnpackedFileName(PackageRead& read, const std::wstring& name)
{
    const std::string utf8 = wide2utf(name);
    // Packages from systems that take longer names are written under a short name of their
    // own: the start of the name, a hash of the whole, and the extension, by which the image
    // format is told. Whoever uses the file is given the path it was written to.
    const std::size_t dot = utf8.rfind('.');
    const std::string extension = dot != std::string::npos && utf8.size() - dot <= 32 ? utf8.substr(dot) : "";
    std::size_t keep = std::min<std::size_t>(utf8.size() - extension.size(), 64);
    while (keep > 0 && (static_cast<unsigned char>(utf8[keep]) & 0xC0) == 0x80)
        --keep;  // never cut a character
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : utf8)
        hash = (hash ^ c) * 1099511628211ull;
    const std::string stem = utf8.substr(0, keep) + "~" + HexOf(hash);
    // Only the names made here are noted: a plain name keeps itself unless a name made earlier
    // in this package holds it, and a name made here passes over any file already written,
    // so no two names of a package share a file.
    const auto takenByAnother = [&](const std::string& candidate, bool written) {
        const auto made = read.madeNames.find(candidate);
        if (made != read.madeNames.end())
            return made->second != name;
        struct stat info;
        return written && ::lstat((read.folderUtf8 + candidate).c_str(), &info) == 0;
    };
    const bool plain = utf8.size() <= kLongestFileName;
    if (plain && !takenByAnother(utf8, false))
        return utf8;
    std::string candidate = stem + extension;
    for (int n = 2; takenByAnother(candidate, true); ++n)
        candidate = stem + "-" + std::to_string(n) + extension;
    read.madeNames[candidate] = name;
    return candidate;
}

// The written file's path, or empty when nothing was written: a name that could point outside
// the folder, or a file that cannot be created, is passed over, as a missing file would be; a
// write that fails says so in one line and leaves nothing. What is written is removed when the
// program ends, and only what is written here is handed on.
std::wstring CQZMExport::WriteUnpacked(PackageRead& read, const std::wstring& name)
{
    qz::FileIdentity identity;
    if (!read.folderUsable || !IsPlainFileName(name))
        return std::wstring();
    const std::string fileName = UnpackedFileName(read, name);
    const std::wstring path = read.folder + utf2Wide(fileName);
    if (!qz::WriteFileInFolder(read.folderUtf8, fileName, read.data, read.dataSize, &identity)) {
        const int error = errno;
        if (qz::GetLogLevel() >= kWriteFailureLevel)
            qz::WriteLogRaw(FormatA("cannot write unpacked file %s: %s", qz::Printable(wide2utf(path)).c_str(),
                                    std::strerror(error)),
                            kLogSource, __LINE__, kWriteFailureLevel);
        return std::wstring();
    }
    read.LetGoOfBlob();
    qz::RemoveFileAtExit(wide2utf(path), identity);
    universe->environment.AddUnpackedFile(name, path, identity);
    return path;
}

bool CQZMExport::ReadHeader(PackageRead& read)
{
    ArchiveStreams& in = read.in;
    char magic[4] = {};
    if (!ReadInt(in, read.header.version) || !ReadBytes(in, magic, sizeof(magic)) || std::memcmp(magic, kMagic, 4) != 0)
        return Fail("it is not a style package");
    if (read.header.version >= kFirstNewerVersion) {
        if (!read.quiet)
            ShowMessage((kNewerVersionText + downloadLocation + kContactVendorText).c_str());
        return Fail(FormatA("it needs a newer viewer (package version %d)", read.header.version));
    }
    if (read.header.version < 5)
        return true;

    CQZMMeshRecords::Header& header = read.header;
    int32_t unused = 0;
    ReadInt(in, unused);
    ReadInt(in, unused);
    ReadFlag(in, header.logo);
    ReadFlag(in, header.keepBack);
    for (bool& keep : header.keepCorners)
        ReadFlag(in, keep);
    ReadInt(in, unused);
    ReadInt(in, header.logoSize);
    ReadFlag(in, header.second);
    ReadInt(in, unused);
    ReadInt(in, header.secondImageSize);
    if (in.failed)
        return Stop(read, "the package header");
    header.flagsRead = true;
    return true;
}

void CQZMExport::ApplyHeader(const CQZMMeshRecords::Header& header)
{
    // Packages before version 5 leave the flags as they were.
    if (!header.flagsRead)
        return;
    logoPresent = header.logo;
    keepBackLogos = header.keepBack;
    keepTopLeft = header.keepCorners[0];
    keepTopRight = header.keepCorners[1];
    keepBottomLeft = header.keepCorners[2];
    keepBottomRight = header.keepCorners[3];
    secondImagePresent = header.second;
}

bool CQZMExport::ReadMeshes(PackageRead& read, CMNode* target)
{
    std::vector<CQZMMeshRecords::Mesh> records;
    std::deque<EmptyMeshRecord> empty;
    const bool ok = ReadMeshRecords(read, records, empty);
    // What was read whole before a failure stays, as it would have been attached mesh by mesh.
    AttachMeshes(read, records, empty, target);
    return ok;
}

bool CQZMExport::ReadMeshRecords(PackageRead& read, std::vector<CQZMMeshRecords::Mesh>& records,
                                 std::deque<EmptyMeshRecord>& empty)
{
    ArchiveStreams& in = read.in;
    const int32_t version = read.header.version;
    int32_t meshCount = 0;
    if (!ReadCount(in, meshCount, 1, "the mesh count", m_failure))
        return Stop(read, "the package header");
    // Only as many as the bytes left can hold: growing the list by doubling would hold it
    // up to three times over.
    records.reserve(records.size() +
                    static_cast<std::size_t>(std::min<int64_t>(meshCount, in.input->BytesLeft() / kSmallestMeshBytes)));
    for (int32_t m = 0; m < meshCount; ++m) {
        // Millions of tiny records take seconds, though each takes next to nothing.
        GiveBusyTurn();
        // Kept out of the mesh list, which only the main thread may change, until attached.
        auto mesh = std::make_shared<CGeomMash>(read.universe, CGeomMash::Unlisted{});
        auto table = std::make_shared<CMatTable>(read.tables);
        if (version < 7 ? !ReadOldTable(in, *table, m_failure) : !table->Read(in))
            return Stop(read, "a mesh's material table", "a mesh's material table has an unknown version or too many entries");
        bool autoTransparency = version < 7;
        if (version >= 8 && !ReadFlag(in, autoTransparency))
            return Stop(read, "a mesh record");
        const bool meshRead = mesh->Read(in, version < 7, read.meshScene);
        if (!meshRead && mesh->ReadRanOutOfMemory())
            return Fail(kOutOfMemoryText);
        if (!meshRead || in.failed)
            return Stop(read, "a mesh record", "a mesh record holds a count the rest of the file cannot hold or a "
                                                "section of a newer version");
        if (version >= 9 && !ReadSectionTables(read, *mesh))
            return false;
        mesh->autoTransparency = autoTransparency ? 1 : 0;
        EmptyMeshRecord sectionless;
        if (EmptyMeshRecord::From(*mesh, table, sectionless)) {
            empty.push_back(std::move(sectionless));
            records.push_back({nullptr});
            continue;
        }
        mesh->materialTable = std::move(table);
        records.push_back({std::move(mesh)});
    }
    return true;
}

void CQZMExport::AttachMeshes(PackageRead& read, std::vector<CQZMMeshRecords::Mesh>& records,
                              std::deque<EmptyMeshRecord>& empty, CMNode* target)
{
    CMatTableManager& tables = *read.tables;
    // A switcher shows a child by its place, which a group standing for many would move.
    const bool grouped = !dynamic_cast<CMSwitcher*>(target);
    const std::size_t attached = records.size() - (grouped ? std::min(empty.size(), records.size()) : 0);
    meshes.reserve(meshes.size() + attached);
    target->ReserveChildren(attached + (grouped ? std::min(empty.size(), attached + 1) : 0));
    CMEmptyMeshes* group = nullptr;
    for (CQZMMeshRecords::Mesh& record : records) {
        GiveBusyTurn();
        if (!record.mesh) {
            // Taken from the front, so that the records are not held twice.
            EmptyMeshRecord sectionless = std::move(empty.front());
            empty.pop_front();
            if (grouped) {
                // The table the cache would have had from the mesh.
                tables.AddTable(sectionless.MakeTable(&tables));
                if (!group) {
                    group = new CMEmptyMeshes(universe, &tables);
                    target->AddChild(group);
                }
                group->Add(std::move(sectionless));
                continue;
            }
            record.mesh = sectionless.MakeMesh(universe);
            record.mesh->materialTable = sectionless.MakeTable(&tables);
        }
        // A group stands for a run of such meshes only, so that they keep their place.
        group = nullptr;
        const std::shared_ptr<CGeomMash>& mesh = record.mesh;
        // Records read without the scene meet it here.
        mesh->JoinList();
        mesh->universe = universe;
        // Set below as the record's table, which then updates the transparency.
        const std::shared_ptr<CMatTable> table = std::move(mesh->materialTable);
        table->SetOwner(&tables);
        if (read.header.version < 9)
            mesh->LoadSectionTables(tables);
        else
            for (CPolySection* section : mesh->sections) {
                GiveBusyTurn();
                if (section && section->materialTable)
                    section->materialTable->SetOwner(&tables);
            }
        mesh->LoadTexturesAfterRead(read.textures, read.header.version < 7);
        mesh->SetMaterialTable(table);
        tables.AddTable(table);

        auto* node = new CMGeometry();
        target->AddChild(node);
        // Made for the node alone: the mesh keeps no wide copy of its name.
        node->SetName(mesh->WideName().c_str());
        node->SetGeometry(mesh);
        meshes.push_back(mesh);
    }
    records.clear();
}

bool CQZMExport::ReadSectionTables(PackageRead& read, CGeomMash& mesh)
{
    ArchiveStreams& in = read.in;
    int32_t tableCount = 0;
    if (!ReadCount(in, tableCount, 1, "a mesh's section-table count", m_failure))
        return Stop(read, "a mesh record");
    // Only the tables a section names are kept: the others would cost memory for bytes
    // nothing uses.
    std::map<std::wstring, CMatTablePtr> sectionTables;
    for (CPolySection* section : mesh.sections) {
        if (section && !section->materialTableName.empty())
            sectionTables.emplace(section->materialTableName, nullptr);
    }
    // Tables no section names are read into one table that is then dropped.
    CMatTable unnamed;
    std::wstring key;
    for (int32_t t = 0; t < tableCount; ++t) {
        GiveBusyTurn();
        ReadString(in, key);
        auto named = in.failed ? sectionTables.end() : sectionTables.find(key);
        CMatTablePtr sectionTable =
            named != sectionTables.end() ? std::make_shared<CMatTable>(read.tables) : CMatTablePtr();
        CMatTable& target = sectionTable ? *sectionTable : unnamed;
        if (in.failed || !target.Read(in))
            return Stop(read, "a mesh record", "a section's material table has an unknown version or too many entries");
        if (sectionTable)
            named->second = std::move(sectionTable);
    }
    for (CPolySection* section : mesh.sections) {
        if (section && !section->materialTableName.empty())
            section->SetMaterialTable(sectionTables[section->materialTableName]);
    }
    return true;
}

bool CQZMExport::ReadTextures(PackageRead& read)
{
    ArchiveStreams& in = read.in;
    CGenTextureManager* textures = read.textures;
    int32_t textureCount = 0;
    if (!ReadCount(in, textureCount, 1, "the texture count", m_failure))
        return Stop(read, "the texture list");
    for (int32_t t = 0; t < textureCount; ++t) {
        // Each record may write a file: thousands take seconds.
        GiveBusyTurn();
        std::wstring name;
        ReadString(in, name);
        int32_t srgb = 1;
        if (read.header.version >= 10)
            ReadInt(in, srgb);
        if (in.failed)
            return Stop(read, "a texture record");
        std::shared_ptr<CGenTextureInfo> found = textures ? textures->FindTexture(name.c_str()) : nullptr;
        if (found) {
            if (!found->Load(in, read.header.version > 2))
                return Stop(read, "a texture record");
        } else {
            // Only to pass over the record of a texture nothing uses.
            std::shared_ptr<CGenTextureInfo> skipped =
                read.device ? read.device->CreateTexture(nullptr, universe) : nullptr;
            if (!skipped)
                skipped = std::make_shared<OglTextureInfo>(nullptr, nullptr, universe);
            if (!skipped->Load(in, read.header.version > 2))
                return Stop(read, "a texture record");
        }
        int32_t size = 0;
        if (!ReadInt(in, size) || !read.ReadBlob(size))
            return Stop(read, "a texture record");
        const std::wstring written = WriteUnpacked(read, name);
        if (found) {
            // Only a file written here is the texture's image.
            found->SetResolvedPath(written);
            found->SetSRGB(srgb != 0);
        }
    }
    return true;
}

bool CQZMExport::ReadMaskPairs(PackageRead& read)
{
    ArchiveStreams& in = read.in;
    CGenTextureManager* textures = read.textures;
    int32_t pairCount = 0;
    if (!ReadCount(in, pairCount, 2, "the texture-mask pair count", m_failure))
        return Stop(read, "the texture-mask pair list");
    for (int32_t p = 0; p < pairCount; ++p) {
        GiveBusyTurn();
        std::wstring colourName;
        std::wstring maskName;
        ReadString(in, colourName);
        ReadString(in, maskName);
        if (in.failed)
            return Stop(read, "a texture-mask pair");
        std::shared_ptr<CGenTextureInfo> colour = textures ? textures->FindTexture(colourName.c_str()) : nullptr;
        std::shared_ptr<CGenTextureInfo> mask = textures ? textures->FindTexture(maskName.c_str()) : nullptr;
        if (colour && mask) {
            colour->SetMaskTexture(mask, false);
            colour->SetRole(CGenTextureInfo::kRoleColourWithMask);
        }
    }
    return true;
}

bool CQZMExport::ReadLogo(PackageRead& read)
{
    if (!logoPresent) {
        HideNode(universe, kLogoGroupName);
        return true;
    }
    std::wstring name;
    if (!read.ReadBlob(read.header.logoSize))
        return Stop(read, "the logo");
    ReadString(read.in, name);
    if (read.in.failed)
        return Stop(read, "the logo");
    const std::wstring path = WriteUnpacked(read, name);
    if (!path.empty()) {
        SetLogoTexture(read.textures, FindGeometryNode(universe, kFrontLogoName), path.c_str());
        CMGeometry* back = FindGeometryNode(universe, kBackLogoName);
        SetLogoTexture(read.textures, back, path.c_str());
        FitLogoAspect(read.textures, back, path.c_str());
    }
    const std::pair<const wchar_t*, bool> corners[] = {
        {L"TopLeft", keepTopLeft}, {L"TopRight", keepTopRight},
        {L"BottomLeft", keepBottomLeft}, {L"BottomRight", keepBottomRight}};
    for (const auto& [corner, keep] : corners) {
        if (!keep)
            HideNode(universe, corner);
    }
    if (!keepBackLogos) {
        for (const wchar_t* back : {L"TopLeft_B", L"TopRight_B", L"BottomLeft_B", L"BottomRight_B"})
            HideNode(universe, back);
    }
    return true;
}

bool CQZMExport::ReadExtras(PackageRead& read)
{
    ArchiveStreams& in = read.in;
    if (secondImagePresent) {
        std::wstring name;
        if (!read.ReadBlob(read.header.secondImageSize))
            return Stop(read, "the second image");
        ReadString(in, name);
        if (in.failed)
            return Stop(read, "the second image");
        WriteUnpacked(read, name);
    }
    int32_t extraCount = 0;
    if (!ReadCount(in, extraCount, 5, "the extra file count", m_failure))
        return Stop(read, "the extra file list");
    for (int32_t e = 0; e < extraCount; ++e) {
        GiveBusyTurn();
        std::wstring name;
        int32_t size = 0;
        ReadString(in, name);
        if (in.failed || !ReadInt(in, size) || !read.ReadBlob(size))
            return Stop(read, "an extra file");
        WriteUnpacked(read, name);
    }
    return true;
}

void CQZMExport::SetLogoTexture(CGenTextureManager* textures, CMGeometry* logoNode, const wchar_t* imagePath)
{
    if (!logoNode || !textures || !imagePath)
        return;
    if (std::shared_ptr<CGenTextureInfo> logo = textures->LoadTexture(kLogoTextureName, true)) {
        logo->SetResolvedPath(imagePath);
        logo->Update();
    }
}

void CQZMExport::FitLogoAspect(CGenTextureManager* textures, CMGeometry* logoNode, const wchar_t*)
{
    if (!logoNode || !textures)
        return;
    std::shared_ptr<CGenTextureInfo> logo = textures->LoadTexture(kLogoTextureName, true);
    if (!logo)
        return;
    int width = logo->GetWidth();
    int height = logo->GetHeight();
    const MImage image = logo->GetImage();
    if (image.HasPixels()) {
        width = image.GetWidth();
        height = image.GetHeight();
        logo->SetTransparent(true);
    }
    // An image without a size has no aspect to fit.
    if (width <= 0 || height <= 0)
        return;
    CVect3D scale{1.0f, 1.0f, 1.0f};
    if (width < height)
        scale.x = static_cast<float>(width) / static_cast<float>(height);
    else
        scale.z = static_cast<float>(height) / static_cast<float>(width);
    if (const std::shared_ptr<CGeomMash>& mesh = logoNode->GetGeometry())
        mesh->SetScale(scale, nullptr);
}
