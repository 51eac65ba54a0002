// Augmented Lagrangian: value against a dense reference evaluated from the
// caller's data, gradient and Hessian against central finite differences, the
// Hessian-vector product against the assembled Hessian, the sparse assembly
// (structure pass, ordering, maps, numeric pass) against the dense one, the block
// tests, the feasibility bound and the eigenvalue estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/containers.h"
#include "base/errors.h"
#include "base/thread_pool.h"
#include "core/auglag/auglag.h"
#include "core/auglag/auglag_context.h"
#include "core/model/callbacks.h"
#include "core/model/flavor.h"
#include "core/model/options.h"
#include "core/model/problem_model.h"
#include "linalg/blas_lapack.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

namespace {

using namespace pbm;

// ---------------------------------------------------------------- problem data

struct Entry {
    int r, c; // r <= c
    double v;
};
// One coefficient matrix of a block. ref_block gives it weight 1 when idx is 0 and x[idx - 1]
// otherwise, so the indices here are 1-based while the variables in `lin` and `quad` are 0-based.
struct MatrixData {
    int idx; // 0 constant term, k >= 1 the matrix of x_{k-1}
    std::vector<Entry> e;
};
// A product term of a block: the matrix e weighted by x_i x_j. The term enters once per record, i
// may equal j (a square, as in {3, 3}), and i may be larger than j (as in {3, 1}), so code that
// reads these must not assume an order.
struct TermData {
    int i, j; // 1-based variables
    std::vector<Entry> e;
};

// A problem as the caller gives it, with the flat argument arrays of the entry
// function (kept here because the model wraps them).
struct Problem {
    int vars = 0;
    std::vector<int> msizes;
    std::vector<double> fobj;
    std::vector<Entry> quad; // 0-based (row, col, q), one triangle
    // One row per linear constraint, as pairs of 0-based variable and coefficient. Together with
    // b[i] a row means sum(a x) - b <= 0.
    std::vector<std::vector<std::pair<int, double>>> lin;
    std::vector<double> b;
    std::vector<std::vector<MatrixData>> mats;
    std::vector<std::vector<TermData>> terms;
    bool bilinear = false;

    int constr() const { return (int)lin.size(); }
    int mconstr() const { return (int)msizes.size(); }

    // The lists of one kind are laid end to end without stored offsets; the *_dim and *_nzs arrays
    // give the lengths. With linear rows of 2 and 3 coefficients, bi_dim is {2, 3} and the second
    // row starts at position 2 of bi_idx and bi_val.
    std::vector<int> q_col, q_row, bi_dim, bi_idx, ai_dim, ai_idx, ai_nzs, ai_col, ai_row;
    std::vector<int> ki_dim, ki_idx, kj_idx, ki_nzs, ki_col, ki_row;
    std::vector<double> q_val, bi_val, ai_val, ki_val;

    // Appends to the flat arrays, so it has to run exactly once, after the nested data is complete
    // and before an AuglagEnv is built on the problem. A second call would double every list, and
    // later edits of the nested data would not reach the arrays the model reads.
    void flatten() {
        for (const Entry &q : quad) {
            q_row.push_back(q.r);
            q_col.push_back(q.c);
            q_val.push_back(q.v);
        }
        for (const auto &row : lin) {
            bi_dim.push_back((int)row.size());
            for (const auto &a : row) {
                bi_idx.push_back(a.first);
                bi_val.push_back(a.second);
            }
        }
        // Hand-written problems may leave out mats or terms. Padding both to the number of blocks
        // makes a missing list a zero count in ai_dim or ki_dim and keeps mats[k] and terms[k]
        // valid for each block, here and in ref_block.
        mats.resize(msizes.size());
        terms.resize(msizes.size());
        for (size_t k = 0; k < msizes.size(); ++k) {
            ai_dim.push_back((int)mats[k].size());
            for (const MatrixData &M : mats[k]) {
                ai_idx.push_back(M.idx);
                ai_nzs.push_back((int)M.e.size());
                for (const Entry &e : M.e) {
                    ai_row.push_back(e.r);
                    ai_col.push_back(e.c);
                    ai_val.push_back(e.v);
                }
            }
            ki_dim.push_back((int)terms[k].size());
            for (const TermData &T : terms[k]) {
                ki_idx.push_back(T.i);
                kj_idx.push_back(T.j);
                ki_nzs.push_back((int)T.e.size());
                for (const Entry &e : T.e) {
                    ki_row.push_back(e.r);
                    ki_col.push_back(e.c);
                    ki_val.push_back(e.v);
                }
            }
        }
    }
};

// ---------------------------------------------------------------- dense reference

typedef std::vector<double> Dense; // row-major square matrix

// Expands one stored triangle to the full matrix. The diagonal test keeps a diagonal entry from
// being added twice, and because values are accumulated, several matrices can be summed into the
// same A.
void add_sym(Dense &A, int m, const std::vector<Entry> &e, double w) {
    for (const Entry &t : e) {
        A[t.r * m + t.c] += w * t.v;
        if (t.r != t.c) A[t.c * m + t.r] += w * t.v;
    }
}

Dense ref_block(const Problem &P, int k, const std::vector<double> &x) {
    int m = P.msizes[k];
    Dense A(m * m, 0.0);
    for (const MatrixData &M : P.mats[k]) add_sym(A, m, M.e, M.idx == 0 ? 1.0 : x[M.idx - 1]);
    for (const TermData &T : P.terms[k]) add_sym(A, m, T.e, x[T.i - 1] * x[T.j - 1]);
    return A;
}

double ref_obj(const Problem &P, const std::vector<double> &x) {
    double f = 0.0;
    for (int j = 0; j < P.vars; ++j) f += P.fobj[j] * x[j];
    // Only one triangle of the quadratic form is given and there is no factor one half, so an
    // off-diagonal entry counts twice: {0, 2, -1.0} adds -2 x_0 x_2, while {0, 0, 2.0} adds 2
    // x_0^2.
    for (const Entry &q : P.quad) f += (q.r == q.c ? 1.0 : 2.0) * q.v * x[q.r] * x[q.c];
    return f;
}

double ref_lin(const Problem &P, int i, const std::vector<double> &x) {
    // The result is negative when the constraint holds with slack and zero on the boundary; ref_F
    // divides it by the penalty to get the argument of phi.
    double g = -P.b[i];
    for (const auto &a : P.lin[i]) g += a.second * x[a.first];
    return g;
}

double ref_phi(double t) {
    // The two branches meet at t = -0.5: the quadratic gives -0.5 + 0.125 = -0.375 and the
    // logarithm gives -0.25 log(1) - 0.375, the same value. The slopes 1 + t and -1/(4t) are both
    // 0.5 there, which is what lets finite differences work across the joint.
    return t >= -0.5 ? t + 0.5 * t * t : -0.25 * std::log(-2.0 * t) - 0.375;
}

// Inverse of a symmetric positive definite matrix by Cholesky; false otherwise.
bool ref_spd_inverse(const Dense &Z, int m, Dense &inv) {
    Dense L(m * m, 0.0);
    for (int j = 0; j < m; ++j) {
        double d = Z[j * m + j];
        for (int k = 0; k < j; ++k) d -= L[j * m + k] * L[j * m + k];
        // Written as a negated comparison so that a NaN pivot is rejected along with zero and
        // negative ones. A false return leaves inv untouched, so callers must test the result
        // first.
        if (!(d > 0.0)) return false;
        L[j * m + j] = std::sqrt(d);
        for (int i = j + 1; i < m; ++i) {
            double s = Z[i * m + j];
            for (int k = 0; k < j; ++k) s -= L[i * m + k] * L[j * m + k];
            L[i * m + j] = s / L[j * m + j];
        }
    }
    // Column c of the inverse solves L L' z = e_c: a forward substitution gives y, then the
    // backward one reads L by columns, L[k * m + i] with k > i, as the transposed factor.
    inv.assign(m * m, 0.0);
    std::vector<double> y(m);
    for (int c = 0; c < m; ++c) {
        for (int i = 0; i < m; ++i) {
            double s = i == c ? 1.0 : 0.0;
            for (int k = 0; k < i; ++k) s -= L[i * m + k] * y[k];
            y[i] = s / L[i * m + i];
        }
        for (int i = m - 1; i >= 0; --i) {
            double s = y[i];
            for (int k = i + 1; k < m; ++k) s -= L[k * m + i] * inv[k * m + c];
            inv[i * m + c] = s / L[i * m + i];
        }
    }
    return true;
}

// F(x) straight from the caller's data.
double ref_F(const Problem &P, const std::vector<double> &x, const std::vector<double> &p,
             const std::vector<double> &u, const std::vector<Dense> &U) {
    double F = ref_obj(P, x);
    int nc = P.constr();
    // The scaling u p phi(g / p) makes the term zero at g = 0 and its derivative with respect to g
    // equal to u there, whatever the penalty is.
    for (int i = 0; i < nc; ++i) F += u[i] * p[i] * ref_phi(ref_lin(P, i, x) / p[i]);
    for (int k = 0; k < P.mconstr(); ++k) {
        int m = P.msizes[k];
        // p holds the linear constraints first and the blocks after them, hence the offset nc. The
        // barrier uses twice the stored penalty, so a test that wants pi = 0.5 has to set 0.25.
        double pi = 2.0 * p[nc + k];
        Dense Z = ref_block(P, k, x);
        for (double &z : Z) z = -z;
        for (int i = 0; i < m; ++i) Z[i * m + i] += pi;
        Dense Zi;
        // Outside the domain, where pi I - A is not positive definite, the value is the same large
        // number that auglag_value is expected to return for such a point.
        if (!ref_spd_inverse(Z, m, Zi)) return 1e40;
        double dot = 0.0, tr = 0.0;
        for (int i = 0; i < m * m; ++i) dot += U[k][i] * Zi[i];
        for (int i = 0; i < m; ++i) tr += U[k][i * m + i];
        // For order 1 with pi = 2 and U = 1, an eigenvalue of 1 gives Z = 1 and 4 - 2 = 2, an
        // eigenvalue of -2 gives Z = 4 and 1 - 2 = -1. The term is thus positive for a violated
        // block, negative for one with slack, and grows without bound as Z approaches singularity.
        F += pi * pi * dot - pi * tr;
    }
    return F;
}

// Eigenvalues of a symmetric matrix by cyclic Jacobi rotations, ascending.
std::vector<double> ref_eigenvalues(Dense A, int n) {
    // Each rotation zeroes one off-diagonal entry but may refill others, so whole sweeps are
    // repeated until the squared sum of the upper triangle is negligible. The limit of 100
    // guarantees termination.
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) off += A[i * n + j] * A[i * n + j];
        if (off < 1e-30) break;
        for (int p = 0; p < n; ++p) {
            for (int q = p + 1; q < n; ++q) {
                double apq = A[p * n + q];
                // An entry that is already zero needs no rotation, and dividing by it would make
                // theta infinite or NaN.
                if (std::fabs(apq) < 1e-300) continue;
                double theta = (A[q * n + q] - A[p * n + p]) / (2.0 * apq);
                // t is the root of smaller magnitude of t^2 + 2 theta t - 1 = 0, so the rotation
                // is at most 45 degrees. For [[2, 1], [1, 2]] theta is 0 and t is 1, and the
                // diagonal becomes 1 and 3.
                double t = (theta >= 0 ? 1.0 : -1.0) /
                           (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                // The first loop applies the rotation to columns p and q, the second to the same
                // rows, which together form J'AJ and keep the matrix symmetric. Both old values
                // are saved before either is overwritten.
                for (int k = 0; k < n; ++k) {
                    double akp = A[k * n + p], akq = A[k * n + q];
                    A[k * n + p] = c * akp - s * akq;
                    A[k * n + q] = s * akp + c * akq;
                }
                for (int k = 0; k < n; ++k) {
                    double apk = A[p * n + k], aqk = A[q * n + k];
                    A[p * n + k] = c * apk - s * aqk;
                    A[q * n + k] = s * apk + c * aqk;
                }
            }
        }
    }
    std::vector<double> w(n);
    for (int i = 0; i < n; ++i) w[i] = A[i * n + i];
    std::sort(w.begin(), w.end());
    return w;
}

