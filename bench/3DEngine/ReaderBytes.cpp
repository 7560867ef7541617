// The heap a reader takes per byte its record stores, for the readers' per-entry containers:
// each record is built in memory and read once under the allocation probe; what it allocates
// (frees not subtracted) and the most it holds at once, beyond the same record without the
// entries, are divided by the entries' stored bytes. Run by hand.
#include "AllocationProbe.h"
#include "NrbFixtures.h"
#include "QzmPackageWriter.h"

#include "Environment.h"
#include "MatTable.h"
#include "MObject.h"
#include "MPath.h"
#include "NurbsGeom.h"
#include "ObjectCreator.h"
#include "PolySection.h"
#include "SceneReadContext.h"

#include "MRootNode.h"
#include "MUniverse.h"
#include "NullRenderDevice.h"
#include "OglTextureInfo.h"
#include "QZMExport.h"
#include "TempDir.h"

#include "ArchiveStreams.h"
#include "ArchiveString.h"
#include "FileSZ.h"
#include "MemFileSZ.h"
#include "QzUnicode.h"

#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

struct Heap {
    std::size_t allocated;
    std::size_t peak;
    // What the read left held; only the package loads fill it.
    int64_t held = 0;
};

// What read over bytes allocates and holds.
Heap Allocated(const qzm::Bytes& bytes, const std::function<bool(BasicQzStream&)>& read)
{
    CMemFileSZ in(bytes.data(), bytes.size());
    AllocationProbe probe;
    if (!read(in))
        std::printf("  (the read failed)\n");
    return {probe.Total(), probe.Peak()};
}

// The same through a file, for readers that take one.
Heap AllocatedFromFile(const qzm::Bytes& bytes, const std::function<bool(CFileSZ&)>& read)
{
    char path[] = "/tmp/qz-reader-bytes-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return {0, 0};
    close(fd);
    CFileSZ file;
    file.Open(path, CFileSZ::kRead);
    Heap heap{0, 0};
    {
        AllocationProbe probe;
        if (!read(file))
            std::printf("  (the read failed)\n");
        heap = {probe.Total(), probe.Peak()};
    }
    file.Close();
    unlink(path);
    return heap;
}

void Show(const char* name, std::size_t stored, Heap with, Heap without)
{
    auto per = [stored](std::size_t a, std::size_t b) {
        return a > b ? static_cast<double>(a - b) / static_cast<double>(stored) : 0.0;
    };
    std::printf("%-46s %12zu %10.2f %10.2f\n", name, stored, per(with.allocated, without.allocated),
                per(with.peak, without.peak));
}

qzm::Bytes SectionBytes(const qzm::Section& s)
{
    qzm::Writer w;
    s.Write(w);
    return w.Data();
}

void SharedVertices()
{
    qzm::Section plain;
    plain.vertices.resize(4096);
    for (const bool identical : {false, true}) {
        qzm::Section s = plain;
        std::size_t stored = 0;
        for (int32_t v = 0; v < 2000; ++v) {
            std::vector<int32_t> others(1000);
            for (int32_t k = 0; k < 1000; ++k)
                others[static_cast<std::size_t>(k)] = (identical ? 0 : v) + k;
            stored += 8 + 4 * others.size();
            s.sharedVertices.emplace_back(v, std::move(others));
        }
        auto read = [](BasicQzStream& in) {
            CPolySection section;
            ArchiveStreams archive(&in, nullptr);
            return section.Read(archive);
        };
        Show(identical ? "shared vertices: 2,000 x the same 1,000" : "shared vertices: 2,000 sets of 1,000", stored,
             Allocated(SectionBytes(s), read), Allocated(SectionBytes(plain), read));
    }
}

void MaterialEntries()
{
    for (const bool identical : {false, true}) {
        qzm::Table table;
        table.entries.assign(200000, qzm::Entry{});
        for (std::size_t i = 0; i < table.entries.size(); ++i)
            table.entries[i].opacity = identical ? 0.5f : static_cast<float>(i);
        qzm::Table empty = table;
        empty.entries.clear();
        qzm::Writer w, e;
        table.Write(w);
        empty.Write(e);
        auto read = [](BasicQzStream& in) {
            CMatTable t;
            ArchiveStreams archive(&in, nullptr);
            return t.Read(archive);
        };
        Show(identical ? "material entries: 200,000 identical" : "material entries: 200,000 different",
             w.Data().size() - e.Data().size(), Allocated(w.Data(), read), Allocated(e.Data(), read));
    }
}

