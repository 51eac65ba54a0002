// Multi-column sparse solves (SolveInverse, SolveMatrix, SolvePackedResult,
// SolvePackedRhs) against the one-column solve SolveRow, whatever the pattern, the
// pivot mode and the update kernels of the factor: the solves come out equal (up to
// the sign of a zero, which the one-column sweep's skip of zero multipliers may keep
// where a block subtracts l * 0), and on a pool bitwise those of the calling thread.
// Plus a dense residual check of the solves themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/containers.h"
#include "base/errors.h"
#include "base/thread_pool.h"
#include "linalg/blas_lapack.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

using namespace pbm;

namespace {

struct SpFree {
    void operator()(SparseMat *a) const { sp_free(a); }
};
struct RecFree {
    void operator()(NgPeyton *r) const { ngpeyton_free(r); }
};
struct VecFree {
    void operator()(Vec *v) const { v_free(v); }
};
struct MatFree {
    void operator()(Mat *m) const { m_free(m); }
};
using SpPtr = std::unique_ptr<SparseMat, SpFree>;
using RecPtr = std::unique_ptr<NgPeyton, RecFree>;
using VecPtr = std::unique_ptr<Vec, VecFree>;
using MatPtr = std::unique_ptr<Mat, MatFree>;

enum class Pattern { Diagonal, Arrow, Grid2D, Random, Dense, Blocks };
// Values: Spd is diagonally dominant; Indefinite has negative and zero diagonal
// entries, so the factor carries replaced pivots (1e32) in mode 1.
enum class Values { Spd, Indefinite };

struct Case {
    const char *name;
    Pattern pattern;
    int n;
    Values values;
    unsigned seed;
};

// Row-major dense symmetric matrix with its pattern.
struct Problem {
    int n = 0;
    std::vector<char> pat;
    std::vector<double> a;
    double &at(int i, int j) { return a[static_cast<size_t>(i) * n + j]; }
};

Problem make_problem(const Case &c) {
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Problem p;
    int n = p.n = c.n;
    p.pat.assign(static_cast<size_t>(n) * n, 0);
    p.a.assign(static_cast<size_t>(n) * n, 0.0);
    auto set = [&](int i, int j) {
        p.pat[static_cast<size_t>(i) * n + j] = 1;
        p.pat[static_cast<size_t>(j) * n + i] = 1;
    };
    for (int i = 0; i < n; i++) set(i, i);
    switch (c.pattern) {
    case Pattern::Diagonal:
        break;
    case Pattern::Arrow:
        for (int i = 1; i < n; i++) set(0, i);
        break;
    case Pattern::Grid2D: {
        int k = static_cast<int>(std::lround(std::sqrt(n)));
        for (int x = 0; x < k; x++)
            for (int y = 0; y < k; y++) {
                int v = x * k + y;
                if (x + 1 < k) set(v, v + k);
                if (y + 1 < k) set(v, v + 1);
            }
        break;
    }
    case Pattern::Random: {
        double prob = std::min(1.0, 4.0 / n);
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++)
                if (0.5 * (u(rng) + 1.0) < prob) set(i, j);
        break;
    }
    case Pattern::Dense:
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++) set(i, j);
        break;
    case Pattern::Blocks: { // dense diagonal blocks (wide supernodes) in a chain
        std::uniform_int_distribution<int> size(1, 30);
        for (int start = 0; start < n;) {
            int end = std::min(n, start + size(rng));
            for (int i = start; i < end; i++)
                for (int j = i + 1; j < end; j++) set(i, j);
            if (end < n) set(end - 1, end);
            start = end;
        }
        break;
    }
    }
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            if (p.pat[static_cast<size_t>(i) * n + j]) p.at(i, j) = p.at(j, i) = u(rng);
    for (int i = 0; i < n; i++) {
        double sum = 0.0;
        for (int j = 0; j < n; j++)
            if (j != i) sum += std::fabs(p.at(i, j));
        double d = sum + 1.0 + 0.5 * (u(rng) + 1.0);
        if (c.values == Values::Indefinite && i % 3 == 1) d = i % 2 ? -d : 0.0;
        p.at(i, i) = d;
    }
    return p;
}

SpPtr to_sparse(const Problem &p) {
    SparseMat *S = sp_get(p.n, p.n, 4);
    for (int i = 0; i < p.n; i++)
        for (int j = 0; j < p.n; j++)
            if (p.pat[static_cast<size_t>(i) * p.n + j])
                sp_set_val(S, i, j, p.a[static_cast<size_t>(i) * p.n + j]);
    return SpPtr(S);
}

