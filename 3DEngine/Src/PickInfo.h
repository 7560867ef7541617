// The record a pick ray carries down the node tree, and the nearest hit found so far.
#pragma once

#include "VectMath.h"

#include <cfloat>
#include <cstdint>

class CMNode;

struct PickInfo {
    // In the frame of the node that receives the record.
    CVect3D rayOrigin;
    CVect3D rayDirection;
    // The low 16 bits are the filter word of the geometry's ray test.
    int32_t filterFlags = 0;
    int32_t flagMask = 0;
    int32_t hitIndex = -1;
    float hitDistance = FLT_MAX;
    CMNode* hitNode = nullptr;
    CVect3D hitPoint;
    CVect2D textureCoords;
    int32_t sectionId = -1;

    // Forgets the hit; the high half of the filter flags and the ray are kept.
    void Clear()
    {
        filterFlags &= ~0xFFFF;
        flagMask = 0;
        hitIndex = -1;
        hitDistance = FLT_MAX;
        hitNode = nullptr;
        hitPoint = CVect3D{};
        textureCoords = CVect2D{};
        sectionId = -1;
    }
};
