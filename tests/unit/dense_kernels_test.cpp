// Binding of the BLAS/LAPACK routine table (with small stand-in libraries) and
// the dense Cholesky operations on the Newton matrix (with the real libraries),
// checked against direct dense computations.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/containers.h"
#include "base/errors.h"
#include "base/thread_pool.h"
#include "linalg/blas_lapack.h"
#include "linalg/dense_cholesky.h"
#include "linalg/shared_state.h"

using namespace pbm;

namespace {

// Which file an entry point was loaded from.
std::string origin(void *entry) {
    // dladdr returns 0 on failure, so a null or unresolvable entry gives an empty string, which
    // can't match any library name in from().
    Dl_info info;
    if (!entry || dladdr(entry, &info) == 0 || !info.dli_fname) return "";
    return info.dli_fname;
}

bool from(void *entry, const char *library_path) {
    // Compares file names and not whole paths, since the loader may report the directory in
    // another spelling. For a path ending in "/libx.so" the base is "libx.so", and the origin has
    // to end with it. The size check comes first because an origin shorter than the base would
    // make the subtraction wrap.
    std::string o = origin(entry);
    std::string want = library_path;
    std::string base = want.substr(want.find_last_of('/') + 1);
    return o.size() >= base.size() && o.compare(o.size() - base.size(), base.size(), base) == 0;
}

// Markers left by each stand-in routine (see dense_kernels_fakelib.c).
struct Markers {
    // The integer markers come back through INFO, the floating-point ones through the first
    // element of the routine's output array.
    int potrf, potri, potrs, syevx;
    double gemm, trsm, trsv, copy;
};

// Calls the eight wrappers once and collects their markers. The value n = 1 serves as order,
// leading dimension and increment alike, so one-element arrays are enough.
Markers call_all() {
    Markers mk;
    int n = 1, info = 0, m = 0, il = 1, iu = 1, lwork = 38;
    double a[1] = {4.0}, b[1] = {1.0}, c[1] = {0.0}, w[2] = {0, 0}, work[64];
    int iwork[16], ifail[4];
    double one = 1.0, zero = 0.0, abstol = 2e-16, vl = 0, vu = 0;
    dpotrf("U", &n, a, &n, &info);
    // The same info variable is passed to the next LAPACK call, so its marker has to be copied out
    // before that call overwrites it.
    mk.potrf = info;
    dpotri("U", &n, a, &n, &info);
    mk.potri = info;
    dpotrs("U", &n, &n, a, &n, b, &n, &info);
    mk.potrs = info;
    dsyevx("N", "I", "L", &n, a, &n, &vl, &vu, &il, &iu, &abstol, &m, w, nullptr, &n, work,
           &lwork, iwork, ifail, &info);
    mk.syevx = info;
    dgemm("N", "N", &n, &n, &n, &one, a, &n, b, &n, &zero, c, &n);
    mk.gemm = c[0];
    dtrsm("L", "U", "T", "N", &n, &n, &one, a, &n, b, &n);
    // dtrsv writes its marker to b[0] as well, so this one must be read first. The same holds for
    // c[0], shared by dgemm and dcopy.
    mk.trsm = b[0];
    dtrsv("L", "N", "N", &n, a, &n, b, &n);
    mk.trsv = b[0];
    dcopy(&n, a, &n, c, &n);
    mk.copy = c[0];
    return mk;
}

// The library handles of the process-wide binding, read under its lock.
struct Handles {
    void *lapack;
    void *blas;
};

Handles handles() {
    SharedState &s = shared_state();
    // Both handles are read under one lock, so the pair belongs to a single state of the binding.
    // The result is a snapshot and says nothing about later changes.
    std::lock_guard<std::mutex> hold(s.lock);
    return {s.lapack_handle, s.blas_handle};
}

std::string binding_error() {
    char message[200];
    // The text is copied into the returned string, so the local buffer may go out of scope.
    blas_binding_error(message, sizeof message);
    return message;
}

class Binding : public ::testing::Test {
protected:
    // The binding is process-wide, so it would otherwise leak into the next test. A release does
    // nothing while a holder remains, so a test has to give back what it acquired before it ends.
    void TearDown() override { release_blas_lapack(); }
};

TEST_F(Binding, SplitLibrariesBindFourFromEach) {
    ASSERT_EQ(bind_blas_lapack_from(DK_FAKE_LAPACK4, DK_FAKE_BLAS4), 0);
    EXPECT_TRUE(blas_bound());
    EXPECT_NE(handles().lapack, nullptr);
    EXPECT_NE(handles().blas, nullptr);
    // The two index lists together cover the table. dsyevx belongs to the LAPACK group although
    // its name comes last in the table order.
    const int lapack_entries[] = {RT_DPOTRF, RT_DPOTRI, RT_DPOTRS, RT_DSYEVX};
    const int blas_entries[] = {RT_DGEMM, RT_DTRSM, RT_DTRSV, RT_DCOPY};
    for (int i : lapack_entries)
        EXPECT_TRUE(from(blas_entry(i), DK_FAKE_LAPACK4)) << blas_routine_name(i);
    for (int i : blas_entries)
        EXPECT_TRUE(from(blas_entry(i), DK_FAKE_BLAS4)) << blas_routine_name(i);

    // The wrappers reach the bound routines with every hidden length equal to 1.
    Markers mk = call_all();
    // A value of -1 here would mean that the routine was reached with a wrong hidden length. dcopy
    // takes no character arguments, so its marker shows only that the call arrived.
    EXPECT_EQ(mk.potrf, 1001);
    EXPECT_EQ(mk.potri, 1002);
    EXPECT_EQ(mk.potrs, 1003);
    EXPECT_EQ(mk.syevx, 1008);
    EXPECT_EQ(mk.gemm, 2004);
    EXPECT_EQ(mk.trsm, 2005);
    EXPECT_EQ(mk.trsv, 2006);
    EXPECT_EQ(mk.copy, 2007);

    // Released by hand so that the emptied state can be checked. TearDown then releases once more,
    // so releasing an empty binding has to be harmless.
    release_blas_lapack();
    EXPECT_FALSE(blas_bound());
    EXPECT_EQ(handles().lapack, nullptr);
    EXPECT_EQ(handles().blas, nullptr);
    for (int i = 0; i < RT_COUNT; ++i) EXPECT_EQ(blas_entry(i), nullptr) << blas_routine_name(i);
}

TEST_F(Binding, CompleteLibraryNeverLoadsBlas) {
    ASSERT_EQ(bind_blas_lapack_from(DK_FAKE_COMPLETE, DK_FAKE_BLAS4), 0);
    EXPECT_NE(handles().lapack, nullptr);
    // A valid BLAS path was passed, yet the handle stays null: the second library is opened only
    // if the first lacks a routine.
    EXPECT_EQ(handles().blas, nullptr);
    for (int i = 0; i < RT_COUNT; ++i)
        EXPECT_TRUE(from(blas_entry(i), DK_FAKE_COMPLETE)) << blas_routine_name(i);
    EXPECT_EQ(call_all().gemm, 2004);
}

TEST_F(Binding, RoutineNamesOfTheTable) {
    const char *names[RT_COUNT] = {"dpotrf_", "dpotri_", "dpotrs_", "dgemm_",
                                   "dtrsm_",  "dtrsv_",  "dcopy_",  "dsyevx_"};
    for (int i = 0; i < RT_COUNT; ++i) EXPECT_STREQ(blas_routine_name(i), names[i]);
    // Indices just past either end give an empty name, not a null pointer, so a name can be
    // streamed into a failure message without a check.
    EXPECT_STREQ(blas_routine_name(RT_COUNT), "");
    EXPECT_STREQ(blas_routine_name(-1), "");
    EXPECT_EQ(blas_entry(RT_COUNT), nullptr);
    EXPECT_EQ(blas_entry(-1), nullptr);
}

// While a solve holds the binding nobody may rebind or unload it under it; the
// last holder unloads only when asked to.
TEST_F(Binding, HeldBindingIsNeitherReboundNorReleased) {
    ASSERT_EQ(bind_blas_lapack_from(DK_FAKE_COMPLETE, DK_FAKE_BLAS4), 0);
    // A known text shows that a successful acquire leaves the caller's message buffer alone.
    char message[200] = "untouched";
    ASSERT_EQ(blas_acquire(message, sizeof message), 0); // already bound: kept as it is
    EXPECT_STREQ(message, "untouched");
    ASSERT_EQ(blas_acquire(message, sizeof message), 0); // a second holder
    // With two holders a rebind is refused with -1, and the release below is ignored. The entries
    // must still point into the complete library, because a running solve may be about to call
    // them.
    EXPECT_EQ(bind_blas_lapack_from(DK_FAKE_LAPACK4, DK_FAKE_BLAS4), -1);
    release_blas_lapack();
    EXPECT_TRUE(blas_bound());
    for (int i = 0; i < RT_COUNT; ++i)
        EXPECT_TRUE(from(blas_entry(i), DK_FAKE_COMPLETE)) << blas_routine_name(i);
    EXPECT_EQ(call_all().potrf, 1001);

    // Holders go from two to one here and from one to none at the next release. The unload request
    // takes effect only when the count reaches zero.
    blas_release(true); // one holder left: nothing is unloaded
    EXPECT_TRUE(blas_bound());
    EXPECT_EQ(bind_blas_lapack_from(DK_FAKE_LAPACK4, DK_FAKE_BLAS4), -1);
    blas_release(true); // the last holder asked to unload
    EXPECT_FALSE(blas_bound());
    EXPECT_EQ(handles().lapack, nullptr);
    for (int i = 0; i < RT_COUNT; ++i) EXPECT_EQ(blas_entry(i), nullptr);

    // Without the request the binding outlives its last holder.
    ASSERT_EQ(bind_blas_lapack_from(DK_FAKE_COMPLETE, DK_FAKE_BLAS4), 0);
    ASSERT_EQ(blas_acquire(message, sizeof message), 0);
    // The count drops to zero without an unload request, so the table stays filled for the next
    // solve.
    blas_release(false);
    EXPECT_TRUE(blas_bound());
    EXPECT_TRUE(from(blas_entry(RT_DGEMM), DK_FAKE_COMPLETE));
    // The count must not fall below zero. The bind that follows succeeds, which also shows that a
    // binding without holders can be replaced without releasing it first.
    blas_release(false); // more releases than holders change nothing
    EXPECT_EQ(bind_blas_lapack_from(DK_FAKE_LAPACK4, DK_FAKE_BLAS4), 0);
}

// One failing pair of libraries. The label names the case in the test trace, and the message has
// to match in full.
struct FailureCase {
    const char *label;
    const char *lapack;
    const char *blas;
    const char *message;
};

TEST_F(Binding, FailuresReportTheSpecifiedMessageAndKeepNothingLoaded) {
    const FailureCase cases[] = {
        {"no lapack", DK_MISSING_LIBRARY, DK_FAKE_BLAS4, "Could not open libmwlapack"},
        {"no blas", DK_FAKE_LAPACK4, DK_MISSING_LIBRARY, "Could not open libmwblas"},
        {"routine in neither", DK_FAKE_LAPACK4, DK_FAKE_LAPACK4,
         "Could not find dgemm_ in libmwlapack or libmwblas"},
        {"lapack routines in neither", DK_FAKE_BLAS4, DK_FAKE_BLAS4,
         "Could not find dpotrf_ in libmwlapack or libmwblas"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(bind_blas_lapack_from(c.lapack, c.blas), -1);
        EXPECT_EQ(binding_error(), c.message);
        // In the "no blas" case the LAPACK library had already been opened, so the failure path
        // has to close it again and clear the entries found so far.
        EXPECT_EQ(handles().lapack, nullptr);
        EXPECT_EQ(handles().blas, nullptr);
        EXPECT_FALSE(blas_bound());
        for (int i = 0; i < RT_COUNT; ++i) EXPECT_EQ(blas_entry(i), nullptr);
    }
}

TEST_F(Binding, RealLibrariesAndBindingOnDemand) {
    ASSERT_EQ(bind_blas_lapack(), 0) << binding_error();
    for (int i = 0; i < RT_COUNT; ++i) EXPECT_NE(blas_entry(i), nullptr) << blas_routine_name(i);
    release_blas_lapack();
    // A wrapper called with an empty table binds instead of calling a stale entry.
    int n = 1, info = -7;
    // The Cholesky factor of the 1x1 matrix 9 is 3. Since info starts at -7, reading 0 afterwards
    // shows that a real routine ran.
    double a[1] = {9.0};
    dpotrf("U", &n, a, &n, &info);
    EXPECT_EQ(info, 0);
    EXPECT_DOUBLE_EQ(a[0], 3.0);
    EXPECT_TRUE(blas_bound());
    for (int i = 0; i < RT_COUNT; ++i) EXPECT_NE(blas_entry(i), nullptr) << blas_routine_name(i);
}

// ---- dense Cholesky operations (real libraries)

struct MatHolder {
    // Owns the matrix and frees it at the end of the scope, also when a failed ASSERT returns
    // early from the test.
    Mat *m;
    explicit MatHolder(Mat *p) : m(p) {}
    ~MatHolder() { m_free(m); }
};
struct VecHolder {
    Vec *v;
    explicit VecHolder(Vec *p) : v(p) {}
    ~VecHolder() { v_free(v); }
};

// Symmetric matrix (upper triangle meaningful) B*B^T + shift*I with a fixed
// pseudo-random B; the strict lower triangle is filled with junk.
std::vector<double> make_symmetric(int n, double shift, unsigned seed) {
    std::vector<double> B(static_cast<size_t>(n) * n);
    unsigned s = seed;
    for (double &b : B) {
        // Unsigned arithmetic wraps by definition, so the sequence is the same on each run and a
        // failure can be reproduced.
        s = s * 1103515245u + 12345u;
        // Drops the low eight bits and maps the rest to -1.0 up to 1.0 in steps of 0.001. With
        // seed 3 the first state is 3310558080, the shifted value 12931867, its remainder 1405,
        // and so b = 0.405.
        b = static_cast<double>((s >> 8) % 2001) / 1000.0 - 1.0;
    }
    std::vector<double> A(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int k = 0; k < n; ++k) sum += B[i * n + k] * B[j * n + k];
            // B*B^T has no negative eigenvalues, so a positive shift makes the matrix positive
            // definite and the factorization has to succeed. Both triangles are filled here; the
            // junk is added by to_newton_matrix.
            A[i * n + j] = sum + (i == j ? shift : 0.0);
        }
    return A;
}

Mat *to_newton_matrix(const std::vector<double> &A, int n) {
    Mat *H = m_get(n, n);
    // Entries below the diagonal get values such as 781 at row 3, column 1. A kernel that read
    // them as matrix data would miss the expected results by far.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) H->rows[i][j] = j >= i ? A[i * n + j] : 777.0 + i + j;
    return H;
}

class DenseChol : public ::testing::Test {
protected:
    // The framework builds a new fixture object for each test, so no saved diagonal or result
    // vector carries over.
    DenseCholState st; // the work of a fresh solve
    // A fatal failure here keeps the test body from running, so the kernels are not called without
    // a binding.
    void SetUp() override { ASSERT_EQ(bind_blas_lapack(), 0) << binding_error(); }
    void TearDown() override {
        dense_chol_release_work(st);
        release_blas_lapack();
    }
};

TEST_F(DenseChol, FactorLeavesUpperTriangleAndRestoreGivesMatrixBack) {
    const int n = 7;
    std::vector<double> A = make_symmetric(n, 0.5, 11);
    MatHolder H(to_newton_matrix(A, n));
    // Copied before factoring, which overwrites the diagonal and the lower triangle. Entry i * n +
    // j of the copy is rows[i][j].
    std::vector<double> before(H.m->base, H.m->base + n * n);
    int info = -1;
    dense_chol_factor(st, H.m, &info);
    ASSERT_EQ(info, 0);
    // Starts right of the diagonal, because the diagonal now belongs to L. The bytes are compared,
    // as the strict upper triangle must not be touched at all.
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            EXPECT_EQ(std::memcmp(&H.m->rows[i][j], &before[i * n + j], sizeof(double)), 0);
    // Lower triangle holds L with L*L^T = A.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double sum = 0.0;
            // The sum stops at j, the end of row j of L. Beyond it the row still holds entries of
            // the original matrix, which would spoil the product.
            for (int k = 0; k <= j; ++k) sum += H.m->rows[i][k] * H.m->rows[j][k];
            EXPECT_NEAR(sum, A[j * n + i], 1e-12 * (1.0 + std::fabs(A[j * n + i])));
        }
    // Puts the saved diagonal back. Together with the untouched strict upper triangle this gives
    // the whole matrix again, so the check below includes j = i.
    dense_chol_restore(st, H.m);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j)
            EXPECT_EQ(std::memcmp(&H.m->rows[i][j], &before[i * n + j], sizeof(double)), 0);
    EXPECT_GE(st.dense_chol_time, 0.0);
}