// ---------------------------------------------------------------- random problems

struct Rng {
    // All random data of a problem or an environment comes from one generator, so the order of the
    // draws is part of the data. Adding or moving a draw changes everything drawn after it for the
    // same seed.
    std::mt19937 gen;
    explicit Rng(unsigned seed) : gen(seed) {}
    double uni(double a, double b) { return std::uniform_real_distribution<double>(a, b)(gen); }
};

std::vector<Entry> random_full(Rng &g, int m, double s) {
    std::vector<Entry> e;
    for (int r = 0; r < m; ++r)
        for (int c = r; c < m; ++c) e.push_back({r, c, g.uni(-s, s)});
    return e;
}

// Entries chosen from the upper positions of the tridiagonal pattern of order m.
std::vector<Entry> random_tridiag(Rng &g, int m, int count, double s) {
    // The pattern has 2m - 1 upper positions, 39 for order 20. Asking for at least that many
    // yields the full tridiagonal pattern, because the count is clamped.
    std::vector<std::pair<int, int>> pos;
    for (int r = 0; r < m; ++r) {
        pos.push_back({r, r});
        if (r + 1 < m) pos.push_back({r, r + 1});
    }
    std::shuffle(pos.begin(), pos.end(), g.gen);
    if (count > (int)pos.size()) count = (int)pos.size();
    pos.resize(count);
    // The shuffle picks which positions are kept; sorting then restores row order, and the values
    // are drawn in that order.
    std::sort(pos.begin(), pos.end());
    std::vector<Entry> e;
    for (const auto &q : pos) e.push_back({q.first, q.second, g.uni(-s, s)});
    return e;
}

// With `tridiag` false no random number is drawn and s has no effect. With d = -3 and s = 0.2, as
// in the sparse block, each row has off-diagonal weight of at most 0.4, so the matrix is clearly
// negative definite.
std::vector<Entry> shifted_identity(Rng &g, int m, double d, double s, bool tridiag) {
    std::vector<Entry> e;
    for (int r = 0; r < m; ++r) {
        e.push_back({r, r, d});
        if (tridiag && r + 1 < m) e.push_back({r, r + 1, g.uni(-s, s)});
    }
    return e;
}

std::vector<Entry> random_few(Rng &g, int m, int count, double s) {
    std::vector<std::pair<int, int>> pos;
    for (int r = 0; r < m; ++r)
        for (int c = r; c < m; ++c) pos.push_back({r, c});
    std::shuffle(pos.begin(), pos.end(), g.gen);
    // The count is not clamped here as it is in random_tridiag. It must not exceed m(m + 1)/2, or
    // the resize would add repeated (0, 0) positions. The tightest use takes 3 of the 6 positions
    // of an order-3 block.
    pos.resize(count);
    std::sort(pos.begin(), pos.end());
    std::vector<Entry> e;
    for (const auto &q : pos) e.push_back({q.first, q.second, g.uni(-s, s)});
    return e;
}

void add_linear(Problem &P, Rng &g, int count) {
    // The index rule leaves every third variable out of a row, at a place that moves with i: row 0
    // skips variables 2 and 5, row 1 skips 1 and 4, row 2 skips 0 and 3. With six variables inside
    // (-0.3, 0.3), row 0 sums to at most 1.2 in magnitude, so its right side of 3 keeps it at -1.8
    // or below.
    for (int i = 0; i < count; ++i) {
        std::vector<std::pair<int, double>> row;
        for (int k = 0; k < P.vars; ++k)
            if ((k + i) % 3 != 2) row.push_back({k, g.uni(-1, 1)});
        P.lin.push_back(row);
        // one strongly satisfied (log branch), the others near the boundary
        P.b.push_back(i == 0 ? 3.0 : g.uni(-0.2, 0.2));
    }
}

// A constant matrix that keeps the blocks feasible at small x: small random entries
// and a diagonal shifted by -2.
std::vector<Entry> negative_constant(Rng &g, int m) {
    std::vector<Entry> a0 = random_full(g, m, 0.1);
    for (Entry &e : a0)
        if (e.r == e.c) e.v -= 2.0;
    return a0;
}

// Dense block of order 7: two full derivative matrices (28 entries, dense by the
// rule), sparse ones with a few entries, one variable absent.
void add_dense_block(Problem &P, Rng &g, int m, const std::vector<int> &full_vars,
                     const std::vector<int> &few_vars) {
    P.msizes.push_back(m);
    std::vector<MatrixData> ms;
    ms.push_back({0, negative_constant(g, m)});
    for (int k : full_vars) ms.push_back({k + 1, random_full(g, m, 0.25)});
    for (int k : few_vars) ms.push_back({k + 1, random_few(g, m, 3, 0.5)});
    P.mats.push_back(ms);
    P.terms.emplace_back();
}

// Sparse block of order 20 with a tridiagonal pattern: one full tridiagonal
// derivative (39 entries, dense), one diagonal (20 entries, dense), and sparse
// ones with 3, 12 and 14 entries.
void add_sparse_block(Problem &P, Rng &g, const std::vector<int> &vars5) {
    const int m = 20;
    P.msizes.push_back(m);
    std::vector<MatrixData> ms;
    ms.push_back({0, shifted_identity(g, m, -3.0, 0.2, true)});
    const int counts[5] = {39, 3, 12, 20, 14};
    // The list of variables may be shorter than the list of counts. BMI_TWO_BLOCKS passes four
    // variables, so the 14-entry matrix is left out. A count of 20 selects the diagonal matrix
    // instead of a random tridiagonal selection.
    for (int t = 0; t < 5 && t < (int)vars5.size(); ++t) {
        std::vector<Entry> e;
        if (counts[t] == 20) {
            for (int r = 0; r < m; ++r) e.push_back({r, r, g.uni(-0.4, 0.4)});
        } else {
            e = random_tridiag(g, m, counts[t], 0.3);
        }
        ms.push_back({vars5[t] + 1, e});
    }
    P.mats.push_back(ms);
    P.terms.emplace_back();
}

// A block of order m whose derivative matrices are full dense sub-blocks of order
// `size` on the diagonal, one starting every `step` rows, each shared by `per`
// consecutive variables from `var` on (advanced past the last one used). Such
// matrices are combined through their index sets in the Hessian.
void add_subblock_block(Problem &P, Rng &g, int m, int size, int step, int per, int &var,
                        double a0_diag) {
    P.msizes.push_back(m);
    std::vector<MatrixData> ms;
    ms.push_back({0, shifted_identity(g, m, a0_diag, 0.0, false)});
    // Steps smaller than `size` make neighbouring sub-blocks overlap. For m = 60, size 5 and step
    // 3 the starts run 0, 3, ..., 54, which is 19 sub-blocks and, with two variables each, 38
    // variables.
    for (int start = 0; start + size <= m; start += step) {
        for (int v = 0; v < per; ++v) {
            std::vector<Entry> e;
            for (int r = start; r < start + size; ++r)
                for (int c = r; c < start + size; ++c) e.push_back({r, c, g.uni(-0.3, 0.3)});
            // The increment comes first, so `var` is used as a 1-based index and holds the last
            // variable used when the function returns.
            ms.push_back({++var, e});
        }
    }
    P.mats.push_back(ms);
    P.terms.emplace_back();
}

// Sparse block of order 60 (band of overlapping 5 x 5 sub-blocks, two variables
// each) and dense block of order 12 (5 x 5 sub-blocks, four variables each, two
// smaller sparse matrices and one full derivative matrix). Both have enough pairs
// for the index sets to be chosen.
void add_subblock_problem(Problem &P, Rng &g) {
    // The first block uses variables 1 to 38, and one more is added for a total of 39. In the
    // second block the starts 0 to 7 take four variables each, 1 to 32; the two small matrices go
    // to 33 and 34 and the full one to 39, which the first block does not contain.
    int var = 0;
    add_subblock_block(P, g, 60, 5, 3, 2, var, -3.0);
    P.vars = var + 1;
    int dvar = 0;
    add_subblock_block(P, g, 12, 5, 1, 4, dvar, -3.0);
    std::vector<Entry> small = {{2, 2, 0.2}, {2, 4, -0.1}, {3, 4, 0.15}, {4, 4, 0.1}};
    P.mats[1].push_back({dvar + 1, small});
    P.mats[1].push_back({dvar + 2, {{7, 9, 0.2}, {9, 9, -0.1}, {8, 8, 0.3}}});
    P.mats[1].push_back({P.vars, random_full(g, 12, 0.1)});
}

// Entries of a symmetric matrix of order m whose rows `rows` (and, by symmetry, the
// same columns) are dense and everything else zero: a matrix with few covering
// indices but many entries, like the matrices of control problems.
std::vector<Entry> random_cross(Rng &g, int m, const std::vector<int> &rows, double s) {
    std::vector<Entry> e;
    for (int r = 0; r < m; ++r)
        for (int c = r; c < m; ++c) {
            bool in = false;
            // An entry is kept if its row or its column is listed. At order 24 one listed index
            // gives 24 upper entries and two give 24 + 23 = 47, since the entry where they cross
            // is counted once.
            for (int q : rows) in = in || q == r || q == c;
            if (in) e.push_back({r, c, g.uni(-s, s)});
        }
    return e;
}

