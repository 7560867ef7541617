// Lights and the surface material, sent to the shaders as uniforms.
#include "RenderDevice_Ogl.h"

#include "EntryTable.h"

#include "ColorTables.h"
#include "TextFormat.h"

// Keeps a record per light and turns it, with the world matrix, into the shaders' light uniforms;
// the surface material goes the same way. The light setters only fill the record: nothing reaches
// the shaders until EnableLight copies it into the next free slot, so a light must be set up
// before it is enabled, with the world matrix already in place. m_shaderLightCount is the shared
// slot counter that EnableLight raises and DisableLight lowers. The material setters fill
// m_material and end in ApplyMaterial, which converts the colours and sends them.
float SpotLightScale(float spotFactor)
{
    const float c = 1.0f / (2.0f * spotFactor);
    // Works out as twice the factor, capped at 0.5: a factor of 0.1 gives c = 5 and a scale of
    // 0.2, while 0.25 and above give 0.5.
    return c > 2.0f ? 1.0f / c : 0.5f;
}

LightRecord& CRenderDevice_Ogl::Light(int light)
{
    return m_lights[light];
}

// The comparison is exact: 2.0 and 1.0 map to types 2 and 1, and any other value, such as 0 or
// 1.5, becomes type 3. EnableLight sends no direction for type 1 and dims only type 2.
void CRenderDevice_Ogl::SetLightType(int light, float kind)
{
    Light(light).type = kind == 2.0f ? 2 : kind == 1.0f ? 1 : 3;
}

void CRenderDevice_Ogl::SetLightPosition(int light, const CVect3D& position)
{
    Light(light).position = position;
}

void CRenderDevice_Ogl::SetLightDirection(int light, const CVect3D& direction)
{
    Light(light).direction = direction;
}

void CRenderDevice_Ogl::SetLightColor(int light, const CVect3D& colour, float intensity)
{
    LightRecord& record = Light(light);
    record.diffuse = {intensity * colour.x, intensity * colour.y, intensity * colour.z, 1.0f};
    record.ambient = {0.0f, 0.0f, 0.0f, 1.0f};
    // The highlight is grey at the light's intensity and does not take its colour; specular.w
    // keeps the value it had.
    record.specular.x = intensity;
    record.specular.y = intensity;
    record.specular.z = intensity;
}

void CRenderDevice_Ogl::SetSpotFactor(int light, float value)
{
    Light(light).spotFactor = value;
}

void CRenderDevice_Ogl::SetSpotValue(int light, float value)
{
    Light(light).spotValue = value;
}

// Position and direction are transformed here, once, so a later change of the world matrix or of
// the record does not move a light that is already on.
void CRenderDevice_Ogl::EnableLight(int light)
{
    LightRecord& record = Light(light);
    record.enabled = 1;
    // The slot is the order of enabling in this frame, not the light's index.
    const std::string prefix = FormatIndexedName("lights_%d.", m_shaderLightCount);
    SetUniformInt(prefix + "Enabled", 1);
    SetUniformInt(prefix + "Type", record.type);

    // Row vectors: p · W, with W's translation for the position only.
    const float* w = m_worldMatrix.m;
    const CVect3D& p = record.position;
    SetUniformVec4(prefix + "Position", {p.x * w[0] + p.y * w[4] + p.z * w[8] + w[12],
                                         p.x * w[1] + p.y * w[5] + p.z * w[9] + w[13],
                                         p.x * w[2] + p.y * w[6] + p.z * w[10] + w[14], 1.0f});
    if (record.type != 1) {
        const CVect3D& d = record.direction;
        // Toward the light, as the shaders want it; left unnormalised.
        SetUniformVec3(prefix + "Normal", {-(d.x * w[0] + d.y * w[4] + d.z * w[8]),
                                           -(d.x * w[1] + d.y * w[5] + d.z * w[9]),
                                           -(d.x * w[2] + d.y * w[6] + d.z * w[10])});
    }

    CVect4D diffuse = record.diffuse;
    CVect4D specular = record.specular;
    if (record.type == 2) {
        const float s = SpotLightScale(record.spotFactor);
        diffuse = {diffuse.x * s, diffuse.y * s, diffuse.z * s, diffuse.w};
        specular = {specular.x * s, specular.y * s, specular.z * s, specular.w};
    }
    SetUniformVec4(prefix + "diffuse", diffuse);
    SetUniformVec4(prefix + "ambient", record.ambient);
    SetUniformVec4(prefix + "specular", specular);
    // Raised last, because the prefix of every uniform above was built from the old count.
    ++m_shaderLightCount;
}

