/*
 * Checks how managers, linked into one list per universe plus a global list for a null owner, are
 * called by the seven broadcast functions. A Recorder joins its owner's list when constructed and
 * leaves it through Unregister or its destructor. Its overrides append its name to a log that the
 * test's recorders share by reference, so comparing that log shows who was called and in what
 * order. The lists are static state that outlives a test, which is why the tests hold their
 * managers in locals that unlink on leaving.
 */
#include "ManagerBase.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Universes and windows are only compared, never used: distinct addresses stand in for them.
char g_universes[120];
char g_window;

// The index must stay below 120, the size of g_universes. The tests use up to 100 and up to
// kManagerListCount - 1, so raising that constant may call for a larger array.
CMUniverse* Universe(int i) { return reinterpret_cast<CMUniverse*>(&g_universes[i]); }
CMWindow* Window() { return reinterpret_cast<CMWindow*>(&g_window); }

using Log = std::vector<std::string>;

// Logs every call as "<name>" and runs an optional action from inside it.
class Recorder : public CManagerBase {
public:
    Recorder(CMUniverse* owner, std::string name, Log& log) : CManagerBase(owner), m_name(std::move(name)), m_log(log) {}

    std::function<void()> action;
    // What Update returns. False ends the walk of a universe's list but has no effect in the
    // global list.
    bool answer = true;
    // -1 means that no call with a key has arrived; the tests broadcast other values.
    int lastKey = -1;
    CMWindow* lastWindow = nullptr;

    void OnSceneLoaded() override { Called(); }
    bool Update(int key) override
    {
        lastKey = key;
        const bool result = answer; // read first: the call may delete this manager
        Called();
        return result;
    }
    void Step(int key) override
    {
        // Stored before Called for the same reason as in Update: the action may destroy this
        // object.
        lastKey = key;
        Called();
    }
    void Draw(CMWindow* window) override
    {
        lastWindow = window;
        Called();
    }
    void PreDraw(CMWindow* window) override
    {
        lastWindow = window;
        Called();
    }
    void PostFrame() override { Called(); }
    void Reset() override { Called(); }

private:
    // The action is copied into a local before it runs. Were the member itself called, an action
    // that deletes the manager would destroy the std::function while it is still executing.
    void Called()
    {
        // Logged before the action runs, so names from a broadcast nested in the action come after
        // this one.
        m_log.push_back(m_name);
        // The action may delete this manager: nothing of it is touched afterwards.
        if (auto run = action)
            run();
    }

    std::string m_name;
    Log& m_log;
};

// Binds each broadcast function to fixed arguments, so that one loop can run them all with only
// the universe varying.
struct Broadcast {
    const char* name;
    std::function<void(CMUniverse*)> run;
};

const std::vector<Broadcast>& AllBroadcasts()
{
    static const std::vector<Broadcast> all = {
        {"scene_loaded", [](CMUniverse* u) { BroadcastSceneLoaded(u); }},
        {"update", [](CMUniverse* u) { BroadcastUpdate(u, 42); }},
        {"step", [](CMUniverse* u) { BroadcastStep(u, 42); }},
        {"pre_draw", [](CMUniverse* u) { BroadcastPreDraw(u, Window()); }},
        {"draw", [](CMUniverse* u) { BroadcastDraw(u, Window()); }},
        {"post_frame", [](CMUniverse* u) { BroadcastPostFrame(u); }},
        {"reset", [](CMUniverse* u) { BroadcastReset(u); }},
    };
    return all;
}

// The names along a list's links, checked against its count and both ends.
Log Names(CMUniverse* owner, const std::vector<std::pair<CManagerBase*, std::string>>& known)
{
    Log names;
    ManagerList* list = CManagerBase::GetManagerList(owner);
    if (!list)
        return names;
    // Trails the walk by one node, so each back link can be compared with the node just left. For
    // an empty list it stays null, which is then what last must be.
    CManagerBase* previous = nullptr;
    for (CManagerBase* m = list->first; m; m = m->GetNext()) {
        EXPECT_EQ(m->GetPrev(), previous);
        // The known pointers are compared but not followed, because callers leave managers in the
        // list after destroying them. A linked manager missing from known adds no name and makes
        // the count check below fail.
        for (const auto& [manager, name] : known)
            if (manager == m)
                names.push_back(name);
        previous = m;
    }
    EXPECT_EQ(list->last, previous);
    EXPECT_EQ(list->count, static_cast<int32_t>(names.size()));
    return names;
}

