// BMI test problems in the arrays of bmi_solve, built up block by block, and the
// solve of one through the public C interface of libmorvik.so.
#pragma once

#include <cmath>
#include <vector>

#include "check.h"
#include "morvik.h"

namespace bmi {

const int bmi_ioptions[12] = {1, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const double bmi_foptions[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14,
                                 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};

// A BMI problem in the arrays of bmi_solve, built up block by block.
struct BmiProblem {
    int vars = 0;
    std::vector<double> fobj;
    std::vector<int> q_col, q_row;
    std::vector<double> q_val;
    std::vector<double> ci;
    std::vector<int> bi_dim, bi_idx;
    std::vector<double> bi_val;
    check::Blocks blocks;

    // Linear constraint sum coef_t x_{idx_t} - rhs <= 0.
    void add_linear(const std::vector<int> &idx, const std::vector<double> &coef, double rhs) {
        bi_dim.push_back((int)idx.size());
        bi_idx.insert(bi_idx.end(), idx.begin(), idx.end());
        bi_val.insert(bi_val.end(), coef.begin(), coef.end());
        ci.push_back(rhs);
    }
    // Starts a block of order m.
    void add_block(int m) {
        blocks.msizes.push_back(m);
        blocks.ai_dim.push_back(0);
        blocks.ki_dim.push_back(0);
    }
    // Matrix of index `idx` (0: constant, j: variable j-1) of the last block, given as
    // a full symmetric m x m matrix (row-major); its upper triangle is stored.
    void add_matrix(int idx, const std::vector<double> &full) {
        int m = blocks.msizes.back();
        int count = 0;
        for (int r = 0; r < m; r++)
            for (int c = r; c < m; c++)
                if (full[r * m + c] != 0.0) {
                    blocks.ai_row.push_back(r);
                    blocks.ai_col.push_back(c);
                    blocks.ai_val.push_back(full[r * m + c]);
                    count++;
                }
        if (count == 0)
            return;
        blocks.ai_dim.back()++;
        blocks.ai_idx.push_back(idx);
        blocks.ai_nzs.push_back(count);
    }
    // Bilinear term x_{i-1} x_{j-1} K of the last block (1-based variables).
    void add_term(int i, int j, const std::vector<double> &full) {
        int m = blocks.msizes.back();
        int count = 0;
        for (int r = 0; r < m; r++)
            for (int c = r; c < m; c++)
                if (full[r * m + c] != 0.0) {
                    blocks.ki_row.push_back(r);
                    blocks.ki_col.push_back(c);
                    blocks.ki_val.push_back(full[r * m + c]);
                    count++;
                }
        if (count == 0)
            return;
        blocks.ki_dim.back()++;
        blocks.ki_idx.push_back(i);
        blocks.kj_idx.push_back(j);
        blocks.ki_nzs.push_back(count);
    }
};

template <typename T> inline const T *ptr(const std::vector<T> &v) { return v.empty() ? nullptr : v.data(); }

struct BmiResult {
    int status = 0, info = -1;
    double f = 0.0;
    std::vector<double> x, u;
    int iresults[4] = {0, 0, 0, 0};
    double fresults[5] = {0, 0, 0, 0, 0};
};

inline BmiResult solve(const BmiProblem &p, const std::vector<double> &x0, int output_level = 0) {
    BmiResult s;
    s.x = x0;
    const check::Blocks &b = p.blocks;
    int ntri = 0;
    for (int m : b.msizes)
        ntri += m * (m + 1) / 2;
    s.u.assign(p.ci.size() + ntri, 0.0);
    s.u.push_back(0.0); // never empty, so its data pointer is valid
    int io[12];
    for (int k = 0; k < 12; k++)
        io[k] = bmi_ioptions[k];
    io[3] = output_level;
    // An empty bilinear group must be passed as null arrays, which mark "no terms".
    bool terms = !b.ki_idx.empty();
    s.status = bmi_solve(
        p.vars, (int)p.ci.size(), (int)b.msizes.size(), ptr(b.msizes), &s.f, s.x.data(), nullptr,
        s.u.data(), p.fobj.data(), (int)p.q_val.size(), ptr(p.q_col), ptr(p.q_row), ptr(p.q_val),
        ptr(p.ci), ptr(p.bi_dim), ptr(p.bi_idx), ptr(p.bi_val), ptr(b.ai_dim), ptr(b.ai_idx),
        ptr(b.ai_nzs), ptr(b.ai_val), ptr(b.ai_col), ptr(b.ai_row), terms ? ptr(b.ki_dim) : nullptr,
        terms ? ptr(b.ki_idx) : nullptr, terms ? ptr(b.kj_idx) : nullptr,
        terms ? ptr(b.ki_nzs) : nullptr, terms ? ptr(b.ki_val) : nullptr,
        terms ? ptr(b.ki_col) : nullptr, terms ? ptr(b.ki_row) : nullptr, io,
        bmi_foptions, s.iresults, s.fresults, &s.info);
    return s;
}

// minimize x1 + x2 subject to 1 - x1 x2 <= 0 (a 1x1 BMI) and x1, x2 >= 0; optimum
// (1, 1), started from (2, 0.5).
inline BmiProblem hyperbola() {
    BmiProblem p;
    p.vars = 2;
    p.fobj = {1.0, 1.0};
    p.add_linear({0}, {-1.0}, 0.0);
    p.add_linear({1}, {-1.0}, 0.0);
    p.add_block(1);
    p.add_matrix(0, {1.0});
    p.add_term(1, 2, {-1.0});
    return p;
}

// Static output feedback: x' = A x + B u, y = C x, u = K y with
// A = [0 1; 2 -1] (eigenvalues 1 and -2), B = (0, 1)', C = (1, 0). Find a scalar K
// and P > 0 with (A+BKC)'P + P(A+BKC) + eps I <= 0, minimizing trace(P), K bounded.
// Variables x = (K, p11, p12, p22), started from (0, 1, 0, 1).
inline BmiProblem static_output_feedback(double eps = 0.1) {
    const double A0[4] = {0, 1, 2, -1}; // row-major
    const double E[4] = {0, 0, 1, 0};   // B C
    // Basis of the symmetric P: p11, p12, p22.
    const double S[3][4] = {{1, 0, 0, 0}, {0, 1, 1, 0}, {0, 0, 0, 1}};
    auto lyap = [](const double *M, const double *P) {
        // M'P + P M for 2x2 row-major matrices.
        std::vector<double> out(4, 0.0);
        for (int r = 0; r < 2; r++)
            for (int c = 0; c < 2; c++) {
                double s = 0.0;
                for (int k = 0; k < 2; k++)
                    s += M[k * 2 + r] * P[k * 2 + c] + P[r * 2 + k] * M[k * 2 + c];
                out[r * 2 + c] = s;
            }
        return out;
    };

    BmiProblem p;
    p.vars = 4;
    p.fobj = {0.0, 1.0, 0.0, 1.0};
    p.add_linear({0}, {1.0}, 10.0);   // K <= 10
    p.add_linear({0}, {-1.0}, 10.0);  // K >= -10
    // P - eps I >= 0, that is eps I - P <= 0.
    p.add_block(2);
    p.add_matrix(0, {eps, 0, 0, eps});
    for (int s = 0; s < 3; s++) {
        std::vector<double> m(S[s], S[s] + 4);
        for (double &v : m)
            v = -v;
        p.add_matrix(s + 2, m);
    }
    // Lyapunov block: eps I + sum_s p_s (A0'S + S A0) + sum_s K p_s (E'S + S E) <= 0.
    p.add_block(2);
    p.add_matrix(0, {eps, 0, 0, eps});
    for (int s = 0; s < 3; s++)
        p.add_matrix(s + 2, lyap(A0, S[s]));
    for (int s = 0; s < 3; s++)
        p.add_term(1, s + 2, lyap(E, S[s]));
    return p;
}

// Static output feedback of the scalar system x' = a x + u, y = x, u = K y, with a
// decay bound: minimize t over (K, p, t) subject to 2 (a + K) p - t <= 0 (the
// Lyapunov inequality, bilinear in K and p), 1 <= p <= pmax and t >= -1. Every K
// with 2 (a + K) p <= -1 for some feasible p is optimal (t = -1). Started from
// (0, 1, 2a + 1), where every constraint holds strictly.
inline BmiProblem scalar_feedback_decay(double a = 1.0, double pmax = 1e4) {
    BmiProblem p;
    p.vars = 3;
    p.fobj = {0.0, 0.0, 1.0};
    p.add_linear({2}, {-1.0}, 1.0); // -t - 1 <= 0
    p.add_block(1);                 // 2 a p - t + 2 K p <= 0
    p.add_matrix(2, {2.0 * a});
    p.add_matrix(3, {-1.0});
    p.add_term(1, 2, {2.0});
    p.add_block(1);                 // 1 - p <= 0
    p.add_matrix(0, {1.0});
    p.add_matrix(2, {-1.0});
    p.add_block(1);                 // p - pmax <= 0
    p.add_matrix(0, {-pmax});
    p.add_matrix(2, {1.0});
    return p;
}

} // namespace bmi