void CRenderDevice_Ogl::DisableLight(int light)
{
    Light(light).enabled = 0;
    // Lights go off in the reverse order of going on, so this is the slot being freed.
    --m_shaderLightCount;
    // The count must drop first: with two lights on it goes from 2 to 1, and lights_1, the last
    // slot filled, is switched off. The index passed in only picks the record to mark.
    SetUniformInt(FormatIndexedName("lights_%d.Enabled", m_shaderLightCount), 0);
}

// Colours are converted from sRGB to linear before the multiplication by alpha; alpha itself is
// not converted. White at alpha 0.5 is sent as (0.5, 0.5, 0.5, 0.5). Ambient and emission stay in
// m_material and are not sent here.
void CRenderDevice_Ogl::ApplyMaterial()
{
    const CVect4D& d = m_material.diffuse;
    const CVect4D& s = m_material.specular;
    // Premultiplied diffuse; the specular highlight is not.
    SetUniformVec4("material.diffuse", {SrgbToLinear(d.x) * d.w, SrgbToLinear(d.y) * d.w, SrgbToLinear(d.z) * d.w, d.w});
    SetUniformVec4("material.specular", {SrgbToLinear(s.x), SrgbToLinear(s.y), SrgbToLinear(s.z), s.w});
    SetUniformFloat("material.shininess", m_material.shininess);
}

void CRenderDevice_Ogl::SetMaterial(const CEntryTable& entry)
{
    // Queued segments are drawn before what the new material draws.
    FlushLines();
    auto rgb = [](const CVect3D& c, float w) { return CVect4D{c.x, c.z, c.y, w}; };
    m_material.diffuse = rgb(entry.diffuse, entry.opacity);
    m_material.ambient = rgb(entry.ambient, 0.0f);
    m_material.specular = rgb(entry.specular, 1.0f);
    m_material.emission = rgb(entry.emission, 0.0f);
    m_material.shininess = entry.shininess;
    ApplyMaterial();
}

void CRenderDevice_Ogl::SetColor(unsigned char r, unsigned char g, unsigned char b)
{
    SetColorF(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f, 1.0f,
              0.0f);
}

// Replaces the whole material, with black specular and emission. Segments already queued keep the
// colour they were stored with; later DrawLine calls take this one.
void CRenderDevice_Ogl::SetColorF(float r, float g, float b, float a, float shininess)
{
    m_material.diffuse = {r, g, b, a};
    m_material.ambient = {0.0f, 0.0f, 0.0f, 1.0f};
    m_material.specular = {0.0f, 0.0f, 0.0f, 1.0f};
    m_material.emission = {0.0f, 0.0f, 0.0f, 1.0f};
    m_material.shininess = shininess;
    ApplyMaterial();
}

void CRenderDevice_Ogl::SetWhiteAlpha(float alpha, float shininess)
{
    SetColorF(1.0f, 1.0f, 1.0f, alpha, shininess);
}

void CRenderDevice_Ogl::SetGlobalAmbient(const CVect3D& colour)
{
    SetUniformVec4("globalAmbientColor", {colour.x, colour.y, colour.z, 1.0f});
}

// With false the uniform is left as it is; the result is true either way.
bool CRenderDevice_Ogl::RestoreAmbient(bool restore)
{
    if (restore)
        SetGlobalAmbient({1.0f, 1.0f, 1.0f});
    return true;
}

void CRenderDevice_Ogl::SetColorBlend(int value)
{
    SetUniformInt("ColorBlend", value);
}

void CRenderDevice_Ogl::SetNormalMapFactor(float value)
{
    SetUniformFloat("NormalMapFactor", value);
}
