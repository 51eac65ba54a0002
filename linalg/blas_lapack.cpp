// Routine table and binding of the host's BLAS/LAPACK, the OpenBLAS thread
// pinning, and the forwarding wrappers.
#include "linalg/blas_lapack.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/errors.h"

namespace pbm {

namespace {

// gfortran ABI: one hidden size_t per character argument, after the argument list.
typedef void (*PotrfFn)(const char *, const int *, double *, const int *, int *, size_t);
// One character argument (uplo), so one trailing size_t. The count of trailing size_t in each type
// below must match its character arguments.
typedef void (*PotrsFn)(const char *, const int *, const int *, const double *, const int *,
                        double *, const int *, int *, size_t);
typedef void (*GemmFn)(const char *, const char *, const int *, const int *, const int *,
                       const double *, const double *, const int *, const double *,
                       const int *, const double *, double *, const int *, size_t, size_t);
// Four character arguments (side, uplo, transa, diag) give four trailing lengths.
typedef void (*TrsmFn)(const char *, const char *, const char *, const char *, const int *,
                       const int *, const double *, const double *, const int *, double *,
                       const int *, size_t, size_t, size_t, size_t);
typedef void (*TrsvFn)(const char *, const char *, const char *, const int *, const double *,
                       const int *, double *, const int *, size_t, size_t, size_t);
typedef void (*SyrkFn)(const char *, const char *, const int *, const int *, const double *,
                       const double *, const int *, const double *, double *, const int *,
                       size_t, size_t);
// dcopy takes no character argument, so its type ends without a hidden length.
typedef void (*CopyFn)(const int *, const double *, const int *, double *, const int *);
typedef void (*SyevxFn)(const char *, const char *, const char *, const int *, double *,
                        const int *, const double *, const double *, const int *, const int *,
                        const double *, int *, double *, double *, const int *, double *,
                        const int *, int *, int *, int *, size_t, size_t, size_t);

const char *const kLapackName = "liblapack.so.3";
const char *const kBlasName = "libblas.so.3";

// Symbol of each routine of the table, in the order of the RT_ numbers.
const char *const kRoutineNames[RT_COUNT] = {"dpotrf_", "dpotri_", "dpotrs_", "dgemm_",
                                             "dtrsm_",  "dtrsv_",  "dcopy_",  "dsyevx_"};

// ---- everything below with the lock of the shared state held

void clear_entries(SharedState &s) {
    // The release stores here and in bind_locked pair with the acquire loads in routine(),
    // blas_entry() and the dsyrk functions, which read the entries without the lock.
    for (int i = 0; i < RT_COUNT; ++i) s.entries[i].store(nullptr, std::memory_order_release);
    s.syrk_entry.store(nullptr, std::memory_order_release);
}

// The handles are nulled after closing, so a second call does nothing and find_in_bound never
// searches a closed library.
void close_libraries(SharedState &s) {
    if (s.blas_handle) {
        dlclose(s.blas_handle);
        s.blas_handle = nullptr;
    }
    if (s.lapack_handle) {
        dlclose(s.lapack_handle);
        s.lapack_handle = nullptr;
    }
}

// Common exit of every failed step in bind_locked: it keeps the message in s.error, drops whatever
// was opened so far and returns -1, so that the caller can return its result directly.
int fail_binding(SharedState &s, const char *message) {
    std::snprintf(s.error, sizeof s.error, "%s", message);
    close_libraries(s);
    clear_entries(s);
    s.bound = 0;
    return -1;
}

// A symbol of the bound libraries (LAPACK first), or null.
void *find_in_bound(const SharedState &s, const char *name) {
    void *f = s.lapack_handle ? dlsym(s.lapack_handle, name) : nullptr;
    if (!f && s.blas_handle) f = dlsym(s.blas_handle, name);
    return f;
}

int bind_locked(SharedState &s, const char *lapack_name, const char *blas_name) {
    // A second binding without release must not leak the previous handles.
    close_libraries(s);
    clear_entries(s);
    s.bound = 0;
    s.error[0] = '\0';

    // Addresses are gathered here first and published to s.entries only once all eight are found,
    // so a binding that fails halfway leaves no partly filled table for readers without the lock.
    void *found[RT_COUNT] = {nullptr};
    // Lazy binding: the routines we call are looked up one by one below (a missing
    // one is refused there), and the libraries' own calls into each other bind on
    // first use. Binding all of OpenBLAS's LAPACK at once (some 18 000 relocations)
    // cost 0.7 ms per process here, a twentieth of a small problem's whole run.
    s.lapack_handle = dlopen(lapack_name, RTLD_LAZY | RTLD_LOCAL);
    if (!s.lapack_handle) return fail_binding(s, "Could not open libmwlapack");
    int missing = 0;
    for (int i = 0; i < RT_COUNT; ++i) {
        // dlsym on a handle also searches the libraries it depends on, so a LAPACK linked against
        // a BLAS can supply dgemm_ and the like here.
        found[i] = dlsym(s.lapack_handle, kRoutineNames[i]);
        if (!found[i]) ++missing;
    }
    // BLAS is opened only when something is still missing. After a successful binding blas_handle
    // may therefore be null, which close_libraries and find_in_bound both allow for.
    if (missing > 0) {
        s.blas_handle = dlopen(blas_name, RTLD_LAZY | RTLD_LOCAL);
        if (!s.blas_handle) return fail_binding(s, "Could not open libmwblas");
        for (int i = 0; i < RT_COUNT; ++i) {
            if (found[i]) continue;
            found[i] = dlsym(s.blas_handle, kRoutineNames[i]);
            if (!found[i]) {
                // Built in a local buffer because fail_binding prints its argument into s.error;
                // source and destination of that snprintf must not overlap.
                char message[sizeof s.error];
                std::snprintf(message, sizeof message,
                              "Could not find %s in libmwlapack or libmwblas", kRoutineNames[i]);
                return fail_binding(s, message);
            }
        }
    }
    for (int i = 0; i < RT_COUNT; ++i) s.entries[i].store(found[i], std::memory_order_release);
    // dsyrk is optional: a null result is stored as it is and does not fail the binding. Callers
    // ask dsyrk_bound() and take another path.
    s.syrk_entry.store(find_in_bound(s, "dsyrk_"), std::memory_order_release);
    s.bound = 1;
    return 0;
}

// Precondition: blas_users is zero. Both callers check it under the same lock, since unloading
// would pull the code from under a running solve.
void release_locked(SharedState &s) {
    close_libraries(s);
    // Entries into unloaded libraries would be dangling; empty them so that a
    // later call binds again instead of jumping into freed code.
    clear_entries(s);
    s.bound = 0;
}

void copy_message(const SharedState &s, char *message, std::size_t size) {
    if (message && size > 0) std::snprintf(message, size, "%s", s.error);
}

// Entry point of routine `id`, binding first when the table is empty. A binding
// that fails here (deep inside a computation) cannot abort the host call, so it
// raises; the message stays in the shared state.
void *routine(int id) {
    SharedState &s = shared_state();
    // Fast path: once bound, a wrapper call costs one atomic load and takes no lock.
    void *entry = s.entries[id].load(std::memory_order_acquire);
    if (entry) return entry;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // Another thread may have bound the table while this one waited, so bound is tested again
        // under the lock. The return code can be ignored: a failed binding leaves the entry null,
        // and the reload below sees that.
        if (!s.bound) bind_locked(s, kLapackName, kBlasName);
        entry = s.entries[id].load(std::memory_order_acquire);
    }
    // Raised after the block above has ended, so the lock is no longer held when control leaves
    // this function.
    if (!entry) ERR_RAISE(ERR_UNKNOWN, kRoutineNames[id]);
    return entry;
}

typedef int (*GetThreadsFn)();
typedef void (*SetThreadsFn)(int);

} // namespace

