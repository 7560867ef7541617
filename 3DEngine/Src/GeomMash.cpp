#include "GeomMash.h"

#include "MatTable.h"
#include "PickInfo.h"
#include "RenderState.h"

std::shared_ptr<CGeomMash> CGeomMash::Clone()
{
    auto copy = std::make_shared<CGeomMash>(universe);
    CopyBaseTo(*copy);
    return copy;
}

void CGeomMash::CopyBaseTo(CGeomMash& copy) const
{
    copy.pickMode = pickMode;
    copy.texturedColorMode = texturedColorMode;
    copy.sceneId = sceneId;
    copy.materialPath = materialPath;
    copy.materialTable = materialTable;
    copy.center = center;
    copy.halfSize = halfSize;
    copy.radius = radius;
    copy.scale = scale;
    copy.selectable = selectable;
}

bool CGeomMash::Draw(CRenderState&)
{
    return true;
}

float CGeomMash::SetScale(const CVect3D& newScale, const CVect3D*)
{
    scale = newScale;
    return radius;
}

void CGeomMash::Translate(const CVect3D& offset)
{
    center.x += offset.x;
    center.y += offset.y;
    center.z += offset.z;
}

int CGeomMash::PickRay(PickInfo&, float&, CVect3D&)
{
    return -1;
}