void NodeProperties()
{
    // Integer properties under distinct keys of 6 bytes.
    for (const std::size_t keyLength : {3u, 6u, 20u}) {
        qzm::Writer w, e;
        w.String("Node").Int32(100000);
        e.String("Node").Int32(0);
        for (int i = 0; i < 100000; ++i) {
            std::string key = std::to_string(i);
            key.insert(0, keyLength > key.size() ? keyLength - key.size() : 0, 'k');
            w.String(key).Int32(1).Int32(i);
        }
        auto read = [](BasicQzStream& in) {
            CMObject object;
            ArchiveStreams archive(&in, nullptr);
            return object.Load(archive);
        };
        const std::string name = "node properties: 100,000, keys of " + std::to_string(keyLength) + "+";
        Show(name.c_str(), w.Data().size() - e.Data().size(), Allocated(w.Data(), read), Allocated(e.Data(), read));
    }
}

void ImagePaths()
{
    for (const std::size_t length : {0u, 8u, 40u}) {
        qzm::Writer w, e;
        w.Int32(100000);
        e.Int32(0);
        for (int i = 0; i < 100000; ++i)
            w.String(std::string(length, 'p'));
        auto read = [](CFileSZ& file) {
            CEnvironment environment;
            return environment.ReadImagePaths(file);
        };
        const std::string name = "image paths: 100,000 of " + std::to_string(length) + " bytes";
        Show(name.c_str(), w.Data().size() - e.Data().size(), AllocatedFromFile(w.Data(), read),
             AllocatedFromFile(e.Data(), read));
    }
}

void AliasPairs()
{
    qzm::Writer w, e;
    w.Int32(100000);
    e.Int32(0);
    for (int i = 0; i < 100000; ++i)
        w.String("a" + std::to_string(i)).String("NoSuchClass");
    const auto read = [](CFileSZ& file) { return ReadClassAliasTable(file); };
    Show("alias pairs: 100,000 naming no class", w.Data().size() - e.Data().size(), AllocatedFromFile(w.Data(), read),
         AllocatedFromFile(e.Data(), read));
}

void PathKeys()
{
    qzm::Writer w, e;
    w.Int32(100000);
    e.Int32(0);
    for (int i = 0; i < 100000; ++i) {
        const float key[10] = {static_cast<float>(i), 0, 0, 0, 0, 0, 1, 1, 1, 1};
        w.Floats(key, 10);
    }
    auto read = [](BasicQzStream& in) {
        CMPath path(nullptr);
        ArchiveStreams archive(&in, nullptr);
        SceneReadContext context;
        context.sceneVersion = 2.0f;
        return path.ReadKeys(archive, context);
    };
    Show("path keys: 100,000 with stretch", w.Data().size() - e.Data().size(), Allocated(w.Data(), read),
         Allocated(e.Data(), read));
}

void Nurbs()
{
    auto read = [](BasicQzStream& in) {
        CNurbsGeom geom(nullptr);
        ArchiveStreams archive(&in, nullptr);
        return geom.LoadNrb(archive, nullptr, nullptr, false);
    };
    std::vector<NrbPatch> patches;
    for (int i = 0; i < 500; ++i)
        patches.push_back(MakeFlatPatch(4, 4, static_cast<float>(i), 0, 1));
    const RecordBytes::Bytes one = MakeNrb(1.6f, {patches[0]});
    const RecordBytes::Bytes all = MakeNrb(1.6f, patches);
    Show("NURBS patches: 500 of 4 x 4 points, tessellated", all.size() - one.size(), Allocated(all, read),
         Allocated(one, read));
    // Every edge names the 8 patches after it.
    NrbStitching lists(patches.size(), std::vector<std::vector<int32_t>>(4));
    for (std::size_t i = 0; i < patches.size(); ++i)
        for (auto& edge : lists[i])
            for (std::size_t k = 1; k <= 8; ++k)
                edge.push_back(static_cast<int32_t>((i + k) % patches.size()));
    const RecordBytes::Bytes stitched = MakeNrb(1.6f, patches, &lists);
    Show("NURBS stitch lists: 500 x 4 edges x 8", stitched.size() - all.size(), Allocated(stitched, read),
         Allocated(all, read));
}

// Records without GL, as a package makes them.
class TextureDevice : public NullRenderDevice {
public:
    std::shared_ptr<OglTextureInfo> CreateTexture(CGenTextureInfoTarget* owner, CMUniverse* universe) override
    {
        return std::make_shared<OglTextureInfo>(nullptr, owner, universe);
    }
};

