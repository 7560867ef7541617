#include "ManagerBase.h"

namespace {

ManagerList g_lists[CManagerBase::kManagerListCount];

// The position of one running walk: the manager it calls next. Walks nest (a manager may
// broadcast from inside a call), so the running walks form a chain, innermost first.
struct WalkCursor {
    CManagerBase* next;
    WalkCursor* outer;
};
WalkCursor* g_walks = nullptr;

// The owner's entry without taking a free one.
ManagerList* FindManagerList(CMUniverse* owner)
{
    for (ManagerList& list : g_lists) {
        if (list.owner == owner)
            return &list;
    }
    return nullptr;
}

class Walk {
public:
    explicit Walk(ManagerList* list) : m_cursor{list ? list->first : nullptr, g_walks} { g_walks = &m_cursor; }
    ~Walk() { g_walks = m_cursor.outer; }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // The successor is noted before the call, so the call may remove the manager it is on.
    CManagerBase* Next()
    {
        CManagerBase* manager = m_cursor.next;
        if (manager)
            m_cursor.next = manager->GetNext();
        return manager;
    }

private:
    WalkCursor m_cursor;
};

// Calls every manager of one list while call answers true; false when a call stopped it.
template <class Call>
bool WalkList(ManagerList* list, Call call)
{
    Walk walk(list);
    while (CManagerBase* manager = walk.Next()) {
        if (!call(*manager))
            return false;
    }
    return true;
}

template <class Call>
void WalkAll(CMUniverse* universe, Call call)
{
    WalkList(FindManagerList(nullptr), call);
    if (universe)
        WalkList(FindManagerList(universe), call);
}

} // namespace

CManagerBase::CManagerBase(CMUniverse* owner_) : owner(owner_)
{
    Register();
}

CManagerBase::CManagerBase(CMUniverse* owner_, DeferRegistration) : owner(owner_) {}

void CManagerBase::Register()
{
    if (IsRegistered())
        return;
    ManagerList* list = GetManagerList(owner);
    if (!list)
        return;
    prev = list->last;
    if (list->last)
        list->last->next = this;
    else
        list->first = this;
    list->last = this;
    ++list->count;
}

bool CManagerBase::IsRegistered() const
{
    if (next || prev)
        return true;
    const ManagerList* list = FindManagerList(owner);
    return list && list->first == this;
}

CManagerBase::~CManagerBase() { Unregister(); }

void CManagerBase::OnSceneLoaded() {}

void CManagerBase::ReservedHook1() {}

bool CManagerBase::Update(int) { return true; }

void CManagerBase::Step(int) {}

void CManagerBase::Draw(CMWindow*) {}

void CManagerBase::PreDraw(CMWindow*) {}

void CManagerBase::PostFrame() {}

void CManagerBase::Reset() {}

void CManagerBase::ReservedHook2() {}

ManagerList* CManagerBase::GetManagerList(CMUniverse* owner)
{
    // Entry 0 comes first, so it always answers for the null owner.
    if (ManagerList* list = FindManagerList(owner))
        return list;
    for (int i = 1; i < kManagerListCount; ++i) {
        if (g_lists[i].count == 0) {
            g_lists[i].owner = owner;
            return &g_lists[i];
        }
    }
    return nullptr;
}

void CManagerBase::Unregister()
{
    ManagerList* list = FindManagerList(owner);
    // Unlinked: never registered (the table was full) or already removed.
    if (!list || (!next && !prev && list->first != this))
        return;
    CManagerBase* successor = next;
    if (list->last == this)
        list->last = prev;
    if (list->first == this)
        list->first = next;
    if (prev)
        prev->next = next;
    if (next)
        next->prev = prev;
    next = prev = nullptr;
    if (--list->count == 0)
        list->owner = nullptr;
    for (WalkCursor* walk = g_walks; walk; walk = walk->outer) {
        if (walk->next == this)
            walk->next = successor;
    }
}

void BroadcastSceneLoaded(CMUniverse* universe)
{
    WalkAll(universe, [](CManagerBase& m) { m.OnSceneLoaded(); return true; });
}

void BroadcastUpdate(CMUniverse* universe, int key)
{
    WalkList(FindManagerList(nullptr), [key](CManagerBase& m) { m.Update(key); return true; });
    if (universe)
        WalkList(FindManagerList(universe), [key](CManagerBase& m) { return m.Update(key); });
}

void BroadcastStep(CMUniverse* universe, int key)
{
    WalkAll(universe, [key](CManagerBase& m) { m.Step(key); return true; });
}

void BroadcastPreDraw(CMUniverse* universe, CMWindow* window)
{
    WalkAll(universe, [window](CManagerBase& m) { m.PreDraw(window); return true; });
}

void BroadcastDraw(CMUniverse* universe, CMWindow* window)
{
    WalkAll(universe, [window](CManagerBase& m) { m.Draw(window); return true; });
}

void BroadcastPostFrame(CMUniverse* universe)
{
    WalkAll(universe, [](CManagerBase& m) { m.PostFrame(); return true; });
}

void BroadcastReset(CMUniverse* universe)
{
    WalkAll(universe, [](CManagerBase& m) { m.Reset(); return true; });
}
