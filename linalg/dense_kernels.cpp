// Routine table and binding of the host's BLAS/LAPACK, the forwarding wrappers,
// and the dense Cholesky operations on the Newton matrix.
#include "linalg/dense_kernels.h"

#include <dlfcn.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linalg/errors.h"

namespace {

// gfortran ABI: one hidden size_t per character argument, after the argument list.
typedef void (*PotrfFn)(const char *, const int *, double *, const int *, int *, size_t);
typedef void (*PotrsFn)(const char *, const int *, const int *, const double *, const int *,
                        double *, const int *, int *, size_t);
typedef void (*GemmFn)(const char *, const char *, const int *, const int *, const int *,
                       const double *, const double *, const int *, const double *,
                       const int *, const double *, double *, const int *, size_t, size_t);
// Each const char * parameter needs a matching trailing size_t: four here, three for PotrsFn's
// neighbours TrsvFn and SyevxFn, two for GemmFn, and none for CopyFn, which takes no characters.
// Keep the two counts equal when adding a routine.
typedef void (*TrsmFn)(const char *, const char *, const char *, const char *, const int *,
                       const int *, const double *, const double *, const int *, double *,
                       const int *, size_t, size_t, size_t, size_t);
typedef void (*TrsvFn)(const char *, const char *, const char *, const int *, const double *,
                       const int *, double *, const int *, size_t, size_t, size_t);
typedef void (*CopyFn)(const int *, const double *, const int *, double *, const int *);
typedef void (*SyevxFn)(const char *, const char *, const char *, const int *, double *,
                        const int *, const double *, const double *, const int *, const int *,
                        const double *, int *, double *, double *, const int *, double *,
                        const int *, int *, int *, int *, size_t, size_t, size_t);

// Neither name contains a slash, so dlopen finds both through the dynamic loader's usual search
// path.
const char *const kLapackName = "liblapack.so.3";
const char *const kBlasName = "libblas.so.3";

// Only the entry points are emptied; the names stay, because the next binding looks them up again.
void clear_entries(BlasState &s) {
    for (int i = 0; i < RT_COUNT; ++i) s.table[i].entry = nullptr;
}

// Nulling each handle after dlclose makes a second call harmless, so binding, failure and release
// can all call this without checking what is open.
void close_libraries(BlasState &s) {
    if (s.blas_handle) {
        dlclose(s.blas_handle);
        s.blas_handle = nullptr;
    }
    if (s.lapack_handle) {
        dlclose(s.lapack_handle);
        s.lapack_handle = nullptr;
    }
}

// Common exit of a failed binding. The text is copied into the state first, so it outlives a
// caller's local buffer; then the state goes back to fully unbound. The -1 lets the caller return
// the result directly.
int fail_binding(BlasState &s, const char *message) {
    std::snprintf(s.error, sizeof s.error, "%s", message);
    close_libraries(s);
    clear_entries(s);
    s.bound = 0;
    return -1;
}

// Entry point of routine `id`, binding first when the table is empty. A binding
// that fails here (deep inside a computation) cannot abort the host call, so it
// reports the message and raises.
void *routine(int id) {
    BlasState &s = blas_state();
    void *entry = s.table[id].entry;
    if (entry) return entry;
    // A state that is already bound returns 0 at once; otherwise this loads the libraries and
    // fills the whole table, so later calls take the early return above.
    if (ensure_blas_lapack() == 0) entry = s.table[id].entry;
    if (!entry) {
        // s.error holds at most 199 characters; with three newlines and the terminator that makes
        // 203 of the 208 bytes.
        char text[sizeof s.error + 8];
        std::snprintf(text, sizeof text, "\n%s\n\n", s.error);
        // The text is printed here because error 0 only carries "Unknown error", and err_raise
        // prints nothing when the output level is 0.
        print_error(text);
        ERR_RAISE(0, s.table[id].name);
    }
    return entry;
}

// Makes `v` exist with dimension n, keeping the record when it can grow in place.
Vec *ensure_vec(Vec *v, int n) {
    // Callers must store the returned pointer over their old one: if v_resize hands back a
    // different record, the old one is freed here.
    if (!v) return v_get(n);
    Vec *r = v_resize(v, n);
    if (r != v) v_free(v);
    return r;
}

} // namespace

