#include "QzPhaseTimes.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kPhaseCount = static_cast<int>(qz::Phase::Count);
constexpr const char* kPhaseNames[kPhaseCount] = {"start", "context", "device", "environment", "read", "inflate",
                                                  "parse", "frame", "upload", "draw", "present"};

std::atomic<int64_t> g_marks[kPhaseCount];
std::atomic<bool> g_armed{false};
std::atomic<bool> g_reported{false};

int64_t NowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Where the report goes; empty when it is off. Read once, by whichever thread asks first.
const std::string& Destination()
{
    static const std::string destination = [] {
        const char* value = std::getenv("QZ_PHASE_TIMES");
        return std::string(value && *value ? value : "");
    }();
    return destination;
}

// 1 = off, 2 = on.
int State()
{
    return Destination().empty() ? 1 : 2;
}

} // namespace

namespace qz {

bool PhaseTimesEnabled()
{
    return State() == 2;
}

void MarkPhase(Phase p)
{
    if (State() != 2 || g_reported.load(std::memory_order_relaxed))
        return;
    const int index = static_cast<int>(p);
    if (index < 0 || index >= kPhaseCount)
        return;
    const int64_t now = NowNs();
    if (p == Phase::Upload) {
        g_marks[index].store(now, std::memory_order_relaxed);
        return;
    }
    int64_t unset = 0;
    g_marks[index].compare_exchange_strong(unset, now, std::memory_order_relaxed);
}

void ArmPhaseReport()
{
    if (State() == 2)
        g_armed.store(true, std::memory_order_release);
}

bool PhaseReportArmed()
{
    return State() == 2 && g_armed.load(std::memory_order_acquire) && !g_reported.load(std::memory_order_relaxed);
}

// The report, for a reader of benchmarks: a first line "qz-phase-times 1", then one line
// per phase that was marked, "<name> <ns>", in the order of Phase, where <ns> is the
// CLOCK_MONOTONIC time in nanoseconds at the end of that phase (the same clock a launcher
// reads before it starts the viewer). Phases never marked are left out. "upload" is the end
// of the last buffer upload of the first frame: uploads happen inside that frame's drawing.
// QZ_PHASE_TIMES names the file to write (replaced), or "-" for standard error.
void ReportPhasesAtPresent()
{
    if (!PhaseReportArmed())
        return;
    MarkPhase(Phase::Present);
    if (g_reported.exchange(true))
        return;
    std::string text = "qz-phase-times 1\n";
    for (int i = 0; i < kPhaseCount; ++i) {
        const int64_t mark = g_marks[i].load(std::memory_order_relaxed);
        if (mark != 0)
            text += std::string(kPhaseNames[i]) + " " + std::to_string(mark) + "\n";
    }
    if (Destination() == "-") {
        std::fputs(text.c_str(), stderr);
        return;
    }
    if (std::FILE* out = std::fopen(Destination().c_str(), "w")) {
        std::fputs(text.c_str(), out);
        std::fclose(out);
    }
}

} // namespace qz
