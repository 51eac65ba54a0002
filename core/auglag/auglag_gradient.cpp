// Gradient of the augmented Lagrangian:
// grad F = grad f + sum_i u_i phi'(g_i/p_i) grad g_i + sum_j (<D_j, A_jk>)_k,
// with the block weights D_j = pi_j^2 Z_j^-1 U_j Z_j^-1. Sparse blocks got D_j from
// the value evaluation; dense blocks get it here from the block inverse, on the
// solve's pool (small blocks one piece each, large ones in column panels).
#include "core/auglag/auglag.h"

#include "linalg/blas_lapack.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/thread_pool.h"

namespace pbm {

namespace {

// Blocks of at least this order compute D_j in column panels of PANEL_COLUMNS,
// one piece of the pool each; smaller blocks are one piece. Both are fixed
// numbers, so every entry of D_j is computed by the same kernel call with any
// number of threads.
const int PANEL_MIN_ORDER = 96;
const int PANEL_COLUMNS = 32;

// Columns c0 .. c0+w-1 (in BLAS's column-major view) of T = Z^-1 U (`second`
// false) or of D = pi^2 T Z^-1 (`second` true). The kernels see the transposed
// storage, so each product is passed with its factors swapped.
void weight_panel(const Mat *Zi, const Mat *U, Mat *T, Mat *D, double pi2, int m, int c0, int w,
                  bool second) {
    double one = 1.0, zero = 0.0;
    const size_t off = (size_t)c0 * m;
    if (!second)
        dgemm("N", "N", &m, &w, &m, &one, Zi->base, &m, U->base + off, &m, &zero, T->base + off,
              &m);
    else
        dgemm("N", "N", &m, &w, &m, &pi2, T->base, &m, Zi->base + off, &m, &zero, D->base + off,
              &m);
}

// D_j = pi^2 Z^-1 U Z^-1 of every dense block, from the inverses the value left.
void dense_block_weights(AuglagContext &ctx) {
    std::vector<int> &small = ctx.aw.dense_blocks;
    small.clear();
    double small_work = 0.0;
    const int nb = ctx.al.mconstr;
    for (int j = 0; j < nb; ++j) {
        const int m = block_order(ctx, j);
        const bool sparse = ctx.al.sparse_records.size() > (size_t)j && ctx.al.sparse_records[j];
        if (m <= 0 || sparse) continue;
        const double pi = block_barrier_param(ctx, j);
        const double pi2 = pi * pi;
        const Mat *Zi = ctx.al.barrier->mats[j];
        const Mat *U = ctx.al.U->mats[j];
        Mat *D = ctx.al.D->mats[j];
        if (m < PANEL_MIN_ORDER) {
            small.push_back(j);
            small_work += 4.0 * m * m * m;
            continue;
        }
        // A large block: its panels on the pool, T complete before D starts.
        Mat *T = ctx.al.work1 = m_resize3(ctx.al.work1, m, m);
        const int panels = (m + PANEL_COLUMNS - 1) / PANEL_COLUMNS;
        const double work = 2.0 * m * m * m;
        for (int pass = 0; pass < 2; ++pass) {
            parallel_for(ctx.pool, panels, [&](int q, int) {
                const int c0 = q * PANEL_COLUMNS;
                const int w = m - c0 < PANEL_COLUMNS ? m - c0 : PANEL_COLUMNS;
                weight_panel(Zi, U, T, D, pi2, m, c0, w, pass == 1);
            }, work);
        }
    }
    if (small.empty()) return;
    // Every worker's scratch is sized before the loop: which worker runs which
    // piece varies from call to call, and none may allocate inside the solve.
    prepare_workers(ctx);
    int largest = 0;
    for (int j : small)
        if (block_order(ctx, j) > largest) largest = block_order(ctx, j);
    const int workers = loop_threads(ctx.pool, small_work);
    for (int wk = 1; wk < workers; ++wk) {
        Mat *&T = worker_scratch(ctx, wk).tmat;
        T = T ? m_resize3(T, largest, largest) : m_get(largest, largest);
    }
    parallel_for(ctx.pool, (int)small.size(), [&](int q, int worker) {
        const int j = small[q];
        const int m = block_order(ctx, j);
        const double pi = block_barrier_param(ctx, j);
        Mat *&T = worker == 0 ? ctx.al.work1 : worker_scratch(ctx, worker).tmat;
        T = m_resize3(T, m, m);
        const Mat *Zi = ctx.al.barrier->mats[j];
        weight_panel(Zi, ctx.al.U->mats[j], T, ctx.al.D->mats[j], pi * pi, m, 0, m, false);
        weight_panel(Zi, ctx.al.U->mats[j], T, ctx.al.D->mats[j], pi * pi, m, 0, m, true);
    }, small_work);
}

} // namespace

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

    dense_block_weights(ctx);

    for (int j = 0; j < ctx.al.mconstr; ++j) {
        int m = block_order(ctx, j);
        int t = block_var_count(ctx, j);
        if (m <= 0 || t == 0) continue;
        const Mat *D = ctx.al.D->mats[j];
        bool sparse = ctx.al.sparse_records.size() > (size_t)j && ctx.al.sparse_records[j];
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
