// The creatable scene classes and the one effect class, by name, in start-up order. Built
// after the rows of StartUp.cpp (this file follows it in the link), before the entry point.
#include "MDirectedLight.h"
#include "MGeometry.h"
#include "MLight.h"
#include "MNode.h"
#include "MPointLight.h"
#include "MSpotLight.h"
#include "MSwitcher.h"
#include "MViewpoint.h"
#include "ObjToViewEffect.h"
#include "ObjectCreator.h"

namespace {

CObjectCreatorMapper<CMSwitcher> g_switcherCreator(L"CMSwitcher", L"CMNode");
CEffectClassServerCObjToViewEffect g_objToViewServer(L"CObjToViewEffect", L"Object To View");
CObjectCreatorMapper<CMNode> g_nodeCreator(L"CMNode", nullptr);
CObjectCreatorMapper<CMViewpoint> g_viewpointCreator(L"CMViewpoint", nullptr);
CObjectCreatorMapper<CMGeometry> g_geometryCreator(L"CMGeometry", L"CMNode");
CObjectCreatorMapper<CMLight> g_lightCreator(L"CMLight", L"CMNode");
CObjectCreatorMapper<CMDirectedLight> g_directedLightCreator(L"CMDirectedLight", L"CMLight");
CObjectCreatorMapper<CMPointLight> g_pointLightCreator(L"CMPointLight", L"CMLight");
CObjectCreatorMapper<CMSpotLight> g_spotLightCreator(L"CMSpotLight", L"CMLight");

} // namespace
