// Value of the augmented Lagrangian, the scalar penalty function, and the
// positive-definiteness tests and feasibility bound of the matrix blocks.
//
// F(x) = f(x) + sum_i u_i p_i phi(g_i(x)/p_i)
//             + sum_j ( pi_j^2 <U_j, Z_j^-1> - pi_j trace(U_j) ),
// Z_j = pi_j I - A_j(x), pi_j = 2 p[constr + j]. A block whose Z_j is not positive
// definite makes F = AUGLAG_BIG.
#include "core/auglag/auglag.h"

#include <cmath>

#include "linalg/blas_lapack.h"
#include "base/clock.h"
#include "base/errors.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

namespace pbm {

// ---------------------------------------------------------------- phi

double phi_value(double t) {
    if (t >= -0.5) return t + 0.5 * t * t;
    return -0.25 * std::log(-2.0 * t) - 0.375;
}

double phi_slope(double t) {
    if (t >= -0.5) return 1.0 + t;
    return -1.0 / (4.0 * t);
}

double phi_curv(double t) {
    if (t >= -0.5) return 1.0;
    return 1.0 / (4.0 * t * t);
}

// ---------------------------------------------------------------- shared helpers

int block_order(AuglagContext &ctx, int j) { return ctx.model.msizes[j]; }

double block_barrier_param(AuglagContext &ctx, int j) {
    return 2.0 * ctx.al.p->values[ctx.al.constr + j];
}

int block_var_count(AuglagContext &ctx, int j) {
    const IntVecArray *bv = ctx.al.block_vars;
    if (!bv || j >= bv->count) return 0;
    return bv->fill->values[j];
}

const int *block_var_list(AuglagContext &ctx, int j) { return ctx.al.block_vars->lists[j]->values; }

bool problem_is_bilinear(AuglagContext &ctx) {
    const ProblemModel &pm = ctx.model;
    return !pm.linear_problem || pm.has_bilinear;
}

void unpack_symmetric(const Mat *packed, int m, Mat *full) {
    const double *p = packed->base;
    for (int c = 0; c < m; ++c) {
        const double *col = p + c * (c + 1) / 2;
        double *row_c = full->rows[c];
        for (int r = 0; r <= c; ++r) {
            row_c[r] = col[r];
            full->rows[r][c] = col[r];
        }
    }
}

namespace {

// In place: M = s I - M (negate, then shift the diagonal).
void negate_shift_dense(Mat *M, int m, double s) {
    for (int i = 0; i < m; ++i) {
        double *row = M->rows[i];
        for (int k = 0; k < m; ++k) row[k] = -row[k];
        row[i] += s;
    }
}

void negate_shift_sparse(NgPeyton *R, int m, double s) {
    scale_values(-1.0, R);
    for (int k = 0; k < m; ++k) R->anz[R->diag[k]] += s;
}

void shift_diag_sparse(NgPeyton *R, int m, double delta) {
    for (int k = 0; k < m; ++k) R->anz[R->diag[k]] += delta;
}

// Enters and factors the record's values; true when positive definite.
bool factor_sparse(AuglagContext &ctx, NgPeyton *R) {
    int fail = 0;
    EnterNumbers(ctx.sparse_chol, nullptr, R);
    Factor(ctx.sparse_chol, R, &fail, 0);
    return fail == 0;
}

// Forms Z_j at x in the callback's storage and factors it; true when Z_j is not
// positive definite. With `cheap` a dense block is first rejected by its last
// diagonal element, which costs one subtraction.
bool block_fails(AuglagContext &ctx, const Vec *x, int j, bool cheap) {
    int m = block_order(ctx, j);
    double pi = block_barrier_param(ctx, j);
    BlockValue bv = ctx.al.cb.block_value(ctx, x, j, 1.0);
    if (m <= 0) return false;
    if (bv.sparse) {
        negate_shift_sparse(bv.sparse, m, pi);
        return !factor_sparse(ctx, bv.sparse);
    }
    Mat *A = bv.dense;
    // written so that a NaN fails too
    if (cheap && !(pi - A->rows[m - 1][m - 1] >= 0.0)) return true;
    negate_shift_dense(A, m, pi);
    int info = 0;
    dpotrf("U", &m, A->base, &m, &info);
    return info > 0;
}

} // namespace

// ---------------------------------------------------------------- value

namespace {

// The dense block j's share of F: factors Z_j (formed in the barrier storage),
// leaves Z_j^-1 there and returns pi^2 <U_j, Z_j^-1> - pi trace U_j; false when
// Z_j is not positive definite.
bool dense_block_part(AuglagContext &ctx, int j, double *part) {
    const int m = block_order(ctx, j);
    const double pi = block_barrier_param(ctx, j);
    const double pi2 = pi * pi;
    Mat *Z = ctx.al.barrier->mats[j];
    int n = m, info = 0;
    dpotrf("U", &n, Z->base, &n, &info);
    if (info != 0) return false;
    dpotri("U", &n, Z->base, &n, &info);
    // LAPACK's upper triangle is the container's lower one: mirror it up.
    for (int r = 0; r < m; ++r) {
        const double *zr = Z->rows[r];
        for (int c = 0; c < r; ++c) Z->rows[c][r] = zr[c];
    }
    const Mat *U = ctx.al.U->mats[j];
    double v = 0.0;
    for (int k = 0; k < m; ++k) {
        const double *uk = U->rows[k];
        const double *zk = Z->rows[k];
        v += pi2 * (zk[k] - 1.0 / pi) * uk[k];
        for (int l = k + 1; l < m; ++l) v += 2.0 * pi2 * uk[l] * zk[l];
    }
    *part = v;
    return true;
}

// The sparse block j's share of F, its factor in the record and D_j; false when
// Z_j is not positive definite. Z is never formed: two multi-right-hand-side
// solves give the trace term (W = pi^2 U Z^-1) and D = pi^2 Z^-1 U Z^-1 (packed).
bool sparse_block_part(AuglagContext &ctx, int j, NgPeyton *R, double *part) {
    const int m = block_order(ctx, j);
    const double pi = block_barrier_param(ctx, j);
    const double pi2 = pi * pi;
    negate_shift_sparse(R, m, pi);
    if (!factor_sparse(ctx, R)) return false;
    const Mat *U = ctx.al.U->mats[j];
    Mat *W = ctx.al.work1 = m_resize3(ctx.al.work1, m, m);
    double ts = clock_seconds();
    SolvePackedRhsScaled(ctx.sparse_chol, R, U, pi2, W);
    ctx.timers.feval_sparse += clock_seconds() - ts;
    ts = clock_seconds();
    SolvePackedResult(ctx.sparse_chol, R, W, ctx.al.D->mats[j]);
    ctx.timers.feval_sparse += clock_seconds() - ts;
    const double *up = U->base;
    double v = 0.0;
    for (int k = 0; k < m; ++k) v += W->rows[k][k] - pi * up[k * (k + 1) / 2 + k];
    *part = v;
    return true;
}

} // namespace

// The blocks are evaluated in two passes. The first, on the calling thread, asks
// the callbacks for every block's value (they hand out one shared work matrix)
// and copies a dense block's Z_j = pi I - A_j(x) into its barrier storage; a
// sparse block is done there entirely (its factorization work is the solve's
// one record). The second factors and inverts the dense blocks, which are
// independent, on the pool; each block's share is summed in block order, so F
// does not depend on the number of threads.
double auglag_value(AuglagContext &ctx, const Vec *x) {
    double t0 = clock_seconds();
    const ProblemCallbacks &cb = ctx.al.cb;

    double v = cb.obj_value(ctx, x);
    for (int i = 0; i < ctx.al.constr; ++i) {
        double pi = ctx.al.p->values[i];
        v += phi_value(cb.lin_value(ctx, x, i) / pi) * ctx.al.u->values[i] * pi;
    }
    const int nb = ctx.al.mconstr;
    if (nb > 0) ctx.al.fail_list->dim = 0;

    AuglagWork &w = ctx.aw;
    w.block_part.assign(nb, 0.0);
    w.block_bad.assign(nb, 0);
    w.dense_blocks.clear();
    double work = 0.0;
    for (int j = 0; j < nb; ++j) {
        int m = block_order(ctx, j);
        double pi = block_barrier_param(ctx, j);
        BlockValue bv = cb.block_value(ctx, x, j, 1.0);
        if (m <= 0) continue;
        if (bv.sparse) {
            if (!sparse_block_part(ctx, j, bv.sparse, &w.block_part[j])) {
                ctx.timers.feval += clock_seconds() - t0;
                return AUGLAG_BIG;
            }
            continue;
        }
        const Mat *A = bv.dense;
        Mat *Z = ctx.al.barrier->mats[j];
        for (int r = 0; r < m; ++r) {
            const double *ar = A->rows[r];
            double *zr = Z->rows[r];
            for (int c = 0; c < m; ++c) zr[c] = -ar[c];
            zr[r] += pi;
        }
        w.dense_blocks.push_back(j);
        work += (double)m * m * m;
    }

    const int nd = (int)w.dense_blocks.size();
    parallel_for(ctx.pool, nd, [&](int q, int) {
        const int j = w.dense_blocks[q];
        if (!dense_block_part(ctx, j, &w.block_part[j])) w.block_bad[j] = 1;
    }, work);

    for (int j = 0; j < nb; ++j) {
        if (w.block_bad[j]) {
            ctx.timers.feval += clock_seconds() - t0;
            return AUGLAG_BIG;
        }
        v += w.block_part[j];
    }
    ctx.timers.feval += clock_seconds() - t0;
    return v;
}

// ---------------------------------------------------------------- block tests

int block_scan(AuglagContext &ctx, const Vec *x) {
    IntVec *list = ctx.al.fail_list;
    list->dim = 0;
    for (int j = 0; j < ctx.al.mconstr; ++j) {
        if (block_fails(ctx, x, j, false)) list->values[list->dim++] = j;
    }
    return list->dim;
}

int block_recheck(AuglagContext &ctx, const Vec *x) {
    const IntVec *list = ctx.al.fail_list;
    if (!list) return -1;
    for (int q = 0; q < list->dim; ++q) {
        int j = list->values[q];
        if (block_fails(ctx, x, j, true)) return j;
    }
    return -1;
}

int block_test(AuglagContext &ctx, const Vec *x, int j) { return block_fails(ctx, x, j, true) ? 1 : 0; }

// ---------------------------------------------------------------- feasibility bound

namespace {

// One block of block_shift_bound: the matrix M = s I - A_j(x) lives in the
// callback's storage; `shift` is the shift it currently carries.
struct ShiftProbe {
    Mat *dense;
    NgPeyton *sparse;
    int m;
    double shift;
};

// Moves the probe to shift s and factors; true when positive definite.
bool probe_at(AuglagContext &ctx, ShiftProbe &pb, double s, bool first) {
    double t0 = clock_seconds();
    bool ok;
    if (pb.sparse) {
        if (!first) shift_diag_sparse(pb.sparse, pb.m, s - pb.shift);
        ok = factor_sparse(ctx, pb.sparse);
        ctx.timers.feas_sparse += clock_seconds() - t0;
    } else {
        if (!first) {
            // the factorization overwrote the lower triangle and kept the diagonal
            dense_chol_restore(ctx.dense_chol, pb.dense);
            for (int i = 0; i < pb.m; ++i) pb.dense->rows[i][i] += s - pb.shift;
        }
        int info = 0;
        // The report shows the factorizations' time outside this probe as the
        // factorization time less this share, so the share is the factorization's
        // own time (the restore and shift above are not in it).
        const double before = ctx.dense_chol.dense_chol_time;
        dense_chol_factor(ctx.dense_chol, pb.dense, &info);
        ok = info <= 0;
        ctx.timers.feas_dense += ctx.dense_chol.dense_chol_time - before;
    }
    pb.shift = s;
    return ok;
}

} // namespace

double block_shift_bound(AuglagContext &ctx, const Vec *x, int coarse) {
    const double tau = coarse ? 1e-8 : 1e-15;
    // Beyond this the matrix holds no finite eigenvalue (NaN or Inf entries): stop
    // expanding instead of looping for ever.
    const double expansion_limit = 1e300;
    double t = 0.0;
    for (int j = 0; j < ctx.al.mconstr; ++j) {
        int m = block_order(ctx, j);
        BlockValue bv = ctx.al.cb.block_value(ctx, x, j, 1.0);
        if (m <= 0) continue;
        ShiftProbe pb = {bv.dense, bv.sparse, m, t};
        if (pb.sparse) negate_shift_sparse(pb.sparse, m, t);
        else negate_shift_dense(pb.dense, m, t);
        if (probe_at(ctx, pb, t, true)) continue;

        double lo = t > tau ? t : tau;
        double hi = 10.0 * lo;
        bool ok = probe_at(ctx, pb, hi, false);
        while (!ok && hi < expansion_limit) {
            lo = hi;
            hi *= 10.0;
            ok = probe_at(ctx, pb, hi, false);
        }
        if (coarse || !ok) return hi;

        for (int it = 0; it < 100; ++it) {
            double mid = lo + (hi - lo) * 0.5;
            if (probe_at(ctx, pb, mid, false)) hi = mid;
            else lo = mid;
            if (hi - lo <= 1e-7) break;
        }
        t = hi;
    }
    return t;
}

} // namespace pbm
