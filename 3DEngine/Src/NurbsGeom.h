// The NURBS kind of scene geometry. Its patches come with its file reader; until then a
// NURBS geometry of a scene holds none, like an empty mesh.
#pragma once

#include "GeomMash.h"

#include <memory>

class CNurbsGeom : public CGeomMash {
public:
    explicit CNurbsGeom(CMUniverse* owner) : CGeomMash(owner) {}

    std::shared_ptr<CGeomMash> Clone() override
    {
        auto copy = std::make_shared<CNurbsGeom>(universe);
        CopyBaseTo(*copy);
        return copy;
    }
};