TEST_F(DenseChol, IndefiniteMatrixFailsThenRestoredAndShiftedFactors) {
    const int n = 5;
    std::vector<double> A = make_symmetric(n, 0.0, 3);
    A[2 * n + 2] = -50.0; // negative diagonal entry: not positive definite
    MatHolder H(to_newton_matrix(A, n));
    std::vector<double> before(H.m->base, H.m->base + n * n);
    int info = 0;
    dense_chol_factor(st, H.m, &info);
    // LAPACK reports a matrix that is not positive definite by a positive INFO, the order of the
    // leading minor that failed.
    EXPECT_GT(info, 0);
    // Restoring must work after a failed factorization too, since a retry with a larger shift
    // starts from the original matrix.
    dense_chol_restore(st, H.m);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) EXPECT_EQ(H.m->rows[i][j], before[i * n + j]);
    // Entry (2,2) becomes 50 and the other diagonal entries are at least 100. Off-diagonal entries
    // are sums of five products of size at most 1, so four of them add up to at most 20. The
    // diagonal dominates and the matrix is positive definite.
    for (int i = 0; i < n; ++i) H.m->rows[i][i] += 100.0;
    dense_chol_factor(st, H.m, &info);
    EXPECT_EQ(info, 0);
}

// From threaded_min on, the factorization runs by tiles, on the pool when there is one.
// The factor is that of dpotrf to rounding, bit for bit the same without a pool and on
// every pool, leaves the strict upper triangle alone, and reports the same failing
// leading minor as dpotrf; with the diagonal tiles by dsyrk and by products in scratch
// (a library without dsyrk).
void check_tiled_factor(DenseCholState &st, bool syrk) {
    blas_threads_hold();
    const int n = 300; // three tiles of 128, the last one short
    std::vector<double> A = make_symmetric(n, 1.0, 21);
    MatHolder ref(to_newton_matrix(A, n));
    int ref_info = -1;
    dense_chol_factor(st, ref.m, &ref_info); // no pool: dpotrf
    ASSERT_EQ(ref_info, 0);
    std::vector<std::vector<double>> factors;
    for (int threads : {1, 2, 4}) {
        ThreadPool pool(threads);
        DenseCholState tiled;
        tiled.tile_syrk = syrk;
        tiled.pool = threads > 1 ? &pool : nullptr;
        tiled.threads = threads;
        tiled.threaded_min = 100;
        MatHolder H(to_newton_matrix(A, n));
        std::vector<double> before(H.m->base, H.m->base + (size_t)n * n);
        int info = -1;
        dense_chol_factor(tiled, H.m, &info);
        ASSERT_EQ(info, 0) << threads;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                if (j > i) {
                    ASSERT_EQ(std::memcmp(&H.m->rows[i][j], &before[(size_t)i * n + j], sizeof(double)), 0)
                        << "strict upper triangle changed at " << i << "," << j;
                } else {
                    ASSERT_NEAR(H.m->rows[i][j], ref.m->rows[i][j], 1e-12 * (1.0 + std::fabs(ref.m->rows[i][j])))
                        << i << "," << j;
                }
            }
        factors.emplace_back(H.m->base, H.m->base + (size_t)n * n);

        // a matrix that stops being positive definite inside the second tile
        std::vector<double> B = A;
        B[200 * n + 200] = -1e4;
        MatHolder bad(to_newton_matrix(B, n)), bad_ref(to_newton_matrix(B, n));
        int bad_info = 0, bad_ref_info = 0;
        dense_chol_factor(tiled, bad.m, &bad_info);
        DenseCholState plain;
        dense_chol_factor(plain, bad_ref.m, &bad_ref_info);
        EXPECT_EQ(bad_info, bad_ref_info);
        EXPECT_EQ(bad_info, 201);
        dense_chol_release_work(tiled);
        dense_chol_release_work(plain);
    }
    EXPECT_TRUE(factors[0] == factors[1]) << "no pool and 2 threads give different factors";
    EXPECT_TRUE(factors[0] == factors[2]) << "no pool and 4 threads give different factors";
    blas_threads_unhold();
}

