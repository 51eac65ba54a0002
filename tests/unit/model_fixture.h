// Small hand-made problems for the problem-model and callback tests: a builder
// that keeps the problem in structured form (blocks, matrices, terms), flattens
// it into the caller's arrays of the entry function, and evaluates A_k(x), f(x)
// and g_i(x) directly from that structured form as the independent reference.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/containers.h"
#include "base/errors.h"
#include "core/model/model_context.h"
#include "core/model/options.h"
#include "core/model/problem_model.h"

namespace fixture {

using namespace pbm;

struct Trip {
    int row, col;
    double value;
};

struct Matrix {
    int idx; // 0 constant term, j >= 1 variable x_{j-1}
    std::vector<Trip> trips;
};

struct Term {
    int i, j; // 1-based variables
    std::vector<Trip> trips;
};

struct Block {
    int m;
    std::vector<Matrix> mats;
    std::vector<Term> terms;
};

struct Problem {
    int vars = 0;
    std::vector<double> fobj;
    std::vector<Trip> quad; // (row, col) 0-based, value q
    struct Lin {
        std::vector<int> idx;
        std::vector<double> val;
        double b;
    };
    std::vector<Lin> lins;
    std::vector<Block> blocks;
    bool bilinear_arrays = false; // pass the seven bilinear arrays
    int dummy_int = 0;            // what a required array of length 0 points to
    double dummy_double = 0.0;

    // flattened caller arrays
    std::vector<int> msizes, q_col, q_row, bi_dim, bi_idx, ai_dim, ai_idx, ai_nzs, ai_col, ai_row;
    std::vector<int> ki_dim, ki_idx, kj_idx, ki_nzs, ki_col, ki_row;
    std::vector<double> q_val, ci, bi_val, ai_val, ki_val;

    Block &block(int m) {
        blocks.push_back(Block{m, {}, {}});
        return blocks.back();
    }

    void flatten() {
        msizes.clear(); q_col.clear(); q_row.clear(); q_val.clear(); ci.clear();
        bi_dim.clear(); bi_idx.clear(); bi_val.clear(); ai_dim.clear(); ai_idx.clear();
        ai_nzs.clear(); ai_val.clear(); ai_col.clear(); ai_row.clear(); ki_dim.clear();
        ki_idx.clear(); kj_idx.clear(); ki_nzs.clear(); ki_val.clear(); ki_col.clear();
        ki_row.clear();
        for (const Trip &t : quad) {
            q_row.push_back(t.row);
            q_col.push_back(t.col);
            q_val.push_back(t.value);
        }
        for (const Lin &l : lins) {
            bi_dim.push_back(static_cast<int>(l.idx.size()));
            bi_idx.insert(bi_idx.end(), l.idx.begin(), l.idx.end());
            bi_val.insert(bi_val.end(), l.val.begin(), l.val.end());
            ci.push_back(l.b);
        }
        for (const Block &b : blocks) {
            msizes.push_back(b.m);
            ai_dim.push_back(static_cast<int>(b.mats.size()));
            ki_dim.push_back(static_cast<int>(b.terms.size()));
            for (const Matrix &a : b.mats) {
                ai_idx.push_back(a.idx);
                ai_nzs.push_back(static_cast<int>(a.trips.size()));
                for (const Trip &t : a.trips) {
                    ai_row.push_back(t.row);
                    ai_col.push_back(t.col);
                    ai_val.push_back(t.value);
                }
            }
            for (const Term &k : b.terms) {
                ki_idx.push_back(k.i);
                kj_idx.push_back(k.j);
                ki_nzs.push_back(static_cast<int>(k.trips.size()));
                for (const Trip &t : k.trips) {
                    ki_row.push_back(t.row);
                    ki_col.push_back(t.col);
                    ki_val.push_back(t.value);
                }
            }
        }
    }

    template <typename T> static const T *ptr(const std::vector<T> &v) {
        return v.empty() ? nullptr : v.data();
    }

    // Flattens and runs init_data (raises what init_data raises).
    void init(ModelContext &ctx) {
        flatten();
        call(ctx);
    }

