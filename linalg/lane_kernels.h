// Vector kernels whose sums run in a fixed order whatever the processor: compiled
// also for AVX2 (KERNEL_CLONES) and without contraction into fused multiply-adds, so
// every version computes every result the same way. The Hessian assembly and the
// frozen-Cholesky preconditioner share them.
//
//   lane_dot(a, b, n)       sum_i a_i b_i in four lanes
//   lane_axpy(y, s, x, n)   y_i += s x_i
#pragma once

namespace pbm {

// Lane q sums the terms i = q mod 4 of the first n - n mod 4, lane 0 then the rest in
// order; the result is (lane 0 + lane 1) + (lane 2 + lane 3).
double lane_dot(const double *a, const double *b, int n);
// y and x must not overlap.
void lane_axpy(double *y, double s, const double *x, int n);

} // namespace pbm
