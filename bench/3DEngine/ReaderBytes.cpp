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

#include "ArchiveStreams.h"
#include "FileSZ.h"
#include "MemFileSZ.h"

#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

struct Heap {
    std::size_t allocated;
    std::size_t peak;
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
    Show("alias pairs: 100,000 naming no class", w.Data().size() - e.Data().size(),
         AllocatedFromFile(w.Data(), ReadClassAliasTable), AllocatedFromFile(e.Data(), ReadClassAliasTable));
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
    return 0;
}
