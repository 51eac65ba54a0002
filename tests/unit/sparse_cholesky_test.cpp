// Sparse Cholesky: ordering, symbolic structure, numeric factorization, solves and
// value operations, checked against dense reference computations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/alloc_hook.h"
#include "base/containers.h"
#include "base/errors.h"
#include "base/print.h"
#include "base/thread_pool.h"
#include "linalg/blas_lapack.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"
#include "linalg/sparse_cholesky/stages.h"

using namespace pbm;

namespace {

// ---------------------------------------------------------------- holders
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

// Dense row-major n x n matrix.
struct Dense {
    int n = 0;
    std::vector<double> a;
    explicit Dense(int n_ = 0) : n(n_), a(static_cast<size_t>(n_) * n_, 0.0) {}
    double &operator()(int i, int j) { return a[static_cast<size_t>(i) * n + j]; }
    double operator()(int i, int j) const { return a[static_cast<size_t>(i) * n + j]; }
};

// ---------------------------------------------------------------- patterns
enum class Pattern { Diagonal, Tridiagonal, Arrow, Grid2D, Grid3D, Random, Dense, Blocks };

struct Case {
    const char *name;
    Pattern pattern;
    int n; // grids: n = k*k or k*k*k
    unsigned seed;
};

// Symmetric pattern with the diagonal set; true entries get values later.
std::vector<char> make_pattern(Pattern p, int n, std::mt19937 &rng) {
    std::vector<char> s(static_cast<size_t>(n) * n, 0);
    auto set = [&](int i, int j) {
        s[static_cast<size_t>(i) * n + j] = 1;
        s[static_cast<size_t>(j) * n + i] = 1;
    };
    for (int i = 0; i < n; i++) set(i, i);
    switch (p) {
    case Pattern::Diagonal:
        break;
    case Pattern::Tridiagonal:
        for (int i = 0; i + 1 < n; i++) set(i, i + 1);
        break;
    case Pattern::Arrow: // hub first: the identity ordering would fill completely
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
    case Pattern::Grid3D: {
        int k = static_cast<int>(std::lround(std::cbrt(n)));
        for (int x = 0; x < k; x++)
            for (int y = 0; y < k; y++)
                for (int z = 0; z < k; z++) {
                    int v = (x * k + y) * k + z;
                    if (x + 1 < k) set(v, v + k * k);
                    if (y + 1 < k) set(v, v + k);
                    if (z + 1 < k) set(v, v + 1);
                }
        break;
    }
    case Pattern::Random: {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        double prob = std::min(1.0, 4.0 / n);
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++)
                if (u(rng) < prob) set(i, j);
        break;
    }
    case Pattern::Dense:
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++) set(i, j);
        break;
    case Pattern::Blocks: { // dense diagonal blocks of random sizes, coupled in a chain
        std::uniform_int_distribution<int> size(1, 40);
        int start = 0;
        while (start < n) {
            int end = std::min(n, start + size(rng));
            for (int i = start; i < end; i++)
                for (int j = i + 1; j < end; j++) set(i, j);
            if (end < n) set(end - 1, end);
            start = end;
        }
        break;
    }
    }
    return s;
}

// Diagonally dominant symmetric values on a pattern: positive definite.
Dense spd_values(const std::vector<char> &pat, int n, std::mt19937 &rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Dense A(n);
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            if (pat[static_cast<size_t>(i) * n + j]) A(i, j) = A(j, i) = u(rng);
    for (int i = 0; i < n; i++) {
        double sum = 0.0;
        for (int j = 0; j < n; j++)
            if (j != i) sum += std::fabs(A(i, j));
        A(i, i) = sum + 1.0 + 0.5 * (u(rng) + 1.0);
    }
    return A;
}

SpPtr to_sparse(const std::vector<char> &pat, const Dense &A) {
    int n = A.n;
    SparseMat *S = sp_get(n, n, 4);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            if (pat[static_cast<size_t>(i) * n + j]) sp_set_val(S, i, j, A(i, j));
    return SpPtr(S);
}

// ---------------------------------------------------------------- dense reference
// Lower Cholesky factor; returns false when not positive definite.
bool dense_cholesky(const Dense &A, Dense &L) {
    int n = A.n;
    L = Dense(n);
    for (int j = 0; j < n; j++) {
        double d = A(j, j);
        for (int k = 0; k < j; k++) d -= L(j, k) * L(j, k);
        if (d <= 0.0) return false;
        L(j, j) = std::sqrt(d);
        for (int i = j + 1; i < n; i++) {
            double s = A(i, j);
            for (int k = 0; k < j; k++) s -= L(i, k) * L(j, k);
            L(i, j) = s / L(j, j);
        }
    }
    return true;
}

std::vector<double> dense_solve(const Dense &L, std::vector<double> b) {
    int n = L.n;
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < i; k++) b[i] -= L(i, k) * b[k];
        b[i] /= L(i, i);
    }
    for (int i = n - 1; i >= 0; i--) {
        for (int k = i + 1; k < n; k++) b[i] -= L(k, i) * b[k];
        b[i] /= L(i, i);
    }
    return b;
}

Dense dense_inverse(const Dense &A) {
    Dense L;
    EXPECT_TRUE(dense_cholesky(A, L));
    int n = A.n;
    Dense X(n);
    for (int i = 0; i < n; i++) {
        std::vector<double> e(n, 0.0);
        e[i] = 1.0;
        std::vector<double> x = dense_solve(L, e);
        for (int j = 0; j < n; j++) X(j, i) = x[j];
    }
    return X;
}

// P*A*P^T in the record's numbering: entry (k, l) = A(perm[k]-1, perm[l]-1).
Dense permuted(const Dense &A, const NgPeyton *r) {
    Dense M(A.n);
    for (int k = 0; k < A.n; k++)
        for (int l = 0; l < A.n; l++) M(k, l) = A(r->perm[k] - 1, r->perm[l] - 1);
    return M;
}

// Dense copy of the factor held in the record (permuted numbering).
Dense factor_of(const NgPeyton *r) {
    Dense L(r->neqns);
    for (int s = 1; s <= r->nsuper; s++) {
        int fst = r->xsuper[s - 1], lst = r->xsuper[s] - 1;
        int len = r->xlindx[s] - r->xlindx[s - 1];
        const int *sub = r->lindx + r->xlindx[s - 1] - 1;
        for (int j = fst; j <= lst; j++) {
            int c = j - fst;
            const double *col = r->lnz + r->xlnz[j - 1] - 1;
            for (int k = 0; k < len - c; k++) L(sub[c + k] - 1, j - 1) = col[k];
        }
    }
    return L;
}

double max_abs_diff(const Dense &X, const Dense &Y) {
    double m = 0.0;
    for (size_t k = 0; k < X.a.size(); k++) m = std::max(m, std::fabs(X.a[k] - Y.a[k]));
    return m;
}

std::vector<double> random_vector(int n, std::mt19937 &rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(n);
    for (double &x : v) x = u(rng);
    return v;
}

VecPtr to_vec(const std::vector<double> &v) {
    Vec *x = v_get(static_cast<int>(v.size()));
    for (size_t i = 0; i < v.size(); i++) x->values[i] = v[i];
    return VecPtr(x);
}

std::vector<double> mat_vec(const Dense &A, const std::vector<double> &v) {
    std::vector<double> y(A.n, 0.0);
    for (int i = 0; i < A.n; i++)
        for (int j = 0; j < A.n; j++) y[i] += A(i, j) * v[j];
    return y;
}

// Pattern of L for the permuted pattern by dense symbolic elimination.
std::vector<char> symbolic_reference(const std::vector<char> &pat, const NgPeyton *r) {
    int n = r->neqns;
    std::vector<char> L(static_cast<size_t>(n) * n, 0);
    for (int k = 0; k < n; k++)
        for (int l = 0; l <= k; l++)
            L[static_cast<size_t>(k) * n + l] =
                pat[static_cast<size_t>(r->perm[k] - 1) * n + (r->perm[l] - 1)];
    for (int k = 0; k < n; k++) {
        std::vector<int> below;
        for (int i = k + 1; i < n; i++)
            if (L[static_cast<size_t>(i) * n + k]) below.push_back(i);
        for (size_t a = 0; a < below.size(); a++)
            for (size_t b = 0; b <= a; b++) L[static_cast<size_t>(below[a]) * n + below[b]] = 1;
    }
    return L;
}

void capture_text(const char *text, void *ctx) { static_cast<std::string *>(ctx)->append(text); }