// A dense block of order 24 whose dense-treated matrices are covered by one or two
// indices (the cover form of the Hessian), beside one without a small cover and a
// sparse one.
void add_low_rank_block(Problem &P, Rng &g) {
    const int m = 24;
    P.msizes.push_back(m);
    std::vector<MatrixData> ms;
    ms.push_back({0, negative_constant(g, m)});
    ms.push_back({1, random_cross(g, m, {3}, 0.3)});
    ms.push_back({2, random_cross(g, m, {0, 17}, 0.3)});
    ms.push_back({3, random_cross(g, m, {5, 6}, 0.3)});
    ms.push_back({4, random_full(g, m, 0.1)});
    ms.push_back({5, random_few(g, m, 3, 0.5)});
    P.mats.push_back(ms);
    P.terms.emplace_back();
}

// s v v' over all positions of an order-m block (upper triangle stored), v random
// (the all-ones matrix of the graph-partition problems is one of these).
std::vector<Entry> rank_one(Rng &g, int m, double s) {
    std::vector<double> v(m);
    for (double &x : v) x = g.uni(-0.5, 0.5);
    std::vector<Entry> e;
    for (int r = 0; r < m; ++r)
        for (int c = r; c < m; ++c) e.push_back({r, c, s * v[r] * v[c]});
    return e;
}

// Block of order 20 with matrices of rank one of either sign beside a full random one
// (a rank-two sum of two of those is no rank-one matrix) and a sparse one.
void add_rank_one_block(Problem &P, Rng &g) {
    const int m = 20;
    P.msizes.push_back(m);
    std::vector<MatrixData> ms;
    ms.push_back({0, negative_constant(g, m)});
    ms.push_back({1, rank_one(g, m, 0.8)});
    ms.push_back({2, rank_one(g, m, -0.6)});
    std::vector<Entry> two = rank_one(g, m, 0.5), other = rank_one(g, m, 0.5);
    for (size_t i = 0; i < two.size(); ++i) two[i].v += other[i].v;
    ms.push_back({3, two});
    ms.push_back({4, random_few(g, m, 3, 0.5)});
    P.mats.push_back(ms);
    P.terms.emplace_back();
}

// Dense block whose derivative matrices are mostly one entry each, diagonal and
// off-diagonal mixed (as in truss and max-cut problems), in runs broken by a matrix
// of three entries: the pair loop takes runs of single entries on a path of its own.
void add_single_entry_block(Problem &P, Rng &g) {
    const int m = 6;
    P.msizes.push_back(m);
    std::vector<MatrixData> ms;
    ms.push_back({0, negative_constant(g, m)});
    ms.push_back({1, {{2, 2, g.uni(0.2, 0.5)}}});
    ms.push_back({2, {{0, 3, g.uni(-0.5, 0.5)}}});
    ms.push_back({3, {{4, 1, g.uni(-0.5, 0.5)}}});
    ms.push_back({4, random_few(g, m, 3, 0.5)});
    ms.push_back({5, {{5, 5, g.uni(-0.5, -0.2)}}});
    ms.push_back({6, {{1, 5, g.uni(-0.5, 0.5)}}});
    P.mats.push_back(ms);
    P.terms.emplace_back();
}

// A small block with more single-entry matrices than it has positions, as in the
// truss problems: the pairs of the first matrices go through a table of one entry's
// products with every position, the last ones pair by pair. The positions fall in
// both triangles and on the diagonal, and repeat.
void add_crowded_single_entry_block(Problem &P, Rng &g, int m, int vars) {
    P.msizes.push_back(m);
    std::vector<MatrixData> ms;
    ms.push_back({0, negative_constant(g, m)});
    for (int k = 1; k <= vars; ++k) {
        const int r = (int)g.uni(0, m - 1e-9), c = (int)g.uni(0, m - 1e-9);
        ms.push_back({k, {{r, c, g.uni(-0.5, 0.5)}}});
    }
    P.mats.push_back(ms);
    P.terms.emplace_back();
}

// A block whose sparse matrices are sigma u u' on a few indices (the theta problems'
// all-ones 3 x 3 sub-blocks; here with random u and either sign) among single
// diagonal and off-diagonal entries and a general sparse matrix: the pairs of a
// rank-one first matrix are formed from D u and Z u, those of a second one from its
// own vector.
// sigma u u' on the increasing indices idx (its upper triangle), u drawn from [lo, hi).
std::vector<Entry> sparse_rank_one(Rng &g, const std::vector<int> &idx, double sigma, double lo,
                                   double hi) {
    std::vector<double> u;
    for (size_t a = 0; a < idx.size(); ++a) u.push_back(g.uni(lo, hi));
    std::vector<Entry> e;
    for (size_t a = 0; a < idx.size(); ++a)
        for (size_t b = a; b < idx.size(); ++b) e.push_back({idx[a], idx[b], sigma * u[a] * u[b]});
    return e;
}

void add_sparse_rank_one_block(Problem &P, Rng &g) {
    const int m = 12;
    P.msizes.push_back(m);
    auto rank_one_on = [&](std::vector<int> idx, double sigma) {
        return sparse_rank_one(g, idx, sigma, 0.3, 0.8);
    };
    std::vector<MatrixData> ms;
    ms.push_back({0, negative_constant(g, m)});
    ms.push_back({1, {{3, 3, g.uni(0.2, 0.5)}}});
    ms.push_back({2, rank_one_on({1, 5, 11}, 1.0)});
    ms.push_back({3, {{2, 7, g.uni(-0.5, 0.5)}}});
    ms.push_back({4, rank_one_on({0, 5}, -1.0)});
    ms.push_back({5, random_few(g, m, 4, 0.5)});
    ms.push_back({6, rank_one_on({2, 3, 9, 10}, 1.0)});
    ms.push_back({7, {{8, 8, g.uni(-0.5, -0.2)}}});
    ms.push_back({8, {{1, 1, g.uni(0.2, 0.5)}}});
    ms.push_back({9, {{4, 4, 1.0}, {4, 6, 1.0}, {4, 11, 1.0}, {6, 6, 1.0}, {6, 11, 1.0}, {11, 11, 1.0}}});
    ms.push_back({10, {{0, 4, g.uni(-0.5, 0.5)}}});
    P.mats.push_back(ms);
    P.terms.emplace_back();
}

enum Kind {
    LMI_DENSE, LMI_SPARSE, LMI_NO_LINEAR, BMI_TWO_BLOCKS, BMI_ONE_BLOCK, LMI_SUBBLOCKS,
    BMI_SUBBLOCKS, LMI_LOW_RANK, LMI_PANELS, LMI_RANK_ONE, LMI_SINGLE_ENTRIES,
    LMI_CROWDED_SINGLE_ENTRIES, LMI_SPARSE_RANK_ONE
};

Problem make_problem(Kind kind, unsigned seed) {
    Rng g(seed);
    Problem P;
    switch (kind) {
    case LMI_DENSE:
        P.vars = 6;
        add_dense_block(P, g, 7, {0, 1}, {2, 3});
        add_dense_block(P, g, 3, {}, {1, 4, 5});
        add_linear(P, g, 3);
        break;
    case LMI_SPARSE:
        P.vars = 6;
        add_sparse_block(P, g, {0, 1, 2, 3, 4});
        add_dense_block(P, g, 7, {5}, {0, 2});
        add_linear(P, g, 2);
        break;
    case LMI_NO_LINEAR:
        P.vars = 5;
        add_sparse_block(P, g, {4, 3, 2, 1, 0});
        add_dense_block(P, g, 7, {2}, {1, 3});
        break;
    case BMI_TWO_BLOCKS: {
        P.vars = 6;
        P.bilinear = true;
        P.quad = {{0, 0, 1.5}, {1, 3, -0.7}, {2, 2, 0.4}, {4, 5, 0.3}};
        add_dense_block(P, g, 7, {0}, {1, 2});
        // x_6 enters block 0 only through a product with x_2
        P.terms[0].push_back({1, 2, random_full(g, 7, 0.2)});
        P.terms[0].push_back({3, 3, random_few(g, 7, 4, 0.3)});
        P.terms[0].push_back({2, 6, random_few(g, 7, 5, 0.3)});
        add_sparse_block(P, g, {0, 2, 3, 4});
        P.terms[1].push_back({1, 4, random_tridiag(g, 20, 10, 0.2)});
        P.terms[1].push_back({2, 2, random_tridiag(g, 20, 25, 0.2)});
        add_linear(P, g, 2);
        break;
    }
    case LMI_SUBBLOCKS:
        add_subblock_problem(P, g);
        add_linear(P, g, 1);
        break;
    case BMI_SUBBLOCKS:
        add_subblock_problem(P, g);
        P.bilinear = true;
        P.quad = {{0, 0, 1.2}};
        // products that change derivative matrices inside the sub-block pattern
        P.terms[0].push_back({1, 3, {{0, 1, 0.2}, {2, 2, 0.1}}});
        P.terms[0].push_back({5, 5, {{3, 4, -0.2}}});
        P.terms[1].push_back({2, 4, {{1, 2, 0.1}, {4, 4, 0.2}}});
        break;
    case LMI_LOW_RANK:
        P.vars = 5;
        add_low_rank_block(P, g);
        add_dense_block(P, g, 7, {0}, {2, 4});
        add_linear(P, g, 2);
        break;
    case LMI_PANELS:
        // a block large enough for the gradient's column panels (101 is not a
        // multiple of their width) beside small ones done whole
        P.vars = 5;
        add_dense_block(P, g, 101, {}, {0, 1, 2, 3});
        add_dense_block(P, g, 7, {4}, {1});
        add_dense_block(P, g, 3, {}, {2});
        add_linear(P, g, 1);
        break;
    case LMI_SINGLE_ENTRIES:
        P.vars = 6;
        add_single_entry_block(P, g);
        add_dense_block(P, g, 3, {}, {0, 4});
        add_linear(P, g, 1);
        break;
    case LMI_SPARSE_RANK_ONE:
        P.vars = 10;
        add_sparse_rank_one_block(P, g);
        add_dense_block(P, g, 3, {}, {0, 6});
        add_linear(P, g, 1);
        break;
    case LMI_CROWDED_SINGLE_ENTRIES:
        P.vars = 14;
        add_crowded_single_entry_block(P, g, 4, 14);
        add_linear(P, g, 1);
        break;
    case LMI_RANK_ONE:
        P.vars = 5;
        add_rank_one_block(P, g);
        add_dense_block(P, g, 7, {4}, {1});
        add_linear(P, g, 1);
        break;
    case BMI_ONE_BLOCK:
        P.vars = 4;
        P.bilinear = true;
        P.quad = {{0, 1, 0.8}, {3, 3, 1.1}};
        add_dense_block(P, g, 7, {0, 1}, {2});
        P.terms[0].push_back({1, 2, random_full(g, 7, 0.2)});
        P.terms[0].push_back({4, 4, random_full(g, 7, 0.2)});
        P.terms[0].push_back({3, 1, random_few(g, 7, 2, 0.3)});
        add_linear(P, g, 1);
        break;
    }
    P.fobj.resize(P.vars);
    for (double &c : P.fobj) c = g.uni(-1, 1);
    P.flatten();
    return P;
}

