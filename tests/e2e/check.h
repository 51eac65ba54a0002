// Independent checks of a returned point: the matrices A_k(x) are rebuilt from the
// caller's arrays and their largest eigenvalue is computed with LAPACK's dsyev,
// without any code of the solver.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" void dsyev_(const char *jobz, const char *uplo, const int *n, double *a,
                       const int *lda, double *w, double *work, const int *lwork, int *info,
                       int jobz_len, int uplo_len);

namespace check {

// Eigenvalues of the symmetric n x n matrix `a` (column-major, destroyed), ascending.
inline std::vector<double> eigenvalues(std::vector<double> a, int n) {
    std::vector<double> w(n);
    if (n == 0)
        return w;
    int lwork = -1, info = 0;
    double query = 0.0;
    dsyev_("N", "U", &n, a.data(), &n, w.data(), &query, &lwork, &info, 1, 1);
    lwork = (int)query;
    std::vector<double> work(std::max(lwork, 1));
    dsyev_("N", "U", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
    return w;
}

// The matrix constraints in the coordinate arrays of the entry functions.
struct Blocks {
    std::vector<int> msizes, ai_dim, ai_idx, ai_nzs, ai_col, ai_row;
    std::vector<double> ai_val;
    // bilinear terms (1-based variable pairs), empty for linear problems
    std::vector<int> ki_dim, ki_idx, kj_idx, ki_nzs, ki_col, ki_row;
    std::vector<double> ki_val;
};

// Dense A_k(x) of every block (full symmetric, column-major).
inline std::vector<std::vector<double>> block_matrices(const Blocks &b, const double *x) {
    std::vector<std::vector<double>> out;
    size_t mat = 0, entry = 0, term = 0, kentry = 0;
    for (size_t k = 0; k < b.msizes.size(); k++) {
        int m = b.msizes[k];
        std::vector<double> A((size_t)m * m, 0.0);
        auto add = [&](int r, int c, double v) {
            A[(size_t)c * m + r] += v;
            if (r != c)
                A[(size_t)r * m + c] += v;
        };
        for (int t = 0; t < b.ai_dim[k]; t++, mat++) {
            double w = b.ai_idx[mat] == 0 ? 1.0 : x[b.ai_idx[mat] - 1];
            for (int e = 0; e < b.ai_nzs[mat]; e++, entry++)
                add(b.ai_row[entry], b.ai_col[entry], w * b.ai_val[entry]);
        }
        if (!b.ki_dim.empty()) {
            for (int t = 0; t < b.ki_dim[k]; t++, term++) {
                double w = x[b.ki_idx[term] - 1] * x[b.kj_idx[term] - 1];
                for (int e = 0; e < b.ki_nzs[term]; e++, kentry++)
                    add(b.ki_row[kentry], b.ki_col[kentry], w * b.ki_val[kentry]);
            }
        }
        out.push_back(A);
    }
    return out;
}

// Largest eigenvalue over all blocks (-inf without blocks).
inline double largest_block_eigenvalue(const Blocks &b, const double *x) {
    double worst = -INFINITY;
    auto mats = block_matrices(b, x);
    for (size_t k = 0; k < mats.size(); k++) {
        auto w = eigenvalues(mats[k], b.msizes[k]);
        if (!w.empty())
            worst = std::max(worst, w.back());
    }
    return worst;
}

// Largest g_i(x) = a_i x - b_i (-inf without linear constraints).
inline double largest_linear_value(const std::vector<int> &bi_dim, const std::vector<int> &bi_idx,
                                   const std::vector<double> &bi_val, const std::vector<double> &ci,
                                   const double *x) {
    double worst = -INFINITY;
    size_t pos = 0;
    for (size_t i = 0; i < bi_dim.size(); i++) {
        double g = -ci[i];
        for (int e = 0; e < bi_dim[i]; e++, pos++)
            g += bi_val[pos] * x[bi_idx[pos]];
        worst = std::max(worst, g);
    }
    return worst;
}

} // namespace check