int blas_acquire(char *message, std::size_t size) {
    SharedState &s = shared_state();
    std::lock_guard<std::mutex> hold(s.lock);
    // On failure the holder is not counted, so a caller that got -1 must not call blas_release for
    // it.
    if (!s.bound && bind_locked(s, kLapackName, kBlasName) != 0) {
        copy_message(s, message, size);
        return -1;
    }
    s.blas_users++;
    return 0;
}

void blas_release(bool unload_when_unused) {
    SharedState &s = shared_state();
    std::lock_guard<std::mutex> hold(s.lock);
    // The test keeps an unmatched release from driving the count below zero. With two holders the
    // first release leaves 1 and the libraries stay; the second reaches 0 and may unload them.
    if (s.blas_users > 0) s.blas_users--;
    if (s.blas_users == 0 && unload_when_unused) release_locked(s);
}

int bind_blas_lapack_from(const char *lapack_name, const char *blas_name) {
    SharedState &s = shared_state();
    std::lock_guard<std::mutex> hold(s.lock);
    // This refusal leaves s.error untouched, so blas_binding_error still gives the text of the
    // last real attempt.
    if (s.blas_users > 0) return -1;
    // An existing binding is closed before the new names are tried, so a failure here leaves
    // nothing bound, not the earlier libraries.
    return bind_locked(s, lapack_name, blas_name);
}

int bind_blas_lapack() { return bind_blas_lapack_from(kLapackName, kBlasName); }

void release_blas_lapack() {
    SharedState &s = shared_state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.blas_users == 0) release_locked(s);
}

void blas_binding_error(char *message, std::size_t size) {
    SharedState &s = shared_state();
    std::lock_guard<std::mutex> hold(s.lock);
    copy_message(s, message, size);
}

void *blas_entry(int id) {
    if (id < 0 || id >= RT_COUNT) return nullptr;
    return shared_state().entries[id].load(std::memory_order_acquire);
}

const char *blas_routine_name(int id) {
    return id >= 0 && id < RT_COUNT ? kRoutineNames[id] : "";
}

