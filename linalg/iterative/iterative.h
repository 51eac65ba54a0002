// Preconditioners of the conjugate-gradient Newton directions, and the store of CG
// pairs behind the L-BFGS one.
//
// Routines (inputs before outputs):
//   pair_store_create(st, m, n) -> 0 / -1         storage for m pairs of length n
//   pair_store_release(st)                       frees it (never raises)
//   pair_store_clear(st)                         every pair back to the free list, level 1
//   pair_store_offer(st, alpha, p, q, key, ps) -> 1 stored, 0 rejected, -1 not sampled
//   lbfgs_apply(st, r, z)                        z = two-loop recursion on r
//   approx_inverse_create(ai, n) -> 0 / -1        structures for order n
//   approx_inverse_release(ai)
//   approx_inverse_build(ai, H, R, ps)           Z D^-1 Z' ~ H^-1 (dense H or record R)
//   approx_inverse_apply(ai, r, z, t)            z = Z D^-1 Z' r (t: work vector)
//   approx_inverse_report(ai, ps)                consistency report
//   diag_apply(H, R, r, z)                       z_i = r_i / H_ii
//   diag_vector_apply(d, r, z)                   z_i = r_i / d_i
//   sgs_apply(H, R, r, z)                        symmetric Gauss-Seidel sweep
//   frozen_chol_apply(F, r, z, pool)             z = (U'U)^-1 r, F the factor of
//                                                dense_chol_factor
//
// The Newton matrix is either dense (H: the upper triangle with the diagonal is the
// matrix; the strict lower triangle is not read) or the sparse Cholesky record R (its
// input structure xadj/adj/anz, both triangles, rows sorted by column); exactly one of
// the two is given. Vectors have the matrix's order; z may not alias r.
//
// Nothing here allocates after creation except the approximate inverse's columns,
// which only grow (their storage is kept from one build to the next).
#pragma once

#include <vector>

#include "base/containers.h"
#include "base/print.h"
#include "linalg/dense_cholesky.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

namespace pbm {

class ThreadPool;

// Pairs (s, y) = (alpha p, alpha H p) collected from CG iterations, after Morales and
// Nocedal ("Automatic preconditioning by limited memory quasi-Newton updating", SIAM
// J. Optim. 10, 2000). Once full, the store keeps its m pairs spread over the whole
// CG run: at sampling level l it takes only the pairs of iterations 2^l (m/2 + i - 1),
// i = 1..m/2, each replacing the pair of iteration 2^l (2i - 1)/2.
struct PairStore {
    int m = 0, n = 0;
    std::vector<int> key;       // per slot: CG iteration the pair was taken at
    std::vector<double> rho;    // per slot: 1/(y, s)
    std::vector<double> s, y;   // per slot: n doubles each (slot k at k*n)
    std::vector<int> active;    // slots in use, oldest first (first `count` entries)
    int count = 0;
    std::vector<int> free_slots; // first `n_free` entries are free
    int n_free = 0;
    int level = 1;              // sampling level
    std::vector<double> work;   // m + n doubles for the recursion
};

int pair_store_create(PairStore &st, int m, int n);
void pair_store_release(PairStore &st);
void pair_store_clear(PairStore &st);
// Offers the pair of one CG iteration: s = alpha p, y = alpha q with q = H p, taken at
// iteration `key` (counted from 0). ps (may be null) receives the diagnostics of
// output level 4.
int pair_store_offer(PairStore &st, double alpha, const Vec *p, const Vec *q, int key,
                     PrintState *ps);
// z = H0 r by the two-loop recursion over the stored pairs (z = r when empty), with
// H0 = (s, y)/(y, y) of the newest pair.
void lbfgs_apply(PairStore &st, const Vec *r, Vec *z);

// Factored approximate inverse H^-1 ~ Z D^-1 Z' by A-orthogonalization (the
// stabilized AINV of Benzi, Cullum and Tuma, "Robust approximate inverse
// preconditioning for the conjugate gradient method", SIAM J. Sci. Comput. 22, 2000),
// on the symmetrically scaled matrix diag(d) H diag(d), with every update whose
// multiplier is below the drop tolerance in magnitude skipped. Columns are sparse,
// rows kept in decreasing order; the compressed copy is what the application reads.
struct ApproxInverse {
    int n = 0;
    double drop = 1.0;
    std::vector<std::vector<int>> rows;     // column i: row indices, decreasing
    std::vector<std::vector<double>> vals;  // column i: values
    std::vector<int> merge_rows;            // merge scratch
    std::vector<double> merge_vals;
    std::vector<double> scale;              // d
    std::vector<double> pivot;              // p_i, then 1/p_i (0 for tiny pivots)
    std::vector<double> v;                  // S z_i
    std::vector<double> w;                  // diag(d) z_i, dense scatter
    // compressed copy
    std::vector<int> col_start;             // n+1
    std::vector<int> c_rows;
    std::vector<double> c_vals;
    int nonzeros = 0;
    bool built = false;
};

int approx_inverse_create(ApproxInverse &ai, int n);
void approx_inverse_release(ApproxInverse &ai);
// Builds the factor for H (dense) or R (sparse); the report is printed above output
// level 2 when ps is given.
void approx_inverse_build(ApproxInverse &ai, const Mat *H, const NgPeyton *R, PrintState *ps);
void approx_inverse_apply(const ApproxInverse &ai, const Vec *r, Vec *z, Vec *t);
void approx_inverse_report(const ApproxInverse &ai, PrintState &ps);

// Diagonal preconditioner from the Newton matrix. A diagonal entry that is not
// positive (above 1e-50) leaves its entry of r unscaled: dividing by it would make
// the preconditioner indefinite or infinite.
void diag_apply(const Mat *H, const NgPeyton *R, const Vec *r, Vec *z);
// z_i = r_i / d_i for a diagonal kept apart from the matrix (entries positive).
void diag_vector_apply(const Vec *d, const Vec *r, Vec *z);
// Symmetric Gauss-Seidel: z = M^-1 r with M = (D + L) D^-1 (D + U). Dense: two BLAS
// triangular solves on the stored upper triangle.
void sgs_apply(const Mat *H, const NgPeyton *R, const Vec *r, Vec *z);
// z = H^-1 r for the Cholesky factor F of H that dense_chol_factor left in place
// (what dense_chol_solve computes), by two triangular solves in blocks whose updates
// run on the pool (null: the calling thread); the result does not depend on the
// number of threads.
void frozen_chol_apply(const Mat *F, const Vec *r, Vec *z, ThreadPool *pool = nullptr);

} // namespace pbm
