// The clock every timer of the solver counts with: elapsed time in millisecond
// ticks from a fixed origin (see clock.cpp for why not CPU time).
#pragma once

namespace pbm {

// Seconds, in millisecond ticks; only differences of readings mean anything.
double clock_seconds();

} // namespace pbm
