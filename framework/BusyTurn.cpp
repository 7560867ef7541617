#include "BusyTurn.h"

#include "QzApp.h"

#include "QzThread.h"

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
