// Gradient of the augmented Lagrangian:
// grad F = grad f + sum_i u_i phi'(g_i/p_i) grad g_i + sum_j (<D_j, A_jk>)_k,
// with the block weights D_j = pi_j^2 Z_j^-1 U_j Z_j^-1. Sparse blocks got D_j from
// the value evaluation; dense blocks get it here from the block inverse.
#include "core/auglag.h"

#include "core/problem_model.h"
#include "linalg/dense_kernels.h"
#include "linalg/errors.h"

Vec *auglag_gradient(const Vec *x, Vec *g) {
    double t0 = clock_seconds();
    RunState &rs = run();
    const ProblemCallbacks &cb = rs.cb;
    if (!g) g = v_get(rs.vars);
    else v_zero(g);
    double *gv = g->values;

    const SparseVec *og = cb.obj_gradient(x);
    if (og) {
        for (int e = 0; e < og->count; ++e) gv[og->indices[e]] += og->values[e];
    }

    for (int i = 0; i < rs.constr; ++i) {
        double slope = phi_slope(cb.lin_value(x, i) / rs.p->values[i]);
        if (rs.slopes) rs.slopes->values[i] = slope;
        double c = rs.u->values[i] * slope;
        const SparseVec *lg = cb.lin_gradient(x, i);
        if (!lg) continue;
        for (int e = 0; e < lg->count; ++e) gv[lg->indices[e]] += c * lg->values[e];
    }

    for (int j = 0; j < rs.mconstr; ++j) {
        int m = block_order(j);
        int t = block_var_count(j);
        if (m <= 0) continue;
        const Mat *D = rs.D->mats[j];
        bool sparse = rs.sparse_records.size() > (size_t)j && rs.sparse_records[j];
        if (!sparse) {
            // T = U Z^-1, D = pi^2 Z^-1 T. The kernels see the transposed storage,
            // so each product is passed with its factors swapped.
            double pi = block_barrier_param(j);
            double one = 1.0, zero = 0.0, pi2 = pi * pi;
            const Mat *Zi = rs.barrier->mats[j];
            Mat *T = rs.work1 = m_resize3(rs.work1, m, m);
            dgemm("N", "N", &m, &m, &m, &one, Zi->base, &m, rs.U->mats[j]->base, &m, &zero,
                  T->base, &m);
            dgemm("N", "N", &m, &m, &m, &pi2, T->base, &m, Zi->base, &m, &zero,
                  rs.D->mats[j]->base, &m);
        }
        if (t == 0) continue;
        const int *vl = block_var_list(j);
        for (int k = 0; k < t; ++k) {
            const CoordMat *A = cb.block_derivative(x, j, vl[k]);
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
    rs.timers.geval += clock_seconds() - t0;
    return g;
}