TEST_F(DenseChol, TiledFactorOnThePoolIsDpotrfsAndTheSameForEveryPool) {
    ASSERT_TRUE(dsyrk_bound()) << "the tests' LAPACK is expected to bring dsyrk";
    for (bool syrk : {true, false}) {
        SCOPED_TRACE(syrk ? "diagonal tiles by dsyrk" : "diagonal tiles in scratch");
        check_tiled_factor(st, syrk);
    }
}

TEST_F(DenseChol, DirectionAndSolveInvertTheMatrix) {
    const int n = 6;
    std::vector<double> A = make_symmetric(n, 1.0, 5);
    MatHolder H(to_newton_matrix(A, n));
    int info = -1;
    dense_chol_factor(st, H.m, &info);
    ASSERT_EQ(info, 0);
    VecHolder g(v_get(n)), b(v_get(n)), x(v_get(n));
    for (int i = 0; i < n; ++i) {
        g.v->values[i] = 0.3 * i - 1.0;
        b.v->values[i] = 1.0 + i * i;
    }
    // The vector belongs to the state, so the test doesn't free it.
    Vec *d = dense_chol_direction(st, g.v, H.m);
    ASSERT_EQ(d->dim, n);
    for (int i = 0; i < n; ++i) {
        double hd = 0.0;
        // The product uses A, because H now holds the factor. The min and max pick the entry from
        // the upper triangle, the one H was built from.
        for (int j = 0; j < n; ++j) hd += A[std::min(i, j) * n + std::max(i, j)] * d->values[j];
        EXPECT_NEAR(hd, -g.v->values[i], 1e-10);
    }
    // The same vector object is returned and overwritten.
    for (int i = 0; i < n; ++i) g.v->values[i] = -2.0 * g.v->values[i];
    // The next call overwrites d, so the first result has to be copied. The solve is linear, so
    // scaling g by -2 must scale the direction by -2.
    std::vector<double> first(d->values, d->values + n);
    Vec *d2 = dense_chol_direction(st, g.v, H.m);
    EXPECT_EQ(d2, d);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(d2->values[i], -2.0 * first[i], 1e-12);

    // Unlike the direction, this solves with b as given, without a change of sign, and writes to a
    // vector owned by the caller.
    dense_chol_solve(st, b.v, x.v, H.m);
    for (int i = 0; i < n; ++i) {
        double hx = 0.0;
        for (int j = 0; j < n; ++j) hx += A[std::min(i, j) * n + std::max(i, j)] * x.v->values[j];
        EXPECT_NEAR(hx, b.v->values[i], 1e-9);
    }
}

