// Augmented Lagrangian of the penalized problem: value, block tests, feasibility
// bound, gradient, Hessian (dense, structure pass, numeric pass through maps),
// Hessian-vector product, bilinear second-derivative terms and the eigenvalue
// estimate of the BMI solver.
//
// Routines (inputs before outputs):
//   phi_value(t), phi_slope(t), phi_curv(t)      scalar penalty of the linear constraints
//   auglag_value(ctx, x) -> F or AUGLAG_BIG          leaves Z_j^-1 (dense), factor and D_j (sparse)
//   block_scan(x) -> count                       rebuilds the failing-block list
//   block_recheck(x) -> block or -1              first listed block still failing
//   block_test(x, j) -> 0/1                      1 when Z_j is not positive definite
//   block_shift_bound(x, coarse) -> t            t*I - A_j(x) positive definite for all j
//   auglag_gradient(x, g) -> g                   completes D_j of the dense blocks
//   auglag_hessian(x, H, R)                      dense / structure pass / numeric pass
//   auglag_hessian_map(x, S, R)                  positions of every contribution in R->anz
//   auglag_hessian_vector(x, v, y)               y = Hessian * v
//   bilinear_hessian_terms, bilinear_hessvec_terms   second derivatives of the blocks
//   hessian_low_eigs(H, w)                       two smallest eigenvalues (dsyevx)
//
// Calling order at one point: auglag_value, auglag_gradient, then auglag_hessian
// or auglag_hessian_vector (the value leaves block inverses, sparse factors and
// block weights that the others reuse).
//
// Files: auglag_value.cpp (value, phi_*, block_scan/recheck/test/shift_bound),
//        auglag_gradient.cpp, auglag_hessian.cpp (hessian, map, hessian_vector),
//        bilinear.cpp (second-derivative terms, hessian_low_eigs).
//
// Every routine takes the solve's context first (omitted in the list above). State
// read: ctx.al (callbacks, p, u, U, D, barrier, work1, work2, fail_list,
// block_vars, sparse_records, the Hessian maps); ctx.model.msizes and the
// linear-problem flag. The Hessian is dense when ctx.sparse_chol.hessian_mode is
// 1, otherwise sparse (structure pass without a record, numeric pass with one).
#pragma once

#include <vector>

#include "core/auglag/auglag_context.h"

namespace pbm {

const double AUGLAG_BIG = 1e40;

double phi_value(double t);
double phi_slope(double t);
double phi_curv(double t);

double auglag_value(AuglagContext &ctx, const Vec *x);
int block_scan(AuglagContext &ctx, const Vec *x);
int block_recheck(AuglagContext &ctx, const Vec *x);
int block_test(AuglagContext &ctx, const Vec *x, int j);
double block_shift_bound(AuglagContext &ctx, const Vec *x, int coarse);

Vec *auglag_gradient(AuglagContext &ctx, const Vec *x, Vec *g);
void *auglag_hessian(AuglagContext &ctx, const Vec *x, void *H, NgPeyton *R);
void auglag_hessian_map(AuglagContext &ctx, const Vec *x, const SparseMat *S, const NgPeyton *R);
void auglag_hessian_vector(AuglagContext &ctx, const Vec *x, const Vec *v, Vec *y);

// ---- pieces shared by the augmented-Lagrangian files

// Where one Hessian assembly goes.
enum HessDestKind { HESS_DENSE = 0, HESS_STRUCTURE = 1, HESS_NUMERIC = 2 };
struct HessianDest {
    int kind;
    Mat *H;       // HESS_DENSE: upper triangle authoritative
    SparseMat *S; // HESS_STRUCTURE: both triangles
    double *anz;  // HESS_NUMERIC: value array of the Newton matrix record
};

// Adds a block term a for the pair (k, l), k <= l, of positions in block j's
// variable list (t entries), whose variables are var_k and var_l.
void hess_add_block(AuglagContext &ctx, const HessianDest *d, int j, int t, int k, int l, int var_k, int var_l,
                    double a);

// Dense blocks of at least this order compute their weights from a Cholesky factor of
// their multiplier (auglag_gradient.cpp), kept with the multiplier it came from: two
// matrices of the block's order each.
constexpr int FACTORED_MIN_ORDER = 96;

// A derivative matrix of a block of order m is treated as sparse (combined entry
// by entry) when it stores at most m/2 or at most 15 entries.
bool derivative_is_sparse(int count, int m);

// Variable list of block j (ascending, 0-based variables) and its length.
int block_var_count(AuglagContext &ctx, int j);
const int *block_var_list(AuglagContext &ctx, int j);
// Order of block j and its barrier parameter 2*p[constr + j].
int block_order(AuglagContext &ctx, int j);
double block_barrier_param(AuglagContext &ctx, int j);
// True when the problem carries bilinear terms.
bool problem_is_bilinear(AuglagContext &ctx);
// Writes the packed symmetric D_j of a sparse block as a full m x m matrix.
void unpack_symmetric(const Mat *packed, int m, Mat *full);


// Bilinear second-derivative terms of block j, after its first-derivative terms.
void bilinear_hessian_terms(AuglagContext &ctx, const Vec *x, int j, const HessianDest *d);
void bilinear_hessvec_terms(AuglagContext &ctx, const Vec *x, int j, const Vec *v, Vec *y);

// The two smallest eigenvalues of the dense symmetric n x n matrix H (upper
// triangle authoritative) into w[0] <= w[1] (w[0] alone for n = 1).
void hessian_low_eigs(AuglagContext &ctx, const Mat *H, Vec *w);

// Releases the work areas of the augmented Lagrangian (the end of the solve).
void auglag_work_release(AuglagWork &w);
void eigen_work_release(EigenWork &w);

} // namespace pbm
