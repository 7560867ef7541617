// The start-up rows of the creatable scene classes and the one effect class. Each creator is
// made by its row and destroyed by the row's tear-down, so registration never hangs on the
// order of static initialisation.
#include "StartUp.h"

#include "EffectServer.h"
#include "MDirectedLight.h"
#include "MGeometry.h"
#include "MLight.h"
#include "MNurbsGeometry.h"
#include "MNode.h"
#include "MPath.h"
#include "MPointLight.h"
#include "MSpotLight.h"
#include "MSwitcher.h"
#include "MViewpoint.h"
#include "ObjToViewEffect.h"
#include "ObjectCreator.h"

#include <optional>

namespace {

template <class T>
std::optional<CObjectCreatorMapper<T>>& CreatorOf()
{
    static std::optional<CObjectCreatorMapper<T>> creator;
    return creator;
}

template <class T>
void Register(const wchar_t* className, const wchar_t* baseClassName)
{
    CreatorOf<T>().emplace(className, baseClassName);
}

template <class T>
void Unregister()
{
    CreatorOf<T>().reset();
}

std::optional<CEffectClassServerCObjToViewEffect>& ObjToViewServer()
{
    static std::optional<CEffectClassServerCObjToViewEffect> server;
    return server;
}

} // namespace

const std::vector<StartUpStep>& SceneClassSteps()
{
    static const std::vector<StartUpStep> steps = {
        {"creator CMSwitcher", [] { Register<CMSwitcher>(L"CMSwitcher", L"CMNode"); }, Unregister<CMSwitcher>},
        {"creator CMNurbsGeometry", [] { Register<CMNurbsGeometry>(L"CMNurbsGeometry", L"CMGeometry"); },
         Unregister<CMNurbsGeometry>},
        {"effect class", [] { ObjToViewServer().emplace(L"CObjToViewEffect", L"Object To View"); },
         [] { ObjToViewServer().reset(); }},
        {"creator CMNode", [] { Register<CMNode>(L"CMNode", nullptr); }, Unregister<CMNode>},
        {"creator CMViewpoint", [] { Register<CMViewpoint>(L"CMViewpoint", nullptr); }, Unregister<CMViewpoint>},
        // Filled from the live creators on first lookup, so the creators after it are found too.
        {"creator map", [] { ClearObjectCreatorMap(); }, [] { ClearObjectCreatorMap(); }},
        {"creator CMGeometry", [] { Register<CMGeometry>(L"CMGeometry", L"CMNode"); }, Unregister<CMGeometry>},
        {"creators of lights",
         [] {
             Register<CMLight>(L"CMLight", L"CMNode");
             Register<CMDirectedLight>(L"CMDirectedLight", L"CMLight");
             Register<CMPointLight>(L"CMPointLight", L"CMLight");
             Register<CMSpotLight>(L"CMSpotLight", L"CMLight");
         },
         [] {
             Unregister<CMSpotLight>();
             Unregister<CMPointLight>();
             Unregister<CMDirectedLight>();
             Unregister<CMLight>();
         }},
        // Never destroyed: a path may outlive everything else here.
        {"path list", [] { CMPath::AllPaths(); }, nullptr},
    };
    return steps;
}
