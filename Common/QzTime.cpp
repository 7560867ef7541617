/*
 * Turns performance-counter ticks into milliseconds through a stored factor; when the frequency
 * query fails, the factor is 0 and GetTimeMs returns 0.
 */
#include "QzTime.h"

#include "QzClock.h"

namespace {

double MsPerTick()
{
    int64_t frequency = 0;
    if (!QueryPerformanceFrequency(&frequency) || frequency <= 0)
        return 0.0;
    // A 10 MHz counter gives 0.0001 ms per tick.
    return 1000.0 / static_cast<double>(frequency);
}

} // namespace

double QpcMsPerTick = MsPerTick();

void InitClock() { QpcMsPerTick = MsPerTick(); }

int64_t GetTimeMs()
{
    int64_t ticks = 0;
    QueryPerformanceCounter(&ticks);
    // The conversion truncates toward zero.
    return static_cast<int64_t>(static_cast<double>(ticks) * QpcMsPerTick);
}
