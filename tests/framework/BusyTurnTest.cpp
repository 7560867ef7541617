#include "BusyTurnCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(BusyTurnTest, TurnsComeAtMostOncePerIntervalAndOnlyOnTheMainThread)
{
    BusyTurnCounter app;
    // Interval 0: every turn point gives its turn.
    for (int i = 0; i < 100; ++i)
        GiveBusyTurn();
    EXPECT_EQ(app.turns, 100);

    // The last turn was just now, so an hour's interval gives none.
    SetBusyTurnInterval(std::chrono::hours(1));
    for (int i = 0; i < 100000; ++i)
        GiveBusyTurn();
    EXPECT_EQ(app.turns, 100);

    SetBusyTurnInterval({});
    std::thread worker([] {
        for (int i = 0; i < 100; ++i)
            GiveBusyTurn();
    });
    worker.join();
    EXPECT_EQ(app.turns, 100);
    EXPECT_FALSE(app.offMainThread);
}

TEST(BusyTurnTest, ABusyLoopGetsTurnsAtTheIntervalByTheClock)
{
    BusyTurnCounter app;
    constexpr auto kInterval = 25ms;
    constexpr auto kRun = 300ms;
    SetBusyTurnInterval(kInterval);
    const auto start = std::chrono::steady_clock::now();
    auto end = start;
    while (end - start < kRun) {
        GiveBusyTurn();
        end = std::chrono::steady_clock::now();
    }
    // One at the start, then one per interval at most; a loaded machine may give fewer.
    EXPECT_LE(app.turns, static_cast<int>((end - start) / kInterval) + 1);
    EXPECT_GE(app.turns, 3);
}

TEST(BusyTurnTest, ClearingALargeBlockGivesTurnsAndClearsEveryByte)
{
    BusyTurnCounter app;
    // Slices are 16 MB; an odd size leaves a short last slice.
    std::vector<unsigned char> block((std::size_t{64} << 20) + 3, 0xFF);
    ZeroGivingTurns(block.data(), block.size());
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](unsigned char b) { return b == 0; }));
    EXPECT_GE(app.turns, 3);

    // A small block is one memset, no turn.
    const int before = app.turns;
    std::vector<unsigned char> small(100, 0xFF);
    ZeroGivingTurns(small.data() + 1, 98);
    EXPECT_EQ(0xFF, small.front());
    EXPECT_EQ(0xFF, small.back());
    EXPECT_EQ(0, small[50]);
    EXPECT_EQ(before, app.turns);
}

} // namespace
