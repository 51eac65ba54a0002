// Supernodal sparse Cholesky factorization (multiple minimum degree ordering,
// elimination tree, column counts, fundamental supernodes, left-looking block
// factorization). All index arrays of the record are 1-based.
//
// Call order: Order (structure) -> values into anz (EnterNumbers from a matrix,
// or written directly) -> EnterNumbers -> Factor -> any number of solves.
//
// Routines:
//   memory.cpp     chol_malloc, chol_calloc, chol_calloc_doubles, chol_calloc_ints,
//                  chol_realloc, chol_free; ngpeyton_new, ngpeyton_free
//   work.cpp       sparse_chol_reset, sparse_chol_release_work
//   order.cpp      Order (driver: ordering, symbolic factorization, density test)
//   mmd.cpp        multiple minimum degree (Liu)                  } internal stages,
//   symbolic.cpp   etree/postorder, column counts (Gilbert, Ng,   } declared in
//                  Peyton), supernodes, supernodal symbolic        } stages.h
//   numeric.cpp    EnterNumbers, Factor
//   solve.cpp      SolveDirection, SolveInverse, SolvePackedResult, SolvePackedRhs(Scaled),
//                  SolveMatrix, SolveRow, SolveForward, NullVector, PivotShift
//   values.cpp     clear_values, scale_values, add_symmetric_entry, sparse_mat_vec,
//                  sparse_quad_form, dense_sym_mat_vec, dense_quad_form, hessian_mat_vec
#pragma once

#include <cstddef>

#include "base/containers.h"
#include "base/print.h"

