// Augmented Lagrangian of the penalized problem: value, block tests, feasibility
// bound, gradient, Hessian (dense, structure pass, numeric pass through maps),
// Hessian-vector product, bilinear second-derivative terms and the eigenvalue
// estimate of the BMI solver.
//
// Routines (inputs before outputs):
//   phi_value(t), phi_slope(t), phi_curv(t)      scalar penalty of the linear constraints
//   auglag_value(x) -> F or AUGLAG_BIG           leaves Z_j^-1 (dense), factor and D_j (sparse)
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
// Run state read: run().cb, p, u, U, D, barrier, work1, work2, fail_list,
// block_vars, sparse_records, the Hessian maps; model().msizes and the
// linear-problem flag. The Hessian is dense when sparse_chol_state().hessian_mode
// is 1, otherwise sparse (structure pass without a record, numeric pass with one).
#pragma once

#include <vector>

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
void hess_add_block(const HessianDest *d, int j, int t, int k, int l, int var_k, int var_l,
                    double a);

// A derivative matrix of a block of order m is treated as sparse (combined entry
// by entry) when it stores at most m/2 or at most 15 entries.
bool derivative_is_sparse(int count, int m);

// Variable list of block j (ascending, 0-based variables) and its length.
int block_var_count(int j);
const int *block_var_list(int j);
// Order of block j and its barrier parameter 2*p[constr + j].
int block_order(int j);
double block_barrier_param(int j);
// True when the problem carries bilinear terms.
bool problem_is_bilinear();
// Writes the packed symmetric D_j of a sparse block as a full m x m matrix.
void unpack_symmetric(const Mat *packed, int m, Mat *full);

// Work storage of the area that only grows: the derivative matrices of the block
// in hand, a vector and a packed matrix of the largest block order, and a third
// square work matrix.
struct AuglagWork {
    std::vector<CoordMat *> dmats;
    std::vector<unsigned char> dsparse;
    // the block's sparse derivative matrices gathered into contiguous arrays:
    // matrix s is list position sp_pos[s], entries sp_start[s] .. sp_start[s+1]-1,
    // diagonal ones first, off-diagonal ones from sp_split[s]
    std::vector<int> sp_pos, sp_start, sp_split, sp_row, sp_col;
    std::vector<double> sp_val, sp_q;
    // per gathered matrix: products of its two-triangle expansion (diagonal
    // entries 1, off-diagonal 2), its distinct indices (sp_idx from sp_istart[s])
    // and its entries in both triangles with row and column local to that list
    std::vector<int> sp_weight, sp_istart, sp_idx, sp_xstart, sp_xrow, sp_xcol;
    std::vector<double> sp_xval;
    int fsmax;                            // longest index list of the block in hand
    int index_blocks;                     // blocks of the last assembly done by index sets
    std::vector<int> mark;                // -1 between uses: local number of an index
    std::vector<double> fbuf;             // factor F of the first matrix and scratch
    std::vector<double> ebuf;             // transposed factors E of all gathered matrices
    // packed sqrt(2)-forms of all derivative matrices of the block, gathered the
    // same way: matrix k at pk_start[k] .. pk_end[k]-1 (-1 without packed form)
    std::vector<int> pk_start, pk_end, pk_pos;
    std::vector<double> pk_val;
    Vec *col;     // one column of the largest block order
    Vec *wpack;   // packed sqrt(2)-form of a work matrix
    Mat *work3;   // E of the bilinear Hessian-vector product
};
AuglagWork &auglag_work();
void auglag_work_release();

// Bilinear second-derivative terms of block j, after its first-derivative terms.
void bilinear_hessian_terms(const Vec *x, int j, const HessianDest *d);
void bilinear_hessvec_terms(const Vec *x, int j, const Vec *v, Vec *y);

// The two smallest eigenvalues of the dense symmetric n x n matrix H (upper
// triangle authoritative) into w[0] <= w[1] (w[0] alone for n = 1).
void hessian_low_eigs(const Mat *H, Vec *w);

// Eigenvalue workspace, kept for the life of the process and only grown.
struct EigenWork {
    int exists;
    int order;      // order the blocks were made for
    double *work;   // max(38 m, 2 m (m + 3) + 1)
    int *iwork;     // 10 m + 3
    int *supp;      // 2 m (failure indices of dsyevx)
    double *arrr;   // m * m, full symmetric copy of the matrix
    double *wvals;  // m, eigenvalue output of dsyevx (it may write past the two asked for)
    double abstol;  // 2e-16
};
EigenWork &eigen_work();
void eigen_work_release(); // process end / tests
