// What a record reader needs besides its stream: the version of the scene file the record
// belongs to and the managers its names resolve through. The loader of a scene or a style
// package makes one and hands it down to the readers of its records.
#pragma once

class CGenTextureManager;
class CMatTableManager;
class CMUniverse;

#include <cstdint>

// The version a scene open leaves in force; the records the program writes read back with it.
constexpr float kSceneVersionAfterOpen = 2.05f;

// The address space the section arrays read together may take. Their spare entries cost no
// memory, so this only stops counts that no real file comes near; each block of spare
// entries is also refused where it would leave the process too little address space
// (LargeBlockPool::AllocateZeroed).
constexpr int64_t kMaxArrayAddressSpace = int64_t{1} << 40;

struct SceneReadContext {
    // Mesh, geometry-node and path records change their layout with it.
    float sceneVersion = 0.0f;
    // Null: the caller gives the meshes their material tables itself.
    CMatTableManager* tables = nullptr;
    CGenTextureManager* textures = nullptr;
    CMUniverse* universe = nullptr;
    // What is left of kMaxArrayAddressSpace for every mesh of one package; null: each mesh
    // record has a whole one.
    int64_t* arrayAddressSpace = nullptr;
};

// The universe's managers with that version; a null universe gives none.
SceneReadContext MakeReadContext(CMUniverse* universe, float sceneVersion);