// What loading the package allocates and holds, in a fresh universe; the unpacked stream
// is allocated in both reads alike.
Heap AllocatedByPackage(const qzm::Package& package, const std::string& unpack)
{
    const qzm::Bytes packed = qzm::Compress(package.Stream());
    CMUniverse universe;
    universe.AdoptDevice(std::make_unique<TextureDevice>());
    CMRootNode root(&universe);
    auto* group = new CMNode();
    root.AddChild(group);
    CQZMExport reader;
    reader.unpackFolder = utf2Wide(unpack);
    const SceneReadContext scene = MakeReadContext(&universe, kSceneVersionAfterOpen);
    AllocationProbe probe;
    if (!reader.LoadBuffer(packed.data(), static_cast<int>(packed.size()), group, scene))
        std::printf("  (the load failed: %s)\n", reader.GetFailureReason().c_str());
    return {probe.Total(), probe.Peak(), probe.Held()};
}

std::string TextureName(int i, const char* extension)
{
    char name[32];
    std::snprintf(name, sizeof(name), "t%06d%s", i, extension);
    return name;
}

void TextureRecords()
{
    TempDir dir;
    const std::string unpack = dir.File("unpack/");
    constexpr int kTextures = 20000;
    // The same sections, their colour textures named as images (a record each) or not.
    auto package = [&](const char* extension, int listed, const char* listExtension, std::size_t imageBytes) {
        qzm::Mesh mesh;
        for (int i = 0; i < kTextures; ++i) {
            qzm::Section s;
            s.colourTexture = TextureName(i, extension);
            mesh.sections.push_back(s);
        }
        qzm::Package p;
        p.meshes = {mesh};
        for (int i = 0; i < listed; ++i)
            p.textures.push_back({TextureName(i, listExtension), 1, 0, 1, 0, qzm::Bytes(imageBytes, 7)});
        return p;
    };
    const qzm::Package plain = package(".xyz", 0, "", 0);
    const qzm::Package named = package(".bmp", 0, "", 0);
    qzm::Package bare = plain;
    for (qzm::Section& s : bare.meshes[0].sections)
        s.colourTexture.clear();
    // A channel stores the same bytes either way; its name is the record's share.
    Show("texture records: 20,000 named by sections", (1 + TextureName(0, ".bmp").size()) * kTextures,
         AllocatedByPackage(named, unpack), AllocatedByPackage(plain, unpack));
    Show("section channels naming 20,000 textures", named.Stream().size() - bare.Stream().size(),
         AllocatedByPackage(named, unpack), AllocatedByPackage(bare, unpack));
    // The rule is per package: what the load holds per unpacked byte, and how far the stream
    // packs, for sections whose names are records and for the same sections without them.
    const qzm::Package none;
    for (const qzm::Package* p : {&named, &plain}) {
        const qzm::Bytes stream = p->Stream();
        const Heap heap = AllocatedByPackage(*p, unpack);
        const Heap empty = AllocatedByPackage(none, unpack);
        std::printf("  whole package, %s: %zu B unpacked from %zu B, peak %.2f per unpacked byte\n",
                    p == &named ? "records" : "no records", stream.size(), qzm::Compress(stream).size(),
                    static_cast<double>(heap.peak - empty.peak) / static_cast<double>(stream.size()));
    }
    struct ListCase {
        const char* name;
        const char* listExtension;
        std::size_t imageBytes;
    };
    for (const ListCase& c : {ListCase{"texture list: 20,000 of sections, no image", ".bmp", 0},
                              ListCase{"texture list: 20,000 of sections, 64 B image", ".bmp", 64},
                              ListCase{"texture list: 20,000 no section names", ".png", 0}}) {
        const qzm::Package listed = package(".bmp", kTextures, c.listExtension, c.imageBytes);
        Show(c.name, listed.Stream().size() - named.Stream().size(), AllocatedByPackage(listed, unpack),
             AllocatedByPackage(named, unpack));
    }
}

