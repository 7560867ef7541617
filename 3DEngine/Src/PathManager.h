// Watches the running path collections once per frame and hands each finished one over to
// the collection it names next. Main thread only.
#pragma once

#include "ManagerBase.h"

#include <cstddef>
#include <list>

class CMUniverse;

// What the path manager asks of a collection it watches.
class CPathManagerTarget {
public:
    // The virtual operations keep the order of the interface.
    virtual void OnPathsFinished() = 0;
    virtual bool IsRunning() = 0;
    virtual bool DrivesViewpoint() = 0;

protected:
    ~CPathManagerTarget() = default;
};

class CPathManager : public CManagerBase {
public:
    explicit CPathManager(CMUniverse* universe) : CManagerBase(universe) {}

    // Drops the finished collections and tells each it has finished; answers true. A
    // collection started from inside that call is first looked at on the next frame, so a
    // chain that leads back to itself advances one hand-over per frame.
    bool Update(int key) override;
    void Reset() override { m_running.clear(); }

    // A collection already listed is listed again.
    void Add(CPathManagerTarget* collection) { m_running.push_back(collection); }
    // Every listing of the collection; for a collection that is going away.
    void Remove(CPathManagerTarget* collection) { m_running.remove(collection); }
    std::size_t RunningCount() const { return m_running.size(); }
    std::size_t CountListings(const CPathManagerTarget* collection) const;

private:
    std::list<CPathManagerTarget*> m_running;
};
