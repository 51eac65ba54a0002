// Stopping tests of the outer method: the relative-change test, the error measures
// after the DIMACS errors for semidefinite programs, the decision procedure with
// its strikes, stall counter and ALPHA reduction, and the no-progress watchdog.
#include <algorithm>
#include <cmath>

#include "core/options.h"
#include "core/outer.h"
#include "core/problem_model.h"
#include "linalg/errors.h"

namespace {

// Target precision for the error measures. The agreement tests on the objective values use PBM_EPS
// or 0.0001 instead.
double fo() { return option_state().ALPHAMIN; }

// ALPHA reduction under the error measures: a tenth, but not below the floor that
// corresponds to the target precision; at the floor the tight finish ends.
void alpha_reduction() {
    OptionState &o = option_state();
    const ProblemModel &pm = model();
    // An objective without coefficients has no scale of its own: take 1.
    double cnorm = pm.data_norm > 0.0 ? pm.data_norm : 1.0;
    // With ALPHAMIN 1e-7, c_norm 3 and data_norm 2 the floor is 1.5e-7, so an ALPHA of 1e-6
    // becomes 1.5e-7 rather than 1e-7, and tight_finish is cleared.
    double floor = o.ALPHAMIN * pm.c_norm / cnorm;
    o.ALPHA = std::max(0.1 * o.ALPHA, floor);
    if (o.ALPHA <= floor)
        run().tight_finish = 0;
}

// The rules with error measures (decision step 5.3); 1 stops.
int decide_with_errors() {
    RunState &r = run();
    OptionState &o = option_state();
    const ProblemModel &pm = model();
    double e1 = r.err1, e4 = r.err4, e5 = r.err5, e6 = r.err6, tol = fo();

    // ALPHA shrinks only while err1 and the scaled ALPHA both exceed the target. The tests below
    // still run in the same call. The iopt(12) mark later lets stop_after_decision end the run on
    // inner result -1.
    if (tol < pm.data_norm * o.ALPHA && tol < e1) {
        if (o.ALPHAMIN_raw < 0)
            iopt(12) = 1;
        alpha_reduction();
    }
    if (e4 < 9 * tol && e1 < tol && e5 < tol && e6 < tol)
        return r.stop.rule = STOP_CONVERGED, 1;

    // The accepted error sum grows with the Newton steps spent. With tol 1e-7 a sum of 2e-6 fails
    // at 60 steps, since the limit is 6e-7, but passes from step 81, where it is 3e-6. The last
    // alternative accepts a larger err1 when the other three are small.
    double t = e1 + e4 + e5 + e6, rest = e4 + e5 + e6;
    if (t < 6 * tol || (t < 30 * tol && r.newton_steps > 80) ||
        (t < 90 * tol && r.newton_steps > 150) || (e1 < 30 * tol && rest < 3 * tol && e5 < 0.1 * tol))
        return r.stop.rule = STOP_CONVERGED, 1;

    // This counts the Newton steps since the outer step began, not those of the whole run.
    if (o.use_iterative && o.ALPHA <= 0.00001 && t < std::min(50 * tol, 5e-6) &&
        r.newton_steps - r.stop.newton_before > 50)
        return r.stop.rule = STOP_CONVERGED, 1;

    // Here only err5 may still be large. A drop of at least 0.1 since the previous visit to this
    // branch clears the counter, and anything less raises it; a count of three stops. Passes that
    // skip the branch leave the counter as it is.
    if (e1 + e4 + e6 < 5 * tol && e5 < 100 * tol) {
        if (r.stop.last_err5 - e5 >= 0.1)
            r.stop.stall = 0;
        else
            r.stop.stall++;
        r.stop.last_err5 = e5;
        r.stop.stall_seen = 1;
        if (r.stop.stall > 2)
            return r.stop.rule = STOP_CONVERGED, 1;
    }

    // The old value is tested, so the 21st strike gives up. A pass that reduced ALPHA above also
    // counts as a strike.
    int before = r.stop.strikes++;
    if (before > 19 || r.newton.consecutive_exhausted > 3) {
        print_text(msg_format(" \nGAVE UP\n"));
        return r.stop.rule = STOP_GAVE_UP, 1;
    }
    return 0;
}

} // namespace

