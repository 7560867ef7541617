// A device that writes each call the scene engine makes into a log, one line per call, so
// a traversal can be compared with the sequence it should produce.
#pragma once

#include "NullRenderDevice.h"

#include "EntryTable.h"
#include "OglTextureInfo.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Turns device calls into text lines in log, which a test reads whole or by prefix through
// Lines(). Camera, light and fill-mode calls are noted unconditionally, world matrices while
// recordWorld is set, and mesh calls while recordMesh is set. Those switches affect only the log:
// matrices, the camera, bound textures and the last uploaded data are stored either way. Numbers
// pass through Num() or Vec(), so equal values give equal text. Nothing clears the log, so a test
// that wants one step alone clears it first.
class RecordingDevice : public NullRenderDevice {
public:
    // Calls of a kind can be left out of the log (world matrices come with every node).
    bool recordWorld = true;
    std::vector<std::string> log;

    // The lines that start with prefix.
    std::vector<std::string> Lines(const std::string& prefix) const
    {
        std::vector<std::string> lines;
        for (const std::string& line : log) {
            // A line shorter than the prefix does not match, and an empty prefix matches every
            // line.
            if (line.compare(0, prefix.size(), prefix) == 0)
                lines.push_back(line);
        }
        return lines;
    }

    void Note(const std::string& line) { log.push_back(line); }

    // Mesh drawing: programs, material, textures, culling, buffers and draws are logged
    // only while recordMesh is set; buffer names count up from 1 while bufferNames is set.
    bool recordMesh = false;
    // Independent of recordMesh: names can count up without being logged. While it is false each
    // buffer gets 0, as in the base class.
    bool bufferNames = false;
    // Makes the texture records the texture manager asks for; none without it.
    std::function<std::shared_ptr<OglTextureInfo>(CGenTextureInfoTarget*, CMUniverse*)> textureFactory;
    HGLRC context = nullptr;
    // The name last handed out. Vertex and index buffers share this counter, so a name never
    // stands for one of each.
    int nextBuffer = 0;

    // A device that makes plain texture records, with no GL behind them.
    static std::unique_ptr<RecordingDevice> WithTextureRecords()
    {
        auto device = std::make_unique<RecordingDevice>();
        device->textureFactory = [](CGenTextureInfoTarget* owner, CMUniverse* u) {
            return std::make_shared<OglTextureInfo>(nullptr, owner, u);
        };
        return device;
    }

