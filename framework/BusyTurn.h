// Long work on the main thread (a large file read, a tessellation, the uploads of a first
// frame) calls GiveBusyTurn at the heads of its loops, so that the application still answers
// a close request while the message loop cannot run.
#pragma once

#include <chrono>
#include <cstddef>

// Calls the application's OnBusyWait when the last turn is at least the turn interval ago;
// otherwise it only reads the clock, and off the main thread it does nothing.
void GiveBusyTurn();

// The interval between turns; 20 ms unless set. Tests set 0 to see every turn point.
std::chrono::steady_clock::duration BusyTurnInterval();
void SetBusyTurnInterval(std::chrono::steady_clock::duration interval);

// memset to zero in slices with a turn between: the arrays of a large patch are hundreds of
// megabytes, most of a second to clear.
void ZeroGivingTurns(void* start, std::size_t bytes);
