#include "FpuCheck.h"

#include <limits>
#include <stdexcept>

void FpuCheck()
{
    // Volatile inputs keep the compiler from folding the expression at build time, where it
    // would be evaluated strictly whatever the flags; the arithmetic itself stays plain so that
    // relaxed code generation for this file changes the result.
    volatile double epsilon = std::numeric_limits<double>::epsilon();
    volatile double ten = 10.0;
    volatile double one = 1.0;
    const double e = epsilon;
    const double o = one;
    const double result = (e / ten + o) - o;
    if (result != 0.0)
        throw std::runtime_error("optimizations detected for this file");
}
