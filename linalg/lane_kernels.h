// Vector kernels whose sums run in a fixed order whatever the processor: compiled
// also for AVX2 (KERNEL_CLONES) and without contraction into fused multiply-adds, so
// every version computes every result the same way. The Hessian assembly and the
// dense factor's blocked solves share them.
//
//   lane_dot(a, b, n)       sum_i a_i b_i in four lanes
//   lane_axpy(y, s, x, n)   y_i += s x_i
//
// Below them, four doubles side by side (GCC's and clang's vector extension) and the
// few operations the hand-vectorized kernels of the Hessian, the sparse block solves
// and the dense blocked solves build on. They are inlined into each clone of their
// caller, so that the vectors take the clone's instruction set; the vectors go by
// reference, since a vector argument or result by value would change the calling
// convention between the clones. Only files compiled without contraction use them.
#pragma once

#include <cstring>

namespace pbm {

// Lane q sums the terms i = q mod 4 of the first n - n mod 4, lane 0 then the rest in
// order; the result is (lane 0 + lane 1) + (lane 2 + lane 3).
double lane_dot(const double *a, const double *b, int n);
// y and x must not overlap.
void lane_axpy(double *y, double s, const double *x, int n);

typedef double Lanes4 __attribute__((vector_size(4 * sizeof(double))));

inline __attribute__((always_inline)) void load4(Lanes4 &v, const double *p) {
    std::memcpy(&v, p, sizeof v);
}

inline __attribute__((always_inline)) void store4(double *p, const Lanes4 &v) {
    std::memcpy(p, &v, sizeof v);
}

// p[0..3] -= l * v, lane by lane
inline __attribute__((always_inline)) void sub_scaled4(double *p, double l, const Lanes4 &v) {
    Lanes4 y;
    load4(y, p);
    y -= l * v;
    store4(p, y);
}

// acc -= l * p[0..3], lane by lane
inline __attribute__((always_inline)) void acc_sub_scaled4(Lanes4 &acc, double l, const double *p) {
    Lanes4 y;
    load4(y, p);
    acc -= l * y;
}

// acc += l * p[0..3], lane by lane
inline __attribute__((always_inline)) void acc_add_scaled4(Lanes4 &acc, double l, const double *p) {
    Lanes4 y;
    load4(y, p);
    acc += l * y;
}

// acc += a[0..3] * b[0..3], lane by lane
inline __attribute__((always_inline)) void acc_add_product4(Lanes4 &acc, const double *a,
                                                            const double *b) {
    Lanes4 x, y;
    load4(x, a);
    load4(y, b);
    acc += x * y;
}

} // namespace pbm
