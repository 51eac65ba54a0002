// Newton method for the inner minimization, and the dispatch to the other inner
// minimizers.
//
// Each step assembles the Hessian, factors it by Cholesky (dense through LAPACK, or
// the sparse supernodal factor of the Newton matrix), shifts its diagonal until the
// factorization succeeds, solves for the direction and steps with line_search or
// feasible_step. The diagonal shifts are applied incrementally to the stored matrix
// (dense: the saved diagonal of dense_chol_factor restores it; sparse: the values are
// entered again), so no copy of the Hessian is made per trial.
#include <algorithm>
#include <cmath>

#include "core/auglag/auglag.h"
#include "core/inner/inner.h"
#include "core/inner/inner_report.h"
#include "core/inner/inner_vectors.h"
#include "linalg/dense_cholesky.h"
#include "base/clock.h"
#include "base/errors.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"
#include "linalg/vecops.h"

namespace pbm {

namespace {

const double STEP_FAILED = 1e-24;       // a step below this ends the call with status -1
const double TINY_PERTURBATION = 2e-12; // counted towards the robust-mode switch
const int TINY_LIMIT = 5;               // robust mode once the count exceeds this
const double SHIFT_FLOOR = 1e-12;       // shrinking stops at this shift
const double ROBUST_FACTOR = 1e-16;     // robust shift = sqrt(n)*||diag(H)||*1e-16
const double BMI_MARGIN = 1e-12;        // margin of the BMI positive-definiteness test
const int BMI_EIG_LIMIT = 500;          // the eigenvalue shift is used up to this n
const int TIGHT_CHECKS = 4;             // checks of the tight-finish phase
// |g'd| at or below this times |F(x)| predicts a decrease of at most eight rounding
// units of F: F sums the objective and the penalty terms of every constraint, and
// its computed value is not more accurate than that, so no line-search step can
// show such a decrease. (Relative to |F| alone: a value near 0 made of small terms
// can still decrease.)
const double DECREASE_RESOLUTION = 16.0 * 2.220446049250313e-16;
// After a failed line search: |g'd| at or below this times |F(x)| means the search
// compared values that differ by rounding noise only.
const double NOISE_DECREASE = 1e-12;
// A full step of feasible_step (which takes the Newton step without asking for a
// decrease) that raised F by at most this times max(1, |F|) moved x by rounding
// noise: near the optimum of an ill-conditioned problem the computed gradient stays
// above a tight tolerance (qap7: 1e-5 against 1e-8) while F goes up and down in its
// twelfth digit, and the steps that follow only wander (qap7 spent 400 of its 474
// Newton steps so, and its errors grew). An F that did not change at all is not
// taken for noise: it is also what a point dominated by one huge term gives, from
// which the run must not look converged.
const double NOISE_RISE = 1e-11;

// The Newton matrix of the current step in either storage.
struct NewtonMatrix {
    InnerContext &ctx; // the solve whose Cholesky work records factor it
    int n;
    Mat *H;       // dense mode
    NgPeyton *R;  // sparse mode
    int fail_col; // sparse: failure column of the last Factor

    double &diag(int i) { return H ? H->rows[i][i] : R->anz[R->diag[i]]; }

    double diag_norm() {
        double s = 0.0;
        for (int i = 0; i < n; i++)
            s += diag(i) * diag(i);
        return std::sqrt(s);
    }

    void add_to_diag(double s) {
        for (int i = 0; i < n; i++)
            diag(i) += s;
    }

    bool factor() {
        if (H) {
            int info = 0;
            dense_chol_factor(ctx.dense_chol, H, &info);
            return info == 0;
        }
        EnterNumbers(ctx.sparse_chol, nullptr, R);
        Factor(ctx.sparse_chol, R, &fail_col, 0);
        return fail_col == 0;
    }

    // Undo the effect of a factorization on the stored matrix (dense only: the sparse
    // factor lives apart from the entered values).
    void restore() {
        if (H)
            dense_chol_restore(ctx.dense_chol, H);
    }

    // Shift estimate from the failed pivot of the sparse factor (0 in dense mode).
    double pivot_estimate() { return H ? 0.0 : PivotShift(ctx.sparse_chol, R, fail_col); }