// ---------------------------------------------------------------- run environment

Vec *make_vec(const std::vector<double> &a) {
    Vec *v = v_get((int)a.size());
    for (size_t i = 0; i < a.size(); ++i) v->values[i] = a[i];
    return v;
}

// data() of an empty vector need not be null, so an absent array is turned into a definite null
// pointer here.
const int *ptr(const std::vector<int> &a) { return a.empty() ? nullptr : a.data(); }
const double *ptr(const std::vector<double> &a) { return a.empty() ? nullptr : a.data(); }

// The context the tests run the augmented Lagrangian in: a fresh solve's context
// that also counts the calls of counting_block_value.
struct TestContext : AuglagContext {
    int block_value_calls = 0;
};

// The model's block_value, counted in the test context it is handed.
BlockValue counting_block_value(ModelContext &ctx, const Vec *x, int k, double c) {
    // The cast is valid because AuglagEnv owns a TestContext and hands that object to the library.
    // Installing this callback in a plain AuglagContext would make the cast undefined behaviour.
    ++static_cast<TestContext &>(ctx).block_value_calls;
    return block_value(ctx, x, k, c);
}

// Holds the BLAS/LAPACK binding for the lifetime of the holder, as a solve does.
class BlasHold {
public:
    // A failed binding is recorded as a test failure but does not stop construction; tests that
    // cannot go on without it assert held(). The destructor releases only what was acquired, so
    // acquire and release stay balanced.
    BlasHold() : held_(blas_acquire(message_, sizeof message_) == 0) {
        EXPECT_TRUE(held_) << message_;
    }
    ~BlasHold() {
        if (held_) blas_release(false);
    }
    // A copy would release the same acquisition a second time.
    BlasHold(const BlasHold &) = delete;
    BlasHold &operator=(const BlasHold &) = delete;
    bool held() const { return held_; }

private:
    // Must stay declared before held_: members are initialised in declaration order, and the
    // initialiser of held_ passes this buffer to blas_acquire. In the other order the buffer would
    // be cleared after the message had been written.
    char message_[200] = "";
    bool held_;
};

// Builds, in a context of its own, the model of a problem and the containers of
// the penalized problem that the augmented Lagrangian reads, at random penalties
// and multipliers.
class AuglagEnv {
public:
    // The environment keeps a reference to the problem, and the model wraps its flat arrays, so
    // the problem must outlive the environment. Flavor and options are set before init_data, and
    // the containers that depend on block storage come after it, because packed_flags belongs to
    // the model.
    AuglagEnv(Problem &P, unsigned seed) : P_(P), rng_(seed) {
        const Flavor &flavor = P.bilinear ? bmi_flavor() : sdp_flavor();
        ctx.flavor = &flavor;
        ctx.print.failure_line = flavor.failure_line;
        ctx.print.output_switch = 0;
        ctx.print.output_level = 0;
        options_reset(ctx, flavor.n_ioptions);
        int nc = P.constr(), nm = P.mconstr();
        AuglagState &al = ctx.al;
        al.vars = P.vars;
        al.constr = nc;
        al.mconstr = nm;
        bool bil = P.bilinear;
        init_data(ctx, P.vars, nc, nm, ptr(P.msizes), ptr(P.fobj), (int)P.quad.size(),
                  ptr(P.q_col), ptr(P.q_row), ptr(P.q_val), ptr(P.b), ptr(P.bi_dim),
                  ptr(P.bi_idx), ptr(P.bi_val), ptr(P.ai_dim), ptr(P.ai_idx), ptr(P.ai_nzs),
                  ptr(P.ai_val), ptr(P.ai_col), ptr(P.ai_row), bil ? ptr(P.ki_dim) : nullptr,
                  bil ? ptr(P.ki_idx) : nullptr, bil ? ptr(P.kj_idx) : nullptr,
                  bil ? ptr(P.ki_nzs) : nullptr, bil ? ptr(P.ki_val) : nullptr,
                  bil ? ptr(P.ki_col) : nullptr, bil ? ptr(P.ki_row) : nullptr);
        al.cb = model_callbacks();

        // One penalty per linear constraint followed by one per block. The vectors p, u and U here
        // are the copies the dense reference reads; al.p, al.u and al.U hold the same numbers for
        // the code under test.
        p.resize(nc + nm);
        for (double &v : p) v = rng_.uni(0.5, 1.5);
        u.resize(nc);
        for (double &v : u) v = rng_.uni(0.5, 2.0);
        al.p = make_vec(p);
        al.u = make_vec(u);
        al.slopes = v_get(nc);
        // The list has room for all constraints, and at least one slot so that it exists without
        // any. Setting dim to 0 marks it as empty while the storage remains.
        al.fail_list = iv_get(nc + nm > 0 ? nc + nm : 1);
        al.fail_list->dim = 0;

        x.resize(P.vars);
        for (double &v : x) v = rng_.uni(-0.3, 0.3);
        // The structure is read at a random point because the factors of a product term are then
        // nonzero. At x = 0 the derivative of x_1 x_2 K with respect to x_1 is x_2 K = 0, and such
        // a variable could be missed.
        rand_point.resize(P.vars);
        for (double &v : rand_point) v = rng_.uni(-0.3, 0.3);
        Vec *xr = make_vec(rand_point);

        if (nm > 0) {
            const ProblemModel &pm = ctx.model;
            al.sparse_records.assign(nm, nullptr);
            int largest = 0;
            IntVec *sizes = iv_get(nm);
            for (int j = 0; j < nm; ++j) {
                BlockValue bv = al.cb.block_value(ctx, xr, j, 1.0);
                if (pm.packed_flags[j]) al.sparse_records[j] = bv.sparse;
                sizes->values[j] = P.msizes[j];
                largest = std::max(largest, P.msizes[j]);
            }
            al.U = am_get(sizes, pm.packed_flags.data(), 1);
            al.D = am_get(sizes, pm.packed_flags.data(), 1);
            al.barrier = am_get(sizes, pm.packed_flags.data(), 0);
            iv_free(sizes);
            // The work matrices are shared by all blocks, so they take the order of the largest
            // one.
            al.work1 = m_get(largest, largest);
            al.work2 = m_get(largest, largest);
            al.block_vars = aiv_get(nm, 1);
            for (int j = 0; j < nm; ++j) {
                // List j collects the variables whose derivative matrix of block j has entries,
                // including those that enter through products alone. aiv_append counts in `fill`,
                // so the dim of the list is copied from there once the list is complete.
                al.block_vars->lists[j]->dim = 0;
                for (int k = 0; k < P.vars; ++k) {
                    const CoordMat *A = al.cb.block_derivative(ctx, xr, j, k);
                    if (A && A->count > 0) aiv_append(al.block_vars, j, k);
                }
                al.block_vars->lists[j]->dim = al.block_vars->fill->values[j];
            }
            U.resize(nm);
            for (int j = 0; j < nm; ++j) set_multiplier(j, random_spd(P.msizes[j]));
        }
        v_free(xr);
        // Mode 1 selects the dense Hessian, mode 0 the sparse one. Tests of the sparse path have
        // to switch it themselves.
        ctx.sparse_chol.hessian_mode = 1;
    }

    // The containers of the penalized problem are the caller's (the outer method's
    // clean-up releases them in a solve); the context releases the model and the
    // work areas.
    ~AuglagEnv() {
        AuglagState &al = ctx.al;
        v_free(al.p);
        v_free(al.u);
        v_free(al.slopes);
        iv_free(al.fail_list);
        am_free(al.U);
        am_free(al.D);
        am_free(al.barrier);
        m_free(al.work1);
        m_free(al.work2);
        aiv_free(al.block_vars);
        aiv_free(al.map_triplet);
        aiv_free(al.map_outer);
        aiv_free(al.map_block);
        iv_free(al.count_triplet);
        iv_free(al.count_outer);
        iv_free(al.count_block);
        al.sparse_records.clear();
    }

    Dense random_spd(int m) {
        Dense B(m * m), S(m * m, 0.0);
        for (double &v : B) v = rng_.uni(-1, 1);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j) {
                // S is B B'/m plus 0.5 on the diagonal, so its eigenvalues are at least 0.5 up to
                // rounding and the multiplier is positive definite for every draw.
                for (int k = 0; k < m; ++k) S[i * m + j] += B[i * m + k] * B[j * m + k] / m;
                if (i == j) S[i * m + j] += 0.5;
            }
        return S;
    }

    // Writes the multiplier to the reference copy and to the context, which must agree or
    // reference() and value() would describe different functions. A packed block stores the upper
    // triangle only, a dense block both triangles.
    void set_multiplier(int j, const Dense &Uj) {
        int m = P_.msizes[j];
        U[j] = Uj;
        Mat *M = ctx.al.U->mats[j];
        for (int r = 0; r < m; ++r)
            for (int c = 0; c < m; ++c) {
                if (ctx.model.packed_flags[j]) {
                    if (r <= c) M->base[packed_pos(r, c)] = Uj[r * m + c];
                } else {
                    M->rows[r][c] = Uj[r * m + c];
                }
            }
    }

    // The index runs over linear constraints first, so block j is nc + j. The tests that call this
    // have no linear constraints and can pass the block number directly.
    void set_penalty(int k, double v) {
        p[k] = v;
        ctx.al.p->values[k] = v;
    }

    double reference(const std::vector<double> &pt) const { return ref_F(P_, pt, p, u, U); }

    double value(const std::vector<double> &pt) {
        Vec *v = make_vec(pt);
        double F = auglag_value(ctx, v);
        v_free(v);
        return F;
    }

    // Value and gradient are evaluated at the same point in this order, and the Hessian wrappers
    // below continue the chain. Intermediate results travel through the context and not through
    // arguments, which is why those wrappers compute a gradient they do not otherwise use.
    std::vector<double> gradient(const std::vector<double> &pt) {
        Vec *v = make_vec(pt);
        auglag_value(ctx, v);
        Vec *g = auglag_gradient(ctx, v, nullptr);
        std::vector<double> out(g->values, g->values + g->dim);
        v_free(g);
        v_free(v);
        return out;
    }

    // Full symmetric Hessian from the dense assembly (upper triangle).
    Dense dense_hessian(const std::vector<double> &pt) {
        int n = P_.vars;
        Vec *v = make_vec(pt);
        auglag_value(ctx, v);
        Vec *g = auglag_gradient(ctx, v, nullptr);
        // The mode decides the type behind the returned void pointer, so it must be 1 for the cast
        // to Mat to hold. It stays at 1 afterwards; a caller in the middle of sparse work has to
        // set it back to 0.
        ctx.sparse_chol.hessian_mode = 1;
        Mat *H = static_cast<Mat *>(auglag_hessian(ctx, v, nullptr, nullptr));
        Dense out(n * n);
        for (int i = 0; i < n; ++i)
            for (int j = i; j < n; ++j) out[i * n + j] = out[j * n + i] = H->rows[i][j];
        m_free(H);
        v_free(g);
        v_free(v);
        return out;
    }

    std::vector<double> hessian_vector(const std::vector<double> &pt,
                                       const std::vector<double> &dir) {
        Vec *v = make_vec(pt);
        Vec *d = make_vec(dir);
        Vec *y = v_get(P_.vars);
        auglag_value(ctx, v);
        Vec *g = auglag_gradient(ctx, v, nullptr);
        auglag_hessian_vector(ctx, v, d, y);
        std::vector<double> out(y->values, y->values + y->dim);
        v_free(g);
        v_free(y);
        v_free(d);
        v_free(v);
        return out;
    }

    // Declared first so that the binding is acquired before the context is built and released
    // after it has been destroyed.
    BlasHold blas;
    TestContext ctx;
    Problem &P_;
    Rng rng_;
    std::vector<double> x, rand_point, p, u;
    std::vector<Dense> U;
};