    // Runs init_data on the flattened arrays as they stand (tests may alter them).
    void call(ModelContext &ctx) {
        const bool bil = bilinear_arrays;
        // Zero-length arrays that the encoding requires are passed as valid
        // pointers to a dummy (the bilinear group as a whole may be null).
        auto ip = [this](const std::vector<int> &v) { return v.empty() ? &dummy_int : v.data(); };
        auto dp = [this](const std::vector<double> &v) {
            return v.empty() ? &dummy_double : v.data();
        };
        init_data(ctx, vars, static_cast<int>(ci.size()), static_cast<int>(msizes.size()),
                  ptr(msizes), ptr(fobj), static_cast<int>(q_val.size()), ptr(q_col),
                  ptr(q_row), ptr(q_val), ptr(ci), ptr(bi_dim), ptr(bi_idx), ptr(bi_val),
                  ptr(ai_dim), ptr(ai_idx), ptr(ai_nzs), ptr(ai_val), ptr(ai_col), ptr(ai_row),
                  bil ? ip(ki_dim) : nullptr, bil ? ip(ki_idx) : nullptr,
                  bil ? ip(kj_idx) : nullptr, bil ? ip(ki_nzs) : nullptr,
                  bil ? dp(ki_val) : nullptr, bil ? ip(ki_col) : nullptr,
                  bil ? ip(ki_row) : nullptr);
    }

    // ---- direct evaluation from the structured data (the caller's meaning:
    // every stored off-diagonal entry stands for itself and its mirror; entries
    // at one position add up)

    std::vector<double> block_dense(int k, const std::vector<double> &x, double c) const {
        const Block &b = blocks[k];
        std::vector<double> A(static_cast<size_t>(b.m) * b.m, 0.0);
        auto add = [&](const std::vector<Trip> &trips, double w) {
            for (const Trip &t : trips) {
                A[t.row * b.m + t.col] += w * t.value;
                if (t.row != t.col) A[t.col * b.m + t.row] += w * t.value;
            }
        };
        for (const Matrix &a : b.mats) add(a.trips, a.idx == 0 ? c : x[a.idx - 1]);
        for (const Term &t : b.terms) add(t.trips, x[t.i - 1] * x[t.j - 1]);
        return A;
    }

    double objective(const std::vector<double> &x) const {
        double f = 0.0;
        for (int j = 0; j < vars; ++j) f += fobj[j] * x[j];
        for (const Trip &q : quad)
            f += (q.row == q.col ? 1.0 : 2.0) * q.value * x[q.row] * x[q.col];
        return f;
    }

    double lin(int i, const std::vector<double> &x) const {
        double g = -lins[i].b;
        for (size_t e = 0; e < lins[i].idx.size(); ++e) g += lins[i].val[e] * x[lins[i].idx[e]];
        return g;
    }
};

// Dense symmetric matrix of order m from triplets (0-based, one triangle).
inline std::vector<double> dense_of(const CoordMat *rec, int m) {
    std::vector<double> A(static_cast<size_t>(m) * m, 0.0);
    if (!rec) return A;
    for (int e = 0; e < rec->count; ++e) {
        const int r = rec->row[e], c = rec->col[e];
        A[r * m + c] += rec->values[e];
        if (r != c) A[c * m + r] += rec->values[e];
    }
    return A;
}

// Dense matrix held in a sparse Cholesky record's input values (both triangles).
inline std::vector<double> dense_of(const NgPeyton *r) {
    const int n = r->neqns;
    std::vector<double> A(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int p = r->xadj[i] - 1; p < r->xadj[i + 1] - 1; ++p)
            A[i * n + (r->adj[p] - 1)] = r->anz[p];
    return A;
}

inline std::vector<double> dense_of(const Mat *M) {
    std::vector<double> A(static_cast<size_t>(M->m) * M->n);
    for (int i = 0; i < M->m; ++i)
        for (int j = 0; j < M->n; ++j) A[i * M->n + j] = M->rows[i][j];
    return A;
}

inline void expect_near(const std::vector<double> &got, const std::vector<double> &want,
                        double tol, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << what << " entry " << i;
}

inline std::vector<double> random_point(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-2.0, 2.0);
    std::vector<double> x(n);
    for (double &v : x) v = d(gen);
    return x;
}

// Captures everything printed through print_text / print_error.
struct Capture {
    std::string text;
    static void sink(const char *t, void *ctx) { static_cast<Capture *>(ctx)->text += t; }
};

// Common fixture: a fresh model-level context per test with its text captured,
// options cleared, both triangles in dense block values; the context releases the
// model when the test ends.
class ModelTest : public ::testing::Test {
protected:
    Capture out;
    ModelContext ctx;
    Vec *xv = nullptr;

    void SetUp() override {
        ctx.print.output_switch = 1;
        ctx.print.sink = &Capture::sink;
        ctx.print.sink_ctx = &out;
        ctx.print.output_level = 0;
    }
    void TearDown() override { v_free(xv); }
    // A Vec holding x (kept by the fixture).
    const Vec *vec(const std::vector<double> &x) {
        v_free(xv);
        xv = v_get(static_cast<int>(x.size()));
        for (size_t i = 0; i < x.size(); ++i) xv->values[i] = x[i];
        return xv;
    }
};

} // namespace fixture