TEST_F(DenseChol, ForwardSolvesWithTheLowerFactor) {
    const int n = 5;
    std::vector<double> A = make_symmetric(n, 1.0, 9);
    MatHolder H(to_newton_matrix(A, n));
    int info = -1;
    dense_chol_factor(st, H.m, &info);
    ASSERT_EQ(info, 0);
    VecHolder b(v_get(n));
    for (int i = 0; i < n; ++i) b.v->values[i] = 2.0 - i;
    // Does just the first half of a solve, L*w = b, so the check multiplies by the lower triangle
    // of H and not by A.
    Vec *w = dense_chol_forward(st, b.v, H.m);
    ASSERT_EQ(w->dim, n);
    for (int i = 0; i < n; ++i) {
        double lw = 0.0;
        for (int j = 0; j <= i; ++j) lw += H.m->rows[i][j] * w->values[j];
        EXPECT_NEAR(lw, b.v->values[i], 1e-12);
    }
    // A smaller problem afterwards gets a vector of its own length.
    MatHolder H2(to_newton_matrix(make_symmetric(2, 1.0, 4), 2));
    // Reuses the state after a problem of order 5, so its work vectors must follow the new order
    // and not keep the old length.
    dense_chol_factor(st, H2.m, &info);
    VecHolder b2(v_get(2));
    EXPECT_EQ(dense_chol_forward(st, b2.v, H2.m)->dim, 2);
}

