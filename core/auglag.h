// Augmented Lagrangian of the penalized problem: value, block tests, feasibility
// bound, gradient, Hessian (dense, structure pass, numeric pass through maps),
// Hessian-vector product, bilinear second-derivative terms and the eigenvalue
// estimate of the BMI solver.
//
// Calling order at one point: auglag_value, auglag_gradient, then auglag_hessian
// or auglag_hessian_vector (the value leaves block inverses, sparse factors and
// block weights that the others reuse).
//
// Files: auglag_value.cpp (value, phi_*, block_scan/recheck/test/shift_bound),
//        auglag_gradient.cpp, auglag_hessian.cpp (hessian, map, hessian_vector),
//        bilinear.cpp (second-derivative terms, hessian_low_eigs).
#pragma once

#include "core/run_state.h"

const double AUGLAG_BIG = 1e40;

double phi_value(double t);
double phi_slope(double t);
double phi_curv(double t);

double auglag_value(const Vec *x);
int block_scan(const Vec *x);
int block_recheck(const Vec *x);
int block_test(const Vec *x, int j);
double block_shift_bound(const Vec *x, int coarse);

Vec *auglag_gradient(const Vec *x, Vec *g);
void *auglag_hessian(const Vec *x, void *H, NgPeyton *R);
void auglag_hessian_map(const Vec *x, const SparseMat *S, const NgPeyton *R);
void auglag_hessian_vector(const Vec *x, const Vec *v, Vec *y);

// Bilinear second-derivative terms of block j (used by the two routines above).
// dest: 0 dense H, 1 structure S, 2 numeric R (through the block map).
void bilinear_hessian_terms(const Vec *x, int j, int dest, Mat *H, SparseMat *S, NgPeyton *R);
void bilinear_hessvec_terms(const Vec *x, int j, const Vec *v, Vec *y);

// The two smallest eigenvalues of the dense symmetric H (upper triangle) into w.
void hessian_low_eigs(const Mat *H, Vec *w);

struct EigenWork {
    int exists;
    int order;
    double *work;
    int *iwork;
    int *supp;
    double *arrr;
    double abstol;
};
EigenWork &eigen_work();
void eigen_work_release(); // process end / tests
