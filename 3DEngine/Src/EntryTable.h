// One entry of a material table. The render device reads it too, so it stands alone.
#pragma once

#include "VectMath.h"

#include <cstdint>
#include <string>

class BasicQzStream;
struct ArchiveStreams;

// Colours hold red, blue, green in that order: every consumer reads them so.
struct CEntryTable {
    CVect3D diffuse{1.0f, 1.0f, 1.0f};
    CVect3D ambient{1.0f, 1.0f, 1.0f};
    CVect3D specular{1.0f, 1.0f, 1.0f};
    CVect3D emission{0.0f, 0.0f, 0.0f};
    float shininess = 0.0f;
    float opacity = 1.0f;
    std::wstring name;
    int32_t mode = 1; // 1 plain, 2 tint, 3 match
    float normalMapFactor = 1.0f;

    // The file's colours are red, green, blue; they are swapped into place here.
    void Read(ArchiveStreams& archive, int version);
    void ReadCompact(ArchiveStreams& archive);
    bool Write(BasicQzStream* out, int version) const;
};