TEST_F(DenseChol, NullVectorOfIdentityAndOneByOne) {
    // For the identity the result is a unit vector with equal entries, 1/sqrt(n): 0.5 for n = 4
    // and 1/3 for n = 9. For n = 1 normalization gives 1 whatever the diagonal value is.
    struct Case {
        int n;
        double diag;
        double expect;
    } cases[] = {{4, 1.0, 0.5}, {9, 1.0, 1.0 / 3.0}, {1, 4.0, 1.0}, {1, 0.25, 1.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        MatHolder H(m_get(c.n, c.n));
        // Only the diagonal is set, so the expected values rely on m_get returning zeroed entries.
        for (int i = 0; i < c.n; ++i) H.m->rows[i][i] = c.diag;
        int info = -1;
        dense_chol_factor(st, H.m, &info);
        ASSERT_EQ(info, 0);
        Vec *z = dense_chol_null_vector(st, H.m);
        ASSERT_EQ(z->dim, c.n);
        for (int i = 0; i < c.n; ++i) EXPECT_NEAR(z->values[i], c.expect, 1e-15);
    }
}

TEST_F(DenseChol, NullVectorPointsAlongSmallCurvature) {
    // diag(100, 1e-4, 50) with a small coupling: the least-curvature direction is e_1.
    const int n = 3;
    MatHolder H(m_get(n, n));
    H.m->rows[0][0] = 100.0;
    H.m->rows[1][1] = 1e-4;
    H.m->rows[2][2] = 50.0;
    // Couples rows 0 and 2 only, so e_1 stays an exact eigenvector with eigenvalue 1e-4. The
    // mirrored lower entry isn't needed, as the upper triangle defines the matrix.
    H.m->rows[0][2] = 1.0;
    int info = -1;
    dense_chol_factor(st, H.m, &info);
    ASSERT_EQ(info, 0);
    Vec *z = dense_chol_null_vector(st, H.m);
    double norm = 0.0;
    for (int i = 0; i < n; ++i) norm += z->values[i] * z->values[i];
    EXPECT_NEAR(norm, 1.0, 1e-14);
    // The sign of the direction is arbitrary, so the absolute value is compared.
    EXPECT_NEAR(std::fabs(z->values[1]), 1.0, 1e-6);
}

TEST_F(DenseChol, EmptyMatrixIsHandledWithoutTheKernels) {
    MatHolder H(m_get(0, 0));
    int info = -1;
    // Even with nothing to factor, info must be set to 0, or the caller would take the old -1 for
    // a failure.
    dense_chol_factor(st, H.m, &info);
    EXPECT_EQ(info, 0);
    VecHolder g(v_get(0));
    // An empty problem still gives a vector object of length zero, so callers can read dim without
    // a null check.
    EXPECT_EQ(dense_chol_direction(st, g.v, H.m)->dim, 0);
    EXPECT_EQ(dense_chol_null_vector(st, H.m)->dim, 0);
}

// Two solves with two states: each restores its own matrix and keeps its own
// result vectors, whatever the other factors in between.
TEST_F(DenseChol, TwoStatesShareNothing) {
    DenseCholState other;
    const int n = 4, m = 6;
    std::vector<double> A = make_symmetric(n, 1.0, 21), B = make_symmetric(m, 1.0, 22);
    MatHolder H(to_newton_matrix(A, n)), K(to_newton_matrix(B, m));
    int info = -1;
    dense_chol_factor(st, H.m, &info);
    ASSERT_EQ(info, 0);
    VecHolder g(v_get(n)), h(v_get(m));
    for (int i = 0; i < n; ++i) g.v->values[i] = 1.0 + i;
    for (int i = 0; i < m; ++i) h.v->values[i] = 2.0 - i;
    Vec *d = dense_chol_direction(st, g.v, H.m);
    std::vector<double> first(d->values, d->values + n);

    // Factoring the second matrix between the first one's factorization and its restore would
    // expose work areas shared by the two states.
    dense_chol_factor(other, K.m, &info);
    ASSERT_EQ(info, 0);
    Vec *e = dense_chol_direction(other, h.v, K.m);
    EXPECT_NE(e, d);
    EXPECT_EQ(e->dim, m);
    ASSERT_EQ(d->dim, n);
    // Exact equality is right here: the first result must not have been written to, let alone
    // computed again.
    for (int i = 0; i < n; ++i) EXPECT_EQ(d->values[i], first[i]);
    EXPECT_NE(dense_chol_null_vector(other, K.m), dense_chol_null_vector(st, H.m));

    // Each restores the diagonal it saved (the sizes differ: a shared saved
    // diagonal would be refused with error 3).
    dense_chol_restore(st, H.m);
    dense_chol_restore(other, K.m);
    for (int i = 0; i < n; ++i) EXPECT_EQ(H.m->rows[i][i], A[i * n + i]);
    for (int i = 0; i < m; ++i) EXPECT_EQ(K.m->rows[i][i], B[i * m + i]);
    // TearDown releases only st, so the second state is released by hand. The checks after it show
    // that this leaves the saved diagonal of st in place.
    dense_chol_release_work(other);
    EXPECT_EQ(other.saved_diag, nullptr);
    EXPECT_NE(st.saved_diag, nullptr);
}

TEST_F(DenseChol, EigenvaluesThroughDsyevxAsTheBilinearCodeCallsIt) {
    // Fixed arguments of the eigenvalue computation: JOBZ "N", RANGE "I", UPLO "L",
    // IL 1, IU 2 (IU capped at N), ABSTOL 2e-16, LWORK 38*N.
    struct Case {
        int n;
        std::vector<double> a; // column-major full symmetric
        std::vector<double> expect;
    } cases[] = {{1, {5.0}, {5.0}},
                 {3, {3, 0, 0, 0, 1, 0, 0, 0, 2}, {1.0, 2.0}},
                 {2, {2, 1, 1, 2}, {1.0, 3.0}}};
    for (Case &c : cases) {
        SCOPED_TRACE(c.n);
        // For n = 1 the upper index is capped at 1, so one eigenvalue comes back. For diag(3, 1,
        // 2) the two smallest, 1 and 2, are returned in ascending order.
        int n = c.n, il = 1, iu = std::min(2, n), m = 0, info = -1, lwork = 38 * n;
        double vl = 0, vu = 0, abstol = 2e-16;
        // For these orders 38 * n is the larger size, 114 against 37 at n = 3. The other term
        // takes over from n = 16, with 609 against 608.
        std::vector<double> w(n), work(std::max(38 * n, 2 * n * (n + 3) + 1));
        std::vector<int> iwork(10 * n + 3), ifail(2 * n);
        // JOBZ "N" asks for no eigenvectors, so Z may be null. The routine destroys the input
        // matrix, which is why the loop takes its cases by non-const reference.
        dsyevx("N", "I", "L", &n, c.a.data(), &n, &vl, &vu, &il, &iu, &abstol, &m, w.data(),
               nullptr, &n, work.data(), &lwork, iwork.data(), ifail.data(), &info);
        EXPECT_EQ(info, 0);
        // Checked with ASSERT because m bounds the loop below, which reads both w and the expected
        // values.
        ASSERT_EQ(m, static_cast<int>(c.expect.size()));
        for (int i = 0; i < m; ++i) EXPECT_NEAR(w[i], c.expect[i], 1e-13);
    }
}

} // namespace
