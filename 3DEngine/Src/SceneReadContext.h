// What a record reader needs besides its stream: the version of the scene file the record
// belongs to and the managers its names resolve through. The loader of a scene or a style
// package makes one and hands it down to the readers of its records.
#pragma once

class CGenTextureManager;
class CMatTableManager;
class CMUniverse;

// The version a scene open leaves in force; the records the program writes read back with it.
constexpr float kSceneVersionAfterOpen = 2.05f;

struct SceneReadContext {
    // Mesh, geometry-node and path records change their layout with it.
    float sceneVersion = 0.0f;
    // Null: the caller gives the meshes their material tables itself.
    CMatTableManager* tables = nullptr;
    CGenTextureManager* textures = nullptr;
    CMUniverse* universe = nullptr;
};

// The universe's managers with that version; a null universe gives none.
SceneReadContext MakeReadContext(CMUniverse* universe, float sceneVersion);