namespace pbm {

class ThreadPool;

struct NgPeyton {
    int neqns;      // n
    int nsuper;     // number of supernodes
    int *xsuper;    // n+1: first column of each supernode; xsuper[nsuper] (0-based slot) = n+1
    int *snode;     // n: supernode of each column
    int *xadj;      // n+1: start of each input row in adj (diagonal included)
    int *adj;       // nnz: 1-based column of each structural entry, row after row
    double *anz;    // nnz: value of each entry of adj
    int *xlindx;    // n+1: start of each supernode's subscripts in lindx
    int *lindx;     // nnzl (first nsub used): compressed row subscripts
    int *xlnz;      // n+1: start of each column of L in lnz (diagonal first)
    double *lnz;    // nnzl: values of L, column by column
    int nnzl;       // nonzeros of L, diagonal included
    int *perm;      // n: new-to-old (position k of the factor is input row perm[k])
    int *invp;      // n: old-to-new
    int *diag;      // n: 0-based position in adj/anz of each input row's diagonal
    int nsub;       // number of subscripts in lindx
    int nnz;        // structural nonzeros of the input, diagonal included
};

// Arrays are stored 1-based in content but addressed 0-based in C: xsuper[s-1] is
// the first column of supernode s, perm[k-1] the input row of position k, and so on.

// ---- memory functions (error 13 with routine name "sparse cholesky" on failure)
void *chol_malloc(size_t bytes);
void *chol_calloc(size_t count, size_t elsize, const char *name);
double *chol_calloc_doubles(size_t count, const char *name);
int *chol_calloc_ints(size_t count, const char *name);
void *chol_realloc(void *block, size_t bytes, const char *name);
void chol_free(void *block);

NgPeyton *ngpeyton_new(int n, int nnz);
void ngpeyton_free(NgPeyton *r);

// Relaxed supernode amalgamation (Ashcraft and Grimes 1989): after the fundamental
// supernodes are found, a supernode is merged into the supernode that follows it
// when that one holds its parent and the merged supernode stays small or holds few
// explicit zeros. The merged columns are stored in full (the zeros are entries of
// L), in exchange for fewer and wider dense kernels in Factor. A merge into a
// merged supernode of ns columns and fraction z of zeros (of all its entries) is
// accepted when
//   ns <= nrelax[0], or ns <= nrelax[1] and z < zrelax[0],
//   or ns <= nrelax[2] and z < zrelax[1], or z < zrelax[2].
// The parameters are the published defaults of CHOLMOD's supernodal analysis (Chen,
// Davis, Hager and Rajamanickam 2008). enabled = 0, or all parameters 0, keeps the
// fundamental partition exactly.
//
// Off by default: it pays where the factorization dominates (large factors with
// many narrow supernodes, up to 1.5 times faster in bench/sparse_cholesky), but the
// solver's sparse constraint blocks are solved with as many right-hand sides as
// their order after each factorization, and every explicit zero costs in each of
// those solves (the SDPLIB problems with sparse blocks ran 15 to 36 percent
// slower); the sparse Newton matrices of SDPLIB are too small to gain.
struct SupernodeRelax {
    int enabled = 0;
    int nrelax[3] = {4, 16, 48};
    double zrelax[3] = {0.8, 0.1, 0.05};
};

// The package's work record, handed to every routine that needs work storage, the
// Hessian storage mode, the timer or the printer (the way a sparse Cholesky package
// passes its "common" record). One record belongs to one solve; two solves with two
// records share nothing. It holds the work arrays that only grow (work of
// EnterNumbers, Split, work of Factor, right-hand side scratch, the panels of the
// BLAS kernels) and the result vectors of the returning solves. Between calls every
// array's size field is the number of entries allocated; contents are not kept.
// The result vectors belong to the record: read them before the next call of the
// same operation and never release them.
struct SparseCholeskyWork {
    int hessian_mode = 0;        // 0 sparse/automatic, 1 dense, 2 sparse required
    // Supernode amalgamation of Order (a setting, kept by sparse_chol_reset; off).
    SupernodeRelax relax;
    double sparse_chol_time = 0; // seconds in Order, EnterNumbers, Factor and the timed solves
    // Where Order prints what it found about the Newton matrix (null: silent); the
    // output level is the printer's.
    PrintState *print = nullptr;
    int *enter_work = nullptr; int enter_work_size = 0;
    int *split = nullptr; int split_size = 0;
    int *factor_work = nullptr; int factor_work_size = 0;
    double *temp_rhs = nullptr; int temp_rhs_size = 0;
    Vec *direction = nullptr;    // SolveDirection result
    Vec *forward = nullptr;      // SolveForward result
    Vec *null_vector = nullptr;  // NullVector result
    Vec *pivot_w = nullptr;      // PivotShift work
    Vec *quad_y = nullptr;       // sparse_quad_form work
    Vec *dense_quad_y = nullptr; // dense_quad_form work
    // hessian_mat_vec with a dense matrix: each block of rows' column sums
    double *product_parts = nullptr; int product_parts_size = 0;
    int replaced_pivots = 0;     // pivots replaced by 1e32 in the last Factor
    // Dense update kernels of Factor: 1 = dgemm of the BLAS routine table for the
    // large supernode updates when the table is bound, 0 = always the package's own
    // unrolled kernels. Both give the same factor up to rounding.
    int use_blas = 1;
    double *panels = nullptr; int panels_size = 0;  // Factor: copies of wide supernode panels
    int *panel_at = nullptr; int panel_at_size = 0; // Factor: offset of each panel copy
    double *front = nullptr; int front_size = 0;    // Factor: copy of the current supernode
    double *scratch = nullptr; int scratch_size = 0; // Factor: multipliers, column pointers (3n)
    double *factor_tmp = nullptr; int factor_tmp_size = 0; // Factor: temporary update matrix
    // The solve's pool for the solves with many right-hand sides (null: the calling
    // thread alone). Their blocks of columns are independent and each column goes through the
    // same operations wherever it runs, so the results do not depend on the pool.
    // Set by the solve's driver; those solves must not be called from a piece of
    // another parallel loop.
    ThreadPool *pool = nullptr;
};
// Start of a run: resets the timer and counters; keeps (does not free) the grown
// work storage and leaves hessian_mode to the option handling.
void sparse_chol_reset(SparseCholeskyWork &st);
// Frees the work storage (the end of the solve that owns the record). Never raises.
void sparse_chol_release_work(SparseCholeskyWork &st);

// Ordering and symbolic factorization of the pattern A (both triangles, sorted
// rows, each row holding its diagonal). probe = 1 for a constraint-block probe.
// Returns null when A has no entries (hessian_mode set to 1) or when a probe finds
// the factor density above 0.3; for the Newton matrix (probe 0) sets hessian_mode
// to 1 (density above 0.5, mode below 2) or 0 and returns the record either way.
// The density is that of the true fill; the supernodes are then amalgamated when
// st.relax says so, and nnzl and the structure include the explicit zeros.
// Errors: 9 empty row, 10 ordering, 11 symbolic stages (also a row without its
// diagonal, a repeated or unsorted column), 3 a column outside the matrix, 13 memory.
// Temporaries and the record are released before an error leaves.
NgPeyton *Order(SparseCholeskyWork &st, const SparseMat *A, int probe);

// Copies A's values into anz (when A is given) and scatters anz into lnz.
NgPeyton *EnterNumbers(SparseCholeskyWork &st, const SparseMat *A, NgPeyton *r);
// L of P*A*P^T into lnz. pivot_mode 0: a pivot d <= 1e-32*max|diag| with d < 0 stops
// with *fail_column = its column (1-based, permuted order; earlier columns final);
// otherwise (mode 1, or d >= 0) d is replaced by 1e32 (counted in replaced_pivots).
NgPeyton *Factor(SparseCholeskyWork &st, NgPeyton *r, int *fail_column, int pivot_mode);

// Solves (record factored). Containers are 0-based, sizes are checked (error 3).
// SolvePackedResult / SolvePackedRhs / SolveMatrix create X when given none.
// SolveInverse: row i of X is the solve with e_i (the inverse, symmetric up to rounding).
Vec *SolveDirection(SparseCholeskyWork &st, const Vec *g, NgPeyton *r);
void SolveInverse(SparseCholeskyWork &st, NgPeyton *r, Mat *X);
Mat *SolvePackedResult(SparseCholeskyWork &st, NgPeyton *r, const Mat *B, Mat *X);
Mat *SolvePackedRhs(SparseCholeskyWork &st, NgPeyton *r, const Mat *B, Mat *X);
// SolvePackedRhs with every entry of X multiplied by scale as it is stored (the same
// values as a pass over X afterwards, without reading X again).
Mat *SolvePackedRhsScaled(SparseCholeskyWork &st, NgPeyton *r, const Mat *B, double scale, Mat *X);
Mat *SolveMatrix(SparseCholeskyWork &st, NgPeyton *r, const Mat *B, Mat *X);
void SolveRow(SparseCholeskyWork &st, NgPeyton *r, const Vec *b, Mat *X, int row);
Vec *SolveForward(SparseCholeskyWork &st, const Vec *b, NgPeyton *r);
// Unit vector of least curvature estimated by the sign-choice forward sweep over
// the full rows of L (off-diagonal terms included), then L^T z = w.
Vec *NullVector(SparseCholeskyWork &st, NgPeyton *r);
// After Factor in mode 0 stopped at column k (1-based): -d_k / ||w||^2 with w in
// pivot_w; 0 for k outside 1..n.
double PivotShift(SparseCholeskyWork &st, NgPeyton *r, int k);

void clear_values(NgPeyton *r);
void scale_values(double s, NgPeyton *r);
int add_symmetric_entry(NgPeyton *r, int i, int j, double x);
Vec *sparse_mat_vec(const Vec *v, Vec *y, const NgPeyton *r);
double sparse_quad_form(SparseCholeskyWork &st, const Vec *v, const NgPeyton *r);
Vec *dense_sym_mat_vec(const Vec *v, Vec *y, const Mat *H, int t);
double dense_quad_form(SparseCholeskyWork &st, const Vec *v, const Mat *H, int t);
// y = H v with the Newton matrix in either storage (dense: its upper triangle, as
// dense_sym_mat_vec with t = 1). The dense product runs in blocks of rows on the pool
// (null: the calling thread alone); every entry of y is summed in an order that the
// blocks fix, so the result does not depend on the pool.
Vec *hessian_mat_vec(SparseCholeskyWork &st, ThreadPool *pool, const Vec *v, Vec *y,
                     const void *newton_matrix, int dense);

} // namespace pbm
