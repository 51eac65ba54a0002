// Penalty and multiplier updates of the outer method: starting penalties that make
// every barrier finite, the reduction after each inner minimization with its
// correction, and the multiplier update with bounds (linear) and damping (blocks).
#include <algorithm>
#include <cmath>

#include "core/auglag/auglag.h"
#include "core/outer/outer.h"
#include "base/clock.h"
#include "base/errors.h"
#include "linalg/vecops.h"

namespace pbm {

namespace {

double vec_max(const Vec *v) {
    double m = v->values[0];
    for (int i = 1; i < v->dim; i++)
        m = std::max(m, v->values[i]);
    return m;
}

double vec_min(const Vec *v) {
    double m = v->values[0];
    for (int i = 1; i < v->dim; i++)
        m = std::min(m, v->values[i]);
    return m;
}

int is_packed(SolveContext &ctx, int j) {
    const ProblemModel &pm = ctx.model;
    return j < (int)pm.packed_flags.size() && pm.packed_flags[j];
}

// Number of doubles a block matrix stores (m^2 full, m(m+1)/2 packed).
int stored_size(const Mat *A, int packed) {
    return packed ? A->m * (A->m + 1) / 2 : A->m * A->n;
}

// Every diagonal element d becomes |d| + 1e-16*sqrt(m*||diag||): keeps the block
// multiplier safely positive definite without changing it measurably.
void diagonal_lift(Mat *A, int packed) {
    int m = A->m;
    double lift = 1e-16 * std::sqrt(m * m_diag_norm(A, packed));
    for (int k = 0; k < m; k++) {
        double &d = packed ? A->base[packed_pos(k, k)] : A->rows[k][k];
        d = std::fabs(d) + lift;
    }
}

// Size measure N of a block matrix; for a packed one sqrt(sum diag^2 + sum off^2 / 2)
// over the stored triangle. `B` null measures A, otherwise A - B.
double size_measure(const Mat *A, const Mat *B, int packed) {
    int n = stored_size(A, packed);
    double s = 0.0;
    for (int t = 0; t < n; t++) {
        double v = A->base[t] - (B ? B->base[t] : 0.0);
        s += v * v;
    }
    if (!packed)
        return std::sqrt(s);
    double d = 0.0;
    for (int k = 0; k < A->m; k++) {
        double v = A->base[packed_pos(k, k)] - (B ? B->base[packed_pos(k, k)] : 0.0);
        d += v * v;
    }
    return std::sqrt(0.5 * (s + d));
}

} // namespace

void penalty_init(SolveContext &ctx, const Vec *x) {
    UpdateState &s = ctx.run.upd;
    const OptionState &o = ctx.opt;

    s.smallest_lin_penalty = o.P_EPS * 1e-5 > 1e-11 ? o.P_EPS * 1e-5 : 1e-11;
    if (ctx.al.mconstr == 0) {
        s.lin_factor = 0.5;
        s.blk_factor = 0.5;
        return;
    }

    block_scan(ctx, x);
    double *p = ctx.al.p->values;
    // block_test does not touch the list, but copy the indices anyway: the list is
    // shared work storage of the augmented Lagrangian.
    int listed = ctx.al.fail_list->dim;
    for (int t = 0; t < listed; t++) {
        int b = ctx.al.fail_list->values[t];
        double &pb = p[ctx.al.constr + b];
        double failing = 0.0;
        int doublings = 0;
        do {
            if (pb > failing)
                failing = pb;
            pb = 2.0 * pb;
            if (++doublings > PENALTY_INIT_MAX_DOUBLINGS || !std::isfinite(pb))
                ERR_RAISE(ERR_PENALTY_UPDATE, "penalty_init");
        } while (block_test(ctx, x, b));
        double good = pb;

        if (!ctx.model.linear_problem) {
            pb = 0.5 * (good + failing);
            // Above about 4.5e12 two neighbouring doubles lie more than 0.001 apart;
            // the bisection ends when the midpoint is one of its ends again, or it
            // would go on for ever.
            while (good - failing > 0.001 && good > o.P0 && pb > failing && pb < good) {
                if (block_test(ctx, x, b))
                    failing = pb;
                else
                    good = pb;
                pb = 0.5 * (good + failing);
            }
            pb = good;
        }
        if (!(s.largest_penalty > good))
            s.largest_penalty = good;
    }

    if (std::fabs(o.PENUP) >= 1e-8) {
        s.blk_factor = o.PENUP;
        s.lin_factor = o.PENUP;
    } else {
        double M = std::max(1.0, s.largest_penalty);
        if (ctx.al.mconstr > 1 && ctx.al.constr == 0 && ctx.al.vars > 500)
            s.blk_factor = 1.0 / std::pow(M * 10000.0, 1.0 / 32.0);
        else
            s.blk_factor = 1.0 / std::pow(M * 10000.0, 1.0 / 16.0);
        s.lin_factor = 1.0 / std::pow(M * 1e8, 1.0 / 16.0);
    }

    s.largest_penalty = vec_max(ctx.al.p);
    print_at(ctx.print, 3, "\nmaximal penalty: %f, minimal penalty: %f, penalty update: %f",
             s.largest_penalty, vec_min(ctx.al.p), s.blk_factor);
}

int penalty_update(SolveContext &ctx, int step, const Vec *x) {
    (void)step; // kept for the record; the update does not depend on it
    UpdateState &s = ctx.run.upd;
    const OptionState &o = ctx.opt;
    int n = ctx.al.constr + ctx.al.mconstr;

    if (!s.saved_penalties)
        s.saved_penalties = v_get(n);
    if (n == 0)
        return 0;
    double before = vec_max(ctx.al.p);
    if (ctx.inner.sqrt_switch)
        return 0;

    double *p = ctx.al.p->values;
    for (int i = 0; i < ctx.al.constr; i++) {
        if (p[i] < s.lin_threshold) {
            s.lin_factor = 0.9;
            s.lin_threshold = 0.0;
        }
        p[i] = std::max(s.lin_factor * p[i], s.smallest_lin_penalty);
    }
    if (ctx.al.mconstr == 0)
        return 0;

    v_copy(ctx.al.p, s.saved_penalties);
    const double *saved = s.saved_penalties->values;
    for (int j = 0; j < ctx.al.mconstr; j++) {
        double &pj = p[ctx.al.constr + j];
        if (pj < 1e-15)
            s.blk_factor = 0.9;
        pj = std::max(s.blk_factor * pj, o.P_EPS);
    }

    // Take back part of the reduction where a barrier became indefinite at x.
    const int max_corrections = 21;
    int corrections = 0;
    block_scan(ctx, x);
    int listed = ctx.al.fail_list->dim;
    for (int t = 0; t < listed && corrections < max_corrections; t++) {
        int b = ctx.al.fail_list->values[t];
        double &pb = p[ctx.al.constr + b];
        do {
            corrections++;
            pb = 0.25 * saved[ctx.al.constr + b] + 0.75 * pb;
        } while (block_test(ctx, x, b) && corrections < max_corrections);
    }

    s.largest_penalty = vec_max(ctx.al.p);
    if (corrections == max_corrections)
        s.largest_penalty = before;
    print_at(ctx.print, 4, "\nmaximal penalty: %f, penalty update: %f", s.largest_penalty, s.blk_factor);
    if (corrections > 0)
        print_at(ctx.print, 4, "\nFACTOR: %10.4E (%d)", s.largest_penalty / before, corrections);

    for (int j = 0; j < ctx.al.mconstr; j++)
        p[ctx.al.constr + j] = s.largest_penalty;
    return corrections;
}

void multiplier_update(SolveContext &ctx) {
    const OptionState &o = ctx.opt;
    double bound = o.MU, mu = o.MU2;
    if (ctx.inner.sqrt_switch) {
        bound = 0.001;
        mu = 0.001;
    }

    for (int i = 0; i < ctx.al.constr; i++) {
        double t = ctx.al.slopes->values[i];
        if (!ctx.run.upd.final_update)
            t = std::min(std::max(t, bound), 1.0 / bound);
        ctx.run.u_prev->values[i] = ctx.al.u->values[i];
        double v = t * ctx.al.u->values[i];
        ctx.al.u->values[i] = v < o.UMIN ? o.UMIN : v;
    }

    if (ctx.al.mconstr == 0)
        return;
    // U_j takes the block weight D_j of the last evaluation; the D_j storage keeps
    // the previous U_j until the next evaluation overwrites it.
    for (int j = 0; j < ctx.al.mconstr; j++)
        std::swap(ctx.al.U->mats[j], ctx.al.D->mats[j]);
    if (ctx.run.upd.final_update)
        return;

    for (int j = 0; j < ctx.al.mconstr; j++) {
        Mat *U = ctx.al.U->mats[j];
        const Mat *P = ctx.al.D->mats[j];
        int packed = is_packed(ctx, j);
        int m = U->m;
        diagonal_lift(U, packed);
        double lambda = 1.0 - mu;
        if (ctx.al.constr > 0 && m >= 21) {
            double change = size_measure(U, P, packed);
            // An unchanged multiplier has nothing to damp.
            if (change > 0.0)
                lambda = std::min(0.5 * size_measure(P, nullptr, packed) / change, 1.0 - mu);
        }
        int n = stored_size(U, packed);
        for (int t = 0; t < n; t++)
            U->base[t] = lambda * U->base[t] + (1.0 - lambda) * P->base[t];
        diagonal_lift(U, packed);
    }
}

} // namespace pbm
