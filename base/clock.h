// The process clock every timer of the solver counts with.
#pragma once

namespace pbm {

// Process clock in seconds, in millisecond ticks.
double clock_seconds();

} // namespace pbm
