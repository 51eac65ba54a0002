// BLAS/LAPACK: the routine table, its binding by name, the OpenBLAS thread
// pinning, and the thin wrappers every call of the solver goes through.
//
// Routines:
//   blas_acquire(message, size) -> 0 or -1       bind when not bound; hold for one solve
//   blas_release(unload_when_unused)             end of the hold (a plug-in unloads)
//   bind_blas_lapack_from(lapack, blas) -> 0/-1  bind from explicit library names (tests)
//   bind_blas_lapack() -> 0 or -1                liblapack.so.3, then libblas.so.3
//   release_blas_lapack()                        unload (only while nobody holds the binding)
//   blas_binding_error(message, size)            message of the last failed binding
//   blas_threads_hold(), blas_threads_unhold()   OpenBLAS at one thread while solves run
//   dpotrf, dpotri, dpotrs, dgemm, dtrsm, dtrsv, dcopy, dsyevx   wrappers
//   dsyrk_bound() -> bool, dsyrk                 dsyrk, found beside the table when it
//                                                binds (false: the library lacks it)
//
// Calling convention of the bound routines: the reference (gfortran) interface,
// every argument by address, then one hidden character length (size_t, value 1)
// per character argument. The wrappers take the reference argument list and add
// the hidden lengths themselves.
//
// The binding is process-wide (linalg/shared_state.h): it is made once, under the
// lock, and kept while any solve holds it. A wrapper called while its entry is not
// bound binds on the spot; if that fails it raises error 0 (the binding's message
// stays available through blas_binding_error), so a stale or missing entry is
// never called.
//
// Storage orientation: a Mat keeps its rows contiguously, so the kernels see the
// transpose. LAPACK's "U" addresses the container's lower triangle.
#pragma once

#include <cstddef>

#include "linalg/shared_state.h"

namespace pbm {

// Binds the routines (when not bound yet) and counts one more holder. Returns 0,
// or -1 with the binding's message copied into `message` ("Could not open
// libmwlapack", "Could not open libmwblas", "Could not find %s in libmwlapack or
// libmwblas"); after a failure no library stays loaded and nobody holds it.
int blas_acquire(char *message, std::size_t size);
// One holder less. With `unload_when_unused` the libraries are released when the
// last holder goes (the plug-ins bind and release around every call); otherwise
// the binding stays for the process (the C libraries and the command line).
void blas_release(bool unload_when_unused);

// Binds the eight routines: first from `lapack_name`, the missing ones from
// `blas_name`. Returns 0 on success, -1 with the message of the failure. After a
// failure no library stays loaded and every entry is empty. Refused (-1, nothing
// changed) while a solve holds the binding.
int bind_blas_lapack_from(const char *lapack_name, const char *blas_name);
int bind_blas_lapack();
// Releases the BLAS library (when loaded), then the LAPACK library, and empties
// the entries. Never fails; does nothing while a solve holds the binding.
void release_blas_lapack();
void blas_binding_error(char *message, std::size_t size);
// For tests: the bound entry of routine `id` (null when unbound), its symbol name
// ("dpotrf_", ...), and whether the table is bound.
void *blas_entry(int id);
const char *blas_routine_name(int id);
bool blas_bound();

// The Newton matrices and blocks of these problems are small enough that BLAS
// threads cost far more in start-up and spinning than they gain (tens of times
// slower on a many-core machine). While solves run, an OpenBLAS found in the bound
// libraries is held to one thread, unless the user asked for a thread count
// through OpenBLAS's own environment variables. Counted: the first holder pins,
// the last one restores the count it found.
void blas_threads_hold();
void blas_threads_unhold();
// For a program that sets OpenBLAS's thread variable itself before BLAS is loaded
// (so that OpenBLAS starts with one thread): the count stays the solver's to set.
void blas_threads_claim();

// A stretch of BLAS work large enough to gain from threads: while a
// BlasThreadedSection lives, OpenBLAS runs on `threads` threads (when the threads
// are ours to set: an OpenBLAS is bound and the user set no thread count), and no
// other solve can open one. Back to one thread when it ends.
class BlasThreadedSection {
public:
    explicit BlasThreadedSection(int threads);
    ~BlasThreadedSection();
    BlasThreadedSection(const BlasThreadedSection &) = delete;
    BlasThreadedSection &operator=(const BlasThreadedSection &) = delete;

private:
    bool raised_ = false;
};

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
bool dsyrk_bound();
void dsyrk(const char *uplo, const char *trans, const int *n, const int *k, const double *alpha,
           const double *a, const int *lda, const double *beta, double *c, const int *ldc);
void dtrsv(const char *uplo, const char *trans, const char *diag, const int *n,
           const double *a, const int *lda, double *x, const int *incx);
void dcopy(const int *n, const double *x, const int *incx, double *y, const int *incy);
void dsyevx(const char *jobz, const char *range, const char *uplo, const int *n, double *a,
            const int *lda, const double *vl, const double *vu, const int *il, const int *iu,
            const double *abstol, int *m, double *w, double *z, const int *ldz, double *work,
            const int *lwork, int *iwork, int *ifail, int *info);

} // namespace pbm