    Vec *direction(const Vec *g) { return H ? dense_chol_direction(ctx.dense_chol, g, H) : SolveDirection(ctx.sparse_chol, g, R); }
};

// Perturbation of a Newton matrix whose factorization failed. `applied` is the shift
// already on the diagonal (relative to the matrix as first factored). On return the
// matrix holds a successful factorization at the shift *tau; false when the shift grew
// beyond every finite value (a Hessian with non-finite entries never factors).
bool perturb(InnerContext &ctx, NewtonMatrix &M, double applied, double *tau_out) {
    NewtonState &ns = ctx.inner.newton;
    const bool fixed_rule = !ctx.model.nonlinear;

    auto trial = [&](double shift) {
        M.restore();
        M.add_to_diag(shift - applied);
        applied = shift;
        ns.perturb_trials++;
        return M.factor();
    };

    double tau, kappa;
    if (fixed_rule) {
        tau = 1e-14;
        kappa = 10.0;
    } else {
        kappa = 2.0;
        if (ns.tau_last > 0) {
            tau = std::max(0.9 * ns.tau_last, SHIFT_FLOOR);
        } else {
            const double e = M.pivot_estimate();
            tau = e > 0 ? std::max(e + 1e-6, SHIFT_FLOOR) : 1.000001;
        }
    }

    bool ok = trial(tau);
    if (ok) {
        // Shrink while it still factors, then go back to the shift tried just
        // before the last one.
        double before = tau;
        bool shrunk = false;
        while (ok && tau > SHIFT_FLOOR) {
            before = tau;
            tau /= kappa;
            ok = trial(tau);
            shrunk = true;
        }
        if (shrunk) {
            tau = before;
            ok = trial(tau);
        }
    }
    while (!ok) {
        const double e = M.pivot_estimate();
        tau = std::max(kappa * tau, tau + e);
        if (!std::isfinite(tau))
            return false;
        ok = trial(tau);
    }
    *tau_out = tau;
    return true;
}

} // namespace

void newton_run_start(InnerContext &ctx) {
    NewtonState &ns = ctx.inner.newton;
    ns.robust_shift = ctx.model.robust_shift;
    ns.tau_last = 0.0;
    ns.perturb_trials = 0;
    ns.tiny_perturbations = 0;
    ns.consecutive_exhausted = 0;
    ns.last_perturbation = 0.0;
    ns.step_measure = 0.0;
    ns.tight_phase_checks = -1;
}

void newton_release(InnerContext &ctx) {
    NewtonState &ns = ctx.inner.newton;
    v_free(ns.g);
    v_free(ns.prev_point);
    v_free(ns.eig);
    ns.g = nullptr;
    ns.prev_point = nullptr;
    ns.eig = nullptr;
}

namespace {

// The smallest and largest penalty, for the report.
void penalty_bounds(InnerContext &ctx, const Vec *p) {
    NewtonState &ns = ctx.inner.newton;
    if (ctx.al.constr + ctx.al.mconstr == 0 || !p || p->dim == 0) {
        ns.pmax = 1.0;
    } else {
        ns.pmin = ns.pmax = p->values[0];
        for (int i = 1; i < p->dim; i++) {
            ns.pmin = std::min(ns.pmin, p->values[i]);
            ns.pmax = std::max(ns.pmax, p->values[i]);
        }
    }
}

void print_start_block(InnerContext &ctx) {
    NewtonState &ns = ctx.inner.newton;
    print_at(ctx.print, 3, "\n------------------- Start Unconstr. Minimizer--------------------");
    print_at(ctx.print, 3, "\nPMIN: %24.16E", ns.pmin);
    print_at(ctx.print, 3, "\nPMAX: %24.16E", ns.pmax);
    print_at(ctx.print, 3, "\n-----------------------------------------------------------------\n");
}

// Step 1: the Hessian at x into the dense matrix or the sparse record.
void assemble_hessian(InnerContext &ctx, HessianFn d2F, const Vec *x, bool dense,
                      NewtonMatrix &M) {
    if (dense) {
        ctx.inner.hess_dense = static_cast<Mat *>(d2F(ctx, x, ctx.inner.hess_dense, nullptr));
        M.H = ctx.inner.hess_dense;
    } else {
        if (!ctx.inner.hess_record)
            ERR_RAISE(ERR_NULL, "newton_min");
        d2F(ctx, x, nullptr, ctx.inner.hess_record);
        M.R = ctx.inner.hess_record;
    }
}

// Step 2: the first factorization, with the robust shift in force, or (dense BMI
// matrices up to BMI_EIG_LIMIT) after a shift by the smallest eigenvalue. *applied
// receives the shift already on the diagonal; true when the factor exists.
bool first_factorization(InnerContext &ctx, NewtonMatrix &M, bool dense, bool bilinear,
                         double *applied) {
    NewtonState &ns = ctx.inner.newton;
    const int n = M.n;
    *applied = 0.0;
    if (!dense) {
        if (ns.robust_shift > 0) {
            ns.robust_shift = std::sqrt((double)n) * M.diag_norm() * ROBUST_FACTOR;
            M.add_to_diag(ns.robust_shift);
        }
        return M.factor();
    }
    if (n > BMI_EIG_LIMIT || !bilinear) {
        if (ns.robust_shift > 0) {
            ns.robust_shift = std::sqrt((double)n) * M.diag_norm() * ROBUST_FACTOR;
            for (int i = 0; i < n; i++)
                M.diag(i) = std::fabs(M.diag(i)) + ns.robust_shift;
        }
        return M.factor();
    }
    // Test with a small margin; when that fails, shift by the smallest eigenvalue
    // instead of searching with trial factorizations.
    M.add_to_diag(-BMI_MARGIN);
    bool ok = M.factor();
    M.restore();
    M.add_to_diag(BMI_MARGIN);
    if (!ok) {
        ensure_len(ns.eig, n);
        hessian_low_eigs(ctx, M.H, ns.eig);
        double wmax = 0.0, wmin = 1e32;
        for (int i = 0; i < ns.eig->dim; i++) {
            wmax = std::max(wmax, std::fabs(ns.eig->values[i]));
            wmin = std::min(wmin, std::fabs(ns.eig->values[i]));
        }
        const double w0 = n > 0 ? ns.eig->values[0] : 0.0;
        print_at(ctx.print, 4, "\nCondition: %10.4E (%10.4E,%10.4E,%10.4E)\n",
                 wmin > 0 ? wmax / wmin : 0.0, wmax, wmin, w0);
        double sigma = 0.0;
        if (w0 < 0)
            sigma = -1.5 * w0;
        else if (w0 < 1e-12)
            sigma = 1e-12;
        M.add_to_diag(sigma);
        *applied = sigma;
    }
    return M.factor();
}

// Step 3: after a failed first factorization, the perturbation that makes the
// matrix factor, the memory of it and the switch to robust mode. False when no
// finite shift works.
bool perturbation_step(InnerContext &ctx, NewtonMatrix &M, double applied) {
    NewtonState &ns = ctx.inner.newton;
    double tau = 0.0;
    if (!perturb(ctx, M, applied, &tau))
        return false;
    ns.last_perturbation = tau;
    ns.tau_last = tau;
    if (tau < TINY_PERTURBATION) {
        ns.tiny_perturbations++;
        if (ns.tiny_perturbations > TINY_LIMIT) {
            if (ns.robust_shift == 0)
                print_at(ctx.print, 3, "\nSwitch to robust mode ...");
            ns.robust_shift = 1.0;
        }
    }
    print_at(ctx.print, 3, "Pert. of Hessian = %10.4E (%d)\n", tau, ns.perturb_trials);
    return true;
}

// Step 5: the stopping test after a step of length t with gradient norm gamma
// (with the tight-finish phase). True when the inner minimization is done.
bool inner_converged(InnerContext &ctx, double gamma, double t) {
    NewtonState &ns = ctx.inner.newton;
    OptionState &os = ctx.opt;
    ProblemModel &pm = ctx.model;
    // The data norm is at least 1 from here on.
    if (pm.data_norm < 1.0)
        pm.data_norm = 1.0;
    const double tol = pm.data_norm * (ctx.inner.sqrt_switch ? std::sqrt(os.ALPHA) : os.ALPHA);
    const double tol2 = std::max(std::max(std::fabs(os.ALPHAMIN), 0.01 * tol), 1e-5);
    if (ns.tight_phase_checks >= 0) {
        if (ns.tight_phase_checks < TIGHT_CHECKS) {
            ns.tight_phase_checks++;
            if (gamma <= tol2) {
                os.ALPHA *= os.ALPHAUPD;
                return true;
            }
            return false;
        }
        os.ALPHA *= os.ALPHAUPD;
        return true;
    }
    if (os.iopt(6) != 0 || t >= 1.0) {
        // With feasible_step a shortened step never ends the call.
        if (gamma <= tol) {
            os.ALPHA *= os.ALPHAUPD;
            if (!ctx.inner.tight_finish || gamma <= tol2)
                return true;
            ns.tight_phase_checks = 0;
        }
    }
    return false;
}

} // namespace

Vec *newton_min(InnerContext &ctx, ValueFn F, GradientFn dF, HessianFn d2F, HessVecFn d2Fv,
                const Vec *p, Vec *x, double *Fx, int *status) {
    if (ctx.opt.iopt(12) == 1) {
        // The trust-region radius is the step measure; a run starts it afresh.
        if (ctx.inner.newton_steps < 2)
            ctx.inner.newton.step_measure = 0.0;
        return trust_region_min(ctx, F, dF, d2F, d2Fv, p, x, Fx, status);
    }
    NewtonState &ns = ctx.inner.newton;
    penalty_bounds(ctx, p);
    if (ctx.opt.use_iterative) {
        print_start_block(ctx);
        return unconstr_min(ctx, F, dF, d2F, d2Fv, p, x, Fx, status);
    }

    const int n = x->dim;
    const bool dense = ctx.sparse_chol.hessian_mode == 1;
    const bool bilinear = ctx.model.has_bilinear != 0;
    const bool simple_step = ctx.opt.iopt(6) == 0 && !bilinear;
    *status = 0;
    ns.tight_phase_checks = -1;

    *Fx = F(ctx, x);
    ensure_len(ns.g, n);
    Vec *g = ns.g;
    dF(ctx, x, g);
    print_start_block(ctx);

    const int limit = ctx.opt.iopt(3);
    int steps = 0;
    bool met = false;
    double gamma = norm_inf(g);

    while (steps < limit) {
        NewtonMatrix M{ctx, n, nullptr, nullptr, 0};
        assemble_hessian(ctx, d2F, x, dense, M);
        double applied = 0.0;
        if (first_factorization(ctx, M, dense, bilinear, &applied)) {
            ns.last_perturbation = 0.0;
        } else if (!perturbation_step(ctx, M, applied)) {
            print_result_block(ctx, *Fx, steps);
            *status = -3;
            ctx.inner.opt = gamma;
            return x;
        }

        // Step 4: direction and step. A factor of a matrix with NaN entries may pass
        // the pivot test (the LAPACK in use need not check for NaN); its direction
        // is then not finite and must not reach x.
        const Vec *d = M.direction(g);
        if (!all_finite(d)) {
            print_result_block(ctx, *Fx, steps);
            *status = -3;
            ctx.inner.opt = gamma;
            return x;
        }
        // The line search accepts only a decrease of F. When the decrease the Newton
        // model predicts, -g'd/2, is within the rounding error of F, no step can show
        // one: x minimizes F to working precision (the gradient may still be above
        // the tolerance when the Hessian is large). End the call normally instead of
        // letting the search fail after its 50 evaluations, which would report a
        // line-search failure for a converged run.
        const double slope = simple_step ? 0.0 : _in_prod(g, d, 0);
        if (!simple_step && std::fabs(slope) <= DECREASE_RESOLUTION * std::fabs(*Fx)) {
            print_at(ctx.print, 3, "\nNewton decrement below the precision of F(x)");
            met = true;
            break;
        }
        ensure_len(ns.prev_point, n);
        for (int i = 0; i < n; i++)
            ns.prev_point->values[i] = x->values[i];
        ctx.inner.newton_steps++;
        steps++;
        const double dnorm = norm_two(d);

        double t;
        const double F_before = *Fx;
        if (simple_step)
            t = feasible_step(ctx, F, dF, g, d, x, Fx, 1.0);
        else
            t = line_search(ctx, F, dF, g, d, x, Fx);
        ns.step_measure = 2.0 * t * dnorm;
        print_at(ctx.print, 3, ", Step length = %lf (%4.2E)", t, t * dnorm);

        if (t < STEP_FAILED) {
            // A search that found no decrease where the model promised one far below
            // the accuracy of F itself is the same case one step later: the values it
            // compared were rounding noise (the steps before it may have taken some).
            if (!simple_step && t == 0 &&
                std::fabs(slope) <= NOISE_DECREASE * std::fabs(*Fx)) {
                print_at(ctx.print, 3, "\nNo decrease of F(x) above its rounding noise");
                met = true;
                break;
            }
            print_failure_block(ctx, t, *Fx, steps, true);
            *status = -1;
            ctx.inner.opt = gamma;
            return x;
        }
        print_at(ctx.print, 3, "\nF(x_%5d)   = %24.16E\n", steps, *Fx);

        gamma = norm_inf(g);
        print_at(ctx.print, 3, "||grad(x)|| = %24.16E (ALPHA=%8.4e)\n", gamma, ctx.opt.ALPHA);
        if (inner_converged(ctx, gamma, t)) {
            met = true;
            break;
        }
        if (simple_step && t >= 1.0 && *Fx > F_before &&
            *Fx - F_before <= NOISE_RISE * std::max(1.0, std::fabs(F_before))) {
            print_at(ctx.print, 3, "\nNewton step changed F(x) by rounding noise only");
            break; // the tolerance is not met: see below
        }
    }

    print_result_block(ctx, *Fx, steps);
    ns.tight_phase_checks = -1;
    ctx.inner.opt = gamma;

    if (!met) {
        // A call ended by noise did not meet its tolerance either and would have run
        // to the step limit: the outer method sees it as such (several in a row end
        // the run), only without the steps that would have wandered.
        if (ctx.opt.iopt(15) == 1)
            *status = -2;
        ns.consecutive_exhausted++;
    } else {
        ns.consecutive_exhausted = 0;
    }
    return x;
}

} // namespace pbm