// ---------------------------------------------------------------- fixture
// A work record and a printer of their own per test. The BLAS routine table is
// bound (and kept for the process, as the C libraries keep it), so that the
// cases with use_blas = 1 run Factor's dgemm path.
class SparseCholesky : public ::testing::Test {
protected:
    void SetUp() override {
        char message[200] = "";
        ASSERT_EQ(blas_acquire(message, sizeof message), 0) << message;
        held = true;
        st.use_blas = 0;
        st.print = &ps;
        ps.sink = capture_text;
        ps.sink_ctx = &printed;
    }
    void TearDown() override {
        alloc_fail_after(0);
        sparse_chol_release_work(st);
        if (held) blas_release(false);
    }
    // Selects the update kernels of Factor; the dgemm path needs the bound table.
    void use_blas(int blas) {
        st.use_blas = blas;
        if (blas) {
            ASSERT_NE(blas_entry(RT_DGEMM), nullptr);
        }
    }
    SparseCholeskyWork st;
    PrintState ps;
    std::string printed;
    bool held = false;
};

int raised_number(const std::function<void()> &f) {
    try {
        f();
    } catch (const SolverError &e) {
        return e.number();
    }
    return 0;
}

// Structural invariants every record must satisfy.
void expect_valid_structure(const NgPeyton *r) {
    int n = r->neqns;
    std::vector<int> seen(n, 0);
    for (int k = 0; k < n; k++) {
        ASSERT_GE(r->perm[k], 1);
        ASSERT_LE(r->perm[k], n);
        seen[r->perm[k] - 1]++;
        EXPECT_EQ(r->invp[r->perm[k] - 1], k + 1);
    }
    for (int i = 0; i < n; i++) EXPECT_EQ(seen[i], 1);
    EXPECT_EQ(r->xsuper[0], 1);
    EXPECT_EQ(r->xsuper[r->nsuper], n + 1);
    for (int s = 1; s <= r->nsuper; s++) {
        EXPECT_LT(r->xsuper[s - 1], r->xsuper[s]);
        for (int j = r->xsuper[s - 1]; j < r->xsuper[s]; j++) EXPECT_EQ(r->snode[j - 1], s);
    }
    EXPECT_EQ(r->xlnz[0], 1);
    EXPECT_EQ(r->xlnz[n], r->nnzl + 1);
    EXPECT_EQ(r->xlindx[r->nsuper], r->nsub + 1);
    EXPECT_EQ(r->xadj[n], r->nnz + 1);
    for (int i = 0; i < n; i++) EXPECT_EQ(r->adj[r->diag[i]], i + 1);
}

// Column structures of L for the record's permutation by plain symbolic
// elimination: struct(k) = rows of A below k, merged with struct(j) \ {k} of every
// column j whose first subdiagonal row is k.
std::vector<std::vector<int>> elimination_structure(const SparseMat *S, const NgPeyton *r) {
    int n = r->neqns;
    std::vector<std::vector<int>> cols(n), children(n);
    for (int k = 0; k < n; k++) {
        std::vector<int> s;
        const SparseRow &row = S->rows[r->perm[k] - 1];
        for (int e = 0; e < row.len; e++) {
            int i = r->invp[row.entries[e].col] - 1;
            if (i > k) s.push_back(i);
        }
        for (int j : children[k])
            for (int i : cols[j])
                if (i > k) s.push_back(i);
        std::sort(s.begin(), s.end());
        s.erase(std::unique(s.begin(), s.end()), s.end());
        if (!s.empty()) children[s[0]].push_back(k);
        cols[k] = s;
    }
    return cols;
}

// The supernode partition of a record against the true column structures of L
// (cols, from elimination_structure; 0-based rows below each column): contiguous
// columns with their own subscripts first, increasing subscripts, every column's
// structure inside its supernode's list, column lengths of the trapezoid, each
// supernode's rows below its diagonal block inside the list of its parent (the
// supernode of its first such row, which must come later), and the counts.
void expect_valid_partition(const NgPeyton *r, const std::vector<std::vector<int>> &cols) {
    long long nsub = 0, stored = 0;
    for (int s = 1; s <= r->nsuper; s++) {
        int fst = r->xsuper[s - 1], lst = r->xsuper[s] - 1;
        int w = lst - fst + 1;
        int len = r->xlindx[s] - r->xlindx[s - 1];
        const int *sub = r->lindx + r->xlindx[s - 1] - 1;
        ASSERT_GE(len, w) << "supernode " << s;
        nsub += len;
        for (int c = 0; c < w; c++) ASSERT_EQ(sub[c], fst + c) << "supernode " << s;
        for (int k = 1; k < len; k++) ASSERT_LT(sub[k - 1], sub[k]) << "supernode " << s;
        ASSERT_LE(sub[len - 1], r->neqns);
        for (int c = 0; c < w; c++) {
            int j = fst + c;
            ASSERT_EQ(r->xlnz[j] - r->xlnz[j - 1], len - c) << "column " << j;
            stored += len - c;
            for (int i : cols[j - 1])
                ASSERT_TRUE(std::binary_search(sub + c + 1, sub + len, i + 1))
                    << "row " << i + 1 << " of column " << j << " outside supernode " << s;
        }
        if (len > w) {
            int p = r->snode[sub[w] - 1];
            ASSERT_GT(p, s);
            const int *psub = r->lindx + r->xlindx[p - 1] - 1;
            int plen = r->xlindx[p] - r->xlindx[p - 1];
            for (int k = w; k < len; k++)
                ASSERT_TRUE(std::binary_search(psub, psub + plen, sub[k]))
                    << "row " << sub[k] << " of supernode " << s << " not in parent " << p;
        }
    }
    EXPECT_EQ(r->nsub, nsub);
    EXPECT_EQ(r->nnzl, stored);
}

// First columns (1-based) of the fundamental supernodes of the structure cols:
// column j continues the supernode of j-1 when j-1 is its only child and the
// structure of j-1 is j's column and structure.
std::vector<int> fundamental_starts(const std::vector<std::vector<int>> &cols) {
    int n = static_cast<int>(cols.size());
    std::vector<int> nchild(n, 0), starts;
    for (int j = 0; j < n; j++)
        if (!cols[j].empty()) nchild[cols[j][0]]++;
    for (int j = 0; j < n; j++) {
        bool joins = j > 0 && !cols[j - 1].empty() && cols[j - 1][0] == j && nchild[j] == 1 &&
                     cols[j - 1].size() == cols[j].size() + 1;
        if (!joins) starts.push_back(j + 1);
    }
    starts.push_back(n + 1);
    return starts;
}

std::vector<int> supernode_starts(const NgPeyton *r) {
    return std::vector<int>(r->xsuper, r->xsuper + r->nsuper + 1);
}

// ---------------------------------------------------------------- patterns x modes
const Case kCases[] = {
    {"diagonal", Pattern::Diagonal, 17, 1},   {"tridiagonal", Pattern::Tridiagonal, 40, 2},
    {"arrow", Pattern::Arrow, 30, 3},         {"grid8x8", Pattern::Grid2D, 64, 4},
    {"grid15x15", Pattern::Grid2D, 225, 5},   {"random60", Pattern::Random, 60, 6},
    {"random200", Pattern::Random, 200, 7},   {"dense40", Pattern::Dense, 40, 8},
    {"blocks250", Pattern::Blocks, 250, 9},   {"single", Pattern::Dense, 1, 10},
    {"dense300", Pattern::Dense, 300, 11}, // several cache blocks in one supernode
    {"grid7x7x7", Pattern::Grid3D, 343, 12}, // wide separators: dgemm updates
    {"random400", Pattern::Random, 400, 13},  // wide supernodes, scattered updates
};

// Parameters: the case, the pivot mode, the update kernels (1: dgemm) and the
// supernodes (0: fundamental, the default; 1: amalgamated).
class SparseCholeskyCases
    : public SparseCholesky,
      public ::testing::WithParamInterface<std::tuple<Case, int, int, int>> {};

