// LAPACK's dsyevr as a program that links LAPACK directly sees it (the command line and
// the tests of the DIMACS check); its type is DsyevrFn of cli/dimacs_check.h, so it can be
// handed to dimacs_errors as it is.
#pragma once

#include <cstddef>

extern "C" void dsyevr_(const char *jobz, const char *range, const char *uplo, const int *n,
                        double *a, const int *lda, const double *vl, const double *vu,
                        const int *il, const int *iu, const double *abstol, int *m, double *w,
                        double *z, const int *ldz, int *isuppz, double *work, const int *lwork,
                        int *iwork, const int *liwork, int *info, size_t jobz_len,
                        size_t range_len, size_t uplo_len);
