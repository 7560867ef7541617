// What the node tree asks of the universe whose 3D window holds it: the registry of named
// nodes, the merging switch, the last pick, the geometry table and the environment folders.
// The universe implements it. Main thread only.
#pragma once

#include <cstdint>
#include <memory>

class CEnvironment;
class CGeomMash;
class CMNode;
struct EmptyMeshRecord;

class CSceneHost {
public:
    virtual ~CSceneHost() = default;

    // Keyed by the node's current name; an empty name is refused. A name already taken
    // moves to the new node.
    virtual bool RegisterNode(CMNode* node) = 0;
    // Removes the entry of the node's name, whichever node it points to.
    virtual void UnregisterNode(CMNode* node) = 0;
    // Exact and case-sensitive; null when no node has the name. A host that keeps records of
    // meshes without sections makes the record's node when the name is one of theirs.
    virtual CMNode* FindNode(const wchar_t* name) = 0;
    // As FindNode, without making a node.
    virtual CMNode* FindRegisteredNode(const wchar_t* name) { return FindNode(name); }
    // Records of meshes without sections, entered by name as their nodes would be. A host
    // without them finds no such mesh by name.
    virtual void RegisterEmptyMesh(EmptyMeshRecord*) {}
    // Only when the entry of its name points at the record.
    virtual void UnregisterEmptyMesh(const EmptyMeshRecord*) {}
    virtual bool IsEmptyMeshRegistered(const EmptyMeshRecord*) { return false; }
    // The node's name is about to change without the registry being told: the entry found
    // by its current name must still be found by it afterwards.
    virtual void KeepNodeName(CMNode*) {}
    // Loading into an existing scene instead of replacing it.
    virtual bool IsMerging() = 0;
    // Clears the record of the last pick, whose hit node may be about to go.
    virtual void ForgetPick() = 0;
    // The scene geometry with that id (the NURBS bit aside), or empty.
    virtual std::shared_ptr<CGeomMash> GetGeometryById(int32_t id) = 0;
    // Null when there is none.
    virtual const CEnvironment* GetEnvironment() = 0;
    // A geometry file through the host's geometry cache; a host without one loads nothing.
    virtual std::shared_ptr<CGeomMash> LoadGeometry(const wchar_t*, const wchar_t*) { return nullptr; }
};