TEST_P(SparseCholeskyCases, FactorsAndSolvesLikeDenseReference) {
    const Case c = std::get<0>(GetParam());
    const int mode = std::get<1>(GetParam());
    use_blas(std::get<2>(GetParam()));
    const bool relaxed = std::get<3>(GetParam()) != 0;
    st.relax.enabled = relaxed;
    std::mt19937 rng(c.seed);
    const int n = c.n;
    std::vector<char> pat = make_pattern(c.pattern, n, rng);
    Dense A = spd_values(pat, n, rng);
    SpPtr S = to_sparse(pat, A);

    RecPtr r(Order(st, S.get(), 0));
    ASSERT_TRUE(r != nullptr);
    expect_valid_structure(r.get());
    expect_valid_partition(r.get(), elimination_structure(S.get(), r.get()));

    // The fundamental supernodal structure is exactly the fill of the permuted
    // pattern; amalgamated supernodes store it and explicit zeros.
    std::vector<char> ref = symbolic_reference(pat, r.get());
    long long ref_nnz = std::count(ref.begin(), ref.end(), 1);
    if (relaxed)
        EXPECT_GE(r->nnzl, ref_nnz);
    else
        EXPECT_EQ(r->nnzl, ref_nnz);

    EnterNumbers(st, S.get(), r.get());
    int fail = -1;
    Factor(st, r.get(), &fail, mode);
    ASSERT_EQ(fail, 0);
    EXPECT_EQ(st.replaced_pivots, 0);

    Dense M = permuted(A, r.get());
    Dense L = factor_of(r.get());
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++)
            if (L(i, j) != 0.0) {
                EXPECT_TRUE(ref[static_cast<size_t>(i) * n + j]) << i << "," << j;
            }
    Dense LLt(n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double s = 0.0;
            for (int k = 0; k <= std::min(i, j); k++) s += L(i, k) * L(j, k);
            LLt(i, j) = s;
        }
    EXPECT_LT(max_abs_diff(LLt, M), 1e-12 * n * 10);

    const double tol = 1e-10;
    Dense Ainv = dense_inverse(A);

    // SolveDirection: d = -A^{-1} g.
    std::vector<double> g = random_vector(n, rng);
    VecPtr gv = to_vec(g);
    Vec *d = SolveDirection(st, gv.get(), r.get());
    ASSERT_EQ(d->dim, n);
    std::vector<double> ad = mat_vec(A, std::vector<double>(d->values, d->values + n));
    for (int i = 0; i < n; i++) EXPECT_NEAR(ad[i], -g[i], tol);

    // SolveInverse.
    MatPtr X(m_get(n, n));
    SolveInverse(st, r.get(), X.get());
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) EXPECT_NEAR(X->rows[i][j], Ainv(i, j), tol);

    // SolveMatrix with a rectangular right-hand side.
    int m = 3;
    MatPtr B(m_get(n, m));
    for (int i = 0; i < n; i++)
        for (int k = 0; k < m; k++) B->rows[i][k] = std::sin(1.0 + i + 7.0 * k);
    Mat *Y = SolveMatrix(st, r.get(), B.get(), nullptr);
    MatPtr Yp(Y);
    for (int i = 0; i < n; i++)
        for (int k = 0; k < m; k++) {
            double s = 0.0;
            for (int j = 0; j < n; j++) s += Ainv(i, j) * B->rows[j][k];
            EXPECT_NEAR(Y->rows[i][k], s, tol);
        }

    // SolvePackedResult: B = A*C with C symmetric gives the packed C.
    Dense C(n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) C(i, j) = C(j, i) = std::cos(0.3 * i + 1.1 * j);
    MatPtr AC(m_get(n, n));
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double s = 0.0;
            for (int k = 0; k < n; k++) s += A(i, k) * C(k, j);
            AC->rows[i][j] = s;
        }
    MatPtr P(m_get_packed(n));
    SolvePackedResult(st, r.get(), AC.get(), P.get());
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) EXPECT_NEAR(P->base[packed_pos(i, j)], C(i, j), 1e-9);

    // SolvePackedRhs: X = (A^{-1} C)^T for the packed symmetric C.
    MatPtr Cp(m_get_packed(n));
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) Cp->base[packed_pos(i, j)] = C(i, j);
    MatPtr Z(m_get(n, n));
    SolvePackedRhs(st, r.get(), Cp.get(), Z.get());
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double s = 0.0;
            for (int k = 0; k < n; k++) s += Ainv(j, k) * C(k, i);
            EXPECT_NEAR(Z->rows[i][j], s, tol);
        }

    // SolveRow: row r of X = (A^{-1} b)^T.
    MatPtr R(m_get(2, n));
    SolveRow(st, r.get(), gv.get(), R.get(), 1);
    for (int i = 0; i < n; i++) {
        EXPECT_NEAR(R->rows[1][i], -d->values[i], tol);
        EXPECT_EQ(R->rows[0][i], 0.0);
    }

    // SolveForward: L*(P w) = P b, hence ||w||^2 = b^T A^{-1} b.
    Vec *w = SolveForward(st, gv.get(), r.get());
    double ww = 0.0, gAg = 0.0;
    for (int i = 0; i < n; i++) {
        ww += w->values[i] * w->values[i];
        gAg -= g[i] * d->values[i];
    }
    EXPECT_NEAR(ww, gAg, 1e-10 * std::max(1.0, gAg));
    for (int k = 0; k < n; k++) {
        double s = 0.0;
        for (int l = 0; l <= k; l++) s += L(k, l) * w->values[r->perm[l] - 1];
        EXPECT_NEAR(s, g[r->perm[k] - 1], tol);
    }

    // NullVector: the sign-choice estimate computed row by row on the dense factor
    // (permuted order), solved with L^T, normalized and permuted back.
    std::vector<double> wn(n, 0.0);
    for (int i = 0; i < n; i++) {
        double s = 0.0;
        for (int j = 0; j < i; j++) s += wn[j] * L(i, j);
        double p1 = 1.0 - s, q1 = -1.0 - s;
        wn[i] = (std::fabs(q1) > std::fabs(p1) ? q1 : p1) / L(i, i);
    }
    for (int i = n - 1; i >= 0; i--) {
        for (int k = i + 1; k < n; k++) wn[i] -= L(k, i) * wn[k];
        wn[i] /= L(i, i);
    }
    double norm = 0.0;
    for (double x : wn) norm += x * x;
    norm = std::sqrt(norm);
    Vec *z = NullVector(st, r.get());
    for (int i = 0; i < n; i++)
        EXPECT_NEAR(z->values[i], wn[r->invp[i] - 1] / norm, 1e-9);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Case, int, int, int>> &info) {
    return std::string(std::get<0>(info.param).name) + "_mode" +
           std::to_string(std::get<1>(info.param)) +
           (std::get<2>(info.param) ? "_blas" : "_own") +
           (std::get<3>(info.param) ? "_relaxed" : "_fundamental");
}

INSTANTIATE_TEST_SUITE_P(Patterns, SparseCholeskyCases,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(0, 1),
                                            ::testing::Values(0, 1), ::testing::Values(0, 1)),
                         case_name);

