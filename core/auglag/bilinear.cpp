// Terms that bilinear matrix constraints add on top of the first-derivative block
// terms: <D_j, K_jkl> for every pair of the block's variables that carries a
// product matrix, in the Hessian and in the Hessian-vector product; and the two
// smallest eigenvalues of the dense Newton matrix for the BMI solver.
//
// A block reads A_j(x) = A_j0 + sum_k x_k A_jk + sum_{k<l} x_k x_l K_jkl
//                        + sum_k (x_k^2 / 2) K_jkk,
// so d^2 A_j / dx_k dx_l = K_jkl as the second-derivative callback returns it.
#include "core/auglag/auglag.h"

#include <algorithm>

#include "linalg/blas_lapack.h"
#include "base/clock.h"
#include "base/errors.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

namespace pbm {

namespace {

// Full copy of D_j: the block weight itself for a dense block, unpacked into the
// second work matrix for a sparse one.
const Mat *full_block_weight(AuglagContext &ctx, int j, int m) {
    bool sparse = ctx.al.sparse_records.size() > (size_t)j && ctx.al.sparse_records[j];
    if (!sparse) return ctx.al.D->mats[j];
    ctx.al.work2 = m_resize3(ctx.al.work2, m, m);
    unpack_symmetric(ctx.al.D->mats[j], m, ctx.al.work2);
    return ctx.al.work2;
}

// <D, K> with each stored off-diagonal entry of K standing for itself and its mirror.
double weight_dot(const Mat *D, const CoordMat *K) {
    double q = 0.0;
    for (int e = 0; e < K->count; ++e) {
        int r = K->row[e], c = K->col[e];
        double a = K->values[e] * D->rows[r][c];
        q += r == c ? a : 2.0 * a;
    }
    return q;
}

} // namespace

void bilinear_hessian_terms(AuglagContext &ctx, const Vec *x, int j, const HessianDest *d) {
    if (!ctx.al.cb.block_second_derivative) return;
    int m = block_order(ctx, j);
    int t = block_var_count(ctx, j);
    if (m <= 0 || t == 0) return;
    const int *vl = block_var_list(ctx, j);
    const Mat *D = full_block_weight(ctx, j, m);
    for (int k = 0; k < t; ++k) {
        for (int l = k; l < t; ++l) {
            const CoordMat *K = ctx.al.cb.block_second_derivative(ctx, x, j, vl[k], vl[l]);
            if (!K) continue;
            hess_add_block(ctx, d, j, t, k, l, vl[k], vl[l], weight_dot(D, K));
        }
    }
}

void bilinear_hessvec_terms(AuglagContext &ctx, const Vec *x, int j, const Vec *v, Vec *y) {
    if (!ctx.al.cb.block_second_derivative) return;
    int m = block_order(ctx, j);
    int t = block_var_count(ctx, j);
    if (m <= 0 || t == 0) return;
    const int *vl = block_var_list(ctx, j);
    const Mat *D = full_block_weight(ctx, j, m);
    for (int k = 0; k < t; ++k) {
        for (int l = k; l < t; ++l) {
            const CoordMat *K = ctx.al.cb.block_second_derivative(ctx, x, j, vl[k], vl[l]);
            if (!K) continue;
            double q = weight_dot(D, K);
            y->values[vl[k]] += q * v->values[vl[l]];
            if (k != l) y->values[vl[l]] += q * v->values[vl[k]];
        }
    }
}

// ---------------------------------------------------------------- eigenvalues

void eigen_work_release(EigenWork &w) {
    chol_free(w.work);
    chol_free(w.iwork);
    chol_free(w.supp);
    chol_free(w.arrr);
    chol_free(w.wvals);
    w = EigenWork{};
}

namespace {

void eigen_work_reserve(AuglagContext &ctx, int m) {
    EigenWork &w = ctx.eig;
    if (w.exists && w.order >= m) return;
    if (w.exists) {
        chol_free(w.work);
        chol_free(w.iwork);
        chol_free(w.supp);
        chol_free(w.arrr);
        chol_free(w.wvals);
    } else {
        w.abstol = 2e-16;
    }
    size_t mm = (size_t)m;
    w.work = chol_calloc_doubles(std::max(38 * mm, 2 * mm * (mm + 3) + 1), "work");
    w.iwork = chol_calloc_ints(10 * mm + 3, "iwork");
    w.supp = chol_calloc_ints(2 * mm, "supp");
    w.arrr = chol_calloc_doubles(mm * mm, "Arrr");
    w.wvals = chol_calloc_doubles(mm, "w");
    w.exists = 1;
    w.order = m;
}

} // namespace

void hessian_low_eigs(AuglagContext &ctx, const Mat *H, Vec *w) {
    double t0 = clock_seconds();
    int n = H->m;
    if (n <= 0) return;
    // Any bound at least n serves; the run's variable count keeps the workspace
    // from growing step by step.
    int m = std::max(n, ctx.al.vars);
    eigen_work_reserve(ctx, m);
    EigenWork &ew = ctx.eig;

    double *a = ew.arrr;
    for (int i = 0; i < n; ++i) {
        const double *hi = H->rows[i];
        for (int j = i; j < n; ++j) {
            a[(size_t)i * n + j] = hi[j];
            a[(size_t)j * n + i] = hi[j];
        }
    }
    // Eigenvalues 1 to 2 (only 1 for n = 1: an upper index beyond n is an illegal
    // argument of the routine).
    int il = 1, iu = std::min(2, n), found = 0, info = 0, ldz = n, lwork = 38 * n;
    double vl = 0.0, vu = 0.0, zdummy = 0.0;
    dsyevx("N", "I", "L", &n, a, &n, &vl, &vu, &il, &iu, &ew.abstol, &found, ew.wvals,
           &zdummy, &ldz, ew.work, &lwork, ew.iwork, ew.supp, &info);
    int copy = std::min(std::min(found, iu), w->dim);
    for (int i = 0; i < copy; ++i) w->values[i] = ew.wvals[i];
    ctx.timers.eigen += clock_seconds() - t0;
}

} // namespace pbm