BlasState &blas_state() {
    // The rows must stand in the order of the RT_ constants, since the wrappers pick an entry by
    // index and dlsym by the name beside it. The trailing underscore is part of the Fortran
    // symbol.
    static BlasState s = {{{"dpotrf_", nullptr},
                           {"dpotri_", nullptr},
                           {"dpotrs_", nullptr},
                           {"dgemm_", nullptr},
                           {"dtrsm_", nullptr},
                           {"dtrsv_", nullptr},
                           {"dcopy_", nullptr},
                           {"dsyevx_", nullptr}},
                          nullptr,
                          nullptr,
                          0,
                          ""};
    return s;
}

int bind_blas_lapack_from(const char *lapack_name, const char *blas_name) {
    BlasState &s = blas_state();
    // A second binding without release must not leak the previous handles.
    close_libraries(s);
    clear_entries(s);
    s.bound = 0;
    s.error[0] = '\0';

    // RTLD_NOW resolves the library's function references at load time, so an unresolved one fails
    // here and not in the middle of a computation. RTLD_LOCAL keeps its symbols from serving
    // libraries loaded later.
    s.lapack_handle = dlopen(lapack_name, RTLD_NOW | RTLD_LOCAL);
    if (!s.lapack_handle) return fail_binding(s, "Could not open libmwlapack");
    int missing = 0;
    for (int i = 0; i < RT_COUNT; ++i) {
        // dlsym on a handle also searches the libraries that one depends on, so BLAS routines may
        // already be found here.
        s.table[i].entry = dlsym(s.lapack_handle, s.table[i].name);
        if (!s.table[i].entry) ++missing;
    }
    // The second library is opened only if something is missing; otherwise blas_handle stays null,
    // which the other functions accept.
    if (missing > 0) {
        s.blas_handle = dlopen(blas_name, RTLD_NOW | RTLD_LOCAL);
        if (!s.blas_handle) return fail_binding(s, "Could not open libmwblas");
        for (int i = 0; i < RT_COUNT; ++i) {
            // An entry found through the first library wins; the second one only fills gaps.
            if (s.table[i].entry) continue;
            s.table[i].entry = dlsym(s.blas_handle, s.table[i].name);
            if (!s.table[i].entry) {
                char message[sizeof s.error];
                std::snprintf(message, sizeof message,
                              "Could not find %s in libmwlapack or libmwblas", s.table[i].name);
                return fail_binding(s, message);
            }
        }
    }
    // Set only once every entry is filled; ensure_blas_lapack relies on this flag alone.
    s.bound = 1;
    return 0;
}

int bind_blas_lapack() { return bind_blas_lapack_from(kLapackName, kBlasName); }

void release_blas_lapack() {
    BlasState &s = blas_state();
    close_libraries(s);
    // Entries into unloaded libraries would be dangling; empty them so that a
    // later call binds again instead of jumping into freed code.
    clear_entries(s);
    s.bound = 0;
}

int ensure_blas_lapack() {
    // A failed binding leaves bound at 0, so the next call tries again and does not remember the
    // failure.
    if (blas_state().bound) return 0;
    return bind_blas_lapack();
}

namespace {

typedef int (*GetThreadsFn)();
typedef void (*SetThreadsFn)(int);

// Looks up optional symbols outside the routine table, so their absence is no binding error. With
// nothing bound the result is null.
void *find_in_bound(const char *name) {
    BlasState &s = blas_state();
    void *f = s.lapack_handle ? dlsym(s.lapack_handle, name) : nullptr;
    if (!f && s.blas_handle) f = dlsym(s.blas_handle, name);
    return f;
}

} // namespace

// Bind before calling this: without open libraries the lookups give null and nothing is pinned.
int blas_threads_pin() {
    // Mere presence counts: a variable set to any value, even an unusable one, leaves the thread
    // count alone.
    if (std::getenv("OPENBLAS_NUM_THREADS") || std::getenv("OMP_NUM_THREADS")) return 0;
    GetThreadsFn get = reinterpret_cast<GetThreadsFn>(find_in_bound("openblas_get_num_threads"));
    SetThreadsFn set = reinterpret_cast<SetThreadsFn>(find_in_bound("openblas_set_num_threads"));
    if (!get || !set) return 0;
    int previous = get();
    // With one thread already in force there is nothing to undo. With 8, the count becomes 1 and
    // the caller gets 8 to hand to blas_threads_restore.
    if (previous <= 1) return 0;
    set(1);
    return previous;
}