// ---------------------------------------------------------------- structure
TEST_F(SparseCholesky, DiagonalStructureHasOneSupernodePerColumn) {
    const int n = 9;
    std::mt19937 rng(1);
    std::vector<char> pat = make_pattern(Pattern::Diagonal, n, rng);
    SpPtr S = to_sparse(pat, spd_values(pat, n, rng));
    RecPtr r(Order(st, S.get(), 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nsuper, n);
    EXPECT_EQ(r->nnzl, n);
    EXPECT_EQ(r->nsub, n);
    for (int s = 1; s <= n + 1; s++) EXPECT_EQ(r->xsuper[s - 1], s);
    for (int j = 0; j < n; j++) EXPECT_EQ(r->xlnz[j], j + 1);
}

TEST_F(SparseCholesky, MinimumDegreeAvoidsFillOnTreesAndFindsGridSupernodes) {
    st.relax.enabled = 0; // nnzl is the fill only without the zeros of amalgamation
    std::mt19937 rng(2);
    struct {
        Pattern p;
        int n;
        int expected_nnzl; // -1: only bounded
    } table[] = {{Pattern::Tridiagonal, 50, 99}, {Pattern::Arrow, 50, 99}, {Pattern::Grid2D, 400, -1}};
    for (const auto &t : table) {
        std::vector<char> pat = make_pattern(t.p, t.n, rng);
        SpPtr S = to_sparse(pat, spd_values(pat, t.n, rng));
        RecPtr r(Order(st, S.get(), 0));
        ASSERT_TRUE(r);
        if (t.expected_nnzl > 0) {
            EXPECT_EQ(r->nnzl, t.expected_nnzl);
        } else {
            // 20x20 grid: the natural (banded) order has about n*k = 8000 entries;
            // a minimum degree order stays far below.
            EXPECT_LT(r->nnzl, 4000);
            EXPECT_LT(r->nsuper, t.n); // separators form multi-column supernodes
        }
    }
}

// Larger structures, checked against plain symbolic elimination and by the residual
// of a solve; large enough for the ordering's tag counter to wrap (marker reset)
// and for every update path of the factorization.
TEST_F(SparseCholesky, LargeStructuresMatchSymbolicEliminationAndSolve) {
    struct {
        const char *name;
        Pattern pattern;
        int n;
        double max_fill; // bound on nnz(L) / n for the ordering's quality
    } table[] = {{"grid 64x64", Pattern::Grid2D, 4096, 40.0},
                 {"grid 14^3", Pattern::Grid3D, 2744, 160.0},
                 {"random 1500", Pattern::Random, 1500, 1500.0}};
    for (const auto &t : table) {
        std::mt19937 rng(8);
        std::vector<char> pat = make_pattern(t.pattern, t.n, rng);
        if (t.pattern == Pattern::Random) { // about 8 entries per row
            std::uniform_int_distribution<int> col(0, t.n - 1);
            for (int e = 0; e < 2 * t.n; e++) {
                int i = col(rng), j = col(rng);
                pat[static_cast<size_t>(i) * t.n + j] = pat[static_cast<size_t>(j) * t.n + i] = 1;
            }
        }
        Dense A = spd_values(pat, t.n, rng);
        SpPtr S = to_sparse(pat, A);
        std::vector<double> g = random_vector(t.n, rng);
        VecPtr gv = to_vec(g);
        int fundamental_nsuper = 0;
        for (int relaxed : {0, 1}) {
            st.relax.enabled = relaxed;
            RecPtr r(Order(st, S.get(), 0));
            ASSERT_TRUE(r) << t.name;
            expect_valid_structure(r.get());
            std::vector<std::vector<int>> ref = elimination_structure(S.get(), r.get());
            if (relaxed) {
                // Amalgamated: the true structures inside fewer, wider supernodes.
                expect_valid_partition(r.get(), ref);
                EXPECT_LT(r->nsuper, fundamental_nsuper) << t.name;
            } else {
                fundamental_nsuper = r->nsuper;
                long long total = 0;
                for (int j = 0; j < t.n; j++) {
                    total += 1 + static_cast<long long>(ref[j].size());
                    ASSERT_EQ(r->xlnz[j + 1] - r->xlnz[j], 1 + static_cast<int>(ref[j].size()))
                        << t.name << " column " << j;
                    // The supernode's subscripts from column j on are exactly its structure.
                    int s = r->snode[j];
                    int c = j + 1 - r->xsuper[s - 1];
                    const int *sub = r->lindx + r->xlindx[s - 1] - 1;
                    ASSERT_EQ(sub[c], j + 1);
                    for (size_t k = 0; k < ref[j].size(); k++)
                        ASSERT_EQ(sub[c + 1 + k], ref[j][k] + 1);
                }
                EXPECT_EQ(r->nnzl, total) << t.name;
                EXPECT_LT(r->nnzl, t.max_fill * t.n) << t.name;
            }

            for (int blas : {0, 1}) {
                use_blas(blas);
                EnterNumbers(st, S.get(), r.get());
                int fail = -1;
                Factor(st, r.get(), &fail, 0);
                ASSERT_EQ(fail, 0) << t.name;
                Vec *d = SolveDirection(st, gv.get(), r.get());
                double res = 0.0;
                for (int i = 0; i < t.n; i++) {
                    double sum = g[i];
                    const SparseRow &row = S->rows[i];
                    for (int e = 0; e < row.len; e++)
                        sum += row.entries[e].value * d->values[row.entries[e].col];
                    res = std::max(res, std::fabs(sum));
                }
                EXPECT_LT(res, 1e-11) << t.name << " blas " << blas << " relaxed " << relaxed;
            }
        }
    }
}

// ---------------------------------------------------------------- amalgamation
struct RelaxCase {
    const char *name;
    Pattern pattern;
    int n;
    unsigned seed;
    bool merges; // the default parameters merge some supernodes
};

const RelaxCase kRelaxCases[] = {
    {"diagonal", Pattern::Diagonal, 12, 1, false},      {"n = 1", Pattern::Dense, 1, 2, false},
    {"dense 30", Pattern::Dense, 30, 3, false},         {"tridiagonal", Pattern::Tridiagonal, 40, 4, true},
    {"arrow", Pattern::Arrow, 30, 5, true},             {"grid 8x8", Pattern::Grid2D, 64, 6, true},
    {"grid 15x15", Pattern::Grid2D, 225, 7, true},      {"grid 6^3", Pattern::Grid3D, 216, 8, true},
    {"random 60", Pattern::Random, 60, 9, true},        {"random 200", Pattern::Random, 200, 10, true},
    {"random 400", Pattern::Random, 400, 11, true},     {"blocks 250", Pattern::Blocks, 250, 12, true},
};

// Amalgamation with the given parameters (relax_on(): the published defaults).
SupernodeRelax relax_with(int n0, int n1, int n2, double z0, double z1, double z2) {
    SupernodeRelax r;
    r.enabled = 1;
    r.nrelax[0] = n0;
    r.nrelax[1] = n1;
    r.nrelax[2] = n2;
    r.zrelax[0] = z0;
    r.zrelax[1] = z1;
    r.zrelax[2] = z2;
    return r;
}

SupernodeRelax relax_on() {
    SupernodeRelax r;
    r.enabled = 1;
    return r;
}

struct Fixture {
    std::vector<char> pat;
    Dense A;
    SpPtr S;
};

Fixture make_fixture(const RelaxCase &c) {
    std::mt19937 rng(c.seed);
    Fixture f;
    f.pat = make_pattern(c.pattern, c.n, rng);
    f.A = spd_values(f.pat, c.n, rng);
    f.S = to_sparse(f.pat, f.A);
    return f;
}

RecPtr order_with(SparseCholeskyWork &st, const SparseMat *S, const SupernodeRelax &relax,
                  int probe = 0) {
    st.relax = relax;
    return RecPtr(Order(st, S, probe));
}

// The solution of A d = -g through the record (factored), in input order.
std::vector<double> direction(SparseCholeskyWork &st, NgPeyton *r, const std::vector<double> &g) {
    VecPtr gv = to_vec(g);
    Vec *d = SolveDirection(st, gv.get(), r);
    return std::vector<double>(d->values, d->values + r->neqns);
}

// Amalgamation changes the storage of L, not L: with the default parameters the
// partition coarsens the fundamental one along the same permutation, every column's
// structure stays inside its supernode, the explicit zeros come out exactly zero,
// and the factor and the solves agree with those of the fundamental supernodes up
// to rounding. Parameters all zero keep the fundamental partition exactly.
TEST_F(SparseCholesky, AmalgamationKeepsTheFactorAndTheSolves) {
    SupernodeRelax off;
    off.enabled = 0;
    const SupernodeRelax none = relax_with(0, 0, 0, 0.0, 0.0, 0.0);
    for (const RelaxCase &c : kRelaxCases) {
        SCOPED_TRACE(c.name);
        Fixture f = make_fixture(c);
        const int n = c.n;
        RecPtr r0 = order_with(st, f.S.get(), off);
        RecPtr r1 = order_with(st, f.S.get(), relax_on());
        RecPtr rz = order_with(st, f.S.get(), none);
        RecPtr rd = order_with(st, f.S.get(), SupernodeRelax()); // the default: off
        ASSERT_TRUE(r0 && r1 && rz && rd);
        EXPECT_EQ(supernode_starts(rd.get()), supernode_starts(r0.get()));
        EXPECT_TRUE(std::equal(r0->perm, r0->perm + n, r1->perm));
        EXPECT_TRUE(std::equal(r0->perm, r0->perm + n, rz->perm));
        std::vector<std::vector<int>> cols = elimination_structure(f.S.get(), r0.get());
        EXPECT_EQ(supernode_starts(r0.get()), fundamental_starts(cols));
        expect_valid_partition(r0.get(), cols);
        expect_valid_partition(r1.get(), cols);

        // No merging: the fundamental record, array by array.
        ASSERT_EQ(rz->nsuper, r0->nsuper);
        EXPECT_EQ(supernode_starts(rz.get()), supernode_starts(r0.get()));
        EXPECT_TRUE(std::equal(r0->snode, r0->snode + n, rz->snode));
        EXPECT_EQ(rz->nnzl, r0->nnzl);
        EXPECT_EQ(rz->nsub, r0->nsub);
        EXPECT_TRUE(std::equal(r0->xlnz, r0->xlnz + n + 1, rz->xlnz));
        EXPECT_TRUE(std::equal(r0->xlindx, r0->xlindx + r0->nsuper + 1, rz->xlindx));
        EXPECT_TRUE(std::equal(r0->lindx, r0->lindx + r0->nsub, rz->lindx));

        // The default merges whole fundamental supernodes.
        std::vector<int> s0 = supernode_starts(r0.get()), s1 = supernode_starts(r1.get());
        EXPECT_TRUE(std::includes(s0.begin(), s0.end(), s1.begin(), s1.end()));
        if (c.merges) {
            EXPECT_LT(r1->nsuper, r0->nsuper);
            EXPECT_GT(r1->nnzl, r0->nnzl);
        } else {
            EXPECT_EQ(r1->nsuper, r0->nsuper);
        }

        std::vector<std::vector<char>> in_l(n, std::vector<char>(n, 0));
        for (int j = 0; j < n; j++)
            for (int i : cols[j]) in_l[i][j] = 1;
        std::mt19937 rng(c.seed + 100);
        std::vector<double> g = random_vector(n, rng);
        MatPtr B(m_get(n, 5));
        for (int i = 0; i < n; i++)
            for (int k = 0; k < 5; k++) B->rows[i][k] = std::sin(1.0 + i + 5.0 * k);
        for (int blas : {0, 1}) {
            use_blas(blas);
            SCOPED_TRACE(blas ? "dgemm kernels" : "own kernels");
            Dense L[2];
            std::vector<double> d[2];
            MatPtr X[2];
            NgPeyton *recs[2] = {r0.get(), r1.get()};
            for (int v = 0; v < 2; v++) {
                EnterNumbers(st, f.S.get(), recs[v]);
                int fail = -1;
                Factor(st, recs[v], &fail, 0);
                ASSERT_EQ(fail, 0);
                L[v] = factor_of(recs[v]);
                d[v] = direction(st, recs[v], g);
                X[v].reset(SolveMatrix(st, recs[v], B.get(), nullptr));
            }
            double scale = 0.0;
            for (double x : L[0].a) scale = std::max(scale, std::fabs(x));
            EXPECT_LE(max_abs_diff(L[0], L[1]), 1e-13 * scale);
            for (int j = 0; j < n; j++)
                for (int i = j + 1; i < n; i++)
                    if (!in_l[i][j]) {
                        ASSERT_EQ(L[1](i, j), 0.0) << i << "," << j;
                    }
            double dmax = 0.0, ddiff = 0.0, xdiff = 0.0, xmax = 0.0;
            for (int i = 0; i < n; i++) {
                dmax = std::max(dmax, std::fabs(d[0][i]));
                ddiff = std::max(ddiff, std::fabs(d[0][i] - d[1][i]));
                for (int k = 0; k < 5; k++) {
                    xmax = std::max(xmax, std::fabs(X[0]->rows[i][k]));
                    xdiff = std::max(xdiff, std::fabs(X[0]->rows[i][k] - X[1]->rows[i][k]));
                }
            }
            EXPECT_LE(ddiff, 1e-12 * dmax);
            EXPECT_LE(xdiff, 1e-12 * xmax);
        }
    }
}

// Merging without limit: every tree of the elimination forest becomes one dense
// supernode (the postorder keeps each tree's columns together), and the factor is
// still the one of the fundamental supernodes. The density test counts the true
// fill, not the stored zeros.
TEST_F(SparseCholesky, AmalgamationWithoutLimitMakesOneSupernodePerTree) {
    const SupernodeRelax all = relax_with(1 << 30, 0, 0, 0.0, 0.0, 0.0);
    SupernodeRelax off;
    off.enabled = 0;
    for (const RelaxCase &c : kRelaxCases) {
        SCOPED_TRACE(c.name);
        Fixture f = make_fixture(c);
        const int n = c.n;
        RecPtr r0 = order_with(st, f.S.get(), off);
        RecPtr r = order_with(st, f.S.get(), all);
        ASSERT_TRUE(r0 && r);
        std::vector<std::vector<int>> cols = elimination_structure(f.S.get(), r.get());
        expect_valid_partition(r.get(), cols);
        // One supernode per root, each a full lower triangle over its tree.
        std::vector<int> roots;
        for (int j = 0; j < n; j++)
            if (cols[j].empty()) roots.push_back(j + 1);
        ASSERT_EQ(r->nsuper, static_cast<int>(roots.size()));
        long long stored = 0;
        for (int s = 1; s <= r->nsuper; s++) {
            long long w = r->xsuper[s] - r->xsuper[s - 1];
            EXPECT_EQ(r->xsuper[s] - 1, roots[s - 1]);
            EXPECT_EQ(r->xlindx[s] - r->xlindx[s - 1], w);
            stored += w * (w + 1) / 2;
        }
        EXPECT_EQ(r->nnzl, stored);

        EnterNumbers(st, f.S.get(), r0.get());
        EnterNumbers(st, f.S.get(), r.get());
        int fail0 = -1, fail = -1;
        Factor(st, r0.get(), &fail0, 0);
        Factor(st, r.get(), &fail, 0);
        ASSERT_EQ(fail0, 0);
        ASSERT_EQ(fail, 0);
        Dense L0 = factor_of(r0.get()), L = factor_of(r.get());
        double scale = 0.0;
        for (double x : L0.a) scale = std::max(scale, std::fabs(x));
        EXPECT_LE(max_abs_diff(L0, L), 1e-13 * scale);
    }

    // An arrow (true fill 2n-1) merged into one dense supernode: a probe still sees
    // the density of the true fill (0.098 here) and accepts the block, the Newton
    // matrix stays sparse.
    const int n = 30;
    std::mt19937 rng(5);
    std::vector<char> pat = make_pattern(Pattern::Arrow, n, rng);
    SpPtr S = to_sparse(pat, spd_values(pat, n, rng));
    RecPtr probe = order_with(st, S.get(), all, 1);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->nsuper, 1);
    EXPECT_EQ(probe->nnzl, n * (n + 1) / 2);
    st.hessian_mode = 0;
    RecPtr newton = order_with(st, S.get(), all, 0);
    ASSERT_TRUE(newton);
    EXPECT_EQ(st.hessian_mode, 0);
}