TEST(ManagerBaseTest, BroadcastsCallTheGlobalListThenTheUniversesInOrder)
{
    Log log;
    Recorder g1(nullptr, "g1", log);
    Recorder m1(Universe(1), "m1", log), m2(Universe(1), "m2", log);
    // Belongs to another universe, so its name in the log would mean that a broadcast crossed into
    // a foreign list.
    Recorder other(Universe(2), "other", log);
    // Constructed after m1 and m2 yet expected before them: construction order counts only within
    // a list.
    Recorder g2(nullptr, "g2", log);
    Recorder m3(Universe(1), "m3", log);
    for (const auto& broadcast : AllBroadcasts()) {
        SCOPED_TRACE(broadcast.name);
        log.clear();
        broadcast.run(Universe(1));
        EXPECT_EQ(log, (Log{"g1", "g2", "m1", "m2", "m3"}));
        log.clear();
        // Null is also the owner of the global list, so this log shows that the list is walked
        // once, not twice.
        broadcast.run(nullptr);
        EXPECT_EQ(log, (Log{"g1", "g2"})) << "without a universe only the global list";
    }
    // m3 is called last, so its values show that the arguments reach the end of the walk.
    EXPECT_EQ(m3.lastKey, 42);
    EXPECT_EQ(m3.lastWindow, Window());
}

TEST(ManagerBaseTest, UpdateStopsAtTheFirstFalseOfTheUniverseListOnly)
{
    Log log;
    Recorder g1(nullptr, "g1", log), g2(nullptr, "g2", log);
    Recorder m1(Universe(1), "m1", log), m2(Universe(1), "m2", log), m3(Universe(1), "m3", log);
    // g1 answers false and g2 and m1 still run; m2 answers false and m3 is not reached, so its
    // lastKey stays -1.
    g1.answer = false;
    m2.answer = false;
    BroadcastUpdate(Universe(1), 7);
    EXPECT_EQ(log, (Log{"g1", "g2", "m1", "m2"}));
    EXPECT_EQ(m1.lastKey, 7);
    EXPECT_EQ(m3.lastKey, -1);
}

TEST(ManagerBaseTest, RemovingAManagerKeepsTheOthersInOrder)
{
    Log log;
    auto m1 = std::make_unique<Recorder>(Universe(1), "m1", log);
    auto m2 = std::make_unique<Recorder>(Universe(1), "m2", log);
    auto m3 = std::make_unique<Recorder>(Universe(1), "m3", log);
    const std::vector<std::pair<CManagerBase*, std::string>> known = {{m1.get(), "m1"}, {m2.get(), "m2"}, {m3.get(), "m3"}};
    EXPECT_EQ(Names(Universe(1), known), (Log{"m1", "m2", "m3"}));
    m2->Unregister();
    EXPECT_EQ(m2->GetNext(), nullptr);
    EXPECT_EQ(m2->GetPrev(), nullptr);
    EXPECT_EQ(Names(Universe(1), known), (Log{"m1", "m3"}));
    m2->Unregister(); // twice is harmless
    EXPECT_EQ(Names(Universe(1), known), (Log{"m1", "m3"}));
    // m2 is already unlinked, so its destructor must leave the list alone. m3 is the tail, so
    // destroying it has to move last back to m1, which Names checks.
    m2.reset();
    m3.reset();
    EXPECT_EQ(Names(Universe(1), known), (Log{"m1"}));
    m1.reset();
    // The entry was freed with its last manager, so this lookup claims a free one for the universe
    // and gives an empty list, not null.
    ManagerList* list = CManagerBase::GetManagerList(Universe(1));
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(list->last, nullptr);
}

// Who does what to whom from inside the first call of a broadcast.
struct Interference {
    const char* name;
    int actor;  // index into the managers: 0 g1, 1 g2, 2 m1, 3 m2, 4 m3
    int target;
    bool destroy; // delete instead of unregister
    // The names logged by the broadcast during which the removal happens.
    Log expected;
};

// A walk that merely saved the next pointer before each call would step into a deleted manager.
// With actor 2 and target 3, m1 deletes m2 while it is next in line, and the log must go on from
// m1 to m3.
TEST(ManagerBaseTest, ManagersMayRemoveThemselvesOrOthersDuringAnyBroadcast)
{
    const Interference cases[] = {
        {"unregisters_itself", 2, 2, false, {"g1", "g2", "m1", "m2", "m3"}},
        {"deletes_itself", 2, 2, true, {"g1", "g2", "m1", "m2", "m3"}},
        {"unregisters_the_next", 2, 3, false, {"g1", "g2", "m1", "m3"}},
        {"deletes_the_next", 2, 3, true, {"g1", "g2", "m1", "m3"}},
        {"deletes_the_last_of_its_list", 3, 4, true, {"g1", "g2", "m1", "m2"}},
        {"deletes_an_earlier_one", 4, 2, true, {"g1", "g2", "m1", "m2", "m3"}},
        {"global_deletes_the_next_global", 0, 1, true, {"g1", "m1", "m2", "m3"}},
        {"global_deletes_the_first_of_the_universe", 1, 2, true, {"g1", "g2", "m2", "m3"}},
        {"last_global_deletes_itself", 1, 1, true, {"g1", "g2", "m1", "m2", "m3"}},
    };
    const char* names[] = {"g1", "g2", "m1", "m2", "m3"};
    for (const auto& broadcast : AllBroadcasts()) {
        for (const auto& row : cases) {
            SCOPED_TRACE(std::string(broadcast.name) + " " + row.name);
            Log log;
            std::unique_ptr<Recorder> managers[5];
            for (int i = 0; i < 5; ++i)
                managers[i] = std::make_unique<Recorder>(i < 2 ? nullptr : Universe(1), names[i], log);
            // Limits the removal to the actor's first call, so the second broadcast only observes
            // the result.
            bool done = false;
            managers[row.actor]->action = [&, row] {
                if (done)
                    return;
                done = true;
                if (row.destroy)
                    managers[row.target].reset();
                else
                    managers[row.target]->Unregister();
            };
            broadcast.run(Universe(1));
            EXPECT_EQ(log, row.expected);

            // The next broadcast sees the lists as they were left.
            log.clear();
            broadcast.run(Universe(1));
            // The target is missing whether it was deleted or only unregistered; the others must
            // keep their order.
            Log after;
            for (int i = 0; i < 5; ++i)
                if (i != row.target)
                    after.push_back(names[i]);
            EXPECT_EQ(log, after);
        }
    }
}