// The factor of p (pivot mode `mode`) with the work record st; fail: Factor's
// failing column (0: none).
RecPtr factored(SparseCholeskyWork &st, const Problem &p, int mode, int &fail) {
    SpPtr A = to_sparse(p);
    RecPtr r(Order(st, A.get(), 0));
    fail = 0;
    if (!r) return r;
    EnterNumbers(st, A.get(), r.get());
    Factor(st, r.get(), &fail, mode);
    return r;
}

// Right-hand side entries with exact zeros and negative zeros mixed in, and
// columns of signed zeros only (zero_column): the one-column sweep skips zero
// multipliers, a block of columns skips only supernodes whose rows are all zero.
double rhs_entry(std::mt19937 &rng, bool zero_column = false) {
    std::uniform_int_distribution<int> kind(0, 5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int k = kind(rng);
    if (zero_column) return k % 2 ? -0.0 : 0.0;
    if (k == 0) return 0.0;
    if (k == 1) return -0.0;
    return u(rng);
}

uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}


// Bitwise equality of the first `count` doubles of two storages.
bool same_bits(const double *a, const double *b, size_t count) {
    for (size_t t = 0; t < count; t++)
        if (bits(a[t]) != bits(b[t])) return false;
    return true;
}

bool same_rows(const Mat *A, const Mat *B, int m, int n) {
    for (int i = 0; i < m; i++)
        if (!same_bits(A->rows[i], B->rows[i], static_cast<size_t>(n))) return false;
    return true;
}

// x = solution of the one-column path for right-hand side b, with the work record st.
std::vector<double> one_column(SparseCholeskyWork &st, NgPeyton *r,
                               const std::vector<double> &b) {
    int n = r->neqns;
    VecPtr v(v_get(n));
    for (int i = 0; i < n; i++) v->values[i] = b[i];
    MatPtr X(m_get(1, n));
    SolveRow(st, r, v.get(), X.get(), 0);
    return std::vector<double>(X->rows[0], X->rows[0] + n);
}

// A work record of its own per test. The BLAS routine table is bound (and kept
// for the process), so that Factor's dgemm path runs when use_blas is 1.
class SparseCholeskySolve : public ::testing::Test {
protected:
    void SetUp() override {
        char message[200] = "";
        ASSERT_EQ(blas_acquire(message, sizeof message), 0) << message;
        held = true;
    }
    void TearDown() override {
        st.pool = nullptr;
        sparse_chol_release_work(st);
        if (held) blas_release(false);
    }
    SparseCholeskyWork st;
    bool held = false;
};

const Case kCases[] = {
    {"single", Pattern::Dense, 1, Values::Spd, 1},
    {"diagonal7", Pattern::Diagonal, 7, Values::Spd, 2},
    {"arrow9", Pattern::Arrow, 9, Values::Spd, 3},
    {"grid6x6", Pattern::Grid2D, 36, Values::Spd, 4},
    {"random61", Pattern::Random, 61, Values::Spd, 5},
    {"dense40", Pattern::Dense, 40, Values::Spd, 6},
    {"blocks173", Pattern::Blocks, 173, Values::Spd, 7},
    {"random120_indefinite", Pattern::Random, 120, Values::Indefinite, 8},
    {"blocks90_indefinite", Pattern::Blocks, 90, Values::Indefinite, 9},
    // separators of the minimum degree order: wide supernodes with rows below them
    {"grid12x12", Pattern::Grid2D, 144, Values::Spd, 10},
};

// Parameters: the case, the pivot mode, the update kernels (1: dgemm), the
// supernodes (1: amalgamated, whose explicit zeros the solves run over) and the
// threads of the pool the many-column solves run on (1: none).
class SparseCholeskySolveCases
    : public SparseCholeskySolve,
      public ::testing::WithParamInterface<std::tuple<Case, int, int, int, int>> {};

