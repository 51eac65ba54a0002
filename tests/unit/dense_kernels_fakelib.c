/* Stand-ins for the host's LAPACK and BLAS libraries, built three times by
 * dense_kernels.cmake: with FAKE_LAPACK only the four LAPACK routines are
 * exported, with FAKE_BLAS only the four BLAS routines, with both all eight.
 * Each routine leaves a marker (through INFO or the first output element) so
 * that a test can tell which library a bound entry came from, and the marker is
 * -1 when a hidden character-length argument did not arrive as 1. */
#include <stddef.h>

#define EXPORT __attribute__((visibility("default")))

#ifdef FAKE_LAPACK
EXPORT void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info,
                    size_t l1) {
    (void)uplo; (void)n; (void)a; (void)lda;
    *info = l1 == 1 ? 1001 : -1;
}
EXPORT void dpotri_(const char *uplo, const int *n, double *a, const int *lda, int *info,
                    size_t l1) {
    (void)uplo; (void)n; (void)a; (void)lda;
    *info = l1 == 1 ? 1002 : -1;
}
EXPORT void dpotrs_(const char *uplo, const int *n, const int *nrhs, const double *a,
                    const int *lda, double *b, const int *ldb, int *info, size_t l1) {
    (void)uplo; (void)n; (void)nrhs; (void)a; (void)lda; (void)b; (void)ldb;
    *info = l1 == 1 ? 1003 : -1;
}
EXPORT void dsyevx_(const char *jobz, const char *range, const char *uplo, const int *n,
                    double *a, const int *lda, const double *vl, const double *vu,
                    const int *il, const int *iu, const double *abstol, int *m, double *w,
                    double *z, const int *ldz, double *work, const int *lwork, int *iwork,
                    int *ifail, int *info, size_t l1, size_t l2, size_t l3) {
    (void)jobz; (void)range; (void)uplo; (void)n; (void)a; (void)lda; (void)vl; (void)vu;
    (void)il; (void)iu; (void)abstol; (void)m; (void)w; (void)z; (void)ldz; (void)work;
    (void)lwork; (void)iwork; (void)ifail;
    *info = (l1 == 1 && l2 == 1 && l3 == 1) ? 1008 : -1;
}
#endif

#ifdef FAKE_BLAS
EXPORT void dgemm_(const char *ta, const char *tb, const int *m, const int *n, const int *k,
                   const double *alpha, const double *a, const int *lda, const double *b,
                   const int *ldb, const double *beta, double *c, const int *ldc, size_t l1,
                   size_t l2) {
    (void)ta; (void)tb; (void)m; (void)n; (void)k; (void)alpha; (void)a; (void)lda; (void)b;
    (void)ldb; (void)beta; (void)ldc;
    c[0] = (l1 == 1 && l2 == 1) ? 2004 : -1;
}
EXPORT void dtrsm_(const char *side, const char *uplo, const char *ta, const char *diag,
                   const int *m, const int *n, const double *alpha, const double *a,
                   const int *lda, double *b, const int *ldb, size_t l1, size_t l2, size_t l3,
                   size_t l4) {
    (void)side; (void)uplo; (void)ta; (void)diag; (void)m; (void)n; (void)alpha; (void)a;
    (void)lda; (void)ldb;
    b[0] = (l1 == 1 && l2 == 1 && l3 == 1 && l4 == 1) ? 2005 : -1;
}
EXPORT void dtrsv_(const char *uplo, const char *trans, const char *diag, const int *n,
                   const double *a, const int *lda, double *x, const int *incx, size_t l1,
                   size_t l2, size_t l3) {
    (void)uplo; (void)trans; (void)diag; (void)n; (void)a; (void)lda; (void)incx;
    x[0] = (l1 == 1 && l2 == 1 && l3 == 1) ? 2006 : -1;
}
EXPORT void dcopy_(const int *n, const double *x, const int *incx, double *y,
                   const int *incy) {
    (void)n; (void)x; (void)incx; (void)incy;
    y[0] = 2007;
}
#endif