// Packages of many small objects that pack into almost nothing: what the load allocates and
// holds per stored byte of the objects, and what it leaves held per object.
void SmallObjects()
{
    TempDir dir;
    constexpr int kCount = 20000;
    struct ObjectCase {
        const char* name;
        void (*add)(qzm::Package&, int);
    };
    const ObjectCase cases[] = {
        {"small objects: 20,000 empty sections", [](qzm::Package& p, int) { p.meshes[0].sections.emplace_back(); }},
        {"small objects: 20,000 empty meshes",
         [](qzm::Package& p, int i) {
             qzm::Mesh empty;
             empty.name = "M" + std::to_string(i);
             empty.table.entries.clear();
             p.meshes.push_back(std::move(empty));
         }},
        {"small objects: 20,000 empty extra files",
         [](qzm::Package& p, int i) { p.extras.push_back({"e" + std::to_string(1000000 + i) + ".bin", {}}); }},
        {"small objects: 20,000 unused texture blocks",
         [](qzm::Package& p, int i) {
             qzm::Texture texture;
             texture.name = TextureName(i, ".png");
             p.textures.push_back(std::move(texture));
         }},
    };
    int folders = 0;
    for (const ObjectCase& c : cases) {
        qzm::Package none;
        none.meshes = {qzm::Mesh{}};
        qzm::Package many = none;
        for (int i = 0; i < kCount; ++i)
            c.add(many, i);
        // Each load writes into a folder of its own, so that no file of an earlier one is met.
        const Heap with = AllocatedByPackage(many, dir.File("unpack" + std::to_string(++folders) + "/"));
        const Heap without = AllocatedByPackage(none, dir.File("unpack" + std::to_string(++folders) + "/"));
        Show(c.name, many.Stream().size() - none.Stream().size(), with, without);
        std::printf("  held after the load: %.0f B per object\n",
                    static_cast<double>(with.held - without.held) / kCount);
    }
}

// Archive strings read into text that is kept, as the readers keep names.
void ArchiveStrings()
{
    struct StringCase {
        const char* name;
        std::size_t count;
        std::size_t length;
        bool utf16;
    };
    for (const StringCase& c : {StringCase{"archive strings: 100,000 ASCII of 8", 100000, 8, false},
                                StringCase{"archive strings: 100,000 ASCII of 40", 100000, 40, false},
                                StringCase{"archive strings: 1 ASCII of 16 MB", 1, 16u << 20, false},
                                StringCase{"archive strings: 100,000 UTF-16 of 8", 100000, 8, true},
                                StringCase{"archive strings: 1 UTF-16 of 8 M units", 1, 8u << 20, true}}) {
        // The length prefix, with the UTF-16 marker for that form.
        qzm::Bytes one{0xFF};
        if (c.utf16)
            one.insert(one.end(), {0xFE, 0xFF, 0xFF});
        if (c.length < 255) {
            one = c.utf16 ? qzm::Bytes{0xFF, 0xFE, 0xFF, static_cast<unsigned char>(c.length)}
                          : qzm::Bytes{static_cast<unsigned char>(c.length)};
        } else {
            one.insert(one.end(), {0xFF, 0xFF});
            for (int shift = 0; shift < 32; shift += 8)
                one.push_back(static_cast<unsigned char>(c.length >> shift));
        }
        for (std::size_t k = 0; k < c.length; ++k) {
            one.push_back(static_cast<unsigned char>('a' + k % 26));
            if (c.utf16)
                one.push_back(0);
        }
        qzm::Bytes all;
        for (std::size_t i = 0; i < c.count; ++i)
            all.insert(all.end(), one.begin(), one.end());
        for (const bool wide : {true, false}) {
            auto read = [&](BasicQzStream& in, std::size_t count) {
                std::vector<std::wstring> wideText(wide ? count : 0);
                std::vector<std::string> narrowText(wide ? 0 : count);
                ArchiveStreams archive(&in, nullptr);
                AllocationProbe probe;
                for (std::size_t i = 0; i < count; ++i) {
                    if (wide)
                        ReadString(archive, wideText[i]);
                    else
                        ReadString(archive, narrowText[i]);
                }
                return Heap{probe.Total(), probe.Peak()};
            };
            CMemFileSZ in(all.data(), all.size());
            const std::string name = std::string(c.name) + (wide ? " (wide)" : " (narrow)");
            // The string objects are made before the read; a reader's holder pays them too.
            const std::size_t objects = c.count * (wide ? sizeof(std::wstring) : sizeof(std::string));
            Heap heap = read(in, c.count);
            heap.allocated += objects;
            heap.peak += objects;
            Show(name.c_str(), all.size(), heap, Heap{0, 0});
        }
    }
}

} // namespace

int main()
{
    std::printf("%-46s %12s %10s %10s\n", "container", "stored B", "alloc/B", "peak/B");
    SharedVertices();
    MaterialEntries();
    NodeProperties();
    ImagePaths();
    AliasPairs();
    PathKeys();
    Nurbs();
    TextureRecords();
    SmallObjects();
    ArchiveStrings();
    return 0;
}
