// Stopping tests of the outer method: the relative-change test, the error measures
// after the DIMACS errors for semidefinite programs, the decision procedure with
// its strikes, stall counter and ALPHA reduction, and the no-progress watchdog.
#include <algorithm>
#include <cmath>

#include "core/auglag/auglag.h"
#include "core/outer/outer.h"
#include "base/clock.h"
#include "base/errors.h"

namespace pbm {

namespace {

double fo(SolveContext &ctx) { return ctx.opt.ALPHAMIN; }

// ALPHA reduction under the error measures: a tenth, but not below the floor that
// corresponds to the target precision; at the floor the tight finish ends.
void alpha_reduction(SolveContext &ctx) {
    OptionState &o = ctx.opt;
    const ProblemModel &pm = ctx.model;
    // An objective without coefficients has no scale of its own: take 1.
    double cnorm = pm.data_norm > 0.0 ? pm.data_norm : 1.0;
    double floor = o.ALPHAMIN * pm.c_norm / cnorm;
    o.ALPHA = std::max(0.1 * o.ALPHA, floor);
    if (o.ALPHA <= floor)
        ctx.inner.tight_finish = 0;
}

// The rules with error measures (decision step 5.3); 1 stops.
int decide_with_errors(SolveContext &ctx) {
    OptionState &o = ctx.opt;
    const ProblemModel &pm = ctx.model;
    double e1 = ctx.run.err1, e4 = ctx.run.err4, e5 = ctx.run.err5, e6 = ctx.run.err6, tol = fo(ctx);

    if (tol < pm.data_norm * o.ALPHA && tol < e1) {
        if (o.ALPHAMIN_raw < 0)
            ctx.opt.iopt(12) = 1;
        alpha_reduction(ctx);
    }
    if (e4 < 9 * tol && e1 < tol && e5 < tol && e6 < tol)
        return ctx.run.stop.rule = STOP_CONVERGED, 1;

    double t = e1 + e4 + e5 + e6, rest = e4 + e5 + e6;
    if (t < 6 * tol || (t < 30 * tol && ctx.inner.newton_steps > 80) ||
        (t < 90 * tol && ctx.inner.newton_steps > 150) || (e1 < 30 * tol && rest < 3 * tol && e5 < 0.1 * tol))
        return ctx.run.stop.rule = STOP_CONVERGED, 1;

    if (o.use_iterative && o.ALPHA <= 0.00001 && t < std::min(50 * tol, 5e-6) &&
        ctx.inner.newton_steps - ctx.run.stop.newton_before > 50)
        return ctx.run.stop.rule = STOP_CONVERGED, 1;

    if (e1 + e4 + e6 < 5 * tol && e5 < 100 * tol) {
        if (ctx.run.stop.last_err5 - e5 >= 0.1)
            ctx.run.stop.stall = 0;
        else
            ctx.run.stop.stall++;
        ctx.run.stop.last_err5 = e5;
        if (ctx.run.stop.stall > 2)
            return ctx.run.stop.rule = STOP_CONVERGED, 1;
    }

    int before = ctx.run.stop.strikes++;
    if (before > 19 || ctx.inner.newton.consecutive_exhausted > 3) {
        print_text(ctx.print, msg_format(ctx.print, " \nGAVE UP\n"));
        return ctx.run.stop.rule = STOP_GAVE_UP, 1;
    }
    return 0;
}

} // namespace

bool stop_test(SolveContext &ctx, double a, double b, double tol) {
    double lhs = std::fabs(a - b);
    double rhs = ((std::fabs(a) + std::fabs(b)) / 2.0 + 1.0) * tol;
    print_at(ctx.print, 4, "\nSTOP: %24.14E < %24.14E ?", lhs, rhs);
    return lhs <= rhs;
}

double sym_get(const Mat *X, int packed, int r, int c) {
    int lo = std::min(r, c), hi = std::max(r, c);
    return packed ? X->base[packed_pos(lo, hi)] : X->rows[lo][hi];
}

// <X, A_j(x)>: constant term plus x_k times each variable's matrix (plus the
// bilinear terms), every stored off-diagonal entry counted for itself and its
// mirror.
double block_inner(SolveContext &ctx, const Mat *X, int packed, int j, const Vec *x) {
    const ProblemModel &pm = ctx.model;
    double sum = 0.0;
    int first = pm.mat_start->values[j], last = pm.mat_start->values[j + 1];
    for (int t = first; t < last; t++) {
        const CoordMat *M = pm.mats[t];
        int idx = pm.ai_idx[t];
        double w = idx == 0 ? 1.0 : x->values[idx - 1];
        if (w == 0.0 || !M)
            continue;
        double s = 0.0;
        for (int e = 0; e < M->count; e++) {
            int rr = M->row[e], cc = M->col[e];
            s += (rr == cc ? 1.0 : 2.0) * M->values[e] * sym_get(X, packed, rr, cc);
        }
        sum += w * s;
    }
    if (pm.has_bilinear && pm.bil_start) {
        int bf = pm.bil_start->values[j], bl = pm.bil_start->values[j + 1];
        for (int t = bf; t < bl; t++) {
            const CoordMat *K = pm.terms[t];
            int a = pm.ki_idx[t], b = pm.kj_idx[t];
            // Terms with equal variables are stored doubled by the setup.
            double w = x->values[a - 1] * x->values[b - 1] * (a == b ? 0.5 : 1.0);
            if (w == 0.0 || !K)
                continue;
            double s = 0.0;
            for (int e = 0; e < K->count; e++) {
                int rr = K->row[e], cc = K->col[e];
                s += (rr == cc ? 1.0 : 2.0) * K->values[e] * sym_get(X, packed, rr, cc);
            }
            sum += w * s;
        }
    }
    return sum;
}

double dual_value(SolveContext &ctx) {
    const ProblemModel &pm = ctx.model;
    double d = 0.0;
    for (int j = 0; j < ctx.al.mconstr; j++) {
        int packed = pm.packed_flags.empty() ? 0 : pm.packed_flags[j];
        const Mat *D = ctx.al.D->mats[j];
        int first = pm.mat_start->values[j], last = pm.mat_start->values[j + 1];
        for (int t = first; t < last; t++) {
            if (pm.ai_idx[t] != 0 || !pm.mats[t])
                continue;
            const CoordMat *C = pm.mats[t];
            for (int e = 0; e < C->count; e++) {
                int rr = C->row[e], cc = C->col[e];
                d += (rr == cc ? 1.0 : 2.0) * C->values[e] * sym_get(D, packed, rr, cc);
            }
        }
    }
    for (int i = 0; i < ctx.al.constr; i++)
        d -= pm.ci[i] * ctx.al.u->values[i] * ctx.al.slopes->values[i];
    return d;
}

void dimacs_errors(SolveContext &ctx) {
    const ProblemModel &pm = ctx.model;
    ctx.run.err1 = ctx.inner.opt / pm.c_norm;
    double lin = ctx.al.constr > 0 ? ctx.run.max_constr : 0.0;
    double blk = ctx.al.mconstr > 0 ? ctx.run.block_feas : 0.0;
    ctx.run.err4 = std::max(lin, blk) / pm.b_norm;
    double d = dual_value(ctx);
    double scale = std::fabs(d) + std::fabs(ctx.run.f) + 1.0;
    ctx.run.err5 = std::fabs((d - ctx.run.f) / scale);
    ctx.run.err6 = std::fabs(ctx.run.slack_blk_signed + ctx.run.slack_lin_signed) / scale;
}

double measure_feas(SolveContext &ctx) {
    if (ctx.al.constr > 0 && ctx.al.mconstr > 0)
        return std::max(ctx.run.max_constr, ctx.run.block_feas);
    if (ctx.al.constr > 0)
        return ctx.run.max_constr;
    if (ctx.al.mconstr > 0)
        return ctx.run.block_feas;
    return 0.0;
}

double measure_compl(SolveContext &ctx, int start) {
    if (ctx.al.constr > 0 && ctx.al.mconstr > 0)
        return start ? std::max(ctx.run.slack_lin, ctx.run.slack_blk) : ctx.run.slack_lin + ctx.run.slack_blk;
    if (ctx.al.constr > 0)
        return ctx.run.slack_lin;
    if (ctx.al.mconstr > 0)
        return ctx.run.slack_blk;
    return 0.0;
}

namespace {

// The decision procedure proper; 1 stops, with the rule in ctx.run.stop.rule.
int decide_stop(SolveContext &ctx) {
    OptionState &o = ctx.opt;
    int em = o.dimacs_stop;
    double tol = fo(ctx);
    double feas = measure_feas(ctx), compl_ = measure_compl(ctx, 0);

    if (ctx.al.mconstr == 0) {
        if (ctx.al.constr == 0)
            return ctx.run.stop.rule = STOP_CONVERGED, 1;
        if (stop_test(ctx, ctx.run.f_prev, ctx.run.f, o.PBM_EPS) && stop_test(ctx, ctx.run.F, ctx.run.f, o.PBM_EPS)) {
            if (!em) {
                if (ctx.inner.opt + compl_ + feas < 3 * tol)
                    return ctx.run.stop.rule = STOP_CONVERGED, 1;
            } else {
                dimacs_errors(ctx);
                if (ctx.run.err1 + ctx.run.err4 + ctx.run.err5 + ctx.run.err6 < 6 * tol)
                    return ctx.run.stop.rule = STOP_CONVERGED, 1;
            }
        }
        return 0;
    }

    if (stop_test(ctx, ctx.run.F, ctx.run.f, 0.0001) && stop_test(ctx, ctx.run.f_prev, ctx.run.f, 0.0001))
        o.CG_TOL_DIR = ctx.run.stop.saved_cg_tol_dir;
    if (em)
        dimacs_errors(ctx);
    bool agree = stop_test(ctx, ctx.run.F, ctx.run.f, o.PBM_EPS) && stop_test(ctx, ctx.run.f_prev, ctx.run.f, o.PBM_EPS);
    int res = ctx.run.inner_result;

    if (!agree && res >= 0) {
        double rest = ctx.run.err4 + ctx.run.err5 + ctx.run.err6;
        if (em && rest < 0.1 * ctx.run.err1 && rest < 0.01)
            alpha_reduction(ctx);
        return 0;
    }

    if (res == 0 && ctx.opt.iopt(15)) {
        ctx.opt.iopt(3) = std::min(ctx.opt.iopt(3), 25);
    } else if (res == -1) {
        if (o.use_iterative)
            return ctx.run.stop.rule = STOP_INNER, 1;
    } else if (res == -2 && ctx.opt.iopt(15) && agree) {
        if (em)
            print_at(ctx.print, 1, "\n\nAvg. Dimacs-Error: %24.10E",
                     (ctx.run.err1 + ctx.run.err4 + ctx.run.err5 + ctx.run.err6) / 6.0);
        return ctx.run.stop.rule = STOP_INNER, 1;
    }

    if (!em) {
        if (o.ALPHA >= tol && ctx.inner.opt >= tol) {
            if (o.ALPHAMIN_raw < 0)
                ctx.opt.iopt(12) = 1;
            o.ALPHA = 0.1 * o.ALPHA;
            return 0;
        }
        if (compl_ < tol && feas < tol)
            return ctx.run.stop.rule = STOP_CONVERGED, 1;
        if (++ctx.run.stop.strikes >= 11)
            return ctx.run.stop.rule = STOP_STRIKES, 1;
        return 0;
    }
    return decide_with_errors(ctx);
}

} // namespace

double success_feasibility_bound(SolveContext &ctx) {
    return std::max(SUCCESS_FEAS_TOL, 10.0 * ctx.opt.ALPHAMIN) * ctx.model.constant_scale;
}

namespace {

// The feasibility measure of the end of the run at the current point: the largest
// linear constraint value and the block feasibility bound without the coarse flag.
// (Inside the loop the coarse bound stops at the first block that is not negative
// definite, so a larger violation of a later block does not show in it.)
double final_feasibility(SolveContext &ctx) {
    double feas = ctx.al.constr > 0 ? ctx.run.max_constr : 0.0;
    if (ctx.al.mconstr > 0) {
        double t0 = clock_seconds();
        feas = std::max(feas, block_shift_bound(ctx, ctx.run.x, 0));
        ctx.timers.feas_check += clock_seconds() - t0;
    }
    return feas;
}

} // namespace

int stop_decision(SolveContext &ctx) {
    if (!decide_stop(ctx))
        return 0;
    // A rule that would end the run as a success while the point is still farther
    // from feasible than a success may be: the run goes on (the penalty and
    // multiplier updates keep pushing towards feasibility) for a few more outer steps.
    // Should it still be infeasible then, the end of the run reports it.
    const int rule = ctx.run.stop.rule;
    if ((rule == STOP_CONVERGED || rule == STOP_STRIKES) &&
        ctx.run.stop.feasibility_steps < FEASIBILITY_EXTRA_STEPS) {
        const double bound = success_feasibility_bound(ctx);
        const double feas = measure_feas(ctx) > bound ? measure_feas(ctx) : final_feasibility(ctx);
        if (feas > bound) {
            ctx.run.stop.feasibility_steps++;
            ctx.run.stop.rule = STOP_NONE;
            print_at(ctx.print, 3, "\nStop deferred: feasibility %10.4E above %10.4E", feas,
                     bound);
            return 0;
        }
    }
    return 1;
}

int stopped_infeasible(SolveContext &ctx) {
    return measure_feas(ctx) > success_feasibility_bound(ctx) ? 1 : 0;
}

int success_refusal(SolveContext &ctx) {
    if (ctx.opt.iopt(3) > 0 && ctx.run.outer_step > 0 && ctx.run.inner_before_limit == 0)
        return ERR_ITERATION_LIMIT;
    const double compl_ = std::max(ctx.run.slack_lin, ctx.run.slack_blk);
    if (!(compl_ <= SUCCESS_COMPL_TOL * (1.0 + std::fabs(ctx.run.f))))
        return ERR_NO_PROGRESS;
    if (ctx.run.stop.rule == STOP_GAVE_UP) {
        const double worst = std::max(std::max(ctx.run.err1, ctx.run.err4),
                                      std::max(ctx.run.err5, ctx.run.err6));
        if (!(worst <= SUCCESS_GIVE_UP_TOL))
            return ERR_NO_PROGRESS;
    }
    return 0;
}

int stop_after_decision(SolveContext &ctx) {
    if (ctx.opt.iopt(12) == 1 && ctx.run.inner_result == -1)
        return ctx.run.stop.rule = STOP_INNER, 1;
    if (std::fabs(ctx.run.F - ctx.run.f) > 1e15) {
        if (++ctx.run.stop.watchdog >= 5) {
            ctx.run.inner_result = -2;
            return ctx.run.stop.rule = STOP_INNER, 1;
        }
    } else {
        ctx.run.stop.watchdog = 0;
    }
    return 0;
}

} // namespace pbm
