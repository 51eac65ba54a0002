// BLAS/LAPACK routine table, its binding by name, the thin wrappers, and the
// dense Cholesky operations on the Newton matrix.
//
// Routines:
//   bind_blas_lapack() -> 0 or -1 (message in blas_state().error)
//   bind_blas_lapack_from(lapack, blas) -> 0 or -1   same with explicit library names
//   release_blas_lapack()
//   ensure_blas_lapack() -> 0 or -1                  bind once, keep for the process
//   dpotrf, dpotri, dpotrs, dgemm, dtrsm, dtrsv, dcopy, dsyevx   wrappers
//   dense_chol_factor(H, &info), dense_chol_restore(H),
//   dense_chol_direction(g, H) -> Vec, dense_chol_solve(b, x, H),
//   dense_chol_forward(b, H) -> Vec, dense_chol_null_vector(H) -> Vec
//   dense_chol_reset(), dense_chol_release_saved(), dense_chol_release_work()
//
// Calling convention of the bound routines: the reference (gfortran) interface,
// every argument by address, then one hidden character length (size_t, value 1)
// per character argument. The wrappers take the reference argument list and add
// the hidden lengths themselves.
//
// A wrapper called while its entry is not bound binds on the spot (as
// ensure_blas_lapack); if that fails it prints the binding message and raises
// error 0, so a stale or missing entry is never called.
//
// Storage orientation: a Mat keeps its rows contiguously, so the kernels see the
// transpose. LAPACK's "U" addresses the container's lower triangle.
// The Newton matrix H has its matrix in the upper triangle (diagonal included);
// the strict lower triangle is scratch and receives L (H = L*L^T).
// Every operation handles n = 0 without calling the kernels (their argument
// checks reject a leading dimension of 0).
#pragma once

#include "linalg/containers.h"

enum {
    RT_DPOTRF = 0, RT_DPOTRI, RT_DPOTRS, RT_DGEMM, RT_DTRSM, RT_DTRSV, RT_DCOPY, RT_DSYEVX,
    RT_COUNT
};

struct RoutineEntry {
    const char *name; // symbol looked up ("dpotrf_", ...)
    void *entry;      // bound entry point, null until bound (cleared again by the release)
};

struct BlasState {
    RoutineEntry table[RT_COUNT];
    void *lapack_handle;
    void *blas_handle;
    int bound;       // the C libraries and the command line bind once per process
    char error[200]; // message of the last failed binding
};
BlasState &blas_state();

// Binds the eight routines: first from `lapack_name`, the missing ones from
// `blas_name`. Returns 0 on success; -1 with blas_state().error set to
// "Could not open libmwlapack", "Could not open libmwblas" or
// "Could not find %s in libmwlapack or libmwblas" (the symbol name). After a
// failure no library stays loaded and every entry is empty.
int bind_blas_lapack_from(const char *lapack_name, const char *blas_name);
int bind_blas_lapack(); // liblapack.so.3, then libblas.so.3
// Releases the BLAS library (when loaded), then the LAPACK library, and empties
// the entries. Never fails.
void release_blas_lapack();
// Binds on first use and keeps the binding (C libraries, command line).
int ensure_blas_lapack();

// The Newton matrices and blocks of these problems are small enough that BLAS
// threads cost far more in start-up and spinning than they gain (tens of times
// slower on a many-core machine). While a solver call runs, an OpenBLAS found in
// the bound libraries is held to one thread, unless the user asked for a thread
// count through OpenBLAS's own environment variables. Returns the count to
// restore (0: nothing was changed).
int blas_threads_pin();
void blas_threads_restore(int previous);

void dpotrf(const char *uplo, const int *n, double *a, const int *lda, int *info);
void dpotri(const char *uplo, const int *n, double *a, const int *lda, int *info);
void dpotrs(const char *uplo, const int *n, const int *nrhs, const double *a, const int *lda,
            double *b, const int *ldb, int *info);
void dgemm(const char *transa, const char *transb, const int *m, const int *n, const int *k,
           const double *alpha, const double *a, const int *lda, const double *b,
           const int *ldb, const double *beta, double *c, const int *ldc);
void dtrsm(const char *side, const char *uplo, const char *transa, const char *diag,
           const int *m, const int *n, const double *alpha, const double *a, const int *lda,
           double *b, const int *ldb);
void dtrsv(const char *uplo, const char *trans, const char *diag, const int *n,
           const double *a, const int *lda, double *x, const int *incx);
void dcopy(const int *n, const double *x, const int *incx, double *y, const int *incy);
void dsyevx(const char *jobz, const char *range, const char *uplo, const int *n, double *a,
            const int *lda, const double *vl, const double *vu, const int *il, const int *iu,
            const double *abstol, int *m, double *w, double *z, const int *ldz, double *work,
            const int *lwork, int *iwork, int *ifail, int *info);

// Process-wide state of the dense Cholesky operations. Work storage only grows.
struct DenseCholState {
    Vec *saved_diag;      // H's diagonal before the last factorization
    int saved_diag_flag;  // saved_diag is current for this run
    Vec *direction;       // result of dense_chol_direction
    Vec *forward;         // result of dense_chol_forward
    Vec *null_vector;     // result of dense_chol_null_vector
    double *rhs;          // right-hand-side scratch of dense_chol_direction
    int rhs_capacity;     // doubles allocated in rhs
    double dense_chol_time; // seconds in factor, direction and solve
};
DenseCholState &dense_chol_state();
// Start of a run: clears the saved-diagonal flag and the timer. (The vector is
// released by the outer method at the end of the run through
// dense_chol_release_saved; a vector left over from a failed run is reused.)
void dense_chol_reset();
void dense_chol_release_saved();
// Frees every work item (scratch and result vectors); for tests and leak checks.
void dense_chol_release_work();

void dense_chol_factor(Mat *H, int *info);
void dense_chol_restore(Mat *H);
Vec *dense_chol_direction(const Vec *g, const Mat *H);
void dense_chol_solve(const Vec *b, Vec *x, const Mat *H);
Vec *dense_chol_forward(const Vec *b, const Mat *H);
Vec *dense_chol_null_vector(const Mat *H);
