// The NFF text importer: a header, a vertex list and a polygon list, with the materials of
// the ".mat" text file the header names.
#pragma once

#include "FileFormat.h"

#include <cstdint>
#include <cstdio>
#include <string>

class CNffManager : public CFileFormat {
public:
    // The material file is the material-table name with ".mat" appended, relative to the
    // working folder.
    bool Import(const wchar_t* path, bool withMaterials) override;

    // The two halves of Import on files already open; they add to the fields without
    // clearing them first.
    bool ReadGeometry(FILE* file);
    bool ReadMaterials(FILE* file);

    std::wstring materialTableName;
    // The records held, which a malformed file may leave below the counts it declares.
    int32_t vertexCount = 0;
    int32_t polygonCount = 0;
};
