// Preconditioners of the conjugate-gradient directions and the CG pair store.
//
// Every operator is checked against a dense computation of the same operator written
// out here: the symmetric Gauss-Seidel M = (D + L) D^-1 (D + U) formed and solved by
// elimination, the L-BFGS matrix by the BFGS update formula, the approximate inverse
// by a dense A-orthogonalization (and, with no drop tolerance, by the inverse of H).
// Dense matrices carry garbage in their strict lower triangle: only the upper one is
// the matrix. Sparse matrices are sparse Cholesky records of the same matrix.
#include <gtest/gtest.h>

#include "dense_solve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/containers.h"
#include "base/print.h"
#include "base/thread_pool.h"
#include "linalg/blas_lapack.h"
#include "linalg/dense_cholesky.h"
#include "linalg/iterative/iterative.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

using namespace pbm;

namespace {

typedef std::vector<std::vector<double>> Dense;

void capture(const char *text, void *sink) { static_cast<std::string *>(sink)->append(text); }

// Symmetric positive definite test matrices of order n: a banded one with a varied
// diagonal (sparse structure), and a diagonal one.
Dense banded(int n) {
    Dense A(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; i++) {
        A[i][i] = 4.0 + 3.0 * std::sin(1.0 + i) + 0.5 * i;
        if (i + 1 < n)
            A[i][i + 1] = A[i + 1][i] = -1.0 - 0.3 * std::cos(2.0 * i);
        if (i + 3 < n)
            A[i][i + 3] = A[i + 3][i] = 0.4 + 0.1 * i;
    }
    A[0][n - 1] = A[n - 1][0] = 0.9 * std::sqrt(A[0][0] * A[n - 1][n - 1]);
    return A;
}
// With the drop tolerance 1 the orthogonalization of a positive definite matrix takes
// no update at all (its scaled off-diagonal entries are below 1); a coupling above the
// geometric mean of two diagonal entries, which only an indefinite matrix has, is taken.
Dense strongly_coupled(int n) {
    Dense A = banded(n);
    A[0][n - 1] = A[n - 1][0] = 1.5 * std::sqrt(A[0][0] * A[n - 1][n - 1]);
    return A;
}
Dense diagonal(int n) {
    Dense A(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; i++)
        A[i][i] = 0.5 + i * i;
    return A;
}
Dense identity(int n) {
    Dense A(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; i++)
        A[i][i] = 1.0;
    return A;
}

std::vector<double> mat_vec(const Dense &A, const std::vector<double> &v) {
    std::vector<double> y(A.size(), 0.0);
    for (size_t i = 0; i < A.size(); i++)
        for (size_t j = 0; j < A.size(); j++)
            y[i] += A[i][j] * v[j];
    return y;
}

Dense mat_mul(const Dense &A, const Dense &B) {
    const size_t n = A.size();
    Dense C(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; i++)
        for (size_t k = 0; k < n; k++)
            for (size_t j = 0; j < n; j++)
                C[i][j] += A[i][k] * B[k][j];
    return C;
}


std::vector<double> test_vector(int n) {
    std::vector<double> r(n);
    for (int i = 0; i < n; i++)
        r[i] = std::cos(0.7 * i) + 0.25 * i - 1.0;
    return r;
}

// The matrix in the two storages the preconditioners read.
struct Storage {
    Mat *H = nullptr;
    NgPeyton *R = nullptr;
    SparseCholeskyWork work;
    ~Storage() {
        m_free(H);
        if (R)
            ngpeyton_free(R);
        sparse_chol_release_work(work);
    }
};

void make_dense(Storage &s, const Dense &A) {
    const int n = (int)A.size();
    s.H = m_get(n, n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            s.H->rows[i][j] = j >= i ? A[i][j] : 1e30; // lower triangle: not the matrix
}

void make_sparse(Storage &s, const Dense &A) {
    const int n = (int)A.size();
    SparseMat *P = sp_get(n, n, 4);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            if (i == j || A[i][j] != 0.0)
                sp_set_val(P, i, j, 1.0);
    s.work.hessian_mode = 2; // keep the record sparse
    s.R = Order(s.work, P, 0);
    sp_free(P);
    ASSERT_NE(s.R, nullptr);
    clear_values(s.R);
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++)
            if (i == j || A[i][j] != 0.0)
                add_symmetric_entry(s.R, i, j, A[i][j]);
}

Vec *to_vec(const std::vector<double> &v) {
    Vec *x = v_get((int)v.size());
    for (size_t i = 0; i < v.size(); i++)
        x->values[i] = v[i];
    return x;
}

struct Vecs {
    Vec *r, *z, *t;
    explicit Vecs(const std::vector<double> &rv)
        : r(to_vec(rv)), z(v_get((int)rv.size())), t(v_get((int)rv.size())) {}
    ~Vecs() {
        v_free(r);
        v_free(z);
        v_free(t);
    }
};

void expect_near_vec(const Vec *z, const std::vector<double> &ref, double tol) {
    ASSERT_EQ(z->dim, (int)ref.size());
    double scale = 1.0;
    for (double v : ref)
        scale = std::max(scale, std::fabs(v));
    for (int i = 0; i < z->dim; i++)
        EXPECT_NEAR(z->values[i], ref[i], tol * scale) << "entry " << i;
}

class Preconditioners : public ::testing::Test {
protected:
    bool holds_blas = false;
    void SetUp() override {
        char message[200] = "";
        ASSERT_EQ(blas_acquire(message, sizeof message), 0) << message;
        holds_blas = true;
    }
    void TearDown() override {
        if (holds_blas)
            blas_release(false);
    }
};

// ---------------------------------------------------------------- Gauss-Seidel, diagonal
// M^-1 r with M = (D + L) D^-1 (D + U), formed densely.
std::vector<double> sgs_reference(const Dense &A, const std::vector<double> &r) {
    const int n = (int)A.size();
    Dense DL(n, std::vector<double>(n, 0.0)), Dinv(n, std::vector<double>(n, 0.0)),
        DU(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            if (j <= i)
                DL[i][j] = A[i][j];
            if (j >= i)
                DU[i][j] = A[i][j];
        }
    for (int i = 0; i < n; i++)
        Dinv[i][i] = 1.0 / A[i][i];
    return test_reference::dense_solve(mat_mul(mat_mul(DL, Dinv), DU), r);
}

struct MatrixCase {
    const char *name;
    Dense (*matrix)(int);
    int n;
    bool sparse;
};

const MatrixCase kMatrices[] = {
    {"BandedDense", banded, 9, false},   {"BandedSparse", banded, 9, true},
    {"DiagonalDense", diagonal, 6, false}, {"DiagonalSparse", diagonal, 6, true},
    {"IdentityDense", identity, 5, false}, {"IdentitySparse", identity, 5, true},
    {"CoupledDense", strongly_coupled, 9, false}, {"CoupledSparse", strongly_coupled, 9, true},
};

class PreconditionerOnMatrix : public Preconditioners,
                               public ::testing::WithParamInterface<MatrixCase> {
protected:
    Storage s;
    Dense A;
    void SetUp() override {
        Preconditioners::SetUp();
        A = GetParam().matrix(GetParam().n);
        if (GetParam().sparse)
            make_sparse(s, A);
        else
            make_dense(s, A);
    }
    const Mat *H() const { return GetParam().sparse ? nullptr : s.H; }
    const NgPeyton *R() const { return GetParam().sparse ? s.R : nullptr; }
};

TEST_P(PreconditionerOnMatrix, GaussSeidelSweepIsTheSymmetricGaussSeidelInverse) {
    const std::vector<double> r = test_vector(GetParam().n);
    Vecs v(r);
    sgs_apply(H(), R(), v.r, v.z);
    expect_near_vec(v.z, sgs_reference(A, r), 1e-12);
    if (GetParam().matrix == identity)
        expect_near_vec(v.z, r, 0.0);
}

// The frozen Cholesky preconditioner solves with the factor dense_chol_factor left:
// the exact inverse, and the same vector as dense_chol_solve on that factor.
TEST_P(PreconditionerOnMatrix, FrozenCholeskySolvesWithTheFactor) {
    if (GetParam().sparse)
        return; // the factor is only kept for a dense Newton matrix
    const int n = GetParam().n;
    Mat *F = m_get(n, n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            F->rows[i][j] = s.H->rows[i][j];
    DenseCholState chol;
    int info = -1;
    dense_chol_factor(chol, F, &info);
    if (GetParam().matrix == strongly_coupled) {
        // not positive definite: there is no factor to freeze
        EXPECT_NE(info, 0);
        dense_chol_release_work(chol);
        m_free(F);
        return;
    }
    ASSERT_EQ(info, 0);
    const std::vector<double> r = test_vector(n);
    Vecs v(r), w(r);
    frozen_chol_apply(F, v.r, v.z);
    expect_near_vec(v.z, test_reference::dense_solve(A, r), 1e-12);
    dense_chol_solve(chol, w.r, w.z, F);
    expect_near_vec(v.z, std::vector<double>(w.z->values, w.z->values + n), 1e-14);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(v.r->values[i], r[i]) << "r is left alone";
    dense_chol_release_work(chol);
    m_free(F);
}

// The frozen factor's solves run in blocks of 128 columns whose updates go to the
// pool: orders around the block's width, several blocks with a partial last one, and
// one large enough for the pool to take part (the updates of a block split only from
// some 1e5 operations on). The answer solves the system, and it is bitwise the same
// on the calling thread alone and on a pool of four.
TEST(FrozenCholesky, BlockedSolvesSolveAndDoNotDependOnThePool) {
    ThreadPool pool(4);
    for (int n : {1, 7, 127, 128, 129, 300, 1100}) {
        SCOPED_TRACE(n);
        Mat *H = m_get(n, n), *F = m_get(n, n);
        for (int i = 0; i < n; i++)
            for (int j = i; j < n; j++) {
                const double h = i == j ? 2.0 + 0.01 * (i % 13) : 1.0 / (1.0 + j - i) * std::cos(0.7 * i + j);
                H->rows[i][j] = F->rows[i][j] = h / (i == j ? 1.0 : 0.25 * n);
            }
        DenseCholState chol;
        int info = -1;
        dense_chol_factor(chol, F, &info);
        ASSERT_EQ(info, 0);
        const std::vector<double> r = test_vector(n);
        Vecs alone(r), shared(r);
        frozen_chol_apply(F, alone.r, alone.z, nullptr);
        frozen_chol_apply(F, shared.r, shared.z, &pool);
        double worst = 0.0, scale = 0.0;
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(alone.z->values[i], shared.z->values[i]) << i;
            double hz = 0.0; // (H z)_i from the upper triangle
            for (int j = 0; j < n; j++)
                hz += (j < i ? H->rows[j][i] : H->rows[i][j]) * alone.z->values[j];
            worst = std::max(worst, std::fabs(hz - r[i]));
            scale = std::max(scale, std::fabs(r[i]));
        }
        EXPECT_LE(worst, 1e-12 * scale);
        dense_chol_release_work(chol);
        m_free(H);
        m_free(F);
    }
}

TEST_P(PreconditionerOnMatrix, DiagonalDividesByTheDiagonal) {
    const std::vector<double> r = test_vector(GetParam().n);
    Vecs v(r);
    diag_apply(H(), R(), v.r, v.z);
    std::vector<double> ref(r.size());
    for (size_t i = 0; i < r.size(); i++)
        ref[i] = r[i] / A[i][i];
    expect_near_vec(v.z, ref, 1e-15);
}

// ---------------------------------------------------------------- approximate inverse
// The same A-orthogonalization on the dense matrix: Z (columns z_i) and the pivots.
void ainv_reference(const Dense &A, double drop, Dense &Z, std::vector<double> &pinv) {
    const int n = (int)A.size();
    std::vector<double> d(n);
    for (int i = 0; i < n; i++)
        d[i] = A[i][i] > 1e-50 ? 1.0 / std::sqrt(A[i][i]) : 1.0;
    Dense S(n, std::vector<double>(n));
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            S[i][j] = d[i] * A[i][j] * d[j];
    Z.assign(n, std::vector<double>(n, 0.0)); // Z[i] = column i
    for (int i = 0; i < n; i++)
        Z[i][i] = 1.0;
    pinv.assign(n, 0.0);
    for (int i = 0; i < n; i++) {
        const std::vector<double> v = mat_vec(S, Z[i]);
        double p = 0;
        for (int k = 0; k < n; k++)
            p += Z[i][k] * v[k];
        pinv[i] = p;
        for (int j = i + 1; j < n; j++) {
            double b = 0;
            for (int k = 0; k < n; k++)
                b += Z[j][k] * v[k];
            const double mu = b / p;
            if (std::fabs(mu) < drop)
                continue;
            for (int k = 0; k < n; k++)
                Z[j][k] -= mu * Z[i][k];
        }
    }
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < n; k++)
            Z[i][k] *= d[k];
        pinv[i] = 1.0 / pinv[i];
    }
}