double max_abs(const std::vector<double> &a) {
    double m = 0.0;
    for (double v : a) m = std::max(m, std::fabs(v));
    return m;
}

double rel_diff(const std::vector<double> &a, const std::vector<double> &b) {
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    // The scale is the largest entry of b but at least 1, so the measure is relative for large
    // references and absolute for small ones. A difference of 1e-6 against a largest entry of 100
    // gives 1e-8, against 0.01 it stays 1e-6.
    return d / std::max(1.0, max_abs(b));
}

// ---------------------------------------------------------------- phi

TEST(AuglagPhi, BothBranchesAgainstTheirFormulas) {
    struct Case {
        double t, value, slope, curv;
    };
    // The point -0.5 belongs to the quadratic branch. For t = -4 the logarithmic branch has slope
    // -1/(4t) = 1/16 and curvature 1/(4t^2) = 1/64.
    const Case cases[] = {
        {0.0, 0.0, 1.0, 1.0},
        {-0.5, -0.375, 0.5, 1.0},
        {-1.0, -0.25 * std::log(2.0) - 0.375, 0.25, 0.25},
        {2.0, 4.0, 3.0, 1.0},
        {-4.0, -0.25 * std::log(8.0) - 0.375, 1.0 / 16.0, 1.0 / 64.0},
    };
    for (const Case &c : cases) {
        EXPECT_DOUBLE_EQ(phi_value(c.t), c.value) << c.t;
        EXPECT_DOUBLE_EQ(phi_slope(c.t), c.slope) << c.t;
        EXPECT_DOUBLE_EQ(phi_curv(c.t), c.curv) << c.t;
    }
}

TEST(AuglagPhi, BranchesJoinWithEqualValueSlopeAndCurvature) {
    // Lies just inside the logarithmic branch. The curvature changes fastest there, by about 4e-12
    // over this step, so the tolerance of 1e-11 admits the step but not a jump at the joint.
    const double t = -0.5 - 1e-12;
    EXPECT_NEAR(phi_value(t), -0.375, 1e-11);
    EXPECT_NEAR(phi_slope(t), 0.5, 1e-11);
    EXPECT_NEAR(phi_curv(t), 1.0, 1e-11);
    EXPECT_DOUBLE_EQ(-0.25 * std::log(1.0) - 0.375, phi_value(-0.5));
}

TEST(AuglagRule, DerivativeMatrixSparseThreshold) {
    // The arguments are the entry count and the block order. Sixteen entries are dense at order 30
    // and sparse at order 32, which brackets the limit that depends on the order; 28 entries at
    // order 7 are a full upper triangle.
    EXPECT_TRUE(derivative_is_sparse(15, 1000));
    EXPECT_FALSE(derivative_is_sparse(16, 30));
    EXPECT_TRUE(derivative_is_sparse(16, 32));
    EXPECT_TRUE(derivative_is_sparse(0, 1));
    EXPECT_FALSE(derivative_is_sparse(28, 7));
}

// ---------------------------------------------------------------- random problems

struct KindCase {
    Kind kind;
    const char *name;
};

class AuglagRandom : public ::testing::TestWithParam<KindCase> {};

TEST_P(AuglagRandom, ValueMatchesDenseReference) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        Problem P = make_problem(GetParam().kind, seed);
        // The problem depends on the seed alone, while each test adds its own offset for
        // penalties, multipliers and points. The tests therefore share problems but exercise them
        // at different data.
        AuglagEnv env(P, 100 + seed);
        for (int trial = 0; trial < 3; ++trial) {
            std::vector<double> pt = trial == 0 ? env.x : env.rand_point;
            if (trial == 2)
                for (double &v : pt) v *= -0.5;
            double F = env.value(pt);
            double R = env.reference(pt);
            // If the point were outside the barrier's domain, both sides could be 1e40 and agree
            // without testing anything.
            ASSERT_LT(R, 1e39);
            EXPECT_NEAR(F, R, 1e-11 * std::max(1.0, std::fabs(R))) << "seed " << seed;
        }
        // the failing-block list is emptied by a finite evaluation
        if (P.mconstr() > 0) {
            EXPECT_EQ(env.ctx.al.fail_list->dim, 0);
        }
    }
}

TEST_P(AuglagRandom, GradientMatchesCentralDifferences) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        Problem P = make_problem(GetParam().kind, seed);
        AuglagEnv env(P, 200 + seed);
        std::vector<double> g = env.gradient(env.x);
        std::vector<double> fd(P.vars);
        const double h = 1e-5;
        for (int k = 0; k < P.vars; ++k) {
            std::vector<double> xp = env.x, xm = env.x;
            xp[k] += h;
            xm[k] -= h;
            fd[k] = (env.reference(xp) - env.reference(xm)) / (2 * h);
        }
        // the quotients of the order-101 block's F carry about ten times the
        // rounding of the order-7 ones: the differences, not the gradient, limit it
        const double tol = GetParam().kind == LMI_PANELS ? 1e-7 : 1e-8;
        EXPECT_LT(rel_diff(g, fd), tol) << "seed " << seed;

        // linear slopes kept for the multiplier update
        env.gradient(env.x);
        for (int i = 0; i < P.constr(); ++i) {
            double t = ref_lin(P, i, env.x) / env.p[i];
            double s = t >= -0.5 ? 1 + t : -1 / (4 * t);
            EXPECT_NEAR(env.ctx.al.slopes->values[i], s, 1e-14);
        }
    }
}

TEST_P(AuglagRandom, HessianMatchesDifferencesOfGradient) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        Problem P = make_problem(GetParam().kind, seed);
        AuglagEnv env(P, 300 + seed);
        int n = P.vars;
        Dense H = env.dense_hessian(env.x);
        Dense fd(n * n);
        const double h = 1e-5;
        for (int k = 0; k < n; ++k) {
            std::vector<double> xp = env.x, xm = env.x;
            xp[k] += h;
            xm[k] -= h;
            // These differences use the gradient under test, so this check is only as good as
            // GradientMatchesCentralDifferences. Each k fills one column of fd.
            std::vector<double> gp = env.gradient(xp), gm = env.gradient(xm);
            for (int i = 0; i < n; ++i) fd[i * n + k] = (gp[i] - gm[i]) / (2 * h);
        }
        EXPECT_LT(rel_diff(H, fd), 1e-7) << "seed " << seed;
    }
}

// A linear problem's blocks keep the gathered form of their sparse matrices from the
// first assembly: a second assembly at the same point, and one at another point, give
// bit for bit the Hessian a context assembling for the first time gives there.
TEST_P(AuglagRandom, ReassembledHessianIsTheFreshOne) {
    for (unsigned seed = 1; seed <= 2; ++seed) {
        Problem P = make_problem(GetParam().kind, seed);
        AuglagEnv warm(P, 500 + seed);
        const Dense first = warm.dense_hessian(warm.x);
        EXPECT_EQ(warm.dense_hessian(warm.x), first) << "seed " << seed << ": same point";
        std::vector<double> other = warm.x;
        for (size_t k = 0; k < other.size(); ++k) other[k] += 1e-3 * (double)(k % 3);
        const Dense again = warm.dense_hessian(other);
        AuglagEnv fresh(P, 500 + seed);
        EXPECT_EQ(again, fresh.dense_hessian(other)) << "seed " << seed << ": another point";
    }
}

TEST_P(AuglagRandom, HessianVectorProductMatchesAssembledHessian) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        Problem P = make_problem(GetParam().kind, seed);
        AuglagEnv env(P, 400 + seed);
        int n = P.vars;
        Dense H = env.dense_hessian(env.x);
        std::vector<double> dir(n);
        for (double &v : dir) v = env.rng_.uni(-1, 1);
        dir[0] = 0.0; // a zero weight must not drop the other terms
        std::vector<double> y = env.hessian_vector(env.x, dir);
        std::vector<double> ref(n, 0.0);
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < n; ++k) ref[i] += H[i * n + k] * dir[k];
        EXPECT_LT(rel_diff(y, ref), 1e-12) << "seed " << seed;
    }
}