// Accepts the 0 of a pin that changed nothing, so the two calls can be paired without a test. The
// setter is looked up afresh, so no pointer is kept across a release.
void blas_threads_restore(int previous) {
    if (previous <= 0) return;
    SetThreadsFn set = reinterpret_cast<SetThreadsFn>(find_in_bound("openblas_set_num_threads"));
    if (set) set(previous);
}

// ---- wrappers

void dpotrf(const char *uplo, const int *n, double *a, const int *lda, int *info) {
    reinterpret_cast<PotrfFn>(routine(RT_DPOTRF))(uplo, n, a, lda, info, 1);
}

void dpotri(const char *uplo, const int *n, double *a, const int *lda, int *info) {
    // dpotri has the same argument list as dpotrf, so it shares the PotrfFn type.
    reinterpret_cast<PotrfFn>(routine(RT_DPOTRI))(uplo, n, a, lda, info, 1);
}

void dpotrs(const char *uplo, const int *n, const int *nrhs, const double *a, const int *lda,
            double *b, const int *ldb, int *info) {
    reinterpret_cast<PotrsFn>(routine(RT_DPOTRS))(uplo, n, nrhs, a, lda, b, ldb, info, 1);
}

void dgemm(const char *transa, const char *transb, const int *m, const int *n, const int *k,
           const double *alpha, const double *a, const int *lda, const double *b,
           const int *ldb, const double *beta, double *c, const int *ldc) {
    reinterpret_cast<GemmFn>(routine(RT_DGEMM))(transa, transb, m, n, k, alpha, a, lda, b, ldb,
                                                beta, c, ldc, 1, 1);
}

void dtrsm(const char *side, const char *uplo, const char *transa, const char *diag,
           const int *m, const int *n, const double *alpha, const double *a, const int *lda,
           double *b, const int *ldb) {
    reinterpret_cast<TrsmFn>(routine(RT_DTRSM))(side, uplo, transa, diag, m, n, alpha, a, lda,
                                                b, ldb, 1, 1, 1, 1);
}

void dtrsv(const char *uplo, const char *trans, const char *diag, const int *n,
           const double *a, const int *lda, double *x, const int *incx) {
    reinterpret_cast<TrsvFn>(routine(RT_DTRSV))(uplo, trans, diag, n, a, lda, x, incx, 1, 1, 1);
}

void dcopy(const int *n, const double *x, const int *incx, double *y, const int *incy) {
    reinterpret_cast<CopyFn>(routine(RT_DCOPY))(n, x, incx, y, incy);
}

void dsyevx(const char *jobz, const char *range, const char *uplo, const int *n, double *a,
            const int *lda, const double *vl, const double *vu, const int *il, const int *iu,
            const double *abstol, int *m, double *w, double *z, const int *ldz, double *work,
            const int *lwork, int *iwork, int *ifail, int *info) {
    reinterpret_cast<SyevxFn>(routine(RT_DSYEVX))(jobz, range, uplo, n, a, lda, vl, vu, il, iu,
                                                  abstol, m, w, z, ldz, work, lwork, iwork,
                                                  ifail, info, 1, 1, 1);
}

// ---- dense Cholesky on the Newton matrix

DenseCholState &dense_chol_state() {
    // The values follow the field order of DenseCholState; a field inserted there needs its value
    // inserted here.
    static DenseCholState s = {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0.0};
    return s;
}

void dense_chol_reset() {
    DenseCholState &s = dense_chol_state();
    s.saved_diag_flag = 0;
    s.dense_chol_time = 0.0;
}

void dense_chol_release_saved() {
    DenseCholState &s = dense_chol_state();
    v_free(s.saved_diag);
    // With a null pointer the next factorization allocates afresh, and dense_chol_restore raises
    // error 3 until then.
    s.saved_diag = nullptr;
    s.saved_diag_flag = 0;
}

