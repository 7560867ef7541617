// .nrb files from arbitrary bytes, read without a universe and then prepared and
// tessellated as a draw would. Inputs that start with 0xA5 get the rest spliced behind a
// valid file header and one valid patch, so that mutations reach the later patches and the
// stitching block without a seed corpus.
#include "NurbsGeom.h"

#include "ArchiveStreams.h"
#include "MemFileSZ.h"

#include "NrbFixtures.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::vector<unsigned char> bytes;
    if (size > 0 && data[0] == 0xA5) {
        RecordBytes prefix;
        prefix.Float(2.6f).Raw8(1).Int32(0).Int32(2);
        AppendNrbPatch(prefix, MakeFlatPatch(4, 4, 0, 0, 1), 2.6f);
        bytes = prefix.Data();
        bytes.insert(bytes.end(), data + 1, data + size);
    } else {
        bytes.assign(data, data + size);
    }
    CMemFileSZ file(bytes.data(), bytes.size());
    ArchiveStreams archive(&file, nullptr);
    CNurbsGeom geom(nullptr);
    if (geom.LoadNrb(archive, nullptr, nullptr, true)) {
        geom.SetTessellationU(2);
        geom.SetTessellationV(3);
        geom.TessellatePending();
        geom.GetTriangleCount(true);
    }
    return 0;
}
