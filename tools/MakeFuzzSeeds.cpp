// Writes small valid style packages of several versions as starting inputs for the package
// fuzz targets: the unpacked stream for the reader, the compressed container for the
// unzipper.
//
// usage: MakeFuzzSeeds READER_CORPUS_DIR UNZIP_CORPUS_DIR
#include "QzmPackageWriter.h"

#include <cstdio>
#include <string>

namespace {

// An empty mask name makes the section writer leave out channel 1, so the record then holds just
// the colour channel.
qzm::Section Triangle(const std::string& texture, const std::string& mask, int32_t type)
{
    qzm::Section s;
    s.vertices = {{{-1, -1, 0}, {0, 0, -1}, {0, 0}}, {{1, -1, 0}, {0, 0, -1}, {1, 0}}, {{0, 1, 0}, {0, 0, -1}, {0.5f, 1}}};
    s.indices = {0, 1, 2};
    s.colourTexture = texture;
    s.maskTexture = mask;
    s.type = type;
    return s;
}

// Sets the fields that each version's stream can carry; Stream() applies version checks of its
// own, so a threshold changed here must match the one there.
qzm::Package Package(int32_t version)
{
    qzm::Package package;
    package.version = version;
    qzm::Mesh mesh;
    mesh.name = "Body";
    mesh.sections = {Triangle("Cloth.bmp", version >= 4 ? "Cloth_mask.bmp" : "", version >= 4 ? 2 : 0)};
    // The section finds its table by name, so materialTableName and the key in sectionTables must
    // stay equal.
    if (version >= 9) {
        mesh.sections[0].materialTableName = "Lining";
        qzm::Table lining;
        lining.name = "Lining";
        mesh.sectionTables = {{"Lining", lining}};
    }
    package.meshes = {mesh};
    package.textures = {{"Cloth.bmp", 1, 0, 1, 0, qzm::SolidBmp(2, 2, {10, 20, 30, 255})}};
    if (version >= 4) {
        package.textures.push_back({"Cloth_mask.bmp", 0, 0, 1, 0, qzm::SolidBmp(2, 2, {255, 255, 255, 255})});
        package.pairs = {{"Cloth.bmp", "Cloth_mask.bmp"}};
    }
    // Version 5 gives a logo without a second image; from 6 on both are present.
    if (version >= 5) {
        package.logoPresent = true;
        package.keepTopLeft = true;
        package.logo = {"Logo.bmp", qzm::SolidBmp(1, 2, {0, 0, 255, 255})};
        package.secondImagePresent = version >= 6;
        package.secondImage = {"Second.bmp", qzm::SolidBmp(1, 1, {0, 255, 0, 255})};
        package.extras = {{"notes.txt", {'h', 'i'}}};
    }
    return package;
}

// Returns false for empty bytes too, so a failed Compress, which yields none, counts as a failed
// write.
bool WriteFile(const std::string& path, const qzm::Bytes& bytes)
{
    return qzm::WriteFile("MakeFuzzSeeds", path, bytes);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: MakeFuzzSeeds READER_CORPUS_DIR UNZIP_CORPUS_DIR\n");
        return 2;
    }
    // Both directories must already exist, as opening a file for writing does not create them.
    const std::string readerDir = argv[1];
    const std::string unzipDir = argv[2];
    bool ok = true;
    // The list straddles layout changes in the writer: 4 adds pairs, 5 the logo and extras, 7 the
    // versioned table, 8 the transparency byte, 9 section tables, 10 the srgb field.
    for (int32_t version : {3, 4, 5, 7, 8, 9, 10, 11}) {
        const qzm::Bytes stream = Package(version).Stream();
        const qzm::Bytes packed = qzm::Compress(stream);
        const std::string name = "package-v" + std::to_string(version);
        // The call stands before "&& ok" so that one failure doesn't short-circuit the writes
        // after it.
        ok = WriteFile(readerDir + "/" + name, stream) && ok;
        // The reader's harness takes a container as is behind this first byte.
        qzm::Bytes container{0xA6};
        container.insert(container.end(), packed.begin(), packed.end());
        ok = WriteFile(readerDir + "/" + name + "-packed", container) && ok;
        ok = WriteFile(unzipDir + "/" + name + ".qzm", packed) && ok;
    }
    return ok ? 0 : 1;
}