std::vector<double> ainv_reference_apply(const Dense &A, double drop, const std::vector<double> &r) {
    Dense Z;
    std::vector<double> pinv;
    ainv_reference(A, drop, Z, pinv);
    const int n = (int)A.size();
    std::vector<double> t(n, 0.0), z(n, 0.0);
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < n; k++)
            t[i] += Z[i][k] * r[k];
        t[i] *= pinv[i];
    }
    for (int i = 0; i < n; i++)
        for (int k = 0; k < n; k++)
            z[k] += Z[i][k] * t[i];
    return z;
}

TEST_P(PreconditionerOnMatrix, ApproximateInverseMatchesTheDenseOrthogonalization) {
    const int n = GetParam().n;
    const std::vector<double> r = test_vector(n);
    for (double drop : {1.0, 0.1, 0.0}) {
        SCOPED_TRACE(drop);
        ApproxInverse ai;
        ASSERT_EQ(approx_inverse_create(ai, n), 0);
        ai.drop = drop;
        approx_inverse_build(ai, H(), R(), nullptr);
        Vecs v(r);
        approx_inverse_apply(ai, v.r, v.z, v.t);
        expect_near_vec(v.z, ainv_reference_apply(A, drop, r), 1e-12);
        if (GetParam().matrix == banded && drop == 1.0) {
            EXPECT_EQ(ai.nonzeros, n); // no update: the diagonal preconditioner
        }
        if (GetParam().matrix == strongly_coupled && drop == 1.0) {
            EXPECT_GT(ai.nonzeros, n);
        }
        if (drop == 0.0) // complete A-orthogonalization: the exact inverse
            expect_near_vec(v.z, test_reference::dense_solve(A, r), 1e-10);
        if ((GetParam().matrix == diagonal || GetParam().matrix == identity) && drop > 0) { // Z = I: z_i = r_i / H_ii
            EXPECT_EQ(ai.nonzeros, n);
            std::vector<double> ref(n);
            for (int i = 0; i < n; i++)
                ref[i] = r[i] / A[i][i];
            expect_near_vec(v.z, ref, 1e-14);
        }
        // A rebuild on the same storage gives the same operator.
        approx_inverse_build(ai, H(), R(), nullptr);
        Vecs w(r);
        approx_inverse_apply(ai, w.r, w.z, w.t);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(w.z->values[i], v.z->values[i]);
        approx_inverse_release(ai);
    }
}