TEST_P(AuglagRandom, SparseAssemblyMatchesDenseEntryByEntry) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        Problem P = make_problem(GetParam().kind, seed);
        AuglagEnv env(P, 500 + seed);
        int n = P.vars;
        Dense Hd = env.dense_hessian(env.x);

        // Structure once at another point, order it, build the maps.
        Vec *xr = make_vec(env.rand_point);
        Vec *xv = make_vec(env.x);
        // Needed because dense_hessian left the mode at 1. With both structure arguments null, the
        // call creates the sparse pattern, here at a different point from the one evaluated later,
        // to show that the pattern does not depend on x.
        env.ctx.sparse_chol.hessian_mode = 0;
        SparseMat *S = static_cast<SparseMat *>(auglag_hessian(env.ctx, xr, nullptr, nullptr));
        ASSERT_NE(S, nullptr);
        NgPeyton *R = Order(env.ctx.sparse_chol, S, 0);
        ASSERT_NE(R, nullptr);
        // the ordering may find the pattern dense enough to prefer the dense
        // Newton matrix; the sparse path is what is tested here
        env.ctx.sparse_chol.hessian_mode = 0;
        auglag_hessian_map(env.ctx, xr, S, R);
        EXPECT_EQ(env.ctx.al.count_triplet, nullptr);

        // Numeric pass at x.
        auglag_value(env.ctx, xv);
        Vec *g = auglag_gradient(env.ctx, xv, nullptr);
        // The given S is returned, but the numbers are written to R->anz in the ordered structure,
        // which is where the comparison reads them.
        void *same = auglag_hessian(env.ctx, xv, S, R);
        EXPECT_EQ(same, S);

        Dense Hs(n * n, 0.0);
        for (int r = 0; r < n; ++r) {
            // xadj and adj are 1-based, hence the shifts: if xadj[0] is 1 and xadj[1] is 4, row 0
            // occupies positions 0 to 2. A row lists the columns of both triangles, so Hs is
            // compared with the full matrix.
            for (int q = R->xadj[r] - 1; q < R->xadj[r + 1] - 1; ++q) {
                int c = R->adj[q] - 1;
                Hs[r * n + c] += R->anz[q];
            }
        }
        EXPECT_LT(rel_diff(Hs, Hd), 1e-13) << "seed " << seed;
        // the structure holds every nonzero of the Hessian, in both triangles
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c)
                if (Hd[r * n + c] != 0.0) {
                    EXPECT_GE(sprow_find(&S->rows[r], c), 0) << r << "," << c;
                }

        // A second numeric pass at another point reproduces that point's dense matrix.
        std::vector<double> x2 = env.x;
        for (double &v : x2) v *= 0.7;
        Dense Hd2 = env.dense_hessian(x2);
        // The dense reference for x2 has just switched the mode, so it is set back, and value and
        // gradient are run again before the numeric pass. The pass reuses S, R and the maps;
        // values left in R from the first point would show up as a mismatch.
        env.ctx.sparse_chol.hessian_mode = 0;
        Vec *xv2 = make_vec(x2);
        auglag_value(env.ctx, xv2);
        auglag_gradient(env.ctx, xv2, g);
        auglag_hessian(env.ctx, xv2, S, R);
        std::fill(Hs.begin(), Hs.end(), 0.0);
        for (int r = 0; r < n; ++r)
            for (int q = R->xadj[r] - 1; q < R->xadj[r + 1] - 1; ++q)
                Hs[r * n + R->adj[q] - 1] += R->anz[q];
        EXPECT_LT(rel_diff(Hs, Hd2), 1e-13) << "seed " << seed;

        v_free(xv2);
        v_free(g);
        ngpeyton_free(R);
        sp_free(S);
        v_free(xv);
        v_free(xr);
        env.ctx.sparse_chol.hessian_mode = 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AuglagRandom,
                         ::testing::Values(KindCase{LMI_DENSE, "lmi_dense"},
                                           KindCase{LMI_SPARSE, "lmi_sparse"},
                                           KindCase{LMI_NO_LINEAR, "lmi_no_linear"},
                                           KindCase{BMI_TWO_BLOCKS, "bmi_two_blocks"},
                                           KindCase{BMI_ONE_BLOCK, "bmi_one_block"},
                                           KindCase{LMI_SUBBLOCKS, "lmi_subblocks"},
                                           KindCase{BMI_SUBBLOCKS, "bmi_subblocks"},
                                           KindCase{LMI_LOW_RANK, "lmi_low_rank"},
                                           KindCase{LMI_PANELS, "lmi_panels"},
                                           KindCase{LMI_RANK_ONE, "lmi_rank_one"},
                                           KindCase{LMI_SINGLE_ENTRIES, "lmi_single_entries"},
                                           KindCase{LMI_CROWDED_SINGLE_ENTRIES,
                                                    "lmi_crowded_single_entries"},
                                           KindCase{LMI_SPARSE_RANK_ONE, "lmi_sparse_rank_one"}),
                         [](const ::testing::TestParamInfo<KindCase> &i) {
                             return std::string(i.param.name);
                         });

// A large dense block computes its weights from a Cholesky factor of its multiplier,
// made again only when the multiplier changed, and from the multiplier itself when
// it has no factor. Each case against the central differences of the reference
// with the multiplier in force: a fresh positive definite one, another after a
// gradient with the first (a factor kept from before would be stale), one without
// a factor (rank 40 of 101, shifted a little below zero so that no rounding lets it
// factor), and the first again after that one.
TEST(AuglagLargeBlockWeights, FollowTheMultiplierInForce) {
    Problem P = make_problem(LMI_PANELS, 4);
    AuglagEnv env(P, 91);
    const int m = P.msizes[0];
    auto no_factor = [&]() {
        Dense B(m * 40), S(m * m, 0.0);
        for (double &v : B) v = env.rng_.uni(-1, 1);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j) {
                for (int k = 0; k < 40; ++k) S[i * m + j] += B[i * 40 + k] * B[j * 40 + k] / 40;
                if (i == j) S[i * m + j] -= 1e-3;
            }
        return S;
    };
    const Dense first = env.U[0], second = env.random_spd(m), low = no_factor();
    const struct {
        const char *name;
        const Dense *U;
    } cases[] = {{"first", &first}, {"second", &second}, {"without a factor", &low}, {"first again", &first}};
    for (const auto &c : cases) {
        env.set_multiplier(0, *c.U);
        const std::vector<double> g = env.gradient(env.x);
        std::vector<double> fd(P.vars);
        const double h = 1e-5;
        for (int k = 0; k < P.vars; ++k) {
            std::vector<double> xp = env.x, xm = env.x;
            xp[k] += h;
            xm[k] -= h;
            fd[k] = (env.reference(xp) - env.reference(xm)) / (2 * h);
        }
        EXPECT_LT(rel_diff(g, fd), 1e-7) << c.name;
        // and the same with the work split among threads
        ThreadPool pool(3);
        env.ctx.pool = &pool;
        EXPECT_EQ(env.gradient(env.x), g) << c.name << ", 3 threads";
        env.ctx.pool = nullptr;
    }
}

// The value and the gradient split their block work among the threads of a pool
// (dense blocks one piece each, a large block's weights in column panels); every
// piece writes its own storage and the shares are summed in block order, so the
// results are bit for bit those of the calling thread alone.
TEST(AuglagThreads, ValueAndGradientDoNotDependOnThePool) {
    for (Kind kind : {LMI_PANELS, LMI_DENSE, LMI_SPARSE, BMI_TWO_BLOCKS}) {
        Problem P = make_problem(kind, 5);
        AuglagEnv env(P, 77);
        const double F1 = env.value(env.x);
        const std::vector<double> g1 = env.gradient(env.x);
        for (int threads : {2, 4}) {
            ThreadPool pool(threads);
            env.ctx.pool = &pool;
            const double Fp = env.value(env.x);
            const std::vector<double> gp = env.gradient(env.x);
            env.ctx.pool = nullptr;
            EXPECT_EQ(Fp, F1) << "kind " << kind << ", " << threads << " threads";
            EXPECT_EQ(gp, g1) << "kind " << kind << ", " << threads << " threads";
        }
    }
}

// A linear constraint and a random objective, and the problem flattened.
void finish_pool_problem(Problem &P, Rng &g) {
    add_linear(P, g, 1);
    P.fobj.resize(P.vars);
    for (double &c : P.fobj) c = g.uni(-1, 1);
    P.flatten();
}

// Twelve dense blocks of order 8 with matrix(g, b, k) of block b for each of 80
// variables k (with `dense_beside` one more block of full matrices of three
// variables), then finish_pool_problem.
Problem small_blocks_problem(unsigned seed,
                             const std::function<std::vector<Entry>(Rng &, int, int)> &matrix,
                             bool dense_beside = false) {
    Rng g(seed);
    Problem P;
    P.vars = 80;
    for (int b = 0; b < 12; ++b) {
        P.msizes.push_back(8);
        std::vector<MatrixData> ms;
        ms.push_back({0, negative_constant(g, 8)});
        for (int k = 0; k < P.vars; ++k) ms.push_back({k + 1, matrix(g, b, k)});
        P.mats.push_back(ms);
        P.terms.emplace_back();
    }
    if (dense_beside) add_dense_block(P, g, 6, {3, 40, 77}, {});
    finish_pool_problem(P, g);
    return P;
}

// Many small dense blocks with one- and two-entry matrices of every variable (a
// truss-like problem, large enough that the blocks' pairs are computed on the pool
// side by side).
Problem many_small_blocks(unsigned seed) {
    return small_blocks_problem(seed, [](Rng &g, int b, int k) {
        return random_few(g, 8, 1 + (k + b) % 2, 0.3);
    });
}

// The same with matrices that are u u' on two or three indices among single
// entries, diagonal and off-diagonal, in every block: the pairs of a rank-one matrix
// take their own form whichever loop forms them. With `dense_beside`, one more block
// with full matrices, which is not batched: the batched blocks' values are then
// formed apart and added in the loop over the blocks.
Problem many_small_rank_one_blocks(unsigned seed, bool dense_beside = false) {
    return small_blocks_problem(seed, [](Rng &g, int b, int k) {
        if ((k + b) % 3 != 0) return random_few(g, 8, 1, 0.3);
        const int i = (k + b) % 8, j = (k + 3 * b + 1) % 8, l = (k + 5) % 8;
        std::vector<int> idx = {i};
        if (j != i) idx.push_back(j);
        if (l != i && l != j) idx.push_back(l);
        std::sort(idx.begin(), idx.end());
        return sparse_rank_one(g, idx, 1.0, 0.2, 0.6);
    }, dense_beside);
}

// One block of order m: a negative definite constant and matrix(g, k) for every
// variable k, then finish_pool_problem.
Problem one_block_problem(unsigned seed, int vars, int m,
                          const std::function<std::vector<Entry>(Rng &, int)> &matrix) {
    Rng g(seed);
    Problem P;
    P.vars = vars;
    P.msizes.push_back(m);
    std::vector<MatrixData> ms;
    ms.push_back({0, negative_constant(g, m)});
    for (int k = 0; k < P.vars; ++k) ms.push_back({k + 1, matrix(g, k)});
    P.mats.push_back(ms);
    P.terms.emplace_back();
    finish_pool_problem(P, g);
    return P;
}

// One dense block of order 40 with 25 dense derivative matrices and 5 single-entry
// ones among them: the pool forms the products in groups, fewer to a group the more
// threads there are (8 with 2 or 3 threads, 4 with 8, 2 with 15, one product alone with
// 30), each group with the pairs of every matrix of the block, the last group short.
Problem dense_products_block(unsigned seed) {
    const int m = 40;
    return one_block_problem(seed, 30, m, [](Rng &g, int k) {
        return k % 6 == 5 ? random_few(g, m, 1, 0.3) : random_full(g, m, 0.1);
    });
}

