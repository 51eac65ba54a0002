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
//   state.cpp      sparse_chol_state, sparse_chol_reset, sparse_chol_release_work
//   order.cpp      Order (driver: ordering, symbolic factorization, density test)
//   mmd.cpp        multiple minimum degree (Liu)                  } internal stages,
//   symbolic.cpp   etree/postorder, column counts (Gilbert, Ng,   } declared in
//                  Peyton), supernodes, supernodal symbolic        } stages.h
//   numeric.cpp    EnterNumbers, Factor
//   solve.cpp      SolveDirection, SolveInverse, SolvePackedResult, SolvePackedRhs,
//                  SolveMatrix, SolveRow, SolveForward, NullVector, PivotShift
//   values.cpp     clear_values, scale_values, add_symmetric_entry, sparse_mat_vec,
//                  sparse_quad_form, dense_sym_mat_vec, dense_quad_form, hessian_mat_vec
#pragma once

#include <cstddef>

#include "linalg/containers.h"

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
    int *rowlength; // n: row-wise index of L (allocated, unused)
    int **row;      // n pointers (allocated, unused)
    int **row2;     // n pointers (allocated, unused)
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

// Process-wide state of the package: Hessian storage mode, timer, and the work
// arrays that only grow (work of EnterNumbers, Split, work of Factor, right-hand
// side scratch, result vectors of the returning solves). Between calls every
// array's size field is the number of entries allocated; contents are not kept.
// The result vectors belong to the package: read them before the next call of the
// same operation and never release them.
struct SparseCholeskyWork {
    int hessian_mode;        // 0 sparse/automatic, 1 dense, 2 sparse required
    double sparse_chol_time; // seconds in Order, EnterNumbers, Factor and the timed solves
    int *enter_work; int enter_work_size;
    int *split; int split_size;
    int *factor_work; int factor_work_size;
    double *temp_rhs; int temp_rhs_size;
    Vec *direction;   // SolveDirection result
    Vec *forward;     // SolveForward result
    Vec *null_vector; // NullVector result
    Vec *pivot_w;     // PivotShift work
    Vec *quad_y;      // sparse_quad_form work
    Vec *dense_quad_y; // dense_quad_form work
    int replaced_pivots; // pivots replaced by 1e32 in the last Factor
    // Dense update kernels of Factor: 1 = dgemm of the BLAS routine table for the
    // large supernode updates when the table is bound, 0 = always the package's own
    // unrolled kernels. Both give the same factor up to rounding.
    int use_blas;
    double *panels; int panels_size; // Factor: rectangular copies of wide supernode panels
    int *panel_at; int panel_at_size; // Factor: offset of each supernode's panel copy
    double *front; int front_size;   // Factor: rectangular copy of the current supernode
    double *scratch; int scratch_size; // Factor: multipliers and column pointers (3n)
    int alloc_fail_countdown; // tests: >0 makes the allocation that brings it to 0 fail
};
SparseCholeskyWork &sparse_chol_state();
// Resets the timer and counters; keeps (does not free) the grown work storage and
// leaves hessian_mode to the option handling.
void sparse_chol_reset();
// Frees the work storage (used at process end by tests and leak checks).
void sparse_chol_release_work();

// Ordering and symbolic factorization of the pattern A (both triangles, sorted
// rows, each row holding its diagonal). probe = 1 for a constraint-block probe.
// Returns null when A has no entries (hessian_mode set to 1) or when a probe finds
// the factor density above 0.3; for the Newton matrix (probe 0) sets hessian_mode
// to 1 (density above 0.5, mode below 2) or 0 and returns the record either way.
// Errors: 9 empty row, 10 ordering, 11 symbolic stages (also a row without its
// diagonal, a repeated or unsorted column), 3 a column outside the matrix, 13 memory.
// Temporaries and the record are released before an error leaves.
NgPeyton *Order(const SparseMat *A, int probe);

// Copies A's values into anz (when A is given) and scatters anz into lnz.
NgPeyton *EnterNumbers(const SparseMat *A, NgPeyton *r);
// L of P*A*P^T into lnz. pivot_mode 0: a pivot d <= 1e-32*max|diag| with d < 0 stops
// with *fail_column = its column (1-based, permuted order; earlier columns final);
// otherwise (mode 1, or d >= 0) d is replaced by 1e32 (counted in replaced_pivots).
NgPeyton *Factor(NgPeyton *r, int *fail_column, int pivot_mode);

// Solves (record factored). Containers are 0-based, sizes are checked (error 3).
// SolvePackedResult / SolvePackedRhs / SolveMatrix create X when given none.
Vec *SolveDirection(const Vec *g, NgPeyton *r);
void SolveInverse(NgPeyton *r, Mat *X);
Mat *SolvePackedResult(NgPeyton *r, const Mat *B, Mat *X);
Mat *SolvePackedRhs(NgPeyton *r, const Mat *B, Mat *X);
Mat *SolveMatrix(NgPeyton *r, const Mat *B, Mat *X);
void SolveRow(NgPeyton *r, const Vec *b, Mat *X, int row);
Vec *SolveForward(const Vec *b, NgPeyton *r);
// Unit vector of least curvature estimated by the sign-choice forward sweep over
// the full rows of L (off-diagonal terms included), then L^T z = w.
Vec *NullVector(NgPeyton *r);
// After Factor in mode 0 stopped at column k (1-based): -d_k / ||w||^2 with w in
// pivot_w; 0 for k outside 1..n.
double PivotShift(NgPeyton *r, int k);

void clear_values(NgPeyton *r);
void scale_values(double s, NgPeyton *r);
int add_symmetric_entry(NgPeyton *r, int i, int j, double x);
Vec *sparse_mat_vec(const Vec *v, Vec *y, const NgPeyton *r);
double sparse_quad_form(const Vec *v, const NgPeyton *r);
Vec *dense_sym_mat_vec(const Vec *v, Vec *y, const Mat *H, int t);
double dense_quad_form(const Vec *v, const Mat *H, int t);
Vec *hessian_mat_vec(const Vec *v, Vec *y, const void *newton_matrix, int dense);
