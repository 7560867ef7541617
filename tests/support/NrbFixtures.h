// .nrb files for the NURBS tests, the fuzz target and the benches, written field by field
// with the test byte writer rather than through the geometry's own writer.
#pragma once

#include "RecordBytes.h"

#include <cstdint>
#include <string>
#include <vector>

// One patch in the file's terms: points are homogeneous (x w, y w, z w, w), u the slow index.
struct NrbPatch {
    std::string name = "Patch";
    int32_t flags = 0;
    int32_t hidden = 0;
    int32_t materialId = 0;
    int32_t edgeFlags = 0;
    std::string textureName;
    int32_t twoSided = 0;
    int32_t degreeU = 3;
    int32_t degreeV = 3;
    int32_t countU = 4;
    int32_t countV = 4;
    std::vector<float> knotsU;
    std::vector<float> knotsV;
    std::vector<float> points;
    int32_t corners[3] = {1, 2, 3};
};

// Clamped uniform knots for count points of the degree, from 0 to 1.
inline std::vector<float> ClampedKnots(int count, int degree)
{
    std::vector<float> knots;
    const int spans = count - degree;
    for (int i = 0; i <= degree; ++i)
        knots.push_back(0.0f);
    for (int i = 1; i < spans; ++i)
        knots.push_back(static_cast<float>(i) / static_cast<float>(spans));
    for (int i = 0; i <= degree; ++i)
        knots.push_back(1.0f);
    return knots;
}

// A flat patch over [x0, x0 + size] x [y0, y0 + size] at z, weights 1; x follows u.
inline NrbPatch MakeFlatPatch(int countU, int countV, float x0, float y0, float size, float z = 0.0f, int degree = 3)
{
    NrbPatch patch;
    patch.degreeU = patch.degreeV = degree;
    patch.countU = countU;
    patch.countV = countV;
    patch.knotsU = ClampedKnots(countU, degree);
    patch.knotsV = ClampedKnots(countV, degree);
    for (int a = 0; a < countU; ++a) {
        for (int b = 0; b < countV; ++b) {
            patch.points.push_back(x0 + size * static_cast<float>(a) / static_cast<float>(countU - 1));
            patch.points.push_back(y0 + size * static_cast<float>(b) / static_cast<float>(countV - 1));
            patch.points.push_back(z);
            patch.points.push_back(1.0f);
        }
    }
    return patch;
}

// The patch record of the given file version.
inline void AppendNrbPatch(RecordBytes& out, const NrbPatch& patch, float version)
{
    out.String(patch.name);
    if (version >= 2.1f)
        out.Int32(patch.flags);
    else if (version >= 1.8f)
        out.Int32(patch.hidden);
    if (version >= 2.2f)
        out.Floats({0.0f, 1.0f, 0.0f, 1.0f});
    out.Int32(patch.materialId);
    if (version > 1.5f)
        out.Floats({0.0f, 0.0f, 1.0f, 1.0f}).Int32(patch.edgeFlags);
    out.String(patch.textureName);
    if (version >= 2.3f)
        out.String("");
    out.Int32(patch.twoSided).Int32(patch.degreeU).Int32(patch.degreeV).Int32(patch.countU).Int32(patch.countV);
    out.Int32(static_cast<int32_t>(patch.knotsU.size()));
    for (float k : patch.knotsU)
        out.Float(k);
    out.Int32(static_cast<int32_t>(patch.knotsV.size()));
    for (float k : patch.knotsV)
        out.Float(k);
    out.Int32(static_cast<int32_t>(patch.points.size() / 4));
    for (float p : patch.points)
        out.Float(p);
    out.Int32(patch.corners[0]).Int32(patch.corners[1]).Int32(patch.corners[2]);
}

// Four neighbour lists per patch: first row, last row, first column, last column.
using NrbStitching = std::vector<std::vector<std::vector<int32_t>>>;

inline RecordBytes::Bytes MakeNrb(float version, const std::vector<NrbPatch>& patches,
                                  const NrbStitching* stitching = nullptr)
{
    RecordBytes out;
    out.Float(version);
    if (version > 1.5f)
        out.Raw8(stitching ? 1 : 0);
    if (version >= 2.0f)
        out.Int32(0);
    out.Int32(static_cast<int32_t>(patches.size()));
    for (const NrbPatch& patch : patches)
        AppendNrbPatch(out, patch, version);
    if (stitching) {
        out.Int32(static_cast<int32_t>(stitching->size()));
        for (const auto& edges : *stitching) {
            for (const auto& list : edges) {
                out.Int32(static_cast<int32_t>(list.size()));
                for (int32_t n : list)
                    out.Int32(n);
            }
        }
    }
    return out.Data();
}

// The scene-file record of a NURBS geometry in a scene file above version 2.01: the shared
// mesh fields, the table name and each patch's scene record (points without a count of
// their own, corners 0-based in stored order).
inline void AppendNurbsSceneRecord(RecordBytes& out, const std::vector<NrbPatch>& patches,
                                   const std::string& table = "NoName", int32_t drawFlags = 0)
{
    out.UInt16(0).Int32(drawFlags).Int32(0).Floats({1.0f, 1.0f, 1.0f}).Int32(0).Raw8(0).String(table);
    out.Int32(static_cast<int32_t>(patches.size()));
    for (const NrbPatch& patch : patches) {
        out.Int32(0).Int32(0).Raw8(patch.twoSided ? 1 : 0).Int32(patch.materialId);
        out.Int32(patch.degreeU).Int32(patch.degreeV).Int32(patch.countU).Int32(patch.countV);
        out.String(patch.textureName);
        out.Int32(static_cast<int32_t>(patch.knotsU.size()));
        for (float k : patch.knotsU)
            out.Float(k);
        out.Int32(static_cast<int32_t>(patch.knotsV.size()));
        for (float k : patch.knotsV)
            out.Float(k);
        for (float p : patch.points)
            out.Float(p);
        out.Int32(patch.corners[0] - 1).Int32(patch.corners[2] - 1).Int32(patch.corners[1] - 1);
    }
}

// A material section of one table, "PatchMat", of one entry: diffuse red 0.8, green 0.4,
// blue 0.1, whose patches stand out from a white background.
inline RecordBytes::Bytes PatchMaterialSection()
{
    RecordBytes r;
    r.Raw8(0).Int32(1);
    r.Int32(0).Int32(0).String("PatchMat").Int32(1);
    r.Floats({0.8f, 0.4f, 0.1f}).Floats({0.8f, 0.4f, 0.1f}).Floats({0, 0, 0}).Floats({0, 0, 0});
    r.Float(16.0f).Float(1.0f).String("Patch");
    return r.Data();
}

// A geometry section of NURBS geometries only, geometry i under the id i with the NURBS bit.
inline RecordBytes::Bytes MakeNurbsGeometrySection(const std::vector<std::vector<NrbPatch>>& geometries)
{
    constexpr int32_t kNurbsIdBit = 0x10000000;
    RecordBytes out;
    out.Int32(static_cast<int32_t>(geometries.size()));
    for (std::size_t i = 0; i < geometries.size(); ++i) {
        out.Int32(kNurbsIdBit | static_cast<int32_t>(i));
        AppendNurbsSceneRecord(out, geometries[i]);
    }
    return out.Data();
}