// The Newton matrix assembled on pools of several sizes is bit for bit the one of the
// calling thread alone.
TEST(AuglagThreads, HessianDoesNotDependOnThePool) {
    struct Case {
        const char *name;
        Problem P;
        int batched; // blocks whose pairs the pool must have computed side by side
    };
    Case cases[] = {{"many small blocks", many_small_blocks(3), 12},
                    {"many small blocks with rank-one matrices", many_small_rank_one_blocks(4), 12},
                    {"small blocks beside a dense one", many_small_rank_one_blocks(6, true), 12},
                    {"dense block products", dense_products_block(5), 0}};
    for (Case &c : cases) {
        AuglagEnv env(c.P, 21);
        const Dense H1 = env.dense_hessian(env.x);
        for (int threads : {2, 3, 8, 15, 30}) {
            ThreadPool pool(threads);
            env.ctx.pool = &pool;
            const Dense Hp = env.dense_hessian(env.x);
            int batched = 0;
            for (unsigned char b : env.ctx.aw.batched) batched += b;
            env.ctx.pool = nullptr;
            EXPECT_EQ(batched, c.batched) << c.name << ", " << threads << " threads";
            EXPECT_EQ(Hp, H1) << c.name << ", " << threads << " threads";
        }
    }
}

// A theta-like block: order 200, 1500 matrices of one entry each (most of them off
// the diagonal), large enough that the Hessian-vector product forms E Z^-1 by bands of
// rows on the pool and its terms by runs of matrices.
Problem single_entry_block(unsigned seed) {
    const int m = 200;
    return one_block_problem(seed, 1500, m, [](Rng &g, int) {
        int r = std::min(m - 1, (int)g.uni(0, m)), c = std::min(m - 1, (int)g.uni(0, m));
        if (r > c) std::swap(r, c);
        return std::vector<Entry>{{r, c, g.uni(-0.3, 0.3)}};
    });
}

TEST(AuglagThreads, HessianVectorProductDoesNotDependOnThePool) {
    Problem P = single_entry_block(7);
    AuglagEnv env(P, 25);
    std::vector<double> dir(P.vars);
    for (double &v : dir) v = env.rng_.uni(-1, 1);
    const std::vector<double> y1 = env.hessian_vector(env.x, dir);
    for (int threads : {2, 3, 8, 15}) {
        ThreadPool pool(threads);
        env.ctx.pool = &pool;
        const std::vector<double> yp = env.hessian_vector(env.x, dir);
        env.ctx.pool = nullptr;
        EXPECT_EQ(yp, y1) << threads << " threads";
    }
}

TEST(AuglagRandomSetup, SparseKindsReallyHaveSparseBlocks) {
    const Kind kinds[] = {LMI_SPARSE, LMI_NO_LINEAR, BMI_TWO_BLOCKS};
    for (Kind k : kinds) {
        Problem P = make_problem(k, 1);
        AuglagEnv env(P, 1);
        // In these problems order 20 occurs for the tridiagonal blocks alone, so the order tells
        // which storage to expect. If the model stopped packing them, the random tests would still
        // pass but no longer cover sparse blocks.
        for (int j = 0; j < P.mconstr(); ++j)
            EXPECT_EQ(env.ctx.model.packed_flags[j], P.msizes[j] == 20 ? 1 : 0) << k << " block " << j;
    }
}

// The sub-block kinds exist to drive both blocks (sparse and dense) through the
// index-set formulation of the sparse pairs; the tests above check its numbers.
TEST(AuglagRandomSetup, SubblockKindsUseIndexSets) {
    const Kind kinds[] = {LMI_SUBBLOCKS, BMI_SUBBLOCKS};
    for (Kind k : kinds) {
        Problem P = make_problem(k, 1);
        AuglagEnv env(P, 1);
        EXPECT_EQ(env.ctx.model.packed_flags[0], 1) << k;
        EXPECT_EQ(env.ctx.model.packed_flags[1], 0) << k;
        // The counter is filled during the assembly, so a Hessian has to be formed before it is
        // read.
        env.dense_hessian(env.x);
        EXPECT_EQ(env.ctx.aw.index_blocks, 2) << k;
    }
}

// The low-rank kind exists to drive its block's dense-treated matrices through the
// cover form (one or two covering indices), and the fully dense one through the
// dense products; the tests above check the Hessian either way.
TEST(AuglagRandomSetup, LowRankKindUsesCoverForms) {
    Problem P = make_problem(LMI_LOW_RANK, 1);
    AuglagEnv env(P, 1);
    const ProblemModel &M = env.ctx.model;
    std::vector<int> covers;
    for (int t = M.mat_start->values[0]; t < M.mat_start->values[1]; ++t)
        covers.push_back(M.mats[t]->cover_count);
    // In the order of add_low_rank_block: the constant matrix, one listed row, two pairs of rows,
    // the full matrix and the one with three entries. Zero stands for a matrix without a cover
    // form.
    EXPECT_EQ(covers, (std::vector<int>{0, 1, 2, 2, 0, 0}));
}

TEST(AuglagRandomSetup, RankOneKindUsesRankOneForms) {
    Problem P = make_problem(LMI_RANK_ONE, 1);
    AuglagEnv env(P, 1);
    const ProblemModel &M = env.ctx.model;
    std::vector<int> forms;
    for (int t = M.mat_start->values[0]; t < M.mat_start->values[1]; ++t)
        forms.push_back(M.mats[t]->rank1 ? (M.mats[t]->rank1_sign > 0 ? 1 : -1) : 0);
    // the constant matrix, +v v', -u u', a rank-two sum, a sparse matrix
    EXPECT_EQ(forms, (std::vector<int>{0, 1, -1, 0, 0}));
}

// ---------------------------------------------------------------- closed forms

// Order-1 block A = a0 + a x_1 with U = (mu).
TEST(AuglagOrderOne, LinearBlockTerms) {
    const double a0 = -0.5, a = 0.8, mu = 1.7, pen = 0.6;
    Problem P;
    P.vars = 2;
    P.fobj = {0.0, 0.0};
    P.msizes = {1};
    P.mats = {{{0, {{0, 0, a0}}}, {2, {{0, 0, a}}}}};
    P.flatten();
    AuglagEnv env(P, 7);
    env.set_penalty(0, pen);
    env.set_multiplier(0, {mu});
    std::vector<double> x = {0.3, -0.4};
    // With F = pi^2 mu / Z - pi mu and dZ/dx = -a, the gradient is pi^2 mu a / Z^2 and the second
    // derivative 2 pi^2 mu a^2 / Z^3. Here pi = 1.2 and Z = 1.2 + 0.5 + 0.32 = 2.02. The matrix
    // has index 2, so x[0] must get zeros.
    double pi = 2 * pen;
    double Z = pi - a0 - a * x[1];
    EXPECT_NEAR(env.value(x), pi * pi * mu / Z - pi * mu, 1e-14);
    std::vector<double> g = env.gradient(x);
    EXPECT_NEAR(g[0], 0.0, 1e-15);
    EXPECT_NEAR(g[1], pi * pi * mu * a / (Z * Z), 1e-14);
    Dense H = env.dense_hessian(x);
    EXPECT_NEAR(H[3], 2 * pi * pi * mu * a * a / (Z * Z * Z), 1e-14);
    EXPECT_EQ(H[0], 0.0);
    EXPECT_EQ(H[1], 0.0);
}

// Order-1 block A = a0 + kappa x_0 x_1 with U = (mu).
TEST(AuglagOrderOne, BilinearBlockTerms) {
    const double a0 = -0.5, kappa = 0.9, mu = 1.3, pen = 0.7;
    Problem P;
    P.vars = 2;
    P.bilinear = true;
    P.fobj = {0.0, 0.0};
    P.msizes = {1};
    P.mats = {{{0, {{0, 0, a0}}}}};
    P.terms = {{{1, 2, {{0, 0, kappa}}}}};
    P.flatten();
    AuglagEnv env(P, 8);
    env.set_penalty(0, pen);
    env.set_multiplier(0, {mu});
    std::vector<double> x = {0.4, -0.6};
    double pi = 2 * pen;
    double Z = pi - a0 - kappa * x[0] * x[1];
    double D = pi * pi * mu / (Z * Z);
    std::vector<double> g = env.gradient(x);
    EXPECT_NEAR(g[0], D * kappa * x[1], 1e-14);
    EXPECT_NEAR(g[1], D * kappa * x[0], 1e-14);
    Dense H = env.dense_hessian(x);
    EXPECT_NEAR(H[0], 2 * D * kappa * x[1] * kappa * x[1] / Z, 1e-14);
    // The mixed entry has an extra kappa D because x_0 x_1 itself has a second derivative. The
    // diagonal entries lack it, since the product is linear in each variable taken alone.
    EXPECT_NEAR(H[1], 2 * D * (kappa * x[1]) * (kappa * x[0]) / Z + kappa * D, 1e-14);
    EXPECT_NEAR(H[3], 2 * D * kappa * x[0] * kappa * x[0] / Z, 1e-14);
}

