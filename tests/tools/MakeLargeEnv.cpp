// Writes an environment scene that takes long to read: NODES unnamed empty nodes beside
// "PolysGroup" and "LightSwitcer-2" under the root, and a class-alias table of CHAIN names
// in which each alias names the one after it and the last names CMNode (the order that
// needs the most passes of a reader that resolves one name a pass). Written field by field
// with the tests' byte writer.
//
// usage: MakeLargeEnv OUTPUT_FILE NODES [CHAIN]
#include "RecordBytes.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int32_t kMagic = 0x4D565249;
constexpr float kVersion = 2.05f;

void Node(RecordBytes& r, const std::string& name)
{
    r.String(name).Int32(0).Int32(0).Floats({0, 0, 0}).Floats({0, 0, 0, 1}).Int32(1).Raw8(0).Int32(0);
}

RecordBytes::Bytes AliasSection(long chain)
{
    RecordBytes r;
    r.Int32(0); // no image paths
    r.Int32(static_cast<int32_t>(chain));
    for (long i = 0; i < chain; ++i)
        r.String("CAlias" + std::to_string(i)).String(i + 1 == chain ? "CMNode" : "CAlias" + std::to_string(i + 1));
    return r.Data();
}

RecordBytes::Bytes UniverseSection(long nodes)
{
    RecordBytes r;
    r.String("Universe").Int32(0).Floats({0.5f, 0.5f, 0.5f}).Float(1.0f).Raw8(1);
    r.String("MWindow").Int32(0).Int32(0).Int32(0).Int32(0).Int32(500).Int32(400);
    r.Float(0.5f).Float(10.0f).Float(2000.0f).Int32(0);
    r.String("Viewpoint").Int32(0).Floats({0, 0, -200}).Floats({0, 0, 0, 1});
    r.String("Root").Int32(0).Int32(static_cast<int32_t>(nodes + 2));
    r.String("CMNode");
    Node(r, "LightSwitcer-2");
    r.String("CMNode");
    Node(r, "PolysGroup");
    for (long i = 0; i < nodes; ++i) {
        r.String("CMNode");
        Node(r, "");
    }
    r.Floats({0, 0, 0}).Floats({0, 0, 0, 1}).Int32(1).Raw8(0).Int32(0);
    r.String("Mouse").Int32(0).Float(0.2f).Float(0.3f).Raw8(0).Raw8(0).Float(0.0f);
    return r.Data();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: MakeLargeEnv OUTPUT_FILE NODES [CHAIN]\n");
        return 2;
    }
    const long nodes = std::strtol(argv[2], nullptr, 10);
    const long chain = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
    if (nodes < 0 || nodes > 50000000 || chain < 0 || chain > 50000000) {
        std::fprintf(stderr, "MakeLargeEnv: NODES and CHAIN go from 0 to 50000000\n");
        return 2;
    }
    RecordBytes file;
    file.Int32(0).Int32(kMagic).Float(kVersion).Int32(0);
    const RecordBytes::Bytes sections[] = {
        RecordBytes().Int32(0).Data(), // textures
        AliasSection(chain),
        RecordBytes().Raw8(0).Int32(0).Data(), // material tables
        RecordBytes().Int32(0).Data(),         // geometry
        UniverseSection(nodes),
        RecordBytes().Int32(0).Data(), // camera paths
    };
    for (const RecordBytes::Bytes& body : sections)
        file.Int32(static_cast<int32_t>(body.size())).Append(body);
    const RecordBytes::Bytes& bytes = file.Data();
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "MakeLargeEnv: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
