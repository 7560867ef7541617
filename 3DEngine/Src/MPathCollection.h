// Paths that play together: they share their playback settings, start together, and when
// the first of them stops the collection hands over to the one it names next.
#pragma once

#include "LongMoveToPosAndRotTarget.h"
#include "MObject.h"
#include "PathManager.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

class CMPath;
class CMPathCollectionMng;
struct ArchiveStreams;
struct SceneReadContext;

class CMPathCollection : public CMObject, public CPathManagerTarget, public CLongMoveToPosAndRotTarget {
public:
    // The smallest record: empty strings, no paths. Counts are checked against it.
    static constexpr int64_t kMinRecordBytes = 26;
    static constexpr int64_t kMinPathRecordBytes = 5;
    static constexpr float kDefaultFactor = 3.0f;

    explicit CMPathCollection(CMPathCollectionMng* manager);
    // Leaves the path manager's list (every listing) and deletes the paths.
    ~CMPathCollection() override;
    CMPathCollection(const CMPathCollection&) = delete;
    CMPathCollection& operator=(const CMPathCollection&) = delete;

    // One collection record; targets are resolved in the manager's universe, then the
    // playback settings are handed to the paths and a running collection is started.
    // False, with the record marked failed, when it is cut short or announces more paths
    // or keys than the bytes left hold; the paths read so far stay, unstarted.
    bool Read(ArchiveStreams& archive, const SceneReadContext& context);

    // Registers every path that has a target; the indices stay where they are.
    void Start(bool stepKeys);
    // Index 0 on every path, and its pose applied.
    void Rewind(bool stepKeys);
    // Steps are kept within 0 and CMPath::kMaxStepsPerInterval; a factor that is not a
    // finite number leaves the one held.
    void SetPlayback(int32_t steps, int32_t method, bool closed, float factor);

    // CPathManagerTarget.
    void OnPathsFinished() override;
    // False without paths or once the first path has stopped. A collection that names
    // itself next is then finished too, and starts itself again from OnPathsFinished.
    bool IsRunning() override;
    bool DrivesViewpoint() override;

    // CLongMoveToPosAndRotTarget. Nothing sets the count or the listener yet.
    void OnMoveDone(CMMovable* mover) override;

    CMPath* AddPath();
    const std::list<std::unique_ptr<CMPath>>& GetPaths() const { return m_paths; }
    CMPathCollectionMng* GetManager() const { return m_manager; }

    std::wstring nextPathToPlay;
    int32_t mode = 0;
    int32_t interMethod = 0;
    int32_t interElements = 0;
    bool interLastToFirst = false;
    float factor = kDefaultFactor;
    bool useStretch = false;
    bool stepKeys = false;
    bool running = false;
    int32_t pendingMoves = 0;
    CLongMoveToPosAndRotTarget* moveListener = nullptr;

private:
    std::list<std::unique_ptr<CMPath>> m_paths;
    CMPathCollectionMng* m_manager;
};
