// Vector and matrix operations on the containers.
//
// Routines that produce a container take an optional output (may be null or of
// the wrong size) and return the container actually used.
//   _in_prod(x, y, i0)             sum x[i]*y[i], i from i0          raises 5, 4
//   sv_mlt(s, x, out)              out = s*x                         raises 5
//   v_add(x, y, out), v_sub(...)   out = x +/- y                     raises 5, 3
//   v_mltadd(x, y, s, out)         out = x + s*y                     raises 5, 3
//   v_min(x, &i), v_max(x, &i)     extreme and its first index       raises 5, 3
//   _v_copy(x, out, i0)            copy entries i0.. of x            raises 5
//   iv_copy(x, out)                full copy of an int vector        raises 5
//   sm_mlt(s, A, out)              out = s*A                         raises 5
//   v_output(ps, x)                dump through print_text
//   spv_dot(count, idx, val, x)    sparse-dense dot product
//   _v_norm2(x, scale), v_norm2_plain(x), v_norm2_indexed(a, idx, n)
//   m_diag_norm(A, packed), m_norm_inf(A, upper), m_norm_frob(A, upper),
//   m_eig_bound(A, s, upper)
//   iv_bsearch(a, n, key), iv_find(a, n, key)
// Raw kernels over arrays of doubles: raw_dot, raw_axpy, raw_scale, raw_add,
// raw_sub, raw_clear.
#pragma once

#include "base/containers.h"
#include "base/print.h"

namespace pbm {

double _in_prod(const Vec *x, const Vec *y, int i0);
Vec *sv_mlt(double s, const Vec *x, Vec *out);
Vec *v_add(const Vec *x, const Vec *y, Vec *out);
Vec *v_sub(const Vec *x, const Vec *y, Vec *out);
Vec *v_mltadd(const Vec *x, const Vec *y, double s, Vec *out);
double v_min(const Vec *x, int *index);
double v_max(const Vec *x, int *index);
Vec *_v_copy(const Vec *x, Vec *out, int i0);
inline Vec *v_copy(const Vec *x, Vec *out) { return _v_copy(x, out, 0); }
IntVec *iv_copy(const IntVec *x, IntVec *out);
Mat *sm_mlt(double s, const Mat *a, Mat *out);
void v_output(PrintState &ps, const Vec *x);
double spv_dot(int count, const int *indices, const double *values, const Vec *x);

double _v_norm2(const Vec *x, const Vec *scale);
inline double v_norm2(const Vec *x) { return _v_norm2(x, nullptr); }
double v_norm2_plain(const Vec *x);
double v_norm2_indexed(const double *a, const int *index, int count);
double m_diag_norm(const Mat *a, int packed);
double m_norm_inf(const Mat *a, int upper);
double m_norm_frob(const Mat *a, int upper);
double m_eig_bound(const Mat *a, double s, int upper);

int iv_bsearch(const int *a, int n, int key);
int iv_find(const int *a, int n, int key);

double raw_dot(const double *x, const double *y, int n);
void raw_axpy(double *y, double s, const double *x, int n); // y += s*x
void raw_scale(double *out, double s, const double *x, int n); // out = s*x
void raw_add(double *out, const double *a, const double *b, int n);
void raw_sub(double *out, const double *a, const double *b, int n);
void raw_clear(double *x, int n);

} // namespace pbm
