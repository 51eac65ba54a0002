// The result block every inner minimizer prints at output level 3 when its call
// ends (the Newton method, the trust region, the truncated Newton method).
#pragma once

#include "core/inner/inner_context.h"

namespace pbm {

// The block of a call that ended normally: F at the point and the steps taken.
void print_result_block(InnerContext &ctx, double Fx, int steps);
// The block of a call that ended on a failed step of length t; t = 0 (a failed line
// search) adds "LINESARCH FAILED !" inside the block, and once more after it when
// `failure_after` is set (the Newton method's form of the block).
void print_failure_block(InnerContext &ctx, double t, double Fx, int steps, bool failure_after);

} // namespace pbm
