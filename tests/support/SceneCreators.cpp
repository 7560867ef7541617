/*
 * Defines the creators at namespace scope, so they are constructed from top to bottom. Each pairs
 * a class name with a second one or null. CMSwitcher precedes the CMNode it names, so no
 * constructor may rely on its second class's creator existing yet.
 */
#include "SceneCreators.h"

CObjectCreatorMapper<CMSwitcher> g_switcherCreator(L"CMSwitcher", L"CMNode");
CObjectCreatorMapper<CMNurbsGeometry> g_nurbsGeometryCreator(L"CMNurbsGeometry", L"CMGeometry");
CObjectCreatorMapper<CMNode> g_nodeCreator(L"CMNode", nullptr);
CObjectCreatorMapper<CMViewpoint> g_viewpointCreator(L"CMViewpoint", nullptr);
CObjectCreatorMapper<CMGeometry> g_geometryCreator(L"CMGeometry", L"CMNode");
CObjectCreatorMapper<CMLight> g_lightCreator(L"CMLight", L"CMNode");
CObjectCreatorMapper<CMDirectedLight> g_directedLightCreator(L"CMDirectedLight", L"CMLight");
CObjectCreatorMapper<CMPointLight> g_pointLightCreator(L"CMPointLight", L"CMLight");
CObjectCreatorMapper<CMSpotLight> g_spotLightCreator(L"CMSpotLight", L"CMLight");
CEffectClassServerCObjToViewEffect g_objToViewServer(L"CObjToViewEffect", L"Object To View");