// The tolerance is relative to the mean magnitude plus 1, so it acts as an absolute one near zero.
// For 100 and 101 with tol 0.01, the difference 1 is within 101.5 * 0.01 = 1.015.
bool stop_test(double a, double b, double tol) {
    double lhs = std::fabs(a - b);
    double rhs = ((std::fabs(a) + std::fabs(b)) / 2.0 + 1.0) * tol;
    print_at(4, "\nSTOP: %24.14E < %24.14E ?", lhs, rhs);
    return lhs <= rhs;
}

// Sorting the indices lets callers name either triangle while only the upper one is read.
double sym_get(const Mat *X, int packed, int r, int c) {
    int lo = std::min(r, c), hi = std::max(r, c);
    return packed ? X->base[packed_pos(lo, hi)] : X->rows[lo][hi];
}

// <X, A_j(x)>: constant term plus x_k times each variable's matrix (plus the
// bilinear terms), every stored off-diagonal entry counted for itself and its
// mirror.
double block_inner(const Mat *X, int packed, int j, const Vec *x) {
    const ProblemModel &pm = model();
    double sum = 0.0;
    int first = pm.mat_start->values[j], last = pm.mat_start->values[j + 1];
    for (int t = first; t < last; t++) {
        const CoordMat *M = pm.mats[t];
        int idx = pm.ai_idx[t];
        // Index 0 marks the constant matrix; variables count from 1, hence the shift into x.
        double w = idx == 0 ? 1.0 : x->values[idx - 1];
        if (w == 0.0 || !M)
            continue;
        double s = 0.0;
        for (int e = 0; e < M->count; e++) {
            int rr = M->row[e], cc = M->col[e];
            // One stored entry -1 at (0,1) against X(0,1) = -0.5 gives 2 * (-1) * (-0.5) = 1.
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

// Pairs the constant matrices with the block weights D and subtracts the linear right-hand sides
// times u * slope, so D and slopes must belong to the current point. With D(0,1) = -0.5 and u *
// slope = 0.75, the data of the SDP example give 1 - (-2) * 0.75 = 2.5, equal to its optimal f.
double dual_value() {
    RunState &r = run();
    const ProblemModel &pm = model();
    double d = 0.0;
    for (int j = 0; j < r.mconstr; j++) {
        // An empty flag list means that every block is dense.
        int packed = pm.packed_flags.empty() ? 0 : pm.packed_flags[j];
        const Mat *D = r.D->mats[j];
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
    for (int i = 0; i < r.constr; i++)
        d -= pm.ci[i] * r.u->values[i] * r.slopes->values[i];
    return d;
}

void dimacs_errors() {
    RunState &r = run();
    const ProblemModel &pm = model();
    r.err1 = r.opt / pm.c_norm;
    double lin = r.constr > 0 ? r.max_constr : 0.0;
    double blk = r.mconstr > 0 ? r.block_feas : 0.0;
    r.err4 = std::max(lin, blk) / pm.b_norm;
    double d = dual_value();
    // The 1 keeps the divisor positive when both objectives are zero. For d = 2.4 and f = 2.5,
    // err5 is 0.1 / 5.9, about 0.017.
    double scale = std::fabs(d) + std::fabs(r.f) + 1.0;
    r.err5 = std::fabs((d - r.f) / scale);
    // The signed sums are added before the absolute value, so opposite signs cancel.
    r.err6 = std::fabs(r.slack_blk_signed + r.slack_lin_signed) / scale;
}

// The measure of an absent constraint kind is not read, so its leftover value cannot affect the
// result.
double measure_feas() {
    const RunState &r = run();
    if (r.constr > 0 && r.mconstr > 0)
        return std::max(r.max_constr, r.block_feas);
    if (r.constr > 0)
        return r.max_constr;
    if (r.mconstr > 0)
        return r.block_feas;
    return 0.0;
}

// A nonzero start takes the larger of the two slacks; stop_decision passes 0 and gets their sum.
double measure_compl(int start) {
    const RunState &r = run();
    if (r.constr > 0 && r.mconstr > 0)
        return start ? std::max(r.slack_lin, r.slack_blk) : r.slack_lin + r.slack_blk;
    if (r.constr > 0)
        return r.slack_lin;
    if (r.mconstr > 0)
        return r.slack_blk;
    return 0.0;
}

// Returns 1 with stop.rule set to end the outer loop, 0 to continue.
int stop_decision() {
    RunState &r = run();
    OptionState &o = option_state();
    int em = o.dimacs_stop;
    double tol = fo();
    double feas = measure_feas(), compl_ = measure_compl(0);

    if (r.mconstr == 0) {
        if (r.constr == 0)
            return r.stop.rule = STOP_CONVERGED, 1;
        // Without blocks, a failed test just continues: no strike is counted and ALPHA stays.
        if (stop_test(r.f_prev, r.f, o.PBM_EPS) && stop_test(r.F, r.f, o.PBM_EPS)) {
            if (!em) {
                if (r.opt + compl_ + feas < 3 * tol)
                    return r.stop.rule = STOP_CONVERGED, 1;
            } else {
                dimacs_errors();
                if (r.err1 + r.err4 + r.err5 + r.err6 < 6 * tol)
                    return r.stop.rule = STOP_CONVERGED, 1;
            }
        }
        return 0;
    }

    if (stop_test(r.F, r.f, 0.0001) && stop_test(r.f_prev, r.f, 0.0001))
        o.CG_TOL_DIR = r.stop.saved_cg_tol_dir;
    // The errors must be fresh here, because the early return and the final rules both read them.
    if (em)
        dimacs_errors();
    bool agree = stop_test(r.F, r.f, o.PBM_EPS) && stop_test(r.f_prev, r.f, o.PBM_EPS);
    int res = r.inner_result;

    // While the objectives disagree no strike is counted. ALPHA shrinks only if err1 dominates,
    // for example err1 0.05 against a rest of 0.004.
    if (!agree && res >= 0) {
        double rest = r.err4 + r.err5 + r.err6;
        if (em && rest < 0.1 * r.err1 && rest < 0.01)
            alpha_reduction();
        return 0;
    }

    if (res == 0 && iopt(15)) {
        iopt(3) = std::min(iopt(3), 25);
    } else if (res == -1) {
        // Without the iterative solver, result -1 falls through to the tolerance and strike rules.
        if (o.use_iterative)
            return r.stop.rule = STOP_INNER, 1;
    } else if (res == -2 && iopt(15) && agree) {
        if (em)
            print_at(1, "\n\nAvg. Dimacs-Error: %24.10E",
                     (r.err1 + r.err4 + r.err5 + r.err6) / 6.0);
        return r.stop.rule = STOP_INNER, 1;
    }

    if (!em) {
        // This reduction has no floor and returns before a strike is counted.
        if (o.ALPHA >= tol && r.opt >= tol) {
            if (o.ALPHAMIN_raw < 0)
                iopt(12) = 1;
            o.ALPHA = 0.1 * o.ALPHA;
            return 0;
        }
        if (compl_ < tol && feas < tol)
            return r.stop.rule = STOP_CONVERGED, 1;
        // Reached once ALPHA or opt is below tol but feasibility or complementarity is not.
        if (++r.stop.strikes >= 11)
            return r.stop.rule = STOP_STRIKES, 1;
        return 0;
    }
    return decide_with_errors();
}

// Only the two rules that can stop without meeting the tolerances need this check.
int stopped_infeasible() {
    const RunState &r = run();
    if (r.stop.rule != STOP_STRIKES && r.stop.rule != STOP_GAVE_UP)
        return 0;
    return measure_feas() > INFEASIBLE_END_TOL ? 1 : 0;
}

int stop_after_decision() {
    RunState &r = run();
    if (iopt(12) == 1 && r.inner_result == -1)
        return r.stop.rule = STOP_INNER, 1;
    // Five such gaps in a row end the run as inner failure -2; one smaller gap restarts the count.
    if (std::fabs(r.F - r.f) > 1e15) {
        if (++r.stop.watchdog >= 5) {
            r.inner_result = -2;
            return r.stop.rule = STOP_INNER, 1;
        }
    } else {
        r.stop.watchdog = 0;
    }
    return 0;
}