// A block with A(x) = 0 and U = I contributes pi^2 m / pi - pi m = 0.
TEST(AuglagOrderOne, ZeroBlockWithIdentityMultiplierAddsNothing) {
    Problem P;
    P.vars = 1;
    P.fobj = {2.0};
    P.msizes = {3};
    P.mats = {{{1, {{0, 1, 1.0}}}}};
    P.flatten();
    AuglagEnv env(P, 9);
    env.set_multiplier(0, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    EXPECT_NEAR(env.value({0.0}), 0.0, 1e-14);
}

TEST(AuglagNoConstraints, GradientAndHessianAreThoseOfTheObjective) {
    Problem P;
    P.vars = 3;
    P.bilinear = true;
    P.fobj = {1.0, -2.0, 0.5};
    P.quad = {{0, 0, 2.0}, {0, 2, -1.0}, {1, 1, 0.5}};
    P.flatten();
    AuglagEnv env(P, 10);
    std::vector<double> x = {0.5, -1.0, 2.0};
    EXPECT_NEAR(env.value(x), ref_obj(P, x), 1e-14);
    std::vector<double> g = env.gradient(x);
    EXPECT_NEAR(g[0], 1.0 + 4.0 * x[0] - 2.0 * x[2], 1e-14);
    EXPECT_NEAR(g[1], -2.0 + 1.0 * x[1], 1e-14);
    EXPECT_NEAR(g[2], 0.5 - 2.0 * x[0], 1e-14);
    Dense H = env.dense_hessian(x);
    const Dense expect = {4, 0, -2, 0, 1, 0, -2, 0, 0};
    for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(H[i], expect[i]) << i;
}

TEST(AuglagLinear, ZeroMultiplierContributesNothing) {
    Problem P;
    P.vars = 2;
    P.fobj = {1.0, 1.0};
    P.lin = {{{0, 1.0}, {1, 2.0}}};
    P.b = {0.5};
    P.flatten();
    AuglagEnv env(P, 11);
    // The multiplier is zeroed in the context and in the reference copy so that the two stay
    // equal. What remains is the objective, 0.2 + 0.1 = 0.3, although the constraint value -0.1 is
    // close to the boundary.
    env.ctx.al.u->values[0] = 0.0;
    env.u[0] = 0.0;
    std::vector<double> x = {0.2, 0.1};
    EXPECT_DOUBLE_EQ(env.value(x), 0.3);
    std::vector<double> g = env.gradient(x);
    EXPECT_DOUBLE_EQ(g[0], 1.0);
    EXPECT_DOUBLE_EQ(g[1], 1.0);
    Dense H = env.dense_hessian(x);
    for (double h : H) EXPECT_EQ(h, 0.0);
}

// ---------------------------------------------------------------- block tests

// Block 0 dense of order 3, block 1 sparse (diagonal of order 20); each has one
// eigenvalue `lam` and the rest at -1.
Problem two_known_blocks(double lam0, double lam1) {
    Problem P;
    P.vars = 1;
    P.fobj = {1.0};
    P.msizes = {3, 20};
    // dense block: rotation of diag(lam0, -1, -1) -> full matrix
    const double c = std::cos(0.3), s = std::sin(0.3);
    // Rotating the diagonal matrix fills the leading 2 x 2 part but leaves the eigenvalues as they
    // were, so the largest one is known exactly while the block is not diagonal.
    double Q[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
    double d[3] = {lam0, -1.0, -1.0};
    std::vector<Entry> e;
    for (int r = 0; r < 3; ++r)
        for (int k = r; k < 3; ++k) {
            double v = 0;
            for (int t = 0; t < 3; ++t) v += Q[r][t] * d[t] * Q[k][t];
            e.push_back({r, k, v});
        }
    std::vector<Entry> e1;
    for (int r = 0; r < 20; ++r) e1.push_back({r, r, r == 7 ? lam1 : -1.0});
    // The small matrices of x_1 give each block a variable. The tests evaluate at x = 0, where
    // they add nothing and the eigenvalues are those of the constant matrices.
    P.mats = {{{0, e}, {1, {{0, 0, 0.1}}}}, {{0, e1}, {1, {{3, 3, 0.1}}}}};
    P.flatten();
    return P;
}

TEST(AuglagBlocks, IndefiniteBarrierGivesBigAndIsListed) {
    struct Case {
        int bad;
    };
    for (Case cs : {Case{0}, Case{1}}) {
        Problem P = two_known_blocks(1.0, 1.0);
        AuglagEnv env(P, 12);
        ASSERT_EQ(env.ctx.model.packed_flags[1], 1);
        // pi = 2 p: 0.5 below the eigenvalue 1 for the bad block, 4 for the good
        env.set_penalty(cs.bad, 0.25);
        // The bad block then has 0.5 - 1 = -0.5 as the smallest eigenvalue of Z and the good one 4
        // - 1 = 3, so exactly one block fails.
        env.set_penalty(1 - cs.bad, 2.0);
        Vec *x = make_vec({0.0});
        EXPECT_EQ(auglag_value(env.ctx, x), 1e40);
        // block_scan returns the number of failing blocks and lists them, block_test returns 1 for
        // a failing block, and block_recheck returns the index of a listed block that still fails,
        // or -1 if there is none.
        EXPECT_EQ(block_scan(env.ctx, x), 1);
        ASSERT_EQ(env.ctx.al.fail_list->dim, 1);
        EXPECT_EQ(env.ctx.al.fail_list->values[0], cs.bad);
        EXPECT_EQ(block_test(env.ctx, x, cs.bad), 1);
        EXPECT_EQ(block_test(env.ctx, x, 1 - cs.bad), 0);
        EXPECT_EQ(block_recheck(env.ctx, x), cs.bad);
        // a finite value empties the list again
        env.set_penalty(cs.bad, 2.0);
        EXPECT_EQ(block_recheck(env.ctx, x), -1);
        EXPECT_LT(auglag_value(env.ctx, x), 1e39);
        EXPECT_EQ(env.ctx.al.fail_list->dim, 0);
        EXPECT_EQ(block_scan(env.ctx, x), 0);
        v_free(x);
    }
}

TEST(AuglagBlocks, SingularDenseBarrierGivesBig) {
    Problem P = two_known_blocks(1.0, -1.0);
    AuglagEnv env(P, 13);
    env.set_penalty(0, 0.5); // pi = 1 = largest eigenvalue: Z singular
    env.set_penalty(1, 2.0);
    Vec *x = make_vec({0.0});
    double F = auglag_value(env.ctx, x);
    // rounding may leave a tiny positive pivot; then the value is huge anyway
    EXPECT_TRUE(F == 1e40 || F > 1e10) << F;
    v_free(x);
}

TEST(AuglagBlocks, RecheckOfEmptyListCallsNoCallback) {
    Problem P = two_known_blocks(-0.5, -0.5);
    AuglagEnv env(P, 14);
    // Installed after construction, so the block evaluations made while building the environment
    // go through the model's own function and are not counted.
    env.ctx.al.cb.block_value = counting_block_value;
    env.ctx.al.fail_list->dim = 0;
    env.ctx.block_value_calls = 0;
    Vec *x = make_vec({0.0});
    EXPECT_EQ(block_recheck(env.ctx, x), -1);
    EXPECT_EQ(env.ctx.block_value_calls, 0);
    // the count is real: a listed block is evaluated through the callback once
    env.ctx.al.fail_list->values[0] = 1;
    env.ctx.al.fail_list->dim = 1;
    EXPECT_EQ(block_recheck(env.ctx, x), -1);
    EXPECT_EQ(env.ctx.block_value_calls, 1);
    v_free(x);
}

// ---------------------------------------------------------------- feasibility bound

TEST(AuglagShiftBound, FineBoundIsJustAboveTheLargestEigenvalue) {
    struct Case {
        double lam0, lam1;
    };
    // The cases put the largest eigenvalue in the dense block, in the sparse block, and in either
    // one while both are positive. The last is barely above zero, where the bound must still come
    // out positive.
    const Case cases[] = {{0.7, -0.5}, {-0.5, 0.7}, {0.3, 2.5}, {3.0, 0.1}, {1e-9, -1.0}};
    for (const Case &cs : cases) {
        Problem P = two_known_blocks(cs.lam0, cs.lam1);
        AuglagEnv env(P, 15);
        Vec *x = make_vec({0.0});
        double lam = std::max(cs.lam0, cs.lam1);
        double t = block_shift_bound(env.ctx, x, 0);
        EXPECT_GT(t, lam) << cs.lam0 << " " << cs.lam1;
        // The fine search may stop up to 1e-7 above the eigenvalue, and 1e-12 is added for
        // rounding. For an eigenvalue of 0.7 the accepted range is above 0.7 and up to about
        // 0.7000001.
        EXPECT_LE(t, lam + 1e-7 + 1e-12) << cs.lam0 << " " << cs.lam1;
        v_free(x);
    }
}

TEST(AuglagShiftBound, CoarseBoundIsAnUpperBound) {
    Problem P = two_known_blocks(0.7, 0.2);
    AuglagEnv env(P, 16);
    Vec *x = make_vec({0.0});
    double t = block_shift_bound(env.ctx, x, 1);
    EXPECT_GT(t, 0.7);
    // The coarse search promises no precision; the limit of 10 merely rules out a uselessly large
    // bound.
    EXPECT_LE(t, 10.0);
    v_free(x);
}

TEST(AuglagShiftBound, NegativeDefiniteBlocksGiveZero) {
    Problem P = two_known_blocks(-0.2, -0.3);
    AuglagEnv env(P, 17);
    Vec *x = make_vec({0.0});
    env.ctx.timers.feas_dense = env.ctx.timers.feas_sparse = 0.0;
    // Both blocks are negative definite already, so no shift is needed and the result is exactly
    // 0, not a small positive number or the negative eigenvalue.
    EXPECT_EQ(block_shift_bound(env.ctx, x, 0), 0.0);
    EXPECT_EQ(block_shift_bound(env.ctx, x, 1), 0.0);
    v_free(x);
}

TEST(AuglagShiftBound, NoBlocksGiveZero) {
    Problem P;
    P.vars = 1;
    P.fobj = {1.0};
    P.flatten();
    AuglagEnv env(P, 18);
    Vec *x = make_vec({0.0});
    EXPECT_EQ(block_shift_bound(env.ctx, x, 0), 0.0);
    v_free(x);
}

// ---------------------------------------------------------------- eigenvalues

// A fresh context per test, with the BLAS/LAPACK binding held as in a solve.
class HessianLowEigs : public ::testing::Test {
protected:
    BlasHold blas;
    AuglagContext ctx;

    std::vector<double> low_eigs(const Dense &A, int n) {
        Mat *H = m_get(n, n);
        // The strict lower triangle is filled with a value that would spoil the eigenvalues if it
        // were read, which checks that only the upper triangle is used, as the dense Hessian
        // assembly provides it.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) H->rows[i][j] = (j >= i) ? A[i * n + j] : -777.0;
        Vec *w = v_get(n);
        hessian_low_eigs(ctx, H, w);
        // At most the two smallest eigenvalues are compared; for order 1 there is just one to
        // copy.
        std::vector<double> out(w->values, w->values + std::min(n, 2));
        v_free(w);
        m_free(H);
        return out;
    }
};

TEST_F(HessianLowEigs, DiagonalMatrix) {
    ASSERT_TRUE(blas.held());
    std::vector<double> w = low_eigs({3, 0, 0, 0, 1, 0, 0, 0, 2}, 3);
    EXPECT_NEAR(w[0], 1.0, 1e-14);
    EXPECT_NEAR(w[1], 2.0, 1e-14);
}

TEST_F(HessianLowEigs, OneByOne) {
    ASSERT_TRUE(blas.held());
    std::vector<double> w = low_eigs({-4.5}, 1);
    EXPECT_DOUBLE_EQ(w[0], -4.5);
}

TEST_F(HessianLowEigs, RandomSymmetricAgainstJacobi) {
    ASSERT_TRUE(blas.held());
    Rng g(19);
    for (int n : {2, 5, 12, 40}) {
        Dense A(n * n);
        for (int i = 0; i < n; ++i)
            for (int j = i; j < n; ++j) A[i * n + j] = A[j * n + i] = g.uni(-1, 1);
        // The Jacobi reference uses no LAPACK and sorts ascending, so its first two values are the
        // ones to compare.
        std::vector<double> ref = ref_eigenvalues(A, n);
        std::vector<double> w = low_eigs(A, n);
        EXPECT_NEAR(w[0], ref[0], 1e-12) << n;
        EXPECT_NEAR(w[1], ref[1], 1e-12) << n;
    }
    // a smaller order after a larger one reuses the grown workspace
    EXPECT_GE(ctx.eig.order, 40);
}

} // namespace