// The ordering clears its markers whenever the tag reaches maxint; that must not
// change the ordering. A tiny maxint forces many wrap-arounds.
TEST_F(SparseCholesky, MinimumDegreeTagWrapKeepsOrdering) {
    const int k = 20, n = k * k;
    std::mt19937 rng(9);
    std::vector<char> pat = make_pattern(Pattern::Grid2D, n, rng);
    std::vector<int> xadj(n + 1), adj;
    for (int i = 0; i < n; i++) {
        xadj[i] = static_cast<int>(adj.size()) + 1;
        for (int j = 0; j < n; j++)
            if (j != i && pat[static_cast<size_t>(i) * n + j]) adj.push_back(j + 1);
    }
    xadj[n] = static_cast<int>(adj.size()) + 1;
    std::vector<int> perm[2], invp[2];
    int nofsub[2];
    const int maxints[2] = {32767, 200};
    for (int v = 0; v < 2; v++) {
        std::vector<int> x = xadj, a = adj, work(4 * n);
        perm[v].assign(n, 0);
        invp[v].assign(n, 0);
        ASSERT_EQ(mmd_order(n, x.data(), a.data(), 0, maxints[v], perm[v].data(), invp[v].data(),
                            &nofsub[v], work.data(), 4 * n),
                  0);
    }
    EXPECT_EQ(perm[0], perm[1]);
    EXPECT_EQ(invp[0], invp[1]);
    EXPECT_EQ(nofsub[0], nofsub[1]);
    // Too little work storage is refused.
    std::vector<int> x = xadj, a = adj, work(4 * n - 1);
    EXPECT_EQ(mmd_order(n, x.data(), a.data(), 0, 32767, perm[0].data(), invp[0].data(),
                        &nofsub[0], work.data(), 4 * n - 1),
              -1);
}

TEST_F(SparseCholesky, OrderRejectsEmptyRowWithError9) {
    SparseMat *raw = sp_get(3, 3, 2);
    SpPtr S(raw);
    sp_set_val(raw, 0, 0, 1.0);
    sp_set_val(raw, 2, 2, 1.0); // row 1 empty
    EXPECT_EQ(raised_number([&] { Order(st, S.get(), 0); }), 9);
}

TEST_F(SparseCholesky, EmptyStructureSelectsDenseModeSilently) {
    ps.output_level = 5;
    SpPtr S(sp_get(4, 4, 1));
    EXPECT_EQ(Order(st, S.get(), 0), nullptr);
    EXPECT_EQ(st.hessian_mode, 1);
    EXPECT_EQ(printed, "");
}

