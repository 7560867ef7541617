// Small stand-ins the scene tests share: a universe that keeps the registry and the
// geometry table, a geometry with a box of its own that notes where it was drawn, and a
// writer of node records built field by field.
#pragma once

#include "GeomMash.h"
#include "MNode.h"
#include "PickInfo.h"
#include "RenderState.h"
#include "SceneHost.h"

#include "RecordBytes.h"
#include "RecordingDevice.h"

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

class TestUniverse : public CSceneHost {
public:
    bool RegisterNode(CMNode* node) override
    {
        if (!node || !*node->GetName())
            return false;
        registry[node->GetName()] = node;
        return true;
    }
    void UnregisterNode(CMNode* node) override { registry.erase(node->GetName()); }
    CMNode* FindNode(const wchar_t* name) override
    {
        const auto found = registry.find(name);
        return found == registry.end() ? nullptr : found->second;
    }
    bool IsMerging() override { return merging; }
    void ForgetPick() override { pick.Clear(); }
    std::shared_ptr<CGeomMash> GetGeometryById(int32_t id) override
    {
        if (id < 0)
            return nullptr;
        const auto index = static_cast<std::size_t>(id & ~0x10000000);
        return index < geometries.size() ? geometries[index] : nullptr;
    }
    const CEnvironment* GetEnvironment() override { return environment; }

    std::map<std::wstring, CMNode*> registry;
    bool merging = false;
    PickInfo pick;
    std::vector<std::shared_ptr<CGeomMash>> geometries;
    const CEnvironment* environment = nullptr;
};

// A geometry whose box is set by hand. Drawing notes "Draw <name> opaque|transparent" on a
// recording device.
class FakeGeometry : public CGeomMash {
public:
    explicit FakeGeometry(std::string geometryName = "g", CVect3D boxCentre = {}, CVect3D boxHalfSize = {1, 1, 1})
        : CGeomMash(nullptr), name(std::move(geometryName))
    {
        center = boxCentre;
        halfSize = boxHalfSize;
        radius = Vect3Length(halfSize);
    }

    std::shared_ptr<CGeomMash> Clone() override
    {
        auto copy = std::make_shared<FakeGeometry>(name + "-copy", center, halfSize);
        copy->transparent = transparent;
        return copy;
    }
    bool Draw(CRenderState& state) override
    {
        if (auto* device = dynamic_cast<RecordingDevice*>(state.device))
            device->Note("Draw " + name + (state.transparentPass ? " transparent" : " opaque"));
        return true;
    }
    bool HasTransparency() override { return transparent; }
    float SetScale(const CVect3D& newScale, const CVect3D*) override
    {
        halfSize = {halfSize.x * newScale.x / scale.x, halfSize.y * newScale.y / scale.y,
                    halfSize.z * newScale.z / scale.z};
        scale = newScale;
        radius = Vect3Length(halfSize);
        return radius;
    }
    void Translate(const CVect3D& offset) override
    {
        center = {center.x + offset.x, center.y + offset.y, center.z + offset.z};
    }
    int PickRay(PickInfo&, float& distance, CVect3D& hitPoint) override
    {
        distance = pickDistance;
        hitPoint = {1, 2, 3};
        return pickTriangle;
    }

    std::string name;
    bool transparent = false;
    int pickTriangle = -1;
    float pickDistance = 0.0f;
};

// A node record field by field, independent of the writers under test.
struct NodeRecord {
    std::string name;
    std::vector<std::pair<std::string, RecordBytes::Bytes>> children;  // class name, record
    CVect3D position;
    CVect4D rotation{0, 0, 0, 1};
    int32_t shown = 1;
    uint8_t group = 0;
    std::vector<std::pair<std::string, RecordBytes::Bytes>> effects;
    RecordBytes::Bytes tail;  // the fields of a derived class

    RecordBytes::Bytes Bytes() const
    {
        RecordBytes r;
        r.String(name).Int32(0).Int32(static_cast<int32_t>(children.size()));
        for (const auto& [className, record] : children)
            r.String(className).Append(record);
        r.Floats({position.x, position.y, position.z}).Floats({rotation.x, rotation.y, rotation.z, rotation.w});
        r.Int32(shown).Raw8(group).Int32(static_cast<int32_t>(effects.size()));
        for (const auto& [className, record] : effects)
            r.String(className).Append(record);
        return r.Append(tail).Data();
    }
};

// The tail of a light record (intensity, light value, colour, scope).
inline RecordBytes::Bytes LightTail(int32_t scope, float intensity = 1.0f, CVect3D colour = {1, 1, 1})
{
    return RecordBytes().Float(intensity).Float(16000000.0f).Floats({colour.x, colour.y, colour.z}).Int32(scope).Data();
}

// A camera at the origin looking along +Z with a 90 degree view and planes at 1 and 100.
inline void LookDownZ(CRenderDevice& device)
{
    device.SetLookAt({0, 0, 0}, {0, 0, 0, 1});
    device.SetPerspective(1.0f, 100.0f, 0.7853982f, 1.0f);
}