TEST(ManagerBaseTest, NestedBroadcastsEachSkipWhatWasRemoved)
{
    Log log;
    auto m1 = std::make_unique<Recorder>(Universe(1), "m1", log);
    auto m2 = std::make_unique<Recorder>(Universe(1), "m2", log);
    auto m3 = std::make_unique<Recorder>(Universe(1), "m3", log);
    bool nested = false;
    // m1's step resets the universe; inside that reset m2 deletes itself, on which both
    // walks were about to call.
    m1->action = [&] {
        // The nested reset calls m1 again, and without this return each call would start another
        // reset without end.
        if (nested)
            return;
        nested = true;
        log.push_back("[");
        BroadcastReset(Universe(1));
        log.push_back("]");
    };
    m2->action = [&] {
        if (nested)
            m2.reset();
    };
    BroadcastStep(Universe(1), 1);
    // The step logs m1 and opens the bracket; the reset logs m1, m2, which deletes itself, and m3.
    // The outer step then resumes at m3, since its next manager is gone.
    EXPECT_EQ(log, (Log{"m1", "[", "m1", "m2", "m3", "]", "m3"}));
}

TEST(ManagerBaseTest, EntriesAreTakenByNewOwnersAndFreedWhenEmpty)
{
    Log log;
    // A lookup takes a free entry without adding anything; the next new owner reuses it.
    ManagerList* looked = CManagerBase::GetManagerList(Universe(10));
    ASSERT_NE(looked, nullptr);
    EXPECT_EQ(looked->owner, Universe(10));
    EXPECT_EQ(looked->count, 0);
    EXPECT_EQ(CManagerBase::GetManagerList(Universe(10)), looked);
    {
        // Universe 10 has an entry but no managers, so the entry counts as free and passes to
        // universe 11.
        Recorder m(Universe(11), "m", log);
        EXPECT_EQ(CManagerBase::GetManagerList(Universe(11)), looked);
        EXPECT_EQ(looked->owner, Universe(11));
        EXPECT_EQ(looked->count, 1);
        EXPECT_EQ(looked->first, &m);
        // Entry 0 always answers for the global list.
        EXPECT_NE(CManagerBase::GetManagerList(nullptr), looked);
        EXPECT_EQ(CManagerBase::GetManagerList(nullptr)->owner, nullptr);
    }
    // The last manager gone, the entry is free again.
    EXPECT_EQ(looked->count, 0);
    EXPECT_EQ(looked->owner, nullptr);
    EXPECT_EQ(looked->first, nullptr);
}

TEST(ManagerBaseTest, AFullTableLeavesNewManagersUnlinkedAndUncalled)
{
    Log log;
    std::vector<std::unique_ptr<Recorder>> owners;
    // Starts at 1 because entry 0 belongs to the global list. The constant must not exceed 100, or
    // universe 100 would be among these owners and the lookup below would find it.
    for (int i = 1; i < CManagerBase::kManagerListCount; ++i)
        owners.push_back(std::make_unique<Recorder>(Universe(i), "owner", log));
    EXPECT_EQ(CManagerBase::GetManagerList(Universe(100)), nullptr);
    {
        // Its constructor finds no entry, so it stays unlinked, and its destructor at the end of
        // the block runs in that state too.
        Recorder stray(Universe(100), "stray", log);
        EXPECT_EQ(stray.GetNext(), nullptr);
        EXPECT_EQ(stray.GetPrev(), nullptr);
        log.clear();
        BroadcastReset(Universe(100));
        EXPECT_TRUE(log.empty());
        // A second manager of a known owner still joins its list.
        Recorder joined(Universe(5), "joined", log);
        EXPECT_EQ(CManagerBase::GetManagerList(Universe(5))->count, 2);
    }
    // One owner gone makes room for the next.
    owners[3].reset();
    // owners[3] held universe 4; with its only manager gone, its entry is the one that universe
    // 100 can now take.
    Recorder late(Universe(100), "late", log);
    ManagerList* list = CManagerBase::GetManagerList(Universe(100));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->first, &late);
    log.clear();
    BroadcastReset(Universe(100));
    EXPECT_EQ(log, (Log{"late"}));
}

} // namespace