void dense_chol_release_work() {
    DenseCholState &s = dense_chol_state();
    dense_chol_release_saved();
    v_free(s.direction);
    v_free(s.forward);
    v_free(s.null_vector);
    std::free(s.rhs);
    s.direction = s.forward = s.null_vector = nullptr;
    s.rhs = nullptr;
    // Must be zeroed together with rhs, or dense_chol_direction would skip its allocation and
    // write through a null pointer.
    s.rhs_capacity = 0;
}

namespace {

// H[j][i] = H[i][j] for every i < j. Done in square tiles, so that the column
// writes of the lower triangle stay within a few cache lines instead of striding
// down the whole matrix for every row.
void mirror_upper(Mat *H, int n) {
    const int tile = 32;
    for (int i0 = 0; i0 < n; i0 += tile) {
        const int i1 = i0 + tile < n ? i0 + tile : n;
        // Tiles start at the diagonal, as those below it hold only targets. For n = 70 the starts
        // are 0, 32 and 64, the last tile ending at 70.
        for (int j0 = i0; j0 < n; j0 += tile) {
            const int j1 = j0 + tile < n ? j0 + tile : n;
            for (int i = i0; i < i1; ++i) {
                const double *hi = H->rows[i];
                // In a diagonal tile the columns start just right of the diagonal: row 40 of tile
                // 32 begins at j = 41.
                for (int j = (j0 > i + 1 ? j0 : i + 1); j < j1; ++j) H->rows[j][i] = hi[j];
            }
        }
    }
}

} // namespace

void dense_chol_factor(Mat *H, int *info) {
    if (!H || !info) ERR_RAISE(5, "dense_chol_factor");
    if (H->m != H->n) ERR_RAISE(3, "dense_chol_factor");
    DenseCholState &s = dense_chol_state();
    double t0 = clock_seconds();
    const int n = H->m;
    s.saved_diag = ensure_vec(s.saved_diag, n);
    s.saved_diag_flag = 1;
    // The diagonal belongs to both triangles, so dpotrf overwrites it with L's; the strict upper
    // part is not touched and needs no copy.
    for (int i = 0; i < n; ++i) s.saved_diag->values[i] = H->rows[i][i];
    // The kernel reads the container's lower triangle, which may still hold an earlier L, so it is
    // refilled from the upper one before each factorization.
    mirror_upper(H, n);
    *info = 0;
    // n is also the leading dimension, as the rows lie n doubles apart. A positive info means H is
    // not positive definite and L is incomplete; dense_chol_restore still recovers H then.
    if (n > 0) dpotrf("U", &n, H->base, &n, info);
    s.dense_chol_time += clock_seconds() - t0;
}

void dense_chol_restore(Mat *H) {
    if (!H) ERR_RAISE(5, "dense_chol_restore");
    DenseCholState &s = dense_chol_state();
    if (!s.saved_diag || s.saved_diag->dim != H->m) ERR_RAISE(3, "dense_chol_restore");
    // This destroys the diagonal of L, so finish every solve with the factor before restoring. The
    // strict lower triangle keeps stale entries, which the next factorization overwrites.
    for (int i = 0; i < H->m; ++i) H->rows[i][i] = s.saved_diag->values[i];
}

Vec *dense_chol_direction(const Vec *g, const Mat *H) {
    if (!g || !H) ERR_RAISE(5, "dense_chol_direction");
    if (g->dim != H->m) ERR_RAISE(3, "dense_chol_direction");
    DenseCholState &s = dense_chol_state();
    double t0 = clock_seconds();
    const int n = g->dim;
    // The scratch only grows: after n = 80, a call with n = 60 reuses it. For n = 0 realloc is not
    // reached, so its null result for size 0 cannot look like a failure.
    if (s.rhs_capacity < n) {
        // The result goes to p first, so that on failure the state still owns the old buffer when
        // the error is thrown.
        void *p = std::realloc(s.rhs, sizeof(double) * static_cast<size_t>(n));
        // Reported like the other allocations of the sparse Cholesky memory layer.
        if (!p) ERR_RAISE(13, "sparse cholesky");
        s.rhs = static_cast<double *>(p);
        s.rhs_capacity = n;
    }
    s.direction = ensure_vec(s.direction, n);
    for (int i = 0; i < n; ++i) s.rhs[i] = -g->values[i];
    if (n > 0) {
        const int one = 1;
        int info = 0;
        // Needs the L left by dense_chol_factor. dpotrs replaces the right-hand side with the
        // solution: for H = [4], L is [2], and g = [8] gives -8 on entry and d = -2 on return.
        dpotrs("U", &n, &one, H->base, &n, s.rhs, &n, &info);
    }
    for (int i = 0; i < n; ++i) s.direction->values[i] = s.rhs[i];
    s.dense_chol_time += clock_seconds() - t0;
    return s.direction;
}