    HGLRC GetContext() override { return context; }
    std::shared_ptr<OglTextureInfo> CreateTexture(CGenTextureInfoTarget* owner, CMUniverse* universe) override
    {
        // Without a factory the answer is null, the same as from NullRenderDevice.
        return textureFactory ? textureFactory(owner, universe) : nullptr;
    }
    void SetProgram(const std::string& shader, const std::string& program) override
    {
        if (recordMesh)
            Note("Program " + shader + "/" + program);
    }
    // Only int uniforms are noted; the matrix, vector and float setters keep the silent base
    // versions. The result is true whether or not a line was written.
    bool SetUniformInt(const std::string& name, int value) override
    {
        if (recordMesh)
            Note("Int " + name + " " + std::to_string(value));
        return true;
    }
    void SetColorBlend(int value) override
    {
        if (recordMesh)
            Note("ColorBlend " + std::to_string(value));
    }
    void SetNormalMapFactor(float value) override
    {
        if (recordMesh)
            Note("NormalMapFactor " + Num(value));
    }
    // Colours as the entry holds them: red, blue, green.
    void SetMaterial(const CEntryTable& e) override
    {
        if (recordMesh)
            Note("Material " + Vec(e.diffuse.x, e.diffuse.y, e.diffuse.z) + " opacity " + Num(e.opacity) +
                 " specular " + Vec(e.specular.x, e.specular.y, e.specular.z));
    }
    void SetWhiteAlpha(float alpha, float shininess) override
    {
        if (recordMesh)
            Note("WhiteAlpha " + Num(alpha) + " " + Num(shininess));
    }
    void ClearTextureUnits() override
    {
        if (recordMesh)
            Note("ClearTextureUnits");
    }
    void SetTextureUnits(const std::vector<int>& units) override
    {
        if (!recordMesh)
            return;
        // An empty list still leaves a line, the bare word "TextureUnits".
        std::string line = "TextureUnits";
        for (int unit : units)
            line += " " + std::to_string(unit);
        Note(line);
    }
    void BindTexture(CGenTextureInfo* texture, int unit) override
    {
        if (recordMesh)
            Note("BindTexture " + std::to_string(unit) + (texture ? " texture" : " none"));
        // Updated even while recordMesh is off. Binding null keeps the unit in the map with a null
        // pointer, which differs from a unit never bound. The pointers are not owned.
        bound[unit] = texture;
    }
    void SetTextureWrap(int mode, int unit) override
    {
        if (recordMesh)
            Note("Wrap " + std::to_string(unit) + " " + std::to_string(mode));
    }
    void SetTextureMatrix(const CMatrix3& m, int unit) override
    {
        // Only the first element is noted, so matrices that differ elsewhere give the same line.
        if (recordMesh)
            Note("TextureMatrix " + std::to_string(unit) + " " + Num(m.m[0]));
    }
    void SetCulling(bool enable, bool counterClockwise) override
    {
        if (recordMesh)
            Note(std::string("Culling ") + (enable ? "on" : "off") + (counterClockwise ? " ccw" : " cw"));
    }
    void SetDepthWrite(bool enable) override
    {
        if (recordMesh)
            Note(std::string("DepthWrite ") + (enable ? "on" : "off"));
    }
    // Notes the counts but not the vertices; vertexData keeps what the last CreateVertexBuffer
    // left in it.
    int CreateMeshVertexBuffer(const void*, int count, int uvSets, int) override
    {
        return NewBuffer("MeshVertexBuffer " + std::to_string(count) + " uv " + std::to_string(uvSets));
    }
    int CreateVertexBuffer(const void* data, int count, int stride, int) override
    {
        const auto* floats = static_cast<const float*>(data);
        // The stride is in bytes and a float takes 4: 3 vertices of stride 12 give 9 floats. Null
        // data or a count or stride of zero or less copies nothing and leaves vertexData empty.
        vertexData.assign(floats, floats + (floats && count > 0 && stride > 0 ? count * stride / 4 : 0));
        return NewBuffer("VertexBuffer " + std::to_string(count) + " stride " + std::to_string(stride));
    }
    int CreateIndexBuffer16(const std::uint16_t* indices, int count, int) override
    {
        // The 16-bit indices are widened, so a test compares uploaded the same way for both index
        // sizes. Null or a count of zero or less empties it.
        uploaded.assign(indices, indices + (indices && count > 0 ? count : 0));
        return NewBuffer("IndexBuffer16 " + std::to_string(count));
    }
    int CreateIndexBuffer32(const std::uint32_t* indices, int count, int) override
    {
        uploaded.assign(indices, indices + (indices && count > 0 ? count : 0));
        return NewBuffer("IndexBuffer32 " + std::to_string(count));
    }
    void DeleteVertexBuffer(int name) override
    {
        if (recordMesh)
            Note("DeleteVertexBuffer " + std::to_string(name));
    }
    void DeleteIndexBuffer(int name) override
    {
        if (recordMesh)
            Note("DeleteIndexBuffer " + std::to_string(name));
    }
    void DrawPrimitive(const VertexFormat& format, const std::vector<int>& buffers, int indexBuffer, int vertexCount,
                       int firstIndex, int indexCount) override
    {
        // Leaves before the line is built, which saves the string work on each draw that is not
        // logged.
        if (!recordMesh)
            return;
        std::string line = "Draw format";
        // One group per attribute, as buffer:components:code; an attribute with buffer 0, 3
        // components and code 1 reads "0:3:1".
        for (const VertexAttribute& a : format)
            line += " " + std::to_string(a.buffer) + ":" + std::to_string(a.components) + ":" + std::to_string(a.code);
        line += " buffers";
        for (int b : buffers)
            line += " " + std::to_string(b);
        line += " index " + std::to_string(indexBuffer) + " vertices " + std::to_string(vertexCount) + " first " +
                std::to_string(firstIndex) + " count " + std::to_string(indexCount);
        Note(line);
    }

