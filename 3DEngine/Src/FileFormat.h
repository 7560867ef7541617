// The base of the text-format importers: what one import produced.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ImportedVertex {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float normalX = 0.0f, normalY = 0.0f, normalZ = 0.0f;
    int32_t colour = 0;
    float u = 0.0f, v = 0.0f;
    int32_t hasNormal = 0;
    int32_t hasUv = 0;
};

struct ImportedPolygon {
    // Every index lies below the importer's vertex count.
    std::vector<int32_t> indices;
    int32_t materialId = 0;
    // -1: no section.
    int32_t sectionIndex = -1;
    bool twoSided = false;
    char16_t sectionLetter = 0;
};

// Colours are red, green, blue.
struct ImportedMaterial {
    std::wstring name;
    float ambient[3] = {0.0f, 0.0f, 0.0f};
    float diffuse[3] = {0.0f, 0.0f, 0.0f};
    float specular[3] = {0.0f, 0.0f, 0.0f};
    float shininess = 16.0f;
    float emission[3] = {0.0f, 0.0f, 0.0f};
    float opacity = 1.0f;
};

class CFileFormat {
public:
    virtual ~CFileFormat() = default;
    // True when the geometry was read and, with withMaterials, the material file too. What
    // was read before a failure stays in the fields.
    virtual bool Import(const wchar_t* path, bool withMaterials) = 0;

    // -1 for a null or empty name; else the name's index, adding it when it is new.
    int FindSectionName(const wchar_t* name);

    std::wstring path;
    std::wstring objectName;
    std::vector<ImportedVertex> vertices;
    std::vector<ImportedPolygon> polygons;
    std::vector<ImportedMaterial> materials;
    std::vector<std::wstring> sectionNames;
    std::map<std::wstring, int> sectionIndex;

protected:
    // Empties every field, so that an import never mixes with the one before it.
    void ClearImport();
};
