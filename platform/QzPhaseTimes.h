// Monotonic timestamps of the start-up phases, written once at the first presented frame
// that shows the model, for benchmarks to read. Off unless QZ_PHASE_TIMES is set; when off
// each call costs one relaxed atomic load.
#pragma once

#include <cstdint>

namespace qz {

enum class Phase : int {
    Start,       // main entered
    Context,     // the start-up GL context made
    Device,      // the render device bound to the window it draws in
    Environment, // the environment scene loaded
    Read,        // the style package's bytes read
    Inflate,     // its stream inflated
    Parse,       // its records read into the scene
    Frame,       // the first frame with the model begun
    Upload,      // the last buffer upload of that frame ended
    Draw,        // that frame's scene drawn (commands issued)
    Present,     // that frame swapped
    Count
};

// False when QZ_PHASE_TIMES is unset or empty; read once.
bool PhaseTimesEnabled();
// Records the time of phase p; only its first mark counts, except Upload, whose last mark
// before the report counts. Any thread.
void MarkPhase(Phase p);
// The model is in the scene: the next frame is the first that shows it.
void ArmPhaseReport();
// True between ArmPhaseReport and the report being written.
bool PhaseReportArmed();
// Marks Present and writes the report when armed; at most once per process.
void ReportPhasesAtPresent();
} // namespace qz
