// A light in the scene tree. While the tree is drawn it sends its parameters to the device
// and is switched on for what is drawn after it, up to the end of its scope; the queue pass
// replays the same switching for the transparent geometry. A plain CMLight only sets its
// parameters and never switches a device light on.
#pragma once

#include "MNode.h"
#include "VectMath.h"

#include <cstdint>

class CMLight : public CMNode {
public:
    CMLight();
    ~CMLight() override;

    // The node record, then intensity, light value, colour and scope.
    bool Save(ArchiveStreams& archive) override;
    bool LoadInUniverse(CSceneHost* universe, ArchiveStreams& archive, const SceneReadContext& context) override;
    void Render(CRenderState& state) override;
    void RenderDeferred(CRenderState& state) override;
    bool UpdateBounds(CRenderState& state) override;
    int GetNodeType() override;
    bool IsInFrustum(CRenderState& state) override;
    bool HasBounds() override;
    // 0 for a plain or directed light, 1 point, 2 spot.
    virtual int GetLightKind();

    // The device's index for this light: the number of lights alive when it was made.
    int32_t GetLightId() const { return m_lightId; }
    float GetIntensity() const { return m_intensity; }
    float GetLightValue() const { return m_lightValue; }
    const CVect3D& GetColor() const { return m_color; }
    // How many levels above its parent the light stays on.
    int32_t GetScope() const { return m_scope; }
    void SetScope(int32_t scope) { m_scope = scope; }

protected:
    // The node part and the light fields; the copy keeps its own id.
    void CopyLightFrom(const CMLight& source);

private:
    static inline int32_t s_lightCount = 0;

    int32_t m_lightId;
    float m_intensity = 1.0f;
    float m_lightValue = 16000000.0f;
    CVect3D m_color{1.0f, 1.0f, 1.0f};
    int32_t m_scope = 0;
};