TEST_F(SparseCholesky, AllocationFailureRaises13AndReleasesEverything) {
    std::mt19937 rng(3);
    std::vector<char> pat = make_pattern(Pattern::Grid2D, 25, rng);
    SpPtr S = to_sparse(pat, spd_values(pat, 25, rng));
    bool tried_all = false;
    for (int k = 1; k <= 60; k++) {
        alloc_fail_after(k);
        NgPeyton *r = nullptr;
        int number = raised_number([&] { r = Order(st, S.get(), 0); });
        if (number == 0) {
            ngpeyton_free(r);
            tried_all = true;
            break; // every allocation of Order has been tried
        }
        EXPECT_EQ(number, 13) << k;
    }
    alloc_fail_after(0);
    EXPECT_TRUE(tried_all) << "Order made more than 59 allocations";
}

// The same countdown reaches the work storage of the numeric stages: each failing
// allocation of EnterNumbers, Factor and the solves raises 13, and the record's
// release frees what was grown before it (checked by the sanitizer build).
TEST_F(SparseCholesky, AllocationFailureInNumericStagesRaises13) {
    std::mt19937 rng(3);
    std::vector<char> pat = make_pattern(Pattern::Blocks, 80, rng);
    SpPtr S = to_sparse(pat, spd_values(pat, 80, rng));
    RecPtr r(Order(st, S.get(), 0));
    ASSERT_TRUE(r);
    VecPtr g(v_get(80));
    for (int i = 0; i < 80; i++) g->values[i] = std::sin(1.0 + i);
    MatPtr X(m_get(80, 80));
    bool tried_all = false;
    int failures = 0;
    for (int k = 1; k <= 200 && !tried_all; k++) {
        SparseCholeskyWork fresh; // nothing grown yet: every work array is allocated
        alloc_fail_after(k);
        int number = raised_number([&] {
            EnterNumbers(fresh, S.get(), r.get());
            int fail = -1;
            Factor(fresh, r.get(), &fail, 0);
            SolveDirection(fresh, g.get(), r.get());
            SolveInverse(fresh, r.get(), X.get());
            NullVector(fresh, r.get());
        });
        alloc_fail_after(0);
        sparse_chol_release_work(fresh);
        if (number == 0) {
            tried_all = true;
        } else {
            EXPECT_EQ(number, 13) << k;
            failures++;
        }
    }
    EXPECT_TRUE(tried_all) << "more than 199 allocations";
    EXPECT_GT(failures, 5); // the stages allocate their work, results and scratch
}

// ---------------------------------------------------------------- density test
// Structures made of a complete block of k nodes and n-k isolated nodes: nnz(L) is
// k(k+1)/2 + n-k under any ordering, so the density is known exactly.
SpPtr clique_structure(int n, int k) {
    SparseMat *S = sp_get(n, n, 4);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            if (i == j || (i < k && j < k)) sp_set_val(S, i, j, i == j ? 10.0 : 1.0);
    return SpPtr(S);
}

TEST_F(SparseCholesky, DensityThresholds) {
    struct {
        int n, k, probe, mode_in;
        bool record;
        int mode_out;
        const char *what;
    } table[] = {
        {10, 5, 1, 0, true, 0, "probe at exactly 0.3 is accepted"},
        {10, 6, 1, 0, false, 0, "probe at 0.4 is rejected"},
        {1, 1, 1, 0, false, 0, "1x1 probe has density 1"},
        {6, 4, 0, 0, true, 0, "Newton matrix at exactly 0.5 stays sparse"},
        {6, 5, 0, 0, true, 1, "Newton matrix above 0.5 goes dense"},
        {6, 5, 0, 2, true, 0, "mode 2 keeps it sparse"},
        {2, 1, 0, 1, true, 0, "diagonal 2x2 at 0.5 sets sparse"},
    };
    for (const auto &t : table) {
        st.hessian_mode = t.mode_in;
        SpPtr S = clique_structure(t.n, t.k);
        RecPtr r(Order(st, S.get(), t.probe));
        EXPECT_EQ(r != nullptr, t.record) << t.what;
        // A probe never changes the mode.
        int expected_mode = t.probe ? t.mode_in : t.mode_out;
        EXPECT_EQ(st.hessian_mode, expected_mode) << t.what;
    }
}

TEST_F(SparseCholesky, PrintsCountsAndDensityByLevel) {
    SpPtr S = clique_structure(10, 5);
    ps.output_level = 3;
    RecPtr r(Order(st, S.get(), 0));
    EXPECT_EQ(printed, "\nnumber of non zeroes: 30, cholesky factor will have density  0.30000");
    printed.clear();
    RecPtr p3(Order(st, S.get(), 1));
    EXPECT_EQ(printed, ""); // probe densities need level 4
    ps.output_level = 4;
    RecPtr p4(Order(st, S.get(), 1));
    EXPECT_EQ(printed, "  0.30000");
    printed.clear();
    ps.output_level = 2;
    RecPtr q(Order(st, S.get(), 0));
    EXPECT_EQ(printed, "");
    // Without a printer the record is silent whatever the level.
    ps.output_level = 5;
    st.print = nullptr;
    RecPtr silent(Order(st, S.get(), 0));
    RecPtr silent_probe(Order(st, S.get(), 1));
    EXPECT_EQ(printed, "");
}

TEST_F(SparseCholesky, OrderAndFactorAccumulateTime) {
    std::mt19937 rng(4);
    std::vector<char> pat = make_pattern(Pattern::Grid2D, 900, rng);
    Dense A = spd_values(pat, 900, rng);
    SpPtr S = to_sparse(pat, A);
    double before = st.sparse_chol_time;
    RecPtr r(Order(st, S.get(), 0));
    EnterNumbers(st, S.get(), r.get());
    int fail = 0;
    Factor(st, r.get(), &fail, 0);
    EXPECT_GE(st.sparse_chol_time, before);
}

// Two solves with two work records share nothing: results, the Hessian mode and
// the counters stay in the record that produced them.
TEST_F(SparseCholesky, TwoWorkRecordsShareNothing) {
    std::mt19937 rng(10);
    const int n = 40;
    std::vector<char> pat = make_pattern(Pattern::Random, n, rng);
    Dense A = spd_values(pat, n, rng);
    SpPtr S = to_sparse(pat, A);
    SparseCholeskyWork other;
    RecPtr r(Order(st, S.get(), 0));
    ASSERT_TRUE(r);
    EnterNumbers(st, S.get(), r.get());
    int fail = -1;
    Factor(st, r.get(), &fail, 0);
    ASSERT_EQ(fail, 0);
    std::vector<double> g = random_vector(n, rng), h = random_vector(n, rng);
    VecPtr gv = to_vec(g), hv = to_vec(h);
    Vec *d = SolveDirection(st, gv.get(), r.get());
    std::vector<double> first(d->values, d->values + n);

    // The other record solves with the same factor into a vector of its own.
    Vec *e = SolveDirection(other, hv.get(), r.get());
    EXPECT_NE(e, d);
    EXPECT_EQ(st.direction, d);
    EXPECT_EQ(other.direction, e);
    for (int i = 0; i < n; i++) EXPECT_EQ(d->values[i], first[i]);
    std::vector<double> ae = mat_vec(A, std::vector<double>(e->values, e->values + n));
    for (int i = 0; i < n; i++) EXPECT_NEAR(ae[i], -h[i], 1e-10);

    // A dense Newton matrix ordered through the other record sets its mode only.
    SpPtr dense = clique_structure(6, 5);
    RecPtr q(Order(other, dense.get(), 0));
    EXPECT_EQ(other.hessian_mode, 1);
    EXPECT_EQ(st.hessian_mode, 0);
    sparse_chol_release_work(other);
    EXPECT_EQ(other.direction, nullptr);
    EXPECT_EQ(st.direction, d);
}

// ---------------------------------------------------------------- pivots
// Record for a tridiagonal pattern whose values are given in the permuted order:
// M(k, l) for the factor's numbering; returns the record with anz set.
struct PermutedProblem {
    RecPtr r;
    SpPtr S;
    Dense M; // permuted matrix
};

PermutedProblem in_factor_order(SparseCholeskyWork &st, Pattern pattern, int n,
                                const std::function<double(int, int)> &m) {
    PermutedProblem p;
    std::mt19937 rng(5);
    std::vector<char> pat = make_pattern(pattern, n, rng);
    Dense ones(n);
    p.S = to_sparse(pat, ones);
    p.r.reset(Order(st, p.S.get(), 0));
    p.M = Dense(n);
    // Fill the input values so that P*A*P^T has M's values on its pattern.
    for (int i = 0; i < n; i++) {
        for (int q = p.r->xadj[i] - 1; q < p.r->xadj[i + 1] - 1; q++) {
            int j = p.r->adj[q] - 1;
            int k = p.r->invp[i] - 1, l = p.r->invp[j] - 1;
            double v = m(std::max(k, l), std::min(k, l));
            p.r->anz[q] = v;
            p.M(k, l) = v;
        }
    }
    return p;
}

