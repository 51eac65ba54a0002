// Gradient of the augmented Lagrangian:
// grad F = grad f + sum_i u_i phi'(g_i/p_i) grad g_i + sum_j (<D_j, A_jk>)_k,
// with the block weights D_j = pi_j^2 Z_j^-1 U_j Z_j^-1. Sparse blocks got D_j from
// the value evaluation; dense blocks get it here from the block inverse.
#include "core/auglag/auglag.h"

#include "linalg/blas_lapack.h"
#include "base/clock.h"
#include "base/errors.h"

namespace pbm {

Vec *auglag_gradient(AuglagContext &ctx, const Vec *x, Vec *g) {
    double t0 = clock_seconds();
    const ProblemCallbacks &cb = ctx.al.cb;
    if (!g) g = v_get(ctx.al.vars);
    else v_zero(g);
    double *gv = g->values;

    const SparseVec *og = cb.obj_gradient(ctx, x);
    if (og) {
        for (int e = 0; e < og->count; ++e) gv[og->indices[e]] += og->values[e];
    }

    for (int i = 0; i < ctx.al.constr; ++i) {
        double slope = phi_slope(cb.lin_value(ctx, x, i) / ctx.al.p->values[i]);
        if (ctx.al.slopes) ctx.al.slopes->values[i] = slope;
        double c = ctx.al.u->values[i] * slope;
        const SparseVec *lg = cb.lin_gradient(ctx, x, i);
        if (!lg) continue;
        for (int e = 0; e < lg->count; ++e) gv[lg->indices[e]] += c * lg->values[e];
    }

    for (int j = 0; j < ctx.al.mconstr; ++j) {
        int m = block_order(ctx, j);
        int t = block_var_count(ctx, j);
        if (m <= 0) continue;
        const Mat *D = ctx.al.D->mats[j];
        bool sparse = ctx.al.sparse_records.size() > (size_t)j && ctx.al.sparse_records[j];
        if (!sparse) {
            // T = U Z^-1, D = pi^2 Z^-1 T. The kernels see the transposed storage,
            // so each product is passed with its factors swapped.
            double pi = block_barrier_param(ctx, j);
            double one = 1.0, zero = 0.0, pi2 = pi * pi;
            const Mat *Zi = ctx.al.barrier->mats[j];
            Mat *T = ctx.al.work1 = m_resize3(ctx.al.work1, m, m);
            dgemm("N", "N", &m, &m, &m, &one, Zi->base, &m, ctx.al.U->mats[j]->base, &m, &zero,
                  T->base, &m);
            dgemm("N", "N", &m, &m, &m, &pi2, T->base, &m, Zi->base, &m, &zero,
                  ctx.al.D->mats[j]->base, &m);
        }
        if (t == 0) continue;
        const int *vl = block_var_list(ctx, j);
        for (int k = 0; k < t; ++k) {
            const CoordMat *A = cb.block_derivative(ctx, x, j, vl[k]);
            if (!A) continue;
            double s = 0.0;
            if (sparse) {
                const double *dp = D->base;
                for (int e = 0; e < A->count; ++e) {
                    int r = A->row[e], c = A->col[e];
                    double w = r == c ? 1.0 : 2.0;
                    s += w * A->values[e] * dp[packed_pos(r, c)];
                }
            } else {
                for (int e = 0; e < A->count; ++e) {
                    int r = A->row[e], c = A->col[e];
                    int lo = r < c ? r : c, hi = r < c ? c : r;
                    double w = r == c ? 1.0 : 2.0;
                    s += w * A->values[e] * D->rows[lo][hi];
                }
            }
            gv[vl[k]] += s;
        }
    }
    ctx.timers.geval += clock_seconds() - t0;
    return g;
}

} // namespace pbm
