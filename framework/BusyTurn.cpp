#include "BusyTurn.h"

#include "QzApp.h"

#include "QzThread.h"

#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Well under the second a user waits for a close, and rare enough that a turn's cost, a look
// at the queue, stays out of the work's time.
Clock::duration g_interval = std::chrono::milliseconds(20);
// Main thread only, like the turns themselves.
Clock::time_point g_lastTurn;

} // namespace

void GiveBusyTurn()
{
    if (!IsMainThread())
        return;
    const Clock::time_point now = Clock::now();
    if (now - g_lastTurn < g_interval)
        return;
    g_lastTurn = now;
    if (TheQzApp)
        TheQzApp->OnBusyWait();
}

Clock::duration BusyTurnInterval() { return g_interval; }

void SetBusyTurnInterval(Clock::duration interval) { g_interval = interval; }

void ZeroGivingTurns(void* start, std::size_t bytes)
{
    constexpr std::size_t kSliceBytes = std::size_t{16} << 20;
    auto* at = static_cast<unsigned char*>(start);
    while (bytes > kSliceBytes) {
        std::memset(at, 0, kSliceBytes);
        at += kSliceBytes;
        bytes -= kSliceBytes;
        GiveBusyTurn();
    }
    std::memset(at, 0, bytes);
}