TEST_F(SparseCholesky, NegativeThirdPivotFailsInMode0AndShiftMakesBlockSingular) {
    // Fundamental supernodes, then amalgamated ones: the failure, the final columns
    // before it and the shift do not depend on the partition.
    for (int relaxed : {0, 1}) {
        SCOPED_TRACE(relaxed ? "amalgamated" : "fundamental");
        st.relax.enabled = relaxed;
        const int n = 8;
        auto values = [](int k, int l) {
            if (k == l) return k == 2 ? -3.0 : 4.0;
            return -1.0;
        };
        PermutedProblem p = in_factor_order(st, Pattern::Tridiagonal, n, values);
        if (relaxed) { // the failing column inside a merged supernode
            int s = p.r->snode[2];
            ASSERT_GT(p.r->xsuper[s] - p.r->xsuper[s - 1], 1);
        }
        EnterNumbers(st, nullptr, p.r.get());
        int fail = 0;
        Factor(st, p.r.get(), &fail, 0);
        ASSERT_EQ(fail, 3);

        double shift = PivotShift(st, p.r.get(), 3);
        // Independent check: with w from PivotShift, M_3 w = d_3 e_3 (leading block),
        // and the shift is -d_3 / ||w||^2.
        Dense L;
        Dense M2(2);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++) M2(i, j) = p.M(i, j);
        ASSERT_TRUE(dense_cholesky(M2, L));
        std::vector<double> b = {p.M(2, 0), p.M(2, 1)};
        std::vector<double> u = dense_solve(L, b); // B^{-1} b
        double d3 = p.M(2, 2) - (b[0] * u[0] + b[1] * u[1]);
        ASSERT_LT(d3, 0.0);
        std::vector<double> w = {-u[0], -u[1], 1.0};
        double ww = w[0] * w[0] + w[1] * w[1] + 1.0;
        EXPECT_GT(shift, 0.0);
        EXPECT_NEAR(shift, -d3 / ww, 1e-13);
        const Vec *pw = st.pivot_w;
        for (int i = 0; i < 3; i++) EXPECT_NEAR(pw->values[i], w[i], 1e-13);
        for (int i = 3; i < n; i++) EXPECT_EQ(pw->values[i], 0.0);

        // PivotShift at k = 1 is -A(1,1) of the permuted matrix.
        EXPECT_EQ(PivotShift(st, p.r.get(), 1), -p.M(0, 0));

        // Mode 1 replaces the pivot: no failure, diagonal 1e16.
        EnterNumbers(st, nullptr, p.r.get());
        Factor(st, p.r.get(), &fail, 1);
        EXPECT_EQ(fail, 0);
        EXPECT_EQ(st.replaced_pivots, 1);
        EXPECT_DOUBLE_EQ(p.r->lnz[p.r->xlnz[2] - 1], 1e16);
        // The columns before the replaced one are the true factor.
        EXPECT_NEAR(p.r->lnz[p.r->xlnz[0] - 1], L(0, 0), 1e-14);
        EXPECT_NEAR(p.r->lnz[p.r->xlnz[1] - 1], L(1, 1), 1e-14);
    }
}

TEST_F(SparseCholesky, ZeroAndTinyPivotsAreReplacedInBothModes) {
    const int n = 6;
    for (double pivot : {0.0, 1e-40}) {
        auto values = [pivot](int k, int l) {
            if (k == l) return k == 3 ? pivot : 4.0;
            return (k == 3 || l == 3) ? 0.0 : -1.0; // column 4 decoupled
        };
        PermutedProblem p = in_factor_order(st, Pattern::Tridiagonal, n, values);
        for (int mode : {0, 1}) {
            EnterNumbers(st, nullptr, p.r.get());
            int fail = -1;
            Factor(st, p.r.get(), &fail, mode);
            EXPECT_EQ(fail, 0) << pivot << " mode " << mode;
            EXPECT_EQ(st.replaced_pivots, 1);
            EXPECT_DOUBLE_EQ(p.r->lnz[p.r->xlnz[3] - 1], 1e16);
        }
    }
}

TEST_F(SparseCholesky, RefactorAfterFailureFromInputValues) {
    auto values = [](int k, int l) { return k == l ? (k == 4 ? -1.0 : 3.0) : -1.0; };
    PermutedProblem p = in_factor_order(st, Pattern::Tridiagonal, 7, values);
    EnterNumbers(st, nullptr, p.r.get());
    int fail = 0;
    Factor(st, p.r.get(), &fail, 0);
    EXPECT_EQ(fail, 5);
    // Perturb the diagonal at the diag positions and factor again.
    for (int i = 0; i < 7; i++) p.r->anz[p.r->diag[i]] += 10.0;
    EnterNumbers(st, nullptr, p.r.get());
    Factor(st, p.r.get(), &fail, 0);
    EXPECT_EQ(fail, 0);
    for (int i = 0; i < 7; i++) p.M(i, i) += 10.0;
    Dense L;
    ASSERT_TRUE(dense_cholesky(p.M, L));
    Dense F = factor_of(p.r.get());
    EXPECT_LT(max_abs_diff(F, L), 1e-13);
}

// The start of a run clears the timer and the counters and keeps the grown work
// storage and the Hessian mode.
TEST_F(SparseCholesky, ResetClearsCountersAndKeepsWorkStorage) {
    auto values = [](int k, int l) { // a zero third pivot, decoupled: replaced
        if (k == l) return k == 2 ? 0.0 : 4.0;
        return (k == 2 || l == 2) ? 0.0 : -1.0;
    };
    PermutedProblem p = in_factor_order(st, Pattern::Tridiagonal, 6, values);
    EnterNumbers(st, nullptr, p.r.get());
    int fail = -1;
    Factor(st, p.r.get(), &fail, 0);
    ASSERT_EQ(st.replaced_pivots, 1);
    st.hessian_mode = 2;
    st.sparse_chol_time = 1.5;
    const int *split = st.split;
    const int split_size = st.split_size;
    ASSERT_NE(split, nullptr);
    sparse_chol_reset(st);
    EXPECT_EQ(st.replaced_pivots, 0);
    EXPECT_EQ(st.sparse_chol_time, 0.0);
    EXPECT_EQ(st.hessian_mode, 2);
    EXPECT_EQ(st.split, split);
    EXPECT_EQ(st.split_size, split_size);
}

// A failure inside a wide supernode (the dense kernels' blocked path when BLAS is
// bound): the columns before the failure are final and PivotShift sees them.
TEST_F(SparseCholesky, FailureInsideWideSupernodeKeepsLeadingColumns) {
    const int n = 150, k = 120;
    auto values = [&](int a, int b) {
        if (a == b) return a == k - 1 ? -50.0 : 200.0;
        return std::cos(1.0 + a + 2.0 * b);
    };
    for (int blas : {0, 1}) {
        use_blas(blas);
        PermutedProblem p = in_factor_order(st, Pattern::Dense, n, values);
        ASSERT_EQ(p.r->nsuper, 1);
        EnterNumbers(st, nullptr, p.r.get());
        int fail = 0;
        Factor(st, p.r.get(), &fail, 0);
        ASSERT_EQ(fail, k) << blas;
        Dense lead(k - 1), L;
        for (int i = 0; i < k - 1; i++)
            for (int j = 0; j < k - 1; j++) lead(i, j) = p.M(i, j);
        ASSERT_TRUE(dense_cholesky(lead, L));
        Dense F = factor_of(p.r.get());
        double err = 0.0;
        for (int j = 0; j < k - 1; j++)
            for (int i = j; i < k - 1; i++) err = std::max(err, std::fabs(F(i, j) - L(i, j)));
        EXPECT_LT(err, 1e-12) << blas;
        // Rows below the leading block of those columns too: L(r, j) for r >= k-1.
        std::vector<double> b(k - 1);
        for (int j = 0; j < k - 1; j++) b[j] = p.M(n - 1, j);
        for (int j = 0; j < k - 1; j++) { // forward solve L y = b gives row n-1 of L
            for (int c = 0; c < j; c++) b[j] -= L(j, c) * b[c];
            b[j] /= L(j, j);
            EXPECT_NEAR(F(n - 1, j), b[j], 1e-12) << blas;
        }
        // The shift: M_k w = d_k e_k with w = (-B^{-1} b, 1).
        double shift = PivotShift(st, p.r.get(), k);
        std::vector<double> col(k - 1);
        for (int j = 0; j < k - 1; j++) col[j] = p.M(k - 1, j);
        std::vector<double> u = dense_solve(L, col);
        double dk = p.M(k - 1, k - 1), ww = 1.0;
        for (int j = 0; j < k - 1; j++) {
            dk -= col[j] * u[j];
            ww += u[j] * u[j];
        }
        EXPECT_NEAR(shift, -dk / ww, 1e-10 * std::fabs(dk));
        EXPECT_GT(shift, 0.0);
    }
}