    // The entries of the last index upload, and the texture last bound per unit.
    std::vector<std::uint32_t> uploaded;
    // The floats of the last CreateVertexBuffer.
    std::vector<float> vertexData;
    std::map<int, CGenTextureInfo*> bound;

    void SetWorldMatrix(const CMatrix4& matrix) override
    {
        // Stored before the note and regardless of recordWorld, so leaving the lines out does not
        // change what the engine reads back.
        NullRenderDevice::SetWorldMatrix(matrix);
        // Elements 12 to 14 are the translation. A node moved to x = 5 and scaled by 2 reads
        // "World (5.000,0.000,0.000) scale 2.000".
        if (recordWorld)
            Note("World " + Vec(matrix.m[12], matrix.m[13], matrix.m[14]) + " scale " + Num(RowLength(matrix)));
    }
    void SetCameraPosition(const CVect3D& p) override
    {
        NullRenderDevice::SetCameraPosition(p);
        Note("Camera " + Vec(p.x, p.y, p.z));
    }
    // The argument means filled: true notes "Filled" and false "Outlines", the reverse of what the
    // method name suggests.
    void SetWireframe(bool filled) override { Note(filled ? "Filled" : "Outlines"); }
    void EnableLight(int light) override { Note("EnableLight " + std::to_string(light)); }
    void DisableLight(int light) override { Note("DisableLight " + std::to_string(light)); }
    // The kind arrives as a float, so it is printed with decimals: kind 1 for light 0 reads
    // "LightType 0 1.000".
    void SetLightType(int light, float kind) override { Note("LightType " + std::to_string(light) + " " + Num(kind)); }
    void SetLightValue(int light, float v) override { Note("LightValue " + std::to_string(light) + " " + Num(v)); }
    void SetLightCoefficient0(int light, float v) override { Note("Coefficient0 " + std::to_string(light) + " " + Num(v)); }
    void SetLightCoefficient1(int light, float v) override { Note("Coefficient1 " + std::to_string(light) + " " + Num(v)); }
    void SetLightCoefficient2(int light, float v) override { Note("Coefficient2 " + std::to_string(light) + " " + Num(v)); }
    void SetSpotFactor(int light, float v) override { Note("SpotFactor " + std::to_string(light) + " " + Num(v)); }
    void SetSpotValue(int light, float v) override { Note("SpotValue " + std::to_string(light) + " " + Num(v)); }
    void SetLightColor(int light, const CVect3D& c, float intensity) override
    {
        Note("LightColor " + std::to_string(light) + " " + Vec(c.x, c.y, c.z) + " " + Num(intensity));
    }
    void SetLightDirection(int light, const CVect3D& d) override
    {
        Note("LightDirection " + std::to_string(light) + " " + Vec(d.x, d.y, d.z));
    }
    void SetLightPosition(int light, const CVect3D& p) override
    {
        Note("LightPosition " + std::to_string(light) + " " + Vec(p.x, p.y, p.z));
    }

    // Numbers rounded to three decimals, so that a line reads the same on every compiler.
    static std::string Num(float v)
    {
        char text[32];
        // Adding 0.0 turns a negative zero into a positive one. A small negative value such as
        // -0.0004 still rounds to "-0.000", which the comparison below replaces.
        std::snprintf(text, sizeof(text), "%.3f", static_cast<double>(v) + 0.0);
        std::string s(text);
        if (s == "-0.000")
            s = "0.000";
        return s;
    }
    static std::string Vec(float x, float y, float z) { return "(" + Num(x) + "," + Num(y) + "," + Num(z) + ")"; }

private:
    int NewBuffer(const std::string& line)
    {
        // The counter is raised first, so names start at 1. With both switches on, the first
        // upload of 6 short indices is noted as "IndexBuffer16 6 -> 1".
        const int name = bufferNames ? ++nextBuffer : 0;
        if (recordMesh)
            Note(line + " -> " + std::to_string(name));
        return name;
    }
    // Measures only elements 0 to 2, so with an uneven scale the log shows the factor of that one
    // axis.
    static float RowLength(const CMatrix4& m)
    {
        return std::sqrt(m.m[0] * m.m[0] + m.m[1] * m.m[1] + m.m[2] * m.m[2]);
    }
};
