// BLAS/LAPACK routine table, its binding by name, the thin wrappers, and the
// dense Cholesky operations on the Newton matrix.
//
// Routines:
//   bind_blas_lapack() -> 0 or -1 (message in blas_state().error)
//   release_blas_lapack()
//   dpotrf, dpotri, dpotrs, dgemm, dtrsm, dtrsv, dcopy, dsyevx   wrappers
//   dense_chol_factor(H, &info), dense_chol_restore(H),
//   dense_chol_direction(g, H) -> Vec, dense_chol_solve(b, x, H),
//   dense_chol_forward(b, H) -> Vec, dense_chol_null_vector(H) -> Vec
//
// Storage orientation: a Mat keeps its rows contiguously, so the kernels see the
// transpose. LAPACK's "U" addresses the container's lower triangle.
// The Newton matrix H has its matrix in the upper triangle (diagonal included);
// the strict lower triangle is scratch and receives L (H = L*L^T).
#pragma once

#include "linalg/containers.h"

enum {
    RT_DPOTRF = 0, RT_DPOTRI, RT_DPOTRS, RT_DGEMM, RT_DTRSM, RT_DTRSV, RT_DCOPY, RT_DSYEVX,
    RT_COUNT
};

struct RoutineEntry {
    const char *name; // symbol looked up ("dpotrf_", ...)
    void *entry;      // bound entry point, null until bound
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
// "Could not find %s in libmwlapack or libmwblas".
int bind_blas_lapack_from(const char *lapack_name, const char *blas_name);
int bind_blas_lapack(); // liblapack.so.3, then libblas.so.3
void release_blas_lapack();
// Binds on first use and keeps the binding (C libraries, command line).
int ensure_blas_lapack();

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

struct DenseCholState {
    Vec *saved_diag;
    int saved_diag_flag;
    Vec *direction;
    Vec *forward;
    Vec *null_vector;
    double dense_chol_time;
};
DenseCholState &dense_chol_state();
// Start of a run: clears the saved-diagonal flag (the vector is released by the
// outer method at the end of the run through dense_chol_release_saved) and the timer.
void dense_chol_reset();
void dense_chol_release_saved();

void dense_chol_factor(Mat *H, int *info);
void dense_chol_restore(Mat *H);
Vec *dense_chol_direction(const Vec *g, const Mat *H);
void dense_chol_solve(const Vec *b, Vec *x, const Mat *H);
Vec *dense_chol_forward(const Vec *b, const Mat *H);
Vec *dense_chol_null_vector(const Mat *H);
