// One keyframed path: keys of position, rotation and stretch that drive one target, a scene
// node or the viewpoint, one step per frame while the path is in its universe's manager list.
// Main thread only.
#pragma once

#include "MObject.h"
#include "ManagerBase.h"
#include "VectMath.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

class CMMovable;
class CMUniverse;
struct SceneReadContext;

struct PathKey {
    CVect3D position;
    CVect4D rotation{0.0f, 0.0f, 0.0f, 1.0f};
    CVect3D stretch;
};
static_assert(sizeof(PathKey) == 40, "keys are stored as ten floats");

enum PathMethod : int32_t {
    kPathBezier = 1,
    kPathBSpline = 2,
    kPathLinear = 3,
    kPathEased = 4,
};

class CMPath : public CMObject, public CManagerBase {
public:
    // Mode bits.
    static constexpr int32_t kRepeat = 1;
    static constexpr int32_t kReverse = 2;
    // Steps per interval are kept to this, so that an eased table stays a few megabytes
    // per key and the index arithmetic stays far from overflow.
    static constexpr int32_t kMaxStepsPerInterval = 1 << 16;
    static constexpr std::size_t kMaxTableEntries = std::size_t{1} << 21;

    // Made for the universe's list but not in it; Start puts it there.
    explicit CMPath(CMUniverse* universe);
    ~CMPath() override;

    // Every path alive, oldest first.
    static const std::list<CMPath*>& AllPaths();

    // Reads an int32 count and the keys, whose layout depends on the scene version, replacing
    // the keys held. False, with the keys left as they were, when the record is cut short
    // or announces more keys than the bytes left hold.
    bool ReadKeys(ArchiveStreams& archive, const SceneReadContext& context);
    void AddKey(const CVect3D& position, const CVect4D& rotation, const CVect3D& stretch);

    // The universe's node of that name, else its viewpoint when the names match in any
    // letter case, else none.
    void ResolveTarget(const std::wstring& targetName);
    // Steps below 0 count as 0 (no interpolated pose), above kMaxStepsPerInterval as that.
    // The eased table is rebuilt for method 4.
    void SetPlayback(int32_t steps, int32_t method, bool closed, float factor);

    // The pose at the current index; false when none was applied.
    bool ApplyPose();
    // One step; always true.
    bool Update(int key) override;

    // The last index a step goes to.
    int32_t LastIndex() const;
    bool InterpolatedPose(int32_t index, PathKey& pose) const;
    bool InterpolatedStretch(int32_t index, CVect3D& stretch) const;

    // The target while it is still the universe's node of that name or its viewpoint;
    // a target that went away is forgotten.
    CMMovable* GetTarget();
    const std::wstring& GetTargetName() const { return m_targetName; }
    const std::vector<PathKey>& GetKeys() const { return m_keys; }
    const std::vector<PathKey>& GetTable() const { return m_table; }

    bool useStretch = false;
    bool stepKeys = false;
    bool forward = true;
    int32_t index = 0;
    int32_t mode = 0;

    int32_t GetSteps() const { return m_steps; }
    int32_t GetMethod() const { return m_method; }
    bool IsClosed() const { return m_closed; }
    float GetFactor() const { return m_factor; }

private:
    void BuildEasedTable();

    std::vector<PathKey> m_keys;
    std::vector<PathKey> m_table;
    CMMovable* m_target = nullptr;
    std::wstring m_targetName;
    int32_t m_steps = 1;
    int32_t m_method = kPathLinear;
    bool m_closed = false;
    float m_factor = 1.0f;
    std::list<CMPath*>::iterator m_listed;
};
