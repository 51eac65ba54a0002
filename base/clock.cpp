#include "base/clock.h"

#include <ctime>

namespace pbm {

double clock_seconds() {
    // Millisecond ticks of the process clock, as every timer of the core counts them.
    long long ticks = static_cast<long long>(std::clock()) * 1000 / CLOCKS_PER_SEC;
    return static_cast<double>(ticks) * 0.001;
}

} // namespace pbm
