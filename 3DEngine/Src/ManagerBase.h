// Managers take part in a universe's frame without being scene nodes. Each is linked into
// its owner universe's list, or into the global list when it has no owner; the lists live
// in one fixed process-wide table. Main thread only.
#pragma once

#include <cstdint>

class CManagerBase;
class CMUniverse;
class CMWindow;

// One entry of the table. An entry whose count is 0 is free, whatever its owner says.
struct ManagerList {
    CManagerBase* first = nullptr;
    CManagerBase* last = nullptr;
    int32_t count = 0;
    CMUniverse* owner = nullptr;
};

class CManagerBase {
public:
    // Entry 0 is the global list; the others go to the owners that ask first.
    static constexpr int kManagerListCount = 100;

    // Appended to the owner's list. With every entry taken the manager stays unlinked and
    // is never called.
    explicit CManagerBase(CMUniverse* owner);
    CManagerBase(const CManagerBase&) = delete;
    CManagerBase& operator=(const CManagerBase&) = delete;

    // The virtual operations keep the order of the interface.
    virtual ~CManagerBase();
    virtual void OnSceneLoaded();
    // The Reserved hooks hold their places in the interface; nothing calls them.
    virtual void ReservedHook1();
    // False stops the update of the managers after this one in the universe's list.
    virtual bool Update(int key);
    virtual void Step(int key);
    virtual void Draw(CMWindow* window);
    virtual void PreDraw(CMWindow* window);
    virtual void PostFrame();
    virtual void Reset();
    virtual void ReservedHook2();

    // The owner's entry; a new owner takes the first free one (even when nothing is then
    // added to it). Null when every entry but the global one is taken.
    static ManagerList* GetManagerList(CMUniverse* owner);
    // Leaves the list; allowed at any time, also from inside any broadcast, and twice.
    void Unregister();
    // Joins the owner's list as the constructor does; nothing when already linked.
    void Register();
    bool IsRegistered() const;

    CMUniverse* GetOwner() const { return owner; }
    CManagerBase* GetNext() const { return next; }
    CManagerBase* GetPrev() const { return prev; }

protected:
    // For managers that join their owner's list later, through Register.
    struct DeferRegistration {};
    CManagerBase(CMUniverse* owner, DeferRegistration);

private:
    CMUniverse* owner;
    CManagerBase* next = nullptr;
    CManagerBase* prev = nullptr;
};

// Each broadcast walks the global list, then the universe's list (a null universe: the
// global list only), in registration order. A manager may unregister or delete itself or
// any other manager from inside a call; a removed manager that was not called yet is
// skipped.
void BroadcastSceneLoaded(CMUniverse* universe);
// Every manager of the global list; the universe's list stops at the first false answer.
void BroadcastUpdate(CMUniverse* universe, int key);
void BroadcastStep(CMUniverse* universe, int key);
void BroadcastPreDraw(CMUniverse* universe, CMWindow* window);
void BroadcastDraw(CMUniverse* universe, CMWindow* window);
void BroadcastPostFrame(CMUniverse* universe);
void BroadcastReset(CMUniverse* universe);