// ---------------------------------------------------------------- solves: special cases
TEST_F(SparseCholesky, InverseOfIdentityIsIdentityAndNullVectorIsUniform) {
    const int n = 5;
    SparseMat *raw = sp_get(n, n, 1);
    SpPtr S(raw);
    for (int i = 0; i < n; i++) sp_set_val(raw, i, i, 1.0);
    RecPtr r(Order(st, S.get(), 0));
    EnterNumbers(st, S.get(), r.get());
    int fail = 0;
    Factor(st, r.get(), &fail, 0);
    MatPtr X(m_get(n, n));
    SolveInverse(st, r.get(), X.get());
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) EXPECT_EQ(X->rows[i][j], i == j ? 1.0 : 0.0);
    Vec *z = NullVector(st, r.get());
    for (int i = 0; i < n; i++) EXPECT_NEAR(z->values[i], 1.0 / std::sqrt(n), 1e-15);
}

TEST_F(SparseCholesky, NullVectorFindsDirectionOfLeastCurvature) {
    // 1-D Laplacian shifted so that its smallest eigenvalue is 1e-6.
    const int n = 30;
    const double pi = 3.14159265358979323846;
    double lmin = 2.0 - 2.0 * std::cos(pi / (n + 1));
    auto values = [&](int k, int l) { return k == l ? 2.0 - lmin + 1e-6 : -1.0; };
    SparseMat *raw = sp_get(n, n, 3);
    SpPtr S(raw);
    for (int i = 0; i < n; i++)
        for (int j = std::max(0, i - 1); j <= std::min(n - 1, i + 1); j++)
            sp_set_val(raw, i, j, values(i, j));
    RecPtr r(Order(st, S.get(), 0));
    EnterNumbers(st, S.get(), r.get());
    int fail = 0;
    Factor(st, r.get(), &fail, 0);
    ASSERT_EQ(fail, 0);
    Vec *z = NullVector(st, r.get());
    double q = sparse_quad_form(st, z, r.get());
    EXPECT_LT(q, 1e-4); // the largest eigenvalue is about 4
}

// ---------------------------------------------------------------- value operations
TEST_F(SparseCholesky, ValueOperations) {
    const int n = 12;
    std::mt19937 rng(6);
    std::vector<char> pat = make_pattern(Pattern::Random, n, rng);
    Dense A = spd_values(pat, n, rng);
    SpPtr S = to_sparse(pat, A);
    RecPtr r(Order(st, S.get(), 0));
    EnterNumbers(st, S.get(), r.get());

    std::vector<double> v = random_vector(n, rng);
    VecPtr vv = to_vec(v);
    std::vector<double> ref = mat_vec(A, v);
    VecPtr y(sparse_mat_vec(vv.get(), nullptr, r.get()));
    for (int i = 0; i < n; i++) EXPECT_NEAR(y->values[i], ref[i], 1e-13);
    double vAv = 0.0;
    for (int i = 0; i < n; i++) vAv += v[i] * ref[i];
    EXPECT_NEAR(sparse_quad_form(st, vv.get(), r.get()), vAv, 1e-12);

    // add_symmetric_entry: diagonal once, off-diagonal into both triangles.
    int i = 0, j = -1;
    for (int k = 1; k < n && j < 0; k++)
        if (pat[static_cast<size_t>(i) * n + k]) j = k;
    ASSERT_GE(j, 0);
    double aii = r->anz[r->diag[3]];
    EXPECT_EQ(add_symmetric_entry(r.get(), 3, 3, 2.5), r->diag[3]);
    EXPECT_DOUBLE_EQ(r->anz[r->diag[3]], aii + 2.5);
    int pos = add_symmetric_entry(r.get(), i, j, 0.75);
    ASSERT_GE(pos, 0);
    EXPECT_EQ(r->adj[pos], i + 1); // the (j, i) entry
    A(i, j) += 0.75;
    A(j, i) += 0.75;
    A(3, 3) += 2.5;
    int absent = -1;
    for (int k = 0; k < n && absent < 0; k++)
        if (!pat[static_cast<size_t>(5) * n + k]) absent = k;
    if (absent >= 0) {
        std::vector<double> before(r->anz, r->anz + r->nnz);
        EXPECT_EQ(add_symmetric_entry(r.get(), 5, absent, 1.0), -1);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), r->anz));
    }
    ref = mat_vec(A, v);
    y.reset(sparse_mat_vec(vv.get(), y.release(), r.get()));
    for (int k = 0; k < n; k++) EXPECT_NEAR(y->values[k], ref[k], 1e-13);

    scale_values(-2.0, r.get());
    y.reset(hessian_mat_vec(st, nullptr, vv.get(), y.release(), r.get(), 0));
    for (int k = 0; k < n; k++) EXPECT_NEAR(y->values[k], -2.0 * ref[k], 1e-12);
    clear_values(r.get());
    for (int p = 0; p < r->nnz; p++) EXPECT_EQ(r->anz[p], 0.0);
}

TEST_F(SparseCholesky, DenseSymmetricProductsReadOneTriangle) {
    const int n = 7;
    std::mt19937 rng(7);
    Dense A = spd_values(make_pattern(Pattern::Dense, n, rng), n, rng);
    std::vector<double> v = random_vector(n, rng);
    VecPtr vv = to_vec(v);
    std::vector<double> ref = mat_vec(A, v);
    double vAv = 0.0;
    for (int i = 0; i < n; i++) vAv += v[i] * ref[i];
    for (int t : {1, 0}) {
        MatPtr H(m_get(n, n));
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                bool keep = (t == 1) ? j >= i : j <= i;
                H->rows[i][j] = keep ? A(i, j) : 1e6; // the other triangle is scratch
            }
        VecPtr y(dense_sym_mat_vec(vv.get(), nullptr, H.get(), t));
        for (int i = 0; i < n; i++) EXPECT_NEAR(y->values[i], ref[i], 1e-12) << t;
        EXPECT_NEAR(dense_quad_form(st, vv.get(), H.get(), t), vAv, 1e-11);
        if (t == 1) {
            y.reset(hessian_mat_vec(st, nullptr, vv.get(), y.release(), H.get(), 1));
            for (int i = 0; i < n; i++) EXPECT_NEAR(y->values[i], ref[i], 1e-12);
        }
    }
}

// The product of the conjugate gradients with a formed dense Newton matrix runs in
// blocks of 128 rows on the pool: orders below, at and across block ends (and the
// 16-wide lanes' remainders), the lower triangle holding scratch it must not read,
// against a plain sum, and bitwise the same without a pool and on pools of 2 and 4
// (order 515 is split between two threads, 700 among four).
TEST_F(SparseCholesky, DenseNewtonProductIsTheSameOnEveryPool) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    ThreadPool two(2), four(4);
    for (int n : {1, 2, 17, 127, 128, 129, 300, 515, 700}) {
        MatPtr H(m_get(n, n));
        std::vector<double> v(n), ref(n, 0.0);
        for (int i = 0; i < n; i++) {
            v[i] = u(rng);
            for (int j = i; j < n; j++) H->rows[i][j] = u(rng);
            for (int j = 0; j < i; j++) H->rows[i][j] = 1e300; // scratch
        }
        double scale = 0.0;
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                const double h = j >= i ? H->rows[i][j] : H->rows[j][i];
                ref[i] += h * v[j];
                scale += std::fabs(h * v[j]);
            }
        VecPtr vv = to_vec(v);
        VecPtr y0(hessian_mat_vec(st, nullptr, vv.get(), nullptr, H.get(), 1));
        for (int i = 0; i < n; i++) EXPECT_NEAR(y0->values[i], ref[i], 1e-14 * scale) << n;
        for (ThreadPool *pool : {&two, &four}) {
            VecPtr y(hessian_mat_vec(st, pool, vv.get(), nullptr, H.get(), 1));
            for (int i = 0; i < n; i++)
                ASSERT_EQ(y->values[i], y0->values[i]) << n << " " << pool->size() << " " << i;
        }
    }
}

} // namespace
