// The program's start-up: one ordered list of named steps, run before the entry point and
// undone in reverse after it. Main thread only.
#pragma once

#include <cstddef>
#include <vector>

struct StartUpStep {
    const char* name;
    // A step fails by throwing.
    void (*setUp)();
    // Null when the step leaves nothing to undo.
    void (*tearDown)();
};

// Runs the steps in order. When a step throws, the steps before it are torn down in reverse
// and the exception goes on to the caller. The destructor tears everything down in reverse.
class StartUpSequence {
public:
    // steps must outlive the sequence.
    explicit StartUpSequence(const std::vector<StartUpStep>& steps);
    ~StartUpSequence();
    StartUpSequence(const StartUpSequence&) = delete;
    StartUpSequence& operator=(const StartUpSequence&) = delete;

    // Safe to call more than once; the destructor then has nothing left to do.
    void TearDown();

private:
    const std::vector<StartUpStep>& m_steps;
    std::size_t m_done = 0;
};

// The viewer's start-up list, in the order it runs.
const std::vector<StartUpStep>& ViewerStartUpSteps();

// The rows that register the creatable scene classes and the effect class, in their place
// in the list; ViewerStartUpSteps includes them.
const std::vector<StartUpStep>& SceneClassSteps();