bool blas_bound() {
    SharedState &s = shared_state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.bound != 0;
}

void blas_threads_hold() {
    SharedState &s = shared_state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Only the caller that finds the count at zero goes on to pin; later ones are just counted.
    // The libraries must already be bound, or the lookups below find no OpenBLAS functions and
    // nothing is pinned.
    if (s.pin_users++ > 0) return;
    s.pin_restore = 0;
    // With a user's thread count in force, pinned stays 0, which also keeps BlasThreadedSection
    // from changing it. A claim overrides the test, because the program then set the variable
    // itself.
    if (!s.claimed && (std::getenv("OPENBLAS_NUM_THREADS") || std::getenv("OMP_NUM_THREADS")))
        return;
    GetThreadsFn get =
        reinterpret_cast<GetThreadsFn>(find_in_bound(s, "openblas_get_num_threads"));
    SetThreadsFn set =
        reinterpret_cast<SetThreadsFn>(find_in_bound(s, "openblas_set_num_threads"));
    if (!get || !set) return;
    // Set even when OpenBLAS already runs on one thread: pinned means the count is ours to change,
    // so threaded sections may still raise it. Only pin_restore, left at 0 in that case, says
    // whether there is a count to put back.
    s.pinned = 1;
    int previous = get();
    if (previous <= 1) return;
    set(1);
    s.pin_restore = previous;
}

void blas_threads_claim() {
    SharedState &s = shared_state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Read when the first holder arrives in blas_threads_hold, so a claim made while solves are
    // running does not alter their pin.
    s.claimed = 1;
}

void blas_threads_unhold() {
    SharedState &s = shared_state();
    std::lock_guard<std::mutex> hold(s.lock);
    // With two holders the first call brings the count to 1 and returns; the second brings it to 0
    // and restores. A call without a holder returns before the decrement.
    if (s.pin_users == 0 || --s.pin_users > 0) return;
    s.pinned = 0;
    if (s.pin_restore <= 0) return;
    // The setter is looked up in the bound libraries, so this must run before a blas_release that
    // unloads them; otherwise it is null and the count is not restored.
    SetThreadsFn set =
        reinterpret_cast<SetThreadsFn>(find_in_bound(s, "openblas_set_num_threads"));
    if (set) set(s.pin_restore);
    s.pin_restore = 0;
}

BlasThreadedSection::BlasThreadedSection(int threads) {
    if (threads <= 1) return;
    SharedState &s = shared_state();
    // Held for the whole life of a raised section, so a second one waits here. It is taken before
    // s.lock, here and in effect in the destructor; keep that order to avoid a deadlock.
    s.threaded_section.lock();
    SetThreadsFn set = nullptr;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.pinned)
            set = reinterpret_cast<SetThreadsFn>(find_in_bound(s, "openblas_set_num_threads"));
    }
    // Nothing to raise: the section is given up at once, so other solves need not wait for a
    // stretch that runs on one thread anyway.
    if (!set) {
        s.threaded_section.unlock();
        return;
    }
    set(threads);
    // Tells the destructor that the count was raised and threaded_section is still locked.
    raised_ = true;
}

BlasThreadedSection::~BlasThreadedSection() {
    if (!raised_) return;
    SharedState &s = shared_state();
    SetThreadsFn set = nullptr;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        set = reinterpret_cast<SetThreadsFn>(find_in_bound(s, "openblas_set_num_threads"));
    }
    // Back to the pinned count of one, before the unlock, so that it cannot undo the next
    // section's setting. The section must end before the last blas_threads_unhold, or this would
    // overwrite the count restored there.
    if (set) set(1);
    s.threaded_section.unlock();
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

bool dsyrk_bound() {
    // Reports the current table only and does not bind, so it is false before the first binding
    // too.
    return shared_state().syrk_entry.load(std::memory_order_acquire) != nullptr;
}

void dsyrk(const char *uplo, const char *trans, const int *n, const int *k, const double *alpha,
           const double *a, const int *lda, const double *beta, double *c, const int *ldc) {
    // Unlike the other wrappers this one does not bind on demand: an empty entry raises at once,
    // hence the dsyrk_bound() test in tiled_potrf before it is used.
    void *entry = shared_state().syrk_entry.load(std::memory_order_acquire);
    if (!entry) ERR_RAISE(ERR_UNKNOWN, "dsyrk_");
    reinterpret_cast<SyrkFn>(entry)(uplo, trans, n, k, alpha, a, lda, beta, c, ldc, 1, 1);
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
    // The three trailing ones are the lengths of jobz, range and uplo. The status in info is
    // passed back unexamined, as in the other wrappers that have one.
    reinterpret_cast<SyevxFn>(routine(RT_DSYEVX))(jobz, range, uplo, n, a, lda, vl, vu, il, iu,
                                                  abstol, m, w, z, ldz, work, lwork, iwork,
                                                  ifail, info, 1, 1, 1);
}

} // namespace pbm
