// Gradient of the augmented Lagrangian:
// grad F = grad f + sum_i u_i phi'(g_i/p_i) grad g_i + sum_j (<D_j, A_jk>)_k,
// with the block weights D_j = pi_j^2 Z_j^-1 U_j Z_j^-1. Sparse blocks got D_j from
// the value evaluation; dense blocks get it here from the block inverse, on the
// solve's pool (small blocks one piece each; large ones in tiles from a Cholesky
// factor of U_j, or in column panels when U_j has none).
#include "core/auglag/auglag.h"

#include <algorithm>
#include <cstring>

#include "linalg/blas_lapack.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/thread_pool.h"

namespace pbm {

namespace {

// Blocks of at least this order whose U_j has no Cholesky factor compute D_j in
// column panels of PANEL_COLUMNS, one piece of the pool each; smaller blocks are one
// piece. Both are fixed numbers, so every entry of D_j is computed by the same
// kernel call with any number of threads.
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

// Blocks of order FACTORED_MIN_ORDER or more compute D_j from a Cholesky factor of U_j
// when it has one: with U_j = R'R, D_j = pi^2 W W' for W = Z^-1 R', where W needs half the
// products of Z^-1 U_j (R' is triangular) and W W' half those of a full product
// (D_j is symmetric): about 2 m^3 operations against the 4 m^3 of the two full
// products. Both passes run in square tiles of WEIGHT_TILE, one kernel call a
// tile, so every entry is computed the same way with any number of threads.
// (FACTORED_MIN_ORDER, in auglag.h: the memory estimate counts the factors.)
const int WEIGHT_TILE = 64;

// The factor of U_j for block j, made again only when U_j changed since the last
// call (compared element by element: a copy of U_j costs m^2, a factorization
// m^3/3). False when U_j is not numerically positive definite.
bool multiplier_factor(AuglagContext &ctx, int j, int m) {
    std::vector<AuglagWork::MultiplierFactor> &all = ctx.aw.multiplier_factors;
    if (all.size() < (size_t)ctx.al.mconstr) all.resize(ctx.al.mconstr);
    AuglagWork::MultiplierFactor &f = all[j];
    const double *u = ctx.al.U->mats[j]->base;
    const size_t mm = (size_t)m * m;
    if (f.u.size() == mm && std::memcmp(f.u.data(), u, mm * sizeof(double)) == 0) return f.ok;
    f.u.assign(u, u + mm);
    f.r.assign(u, u + mm);
    int info = 0;
    dpotrf("U", &m, f.r.data(), &m, &info);
    f.ok = info == 0;
    // BLAS's column view: R upper; dpotrf leaves the strict lower triangle as U_j
    // was, and the products of W read it as R's zeros
    for (int c = 0; c < m && f.ok; ++c)
        for (int r = c + 1; r < m; ++r) f.r[r + (size_t)c * m] = 0.0;
    return f.ok;
}

// Tile (ti, tj) of W = Z^-1 R' (`second` false) or of the upper triangle of
// D = pi^2 W W' (`second` true, ti <= tj), in BLAS's column view of the storage
// (the symmetric Z^-1 and D look the same in it; W is what that view holds).
// W(:, J) needs the columns of Z^-1 from J's first on: R(J, k) is zero for k
// before it.
void factored_weight_tile(const Mat *Zi, const double *R, double *W, Mat *D, double pi2, int m,
                          int ti, int tj, bool second) {
    const double one = 1.0, zero = 0.0;
    const int i0 = ti * WEIGHT_TILE, j0 = tj * WEIGHT_TILE;
    const int ni = std::min(WEIGHT_TILE, m - i0), nj = std::min(WEIGHT_TILE, m - j0);
    if (!second) {
        const int kk = m - j0;
        dgemm("N", "T", &ni, &nj, &kk, &one, Zi->base + i0 + (size_t)j0 * m, &m,
              R + j0 + (size_t)j0 * m, &m, &zero, W + i0 + (size_t)j0 * m, &m);
    } else {
        dgemm("N", "T", &ni, &nj, &m, &pi2, W + i0, &m, W + j0, &m, &zero,
              D->base + i0 + (size_t)j0 * m, &m);
    }
}

// D_j of a large block from the factor of U_j (see FACTORED_MIN_ORDER); the work
// matrix T holds W. The lower triangle is the upper one's mirror.
void factored_block_weights(AuglagContext &ctx, const Mat *Zi, const double *R, Mat *T, Mat *D,
                            double pi2, int m) {
    const int tiles = (m + WEIGHT_TILE - 1) / WEIGHT_TILE;
    const double work = (double)m * m * m;
    parallel_for(ctx.pool, tiles * tiles, [&](int q, int) {
        factored_weight_tile(Zi, R, T->base, D, pi2, m, q % tiles, q / tiles, false);
    }, work);
    const int upper = tiles * (tiles + 1) / 2;
    parallel_for(ctx.pool, upper, [&](int q, int) {
        int tj = 0;
        while ((tj + 1) * (tj + 2) / 2 <= q) ++tj;
        const int ti = q - tj * (tj + 1) / 2;
        factored_weight_tile(Zi, R, T->base, D, pi2, m, ti, tj, true);
    }, work);
    // column view (r, c), r < c, is rows[c][r]; its mirror rows[r][c]
    for (int r = 0; r < m; ++r)
        for (int c = r + 1; c < m; ++c) D->rows[r][c] = D->rows[c][r];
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
        if (m >= FACTORED_MIN_ORDER && multiplier_factor(ctx, j, m)) {
            Mat *T = ctx.al.work1 = m_resize3(ctx.al.work1, m, m);
            factored_block_weights(ctx, Zi, ctx.aw.multiplier_factors[j].r.data(), T, D, pi2, m);
            continue;
        }
        if (m < PANEL_MIN_ORDER) {
            small.push_back(j);
            small_work += 4.0 * m * m * m;
            continue;
        }
        Mat *T = ctx.al.work1 = m_resize3(ctx.al.work1, m, m);
        // A large block: its panels on the pool, T complete before D starts.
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
