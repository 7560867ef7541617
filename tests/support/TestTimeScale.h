// Limits on how long a bounded piece of work may take in a test, made for the normal build
// on an idle machine of four cores, stretch by this factor: the sanitizer build runs several
// times slower, and fewer or busier cores slow everything alike.
#pragma once

#include <chrono>

double TestTimeScale();

template <class Rep, class Period>
std::chrono::duration<double> Scaled(std::chrono::duration<Rep, Period> limit)
{
    return std::chrono::duration<double>(limit) * TestTimeScale();
}
