#include "BusyTurnCounter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

} // namespace
