/*
 * Supplies a nanosecond tick counter that can be switched from the monotonic clock to a value
 * moved by hand. QueryPerformanceCounter chooses the source by a flag at each call, and the flag,
 * the manual ticks and the listener are separate atomics, so no lock is taken.
 */
#include "QzClock.h"

#include <atomic>
#include <time.h>

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int64_t kNanosecondsPerMs = 1000000;

std::atomic<bool> g_manual{false};
std::atomic<int64_t> g_manualTicks{0};
std::atomic<void (*)()> g_listener{nullptr};

int64_t MonotonicTicks()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

} // namespace

bool QueryPerformanceCounter(int64_t* ticks)
{
    if (!ticks)
        return false;
    *ticks = g_manual.load() ? g_manualTicks.load() : MonotonicTicks();
    return true;
}

bool QueryPerformanceFrequency(int64_t* ticksPerSecond)
{
    if (!ticksPerSecond)
        return false;
    *ticksPerSecond = kNanosecondsPerSecond;
    return true;
}

namespace qz {

void SetManualClock(bool enabled)
{
    // Start where the real clock is, so nothing sees time run backwards.
    if (enabled && !g_manual.load())
        g_manualTicks.store(MonotonicTicks());
    // The flag goes up after the ticks are stored, so a reader that sees it also sees the starting
    // value.
    g_manual.store(enabled);
}

void AdvanceManualClock(int64_t milliseconds)
{
    // The time moves before the listener runs, so whoever it wakes reads the new value.
    g_manualTicks.fetch_add(milliseconds * kNanosecondsPerMs);
    if (auto listener = g_listener.load())
        listener();
}

bool IsManualClock() { return g_manual.load(); }

void SetManualClockListener(void (*listener)()) { g_listener.store(listener); }

} // namespace qz
