// The creators of the scene classes and the effect server, made at start-up in the
// program's order; every test of this executable finds its classes through them.
#pragma once

#include "MDirectedLight.h"
#include "MGeometry.h"
#include "MLight.h"
#include "MNode.h"
#include "MNurbsGeometry.h"
#include "MPointLight.h"
#include "MSpotLight.h"
#include "MSwitcher.h"
#include "MViewpoint.h"
#include "ObjToViewEffect.h"
#include "ObjectCreator.h"

extern CObjectCreatorMapper<CMSwitcher> g_switcherCreator;
extern CObjectCreatorMapper<CMNurbsGeometry> g_nurbsGeometryCreator;
extern CObjectCreatorMapper<CMNode> g_nodeCreator;
extern CObjectCreatorMapper<CMViewpoint> g_viewpointCreator;
extern CObjectCreatorMapper<CMGeometry> g_geometryCreator;
extern CObjectCreatorMapper<CMLight> g_lightCreator;
extern CObjectCreatorMapper<CMDirectedLight> g_directedLightCreator;
extern CObjectCreatorMapper<CMPointLight> g_pointLightCreator;
extern CObjectCreatorMapper<CMSpotLight> g_spotLightCreator;
extern CEffectClassServerCObjToViewEffect g_objToViewServer;
