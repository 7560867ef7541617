// A device that writes each call the scene engine makes into a log, one line per call, so
// a traversal can be compared with the sequence it should produce.
#pragma once

#include "NullRenderDevice.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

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
            if (line.compare(0, prefix.size(), prefix) == 0)
                lines.push_back(line);
        }
        return lines;
    }

    void Note(const std::string& line) { log.push_back(line); }

    void SetWorldMatrix(const CMatrix4& matrix) override
    {
        NullRenderDevice::SetWorldMatrix(matrix);
        if (recordWorld)
            Note("World " + Vec(matrix.m[12], matrix.m[13], matrix.m[14]) + " scale " + Num(RowLength(matrix)));
    }
    void SetCameraPosition(const CVect3D& p) override
    {
        NullRenderDevice::SetCameraPosition(p);
        Note("Camera " + Vec(p.x, p.y, p.z));
    }
    void SetWireframe(bool filled) override { Note(filled ? "Filled" : "Outlines"); }
    void EnableLight(int light) override { Note("EnableLight " + std::to_string(light)); }
    void DisableLight(int light) override { Note("DisableLight " + std::to_string(light)); }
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
        std::snprintf(text, sizeof(text), "%.3f", static_cast<double>(v) + 0.0);
        std::string s(text);
        if (s == "-0.000")
            s = "0.000";
        return s;
    }
    static std::string Vec(float x, float y, float z) { return "(" + Num(x) + "," + Num(y) + "," + Num(z) + ")"; }

private:
    static float RowLength(const CMatrix4& m)
    {
        return std::sqrt(m.m[0] * m.m[0] + m.m[1] * m.m[1] + m.m[2] * m.m[2]);
    }
};