TEST_P(SparseCholeskySolveCases, ManyColumnsMatchOneColumn) {
    const Case c = std::get<0>(GetParam());
    const int mode = std::get<1>(GetParam());
    st.use_blas = std::get<2>(GetParam());
    st.relax.enabled = std::get<3>(GetParam());
    std::unique_ptr<ThreadPool> pool;
    if (std::get<4>(GetParam()) > 1) pool.reset(new ThreadPool(std::get<4>(GetParam())));
    if (st.use_blas) {
        ASSERT_NE(blas_entry(RT_DGEMM), nullptr);
    }
    Problem p = make_problem(c);
    const int n = p.n;
    int fail = 0;
    RecPtr r = factored(st, p, mode, fail);
    ASSERT_NE(r, nullptr);
    if (fail != 0) {
        // mode 0 stops at an indefinite pivot: nothing to solve with
        ASSERT_EQ(mode, 0);
        ASSERT_EQ(c.values, Values::Indefinite);
        return;
    }
    std::mt19937 rng(c.seed * 7919u + 11u);
    // Each solve runs on the pool, and again on the calling thread alone when there
    // is a pool: the two must agree to the bit.
    auto on_pool = [&](const auto &solve) {
        st.pool = pool.get();
        solve();
        st.pool = nullptr;
    };

    // SolveInverse: row i is the solve with e_i.
    MatPtr X(m_get(n, n));
    on_pool([&] { SolveInverse(st, r.get(), X.get()); });
    if (pool) {
        MatPtr X1(m_get(n, n));
        SolveInverse(st, r.get(), X1.get());
        ASSERT_TRUE(same_rows(X.get(), X1.get(), n, n)) << "inverse on the pool";
    }
    for (int i = 0; i < n; i++) {
        std::vector<double> e(n, 0.0);
        e[i] = 1.0;
        std::vector<double> x = one_column(st, r.get(), e);
        for (int j = 0; j < n; j++)
            ASSERT_EQ(X->rows[i][j], x[j]) << "inverse row " << i << " column " << j;
    }

    // SolveMatrix with widths around the block width: partial, full and several blocks.
    for (int m : {1, 3, 8, 13, 17, 33, 70}) {
        MatPtr B(m_get(n, m));
        for (int i = 0; i < n; i++)
            for (int k = 0; k < m; k++) B->rows[i][k] = rhs_entry(rng, k % 5 == 2);
        MatPtr Y;
        on_pool([&] { Y.reset(SolveMatrix(st, r.get(), B.get(), nullptr)); });
        if (pool) {
            MatPtr Y1(SolveMatrix(st, r.get(), B.get(), nullptr));
            ASSERT_TRUE(same_rows(Y.get(), Y1.get(), n, m)) << "m " << m << " on the pool";
        }
        for (int k = 0; k < m; k++) {
            std::vector<double> b(n);
            for (int i = 0; i < n; i++) b[i] = B->rows[i][k];
            std::vector<double> x = one_column(st, r.get(), b);
            for (int j = 0; j < n; j++) ASSERT_EQ(Y->rows[j][k], x[j]) << "m " << m << " column " << k;
        }
    }

    // SolvePackedResult: B with more columns than n uses the first n; the packed
    // result holds, at (i, j), the solve of the later of columns i and j among those
    // solved. With fewer columns than n, the entries beyond them keep the solve of
    // the one column that reaches them, and the rest of P is left alone.
    const size_t packed = static_cast<size_t>(n) * (n + 1) / 2;
    for (int m : {n + 2, n / 2}) {
        if (m < 1) continue;
        SCOPED_TRACE("columns " + std::to_string(m));
        MatPtr B(m_get(n, m));
        for (int i = 0; i < n; i++)
            for (int k = 0; k < m; k++) B->rows[i][k] = rhs_entry(rng, k % 7 == 3);
        MatPtr P(m_get_packed(n));
        std::vector<double> expect(packed, 0.0);
        for (size_t t = 0; t < expect.size(); t++) P->base[t] = expect[t] = -7.0 - (double)t;
        on_pool([&] { SolvePackedResult(st, r.get(), B.get(), P.get()); });
        if (pool) {
            MatPtr P1(m_get_packed(n));
            for (size_t t = 0; t < packed; t++) P1->base[t] = -7.0 - (double)t;
            SolvePackedResult(st, r.get(), B.get(), P1.get());
            ASSERT_TRUE(same_bits(P->base, P1->base, packed)) << "packed result on the pool";
        }
        for (int k = 0; k < std::min(m, n); k++) {
            std::vector<double> b(n);
            for (int i = 0; i < n; i++) b[i] = B->rows[i][k];
            std::vector<double> x = one_column(st, r.get(), b);
            for (int j = 0; j < n; j++) expect[packed_pos(k, j)] = x[j];
        }
        for (size_t t = 0; t < expect.size(); t++)
            ASSERT_EQ(P->base[t], expect[t]) << "packed result entry " << t;
    }

    // SolvePackedRhs: row i of X is the solve with column i of the packed B.
    {
        MatPtr Bp(m_get_packed(n));
        for (size_t t = 0; t < packed; t++) Bp->base[t] = rhs_entry(rng);
        MatPtr Z;
        on_pool([&] { Z.reset(SolvePackedRhs(st, r.get(), Bp.get(), nullptr)); });
        if (pool) {
            MatPtr Z1(SolvePackedRhs(st, r.get(), Bp.get(), nullptr));
            ASSERT_TRUE(same_rows(Z.get(), Z1.get(), n, n)) << "packed rhs on the pool";
        }
        for (int i = 0; i < n; i++) {
            std::vector<double> b(n);
            for (int k = 0; k < n; k++) b[k] = Bp->base[packed_pos(k, i)];
            std::vector<double> x = one_column(st, r.get(), b);
            for (int j = 0; j < n; j++) ASSERT_EQ(Z->rows[i][j], x[j]) << "packed rhs row " << i;
        }
        // Scaled as it is stored: the entries of the scaled pass over X, bit for bit.
        MatPtr Zs;
        on_pool([&] { Zs.reset(SolvePackedRhsScaled(st, r.get(), Bp.get(), 0.37, nullptr)); });
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                ASSERT_EQ(Zs->rows[i][j], Z->rows[i][j] * 0.37) << "scaled rhs row " << i;
    }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Case, int, int, int, int>> &info) {
    return std::string(std::get<0>(info.param).name) + "_mode" +
           std::to_string(std::get<1>(info.param)) +
           (std::get<2>(info.param) ? "_blas" : "_own") +
           (std::get<3>(info.param) ? "_relaxed" : "_fundamental") + "_threads" +
           std::to_string(std::get<4>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Patterns, SparseCholeskySolveCases,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(0, 1),
                                            ::testing::Values(0, 1), ::testing::Values(0, 1),
                                            ::testing::Values(1, 4)),
                         case_name);