INSTANTIATE_TEST_SUITE_P(Matrices, PreconditionerOnMatrix, ::testing::ValuesIn(kMatrices),
                         [](const ::testing::TestParamInfo<MatrixCase> &i) { return std::string(i.param.name); });

TEST_F(Preconditioners, ApproximateInverseReportCountsItsEntries) {
    Storage s;
    const Dense A = strongly_coupled(9);
    make_dense(s, A);
    ApproxInverse ai;
    ASSERT_EQ(approx_inverse_create(ai, 9), 0);
    std::string out;
    PrintState ps;
    ps.output_switch = 1;
    ps.sink = capture;
    ps.sink_ctx = &out;
    ps.output_level = 3;
    approx_inverse_report(ai, ps);
    EXPECT_EQ(out, "No matrix given!\n");
    out.clear();
    approx_inverse_build(ai, s.H, nullptr, &ps); // reports above output level 2
    EXPECT_GT(ai.nonzeros, 9); // the strong coupling was taken
    char head[200];
    std::snprintf(head, sizeof head, "dim: 9, drop: %e, nonzeros: %i, free_elt ", 1.0, ai.nonzeros);
    EXPECT_EQ(out.rfind(head, 0), 0u) << out;
    EXPECT_NE(out.find("OK)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERR in column"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERR - count"), std::string::npos) << out;
    out.clear();
    ps.output_level = 2;
    approx_inverse_build(ai, s.H, nullptr, &ps);
    EXPECT_EQ(out, "");
    approx_inverse_release(ai);
}

// ---------------------------------------------------------------- pair store, L-BFGS
const int M_PAIRS = 32;

struct PairFixture {
    int n;
    Dense A;
    PairStore st;
    Vec *p, *q;
    explicit PairFixture(int n_, Dense (*matrix)(int) = banded) : n(n_), A(matrix(n_)) {
        EXPECT_EQ(pair_store_create(st, M_PAIRS, n), 0);
        p = v_get(n);
        q = v_get(n);
    }
    ~PairFixture() {
        pair_store_release(st);
        v_free(p);
        v_free(q);
    }
    // The pair of "iteration" k: p a direction varying with k, q = A p.
    int offer(int k, double alpha = 0.5) {
        std::vector<double> pv(n);
        for (int i = 0; i < n; i++)
            pv[i] = std::sin(0.3 * (k + 1) * (i + 1)) + (i == k % n ? 1.0 : 0.0);
        const std::vector<double> qv = mat_vec(A, pv);
        for (int i = 0; i < n; i++) {
            p->values[i] = pv[i];
            q->values[i] = qv[i];
        }
        return pair_store_offer(st, alpha, p, q, k, nullptr);
    }
    std::vector<int> keys() const {
        std::vector<int> k;
        for (int i = 0; i < st.count; i++)
            k.push_back(st.key[st.active[i]]);
        return k;
    }
};

struct SamplingCase {
    int offered;           // pairs of iterations 0 .. offered-1
    int first_kept, step;  // keys kept: first_kept, first_kept + step, ... (32 of them)
    int level;
};

TEST(PairStore, KeepsPairsSpreadOverTheRun) {
    const SamplingCase cases[] = {
        {10, 0, 1, 1},   // not full yet: every pair
        {32, 0, 1, 1},   // just full
        {63, 0, 2, 2},   // 32, 34, ..., 62 replaced 1, 3, ..., 31; then level 2
        {125, 0, 4, 3},  // 64, 68, ..., 124 replaced 2, 6, ..., 62
    };
    for (const SamplingCase &c : cases) {
        SCOPED_TRACE(c.offered);
        PairFixture f(12);
        int stored = 0;
        for (int k = 0; k < c.offered; k++) {
            const int res = f.offer(k);
            if (res == 1)
                stored++;
            // Not sampled: exactly the keys that are not multiples of the level's stride.
            if (k >= M_PAIRS && k < 2 * M_PAIRS) {
                EXPECT_EQ(res, k % 2 == 0 ? 1 : -1) << k;
            }
        }
        std::vector<int> expect;
        for (int i = 0; i < std::min(c.offered, M_PAIRS); i++)
            expect.push_back(c.first_kept + i * c.step);
        std::vector<int> got = f.keys();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expect);
        EXPECT_EQ(f.st.level, c.level);
        EXPECT_EQ(f.st.count + f.st.n_free, M_PAIRS);
        // Oldest first: the active list is in insertion order, and the newest pair is
        // the last one taken.
        if (c.offered > M_PAIRS) {
            EXPECT_EQ(f.keys().back(), expect.back());
        }
    }
}

TEST(PairStore, RejectsPairsWithoutCurvature) {
    PairFixture f(6);
    std::string out;
    PrintState ps;
    ps.output_switch = 1;
    ps.sink = capture;
    ps.sink_ctx = &out;
    ps.output_level = 4;
    // (y, s) = 0: s = 0 (a zero step), and y orthogonal to s.
    v_zero(f.p);
    v_zero(f.q);
    EXPECT_EQ(pair_store_offer(f.st, 1.0, f.p, f.q, 0, &ps), 0);
    EXPECT_NE(out.find("!Error v ukladani cpairu: y*s (== 0.000000e+00) == 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("   ||y||=0.000000e+00, ||s||=0.000000e+00\n"), std::string::npos) << out;
    for (int i = 0; i < 6; i++) {
        f.p->values[i] = i % 2 ? 1.0 : 0.0;
        f.q->values[i] = i % 2 ? 0.0 : 3.0;
    }
    EXPECT_EQ(pair_store_offer(f.st, 0.5, f.p, f.q, 1, nullptr), 0);
    EXPECT_EQ(f.st.count, 0);
    EXPECT_EQ(f.st.n_free, M_PAIRS);
    // Without curvature there is nothing to apply: z = r.
    Vecs v(test_vector(6));
    lbfgs_apply(f.st, v.r, v.z);
    expect_near_vec(v.z, test_vector(6), 0.0);
    // Below the output level of diagnostics nothing is printed.
    out.clear();
    ps.output_level = 3;
    EXPECT_EQ(pair_store_offer(f.st, 1.0, f.p, f.q, 2, &ps), 0);
    EXPECT_EQ(out, "");
}

TEST(PairStore, ClearEmptiesTheStore) {
    PairFixture f(8);
    for (int k = 0; k < 70; k++)
        f.offer(k);
    EXPECT_GT(f.st.level, 1);
    pair_store_clear(f.st);
    EXPECT_EQ(f.st.count, 0);
    EXPECT_EQ(f.st.n_free, M_PAIRS);
    EXPECT_EQ(f.st.level, 1);
    EXPECT_EQ(f.offer(100), 1);
    EXPECT_EQ(f.keys(), std::vector<int>{100});
}

// The L-BFGS matrix by the update formula, pairs oldest to newest from gamma I.
std::vector<double> lbfgs_reference(const PairFixture &f, const std::vector<double> &r) {
    const int n = f.n;
    const PairStore &st = f.st;
    auto s_of = [&](int k) { return &st.s[(size_t)st.active[k] * n]; };
    auto y_of = [&](int k) { return &st.y[(size_t)st.active[k] * n]; };
    const double *sn = s_of(st.count - 1), *yn = y_of(st.count - 1);
    double sy = 0, yy = 0;
    for (int i = 0; i < n; i++) {
        sy += sn[i] * yn[i];
        yy += yn[i] * yn[i];
    }
    Dense Hk(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; i++)
        Hk[i][i] = sy / yy;
    for (int k = 0; k < st.count; k++) {
        const double *s = s_of(k), *y = y_of(k);
        double ys = 0;
        for (int i = 0; i < n; i++)
            ys += y[i] * s[i];
        const double rho = 1.0 / ys;
        Dense V(n, std::vector<double>(n, 0.0)), Vt(n, std::vector<double>(n, 0.0));
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                V[i][j] = (i == j) - rho * y[i] * s[j]; // I - rho y s'
                Vt[j][i] = V[i][j];
            }
        Dense next = mat_mul(mat_mul(Vt, Hk), V);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                next[i][j] += rho * s[i] * s[j];
        Hk = next;
    }
    return mat_vec(Hk, r);
}

TEST(PairStore, LbfgsRecursionIsTheBfgsMatrix) {
    for (int pairs : {1, 5, 32, 40}) {
        SCOPED_TRACE(pairs);
        PairFixture f(7);
        for (int k = 0; k < pairs; k++)
            f.offer(k, 0.3 + 0.1 * k);
        const std::vector<double> r = test_vector(7);
        Vecs v(r);
        lbfgs_apply(f.st, v.r, v.z);
        expect_near_vec(v.z, lbfgs_reference(f, r), 1e-9);
    }
    // Pairs from the identity: gamma = 1 and the recursion leaves r unchanged.
    PairFixture id(7, identity);
    for (int k = 0; k < 10; k++)
        id.offer(k);
    const std::vector<double> r = test_vector(7);
    Vecs v(r);
    lbfgs_apply(id.st, v.r, v.z);
    expect_near_vec(v.z, r, 1e-14);
    // An empty store: z = r.
    PairFixture empty(7);
    Vecs w(r);
    lbfgs_apply(empty.st, w.r, w.z);
    expect_near_vec(w.z, r, 0.0);
}

} // namespace
