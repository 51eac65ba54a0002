#include "base/clock.h"

#include <chrono>

namespace pbm {

double clock_seconds() {
    // Millisecond ticks of the elapsed-time clock, as every timer of the core counts
    // them. The readings are only ever subtracted from one another, so the clock's
    // origin does not matter. Elapsed rather than CPU time: a CPU-time clock is a
    // system call on Linux (about a microsecond, more with many threads), and the
    // solver reads the clock around every small factorization (a block's definiteness
    // test, the feasibility bound's probes); on the smallest problems those readings
    // took a third of the run (hinf10: some 5600 of them, 22.7 against 15.4 ms). With
    // the core's work spread over a pool of threads, the elapsed time of an activity
    // is also what it costs the caller, where the CPU time of all threads would count
    // the pool's work many times over.
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    const long long ticks = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return static_cast<double>(ticks) * 0.001;
}

} // namespace pbm