// The block solves against the matrix itself: A*X = B and A*inv(A) = I in a
// dense product, independent of the factor's storage.
TEST_F(SparseCholeskySolve, BlockSolvesSatisfyTheEquations) {
    for (const Case &c : kCases) {
        if (c.values != Values::Spd) continue;
        SCOPED_TRACE(c.name);
        Problem p = make_problem(c);
        const int n = p.n;
        int fail = 0;
        RecPtr r = factored(st, p, 0, fail);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(fail, 0);
        std::mt19937 rng(c.seed);
        const int m = 11;
        MatPtr B(m_get(n, m));
        for (int i = 0; i < n; i++)
            for (int k = 0; k < m; k++) B->rows[i][k] = rhs_entry(rng);
        MatPtr Y(SolveMatrix(st, r.get(), B.get(), nullptr));
        MatPtr Xi(m_get(n, n));
        SolveInverse(st, r.get(), Xi.get());
        double worst = 0.0, worst_inv = 0.0;
        for (int i = 0; i < n; i++) {
            for (int k = 0; k < m; k++) {
                double s = 0.0;
                for (int j = 0; j < n; j++) s += p.at(i, j) * Y->rows[j][k];
                worst = std::max(worst, std::fabs(s - B->rows[i][k]));
            }
            for (int k = 0; k < n; k++) {
                double s = 0.0;
                for (int j = 0; j < n; j++) s += p.at(i, j) * Xi->rows[j][k];
                worst_inv = std::max(worst_inv, std::fabs(s - (i == k ? 1.0 : 0.0)));
            }
        }
        EXPECT_LT(worst, 1e-11);
        EXPECT_LT(worst_inv, 1e-11);
    }
}

// The block scratch is the package's TempRHS block: it grows once for a size and
// is reused by later solves of that size and smaller ones.
TEST_F(SparseCholeskySolve, ScratchGrowsOnceAndIsReused) {
    Case c{"blocks", Pattern::Blocks, 50, Values::Spd, 21};
    Problem p = make_problem(c);
    int fail = 0;
    RecPtr r = factored(st, p, 0, fail);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(fail, 0);
    MatPtr X(m_get(p.n, p.n));
    SolveInverse(st, r.get(), X.get());
    const double *scratch = st.temp_rhs;
    const int size = st.temp_rhs_size;
    EXPECT_GE(size, p.n);
    MatPtr B(m_get(p.n, 5));
    m_zero(B.get());
    MatPtr Y(m_get(p.n, 5));
    for (int round = 0; round < 3; round++) {
        SolveMatrix(st, r.get(), B.get(), Y.get());
        SolveInverse(st, r.get(), X.get());
        EXPECT_EQ(st.temp_rhs, scratch);
        EXPECT_EQ(st.temp_rhs_size, size);
    }
}

} // namespace
