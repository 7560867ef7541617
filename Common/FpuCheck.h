// Start-up check that double arithmetic follows strict IEEE-754 rules.
#pragma once

// Throws std::runtime_error when (eps / 10 + 1) - 1 is not exactly 0 (eps = 2^-52), as happens
// with reassociated expressions, excess precision or a non-default rounding mode.
void FpuCheck();
