/*
 * Fills a read context from a universe; without one the managers stay null, and arrayAddressSpace
 * is null either way.
 */
#include "SceneReadContext.h"

#include "MUniverse.h"

SceneReadContext MakeReadContext(CMUniverse* universe, float sceneVersion)
{
    SceneReadContext context;
    context.sceneVersion = sceneVersion;
    context.universe = universe;
    if (universe) {
        context.tables = &universe->materialManager;
        context.textures = universe->GetTextureManager();
    }
    return context;
}