void dense_chol_solve(const Vec *b, Vec *x, const Mat *H) {
    if (!b || !x || !H) ERR_RAISE(5, "dense_chol_solve");
    // Only the capacity of x is checked, and x->dim is left as it is.
    if (b->dim != H->m || x->max_dim < b->dim) ERR_RAISE(3, "dense_chol_solve");
    DenseCholState &s = dense_chol_state();
    double t0 = clock_seconds();
    const int n = b->dim;
    // dpotrs solves in place, so b is copied and stays unchanged unless x is the same vector.
    for (int i = 0; i < n; ++i) x->values[i] = b->values[i];
    if (n > 0) {
        const int one = 1;
        int info = 0;
        dpotrs("U", &n, &one, H->base, &n, x->values, &n, &info);
    }
    s.dense_chol_time += clock_seconds() - t0;
}

Vec *dense_chol_forward(const Vec *b, const Mat *H) {
    if (!b || !H) ERR_RAISE(5, "dense_chol_forward");
    if (b->dim != H->m) ERR_RAISE(3, "dense_chol_forward");
    DenseCholState &s = dense_chol_state();
    const int n = b->dim;
    // Always exactly n entries: a longer vector left by a larger problem would
    // carry stale entries into the caller's norms and products.
    s.forward = ensure_vec(s.forward, n);
    for (int i = 0; i < n; ++i) s.forward->values[i] = b->values[i];
    if (n > 0) {
        const int one = 1;
        const double alpha = 1.0;
        // The kernel sees L as its transpose U, so solving with "T" (U^T w = b) is the forward
        // solve L w = b.
        dtrsm("L", "U", "T", "N", &n, &one, &alpha, H->base, &n, s.forward->values, &n);
    }
    return s.forward;
}

Vec *dense_chol_null_vector(const Mat *H) {
    if (!H) ERR_RAISE(5, "dense_chol_null_vector");
    DenseCholState &s = dense_chol_state();
    const int n = H->m;
    s.null_vector = ensure_vec(s.null_vector, n);
    double *w = s.null_vector->values;
    // Forward solve L*w = e with e_i = +-1 chosen so that w grows (LINPACK
    // condition-estimator sign choice); ties take +1.
    for (int i = 0; i < n; ++i) {
        const double *Li = H->rows[i];
        double sum = 0.0;
        for (int j = 0; j < i; ++j) sum += w[j] * Li[j];
        double p = 1.0 - sum;
        double q = -1.0 - sum;
        // The larger choice has magnitude 1 + |sum|, so e is at least 1 in size. With sum = 0.5, p
        // = 0.5 and q = -1.5, and q is taken.
        double e = std::fabs(q) > std::fabs(p) ? q : p;
        w[i] = e / Li[i];
    }
    if (n > 0) {
        const int one = 1;
        const double alpha = 1.0;
        // "N" solves L^T z = w, so z = H^-1 e, which is dominated by directions of small
        // curvature. For L = [2 0; 1 1], w = (0.5, -1.5) and z = (1, -1.5), about (0.555, -0.832)
        // once scaled.
        dtrsm("L", "U", "N", "N", &n, &one, &alpha, H->base, &n, w, &n);
        double norm = 0.0;
        for (int i = 0; i < n; ++i) norm += w[i] * w[i];
        norm = std::sqrt(norm);
        const double scale = 1.0 / norm;
        for (int i = 0; i < n; ++i) w[i] *= scale;
    }
    return s.null_vector;
}
