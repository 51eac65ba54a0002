// Trust-region variant of the Newton method for the inner minimization.
//
// Each step keeps a radius delta and solves the subproblem
//     minimize g's + s'Hs/2  subject to  ||s|| <= delta
// by the iteration of Moré and Sorensen ("Computing a trust region step", SIAM J.
// Sci. Stat. Comput. 4, 1983) on the shift lambda of H + lambda*I: a bracket
// [lambda_L, lambda_U] started from cheap bounds (the smallest diagonal entry, a norm
// of H and its Gershgorin bounds), Cholesky factorizations at trial shifts, Newton
// updates of lambda on the secular equation 1/||s(lambda)|| = 1/delta, and the hard
// case handled through the approximate null vector of the factor and the step to the
// boundary along it (their termination rule (4.3), which the messages cite). The
// step is then accepted or rejected by the ratio of actual to predicted reduction and
// the radius is updated.
//
// The Newton matrix is the dense matrix (upper triangle) or the sparse Cholesky
// record, with the same logic. Shifts are applied to the stored diagonal from a saved
// copy of the unshifted one, so no copy of H is made per trial factorization and
// repeated shifts do not accumulate rounding on the diagonal.
#include <algorithm>
#include <cmath>

#include "core/auglag/auglag.h"
#include "core/inner/inner.h"
#include "core/inner/inner_report.h"
#include "core/inner/inner_vectors.h"
#include "base/errors.h"
#include "linalg/dense_cholesky.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"
#include "linalg/vecops.h"

namespace pbm {

namespace {

const double START_FACTOR = 0.1;      // the first radius is 0.1*||g|| ...
const double START_MIN = 10.0;        // ... clamped to [10, 1e4]
const double START_MAX = 1e4;
const double RADIUS_FLOOR = 1e-15;    // a rejection below this ends the call
const double ACCEPT_RATIO = 0.25;     // rho above this accepts the step
const double EXPAND_RATIO = 0.9;      // rho above this may enlarge the radius
const double EXPAND_FACTOR = 2.5;     // new radius >= 2.5*||s||
const double SHRINK_FACTOR = 0.25;    // new radius 0.25*||s|| after a poor step
const double INTERPOLATION_MIN = 1.0 / 16.0;
const double BOUNDARY_TOL = 0.1;      // | ||s|| - delta | <= 0.1*delta ends the shift loop
const double HARD_CASE_TOL = 0.2;     // tau^2 mu <= 0.2 (lambda delta^2 + |s'(H+lambda I)s|)
const double BRACKET_FRACTION = 0.01; // safeguarded lambda: at least 1 % into the bracket
const double VALUE_CLAMP = 1e32;      // trial values are clamped to [-1e32, 1e32]
// AUGLAG_BIG (1e40): the value of F outside the barrier's domain.
const double ROUNDING = 1e-16;        // relative rounding allowance on F(x)
const double TINY_REDUCTION = 1e-15;  // both reductions below this: rho = 1
// Values of F closer than this, relative to max(1, |F(x)|), do not measure the
// reduction (see reduction_ratio).
const double VALUE_RESOLUTION = 1e-8;
// Safeguard of the shift loop. The iteration usually needs a handful of
// factorizations; this bound only stops a bracket that rounding has made useless
// from cycling without end.
const int MAX_SHIFT_TRIALS = 100;

// Bounds on the spectrum of the unshifted H that start the bracket.
struct HessianBounds {
    double dmin;  // min(0, min_i H_ii)
    double norm;  // min(largest absolute row sum, Frobenius norm)
    double gplus, gminus; // Gershgorin bounds
};

// The Newton matrix of the current step with the shift it carries. The unshifted
// diagonal is kept in `hdiag`; `shift` is what the stored diagonal currently adds to
// it. The factor held (dense: in H's lower triangle; sparse: in the record's lnz) is
// that of H + factor_shift*I when has_factor is set.
struct ShiftedMatrix {
    InnerContext &ctx;
    int n;
    Mat *H = nullptr;       // dense mode
    NgPeyton *R = nullptr;  // sparse mode
    Vec *hdiag = nullptr;
    bool has_factor = false;
    double factor_shift = 0.0;
    int fail_col = 0;

    double &diag(int i) { return H ? H->rows[i][i] : R->anz[R->diag[i]]; }

    // A new H has been assembled: keep its diagonal, forget any factor.
    void take_new_matrix() {
        for (int i = 0; i < n; i++)
            hdiag->values[i] = diag(i);
        has_factor = false;
    }

    void set_shift(double s) {
        for (int i = 0; i < n; i++)
            diag(i) = hdiag->values[i] + s;
        // A dense factor lives in the same storage, and its diagonal was just
        // overwritten; the sparse factor lives apart from the entered values.
        if (H)
            has_factor = false;
    }

    // Factors H + s*I; true when positive definite.
    bool factor(double s) {
        set_shift(s);
        bool ok;
        if (H) {
            int info = 0;
            dense_chol_factor(ctx.dense_chol, H, &info);
            ok = info == 0;
        } else {
            EnterNumbers(ctx.sparse_chol, nullptr, R);
            Factor(ctx.sparse_chol, R, &fail_col, 0);
            ok = fail_col == 0;
        }
        has_factor = ok;
        factor_shift = s;
        return ok;
    }

    bool factored_at(double s) const { return has_factor && factor_shift == s; }

    // Shift estimate from the failed pivot of the sparse factor (0 for the dense matrix).
    double pivot_estimate() { return H ? 0.0 : PivotShift(ctx.sparse_chol, R, fail_col); }

    // -(H + factor_shift*I)^-1 g
    Vec *direction(const Vec *g) {
        return H ? dense_chol_direction(ctx.dense_chol, g, H) : SolveDirection(ctx.sparse_chol, g, R);
    }
    // w with L w = b (up to the permutation, which keeps ||w||)
    Vec *forward(const Vec *b) {
        return H ? dense_chol_forward(ctx.dense_chol, b, H) : SolveForward(ctx.sparse_chol, b, R);
    }
    Vec *null_vector() { return H ? dense_chol_null_vector(ctx.dense_chol, H) : NullVector(ctx.sparse_chol, R); }

    // v'(H + s*I)v, whatever the stored diagonal holds at the moment (a shift, or the
    // diagonal of a dense factor): the product is taken with the stored matrix and the
    // diagonal's part corrected to hdiag + s.
    double quad(const Vec *v, double s) {
        double q = H ? dense_quad_form(ctx.sparse_chol, v, H, 1) : sparse_quad_form(ctx.sparse_chol, v, R);
        for (int i = 0; i < n; i++) {
            const double vi = v->values[i];
            q += (hdiag->values[i] + s - diag(i)) * vi * vi;
        }
        return q;
    }

    // Only while the stored matrix is unshifted and not factored (dense).
    HessianBounds bounds() {
        HessianBounds b;
        double dmin = 0.0;
        for (int i = 0; i < n; i++)
            dmin = std::min(dmin, hdiag->values[i]);
        b.dmin = dmin;
        if (H) {
            b.norm = std::min(m_norm_inf(H, 1), m_norm_frob(H, 1));
            b.gplus = m_eig_bound(H, 1.0, 1);
            b.gminus = m_eig_bound(H, -1.0, 1);
        } else {
            b.norm = std::min(sparse_norm_inf(R), sparse_norm_frob(R));
            b.gplus = sparse_eig_bound(R, 1);
            b.gminus = sparse_eig_bound(R, -1);
        }
        return b;
    }
};

// The Hessian at x into the dense matrix or the sparse record.
void assemble_hessian(InnerContext &ctx, HessianFn d2F, const Vec *x, ShiftedMatrix &M) {
    if (M.H || ctx.sparse_chol.hessian_mode == 1) {
        ctx.inner.hess_dense = static_cast<Mat *>(d2F(ctx, x, ctx.inner.hess_dense, nullptr));
        M.H = ctx.inner.hess_dense;
    } else {
        if (!ctx.inner.hess_record)
            ERR_RAISE(ERR_NULL, "trust_region_min");
        d2F(ctx, x, nullptr, ctx.inner.hess_record);
        M.R = ctx.inner.hess_record;
    }
    M.take_new_matrix();
}

// Smallest and largest penalty, printed only (no constraints: PMAX = 1, PMIN as it was).
void penalty_bounds(InnerContext &ctx, const Vec *p) {
    NewtonState &ns = ctx.inner.newton;
    if (ctx.al.constr + ctx.al.mconstr == 0 || !p || p->dim == 0) {
        ns.pmax = 1.0;
        return;
    }
    ns.pmin = ns.pmax = p->values[0];
    for (int i = 1; i < p->dim; i++) {
        ns.pmin = std::min(ns.pmin, p->values[i]);
        ns.pmax = std::max(ns.pmax, p->values[i]);
    }
}

// A shift strictly inside [lo, hi]: at least 1 % of the way up, or the geometric mean.
double inside_bracket(double lo, double hi) { return std::max(lo + BRACKET_FRACTION * (hi - lo), std::sqrt(hi * lo)); }

// A failed factorization or a step still too long at lambda >= lambda_U shows that
// rounding made lambda_U too small; move it above lambda_L so that the bracket keeps
// a width and the next shift grows.
void keep_bracket_open(double lo, double *hi, double scale) {
    if (*hi > lo)
        return;
    *hi = std::max(2.0 * lo, lo + 1e-12 * std::max(1.0, scale));
}

// Radius factor after a step whose value went up: the minimizer of the parabola
// along the step through F(x), the slope g's at x and the trial value f_y, as a
// fraction of the step. It depends on differences of values only, so it is the same
// whatever constant the objective carries. Falls back to the lower bound 1/16 when
// the parabola has no minimizer ahead (no descent along s, or no curvature).
double interpolation_factor(double gs, double Fx, double fy) {
    const double curvature = fy - Fx - gs;
    if (!(gs < 0.0) || !(curvature > 0.0))
        return INTERPOLATION_MIN;
    const double t = -gs / (2.0 * curvature);
    return std::isfinite(t) ? std::max(t, INTERPOLATION_MIN) : INTERPOLATION_MIN;
}

// The ratio of actual to predicted reduction of the step s to y. pred is the model's
// reduction, pred_r and ared the predicted and actual reductions less the rounding
// allowance |F(x)|*1e-16 (as signed F(x)*1e-16).
// - Both below 1e-15: rho = 1.
// - F(x) and F(y) agreeing to VALUE_RESOLUTION: their difference is rounding noise
//   (the augmented Lagrangian sums barrier and penalty terms far larger than itself,
//   and near a solution its values scatter by far more than |F|*1e-16). The actual
//   reduction is then taken from the gradients at both ends, -(g + g_y)'s/2 (the
//   trapezoid rule: exact for a quadratic, error O(||s||^3) otherwise), which has no
//   such cancellation; g_y is left in trial_grad. When that and the model's reduction
//   are both below the rounding level 1e-15*max(1, |F(x)|) of F itself, nothing can
//   tell the step from none and rho = 1, as for the small absolute reductions above.
// - Otherwise ared / pred_r.
double reduction_ratio(InnerContext &ctx, GradientFn dF, const Vec *y, const Vec *s, double gs, double pred,
                       double pred_r, double ared, double Fx, double fy, Vec *trial_grad, bool *have_trial_grad) {
    if (std::fabs(ared) < TINY_REDUCTION && std::fabs(pred_r) < TINY_REDUCTION)
        return 1.0;
    const double scale = std::max(1.0, std::fabs(Fx));
    if (!(pred > 0.0) || std::fabs(Fx - fy) > VALUE_RESOLUTION * scale)
        return ared / pred_r;
    dF(ctx, y, trial_grad); // y is the point last evaluated
    *have_trial_grad = true;
    const double ared_g = -0.5 * (gs + dot(trial_grad, s));
    const double tiny = TINY_REDUCTION * scale;
    if (std::fabs(ared_g) < tiny && pred < tiny)
        return 1.0;
    return ared_g / pred;
}

void print_start_block(InnerContext &ctx, double delta) {
    print_at(ctx.print, 3, "\n------------------- Start Unconstr. Minimizer--------------------");
    print_at(ctx.print, 3, "\nPMIN              : %24.16E", ctx.inner.newton.pmin);
    print_at(ctx.print, 3, "\nPMAX              : %24.16E", ctx.inner.newton.pmax);
    print_at(ctx.print, 3, "\ndelta             : %24.16E", delta);
}

// Outcome of the shift loop.
enum class SubproblemResult { Step, NoFactor };

// The subproblem at the current radius: on Step, s holds the step. lambda, lo and hi
// carry the shift and the bracket in and out (a rejected step starts the next
// subproblem from them).
SubproblemResult solve_subproblem(InnerContext &ctx, ShiftedMatrix &M, const Vec *g, double gamma,
                                  double delta, double scale, double &lambda, double &lo, double &hi,
                                  Vec *s) {
    double snorm = 0.0;
    bool have_s = false;   // s holds the step of a successful factorization
    bool boundary = false; // a factorization failed while lambda_L was 0
    for (int trial = 0;; trial++) {
        if (trial >= MAX_SHIFT_TRIALS) {
            if (!have_s)
                return SubproblemResult::NoFactor;
            // Take the last step, cut back to the radius.
            if (snorm > delta)
                for (int i = 0; i < s->dim; i++)
                    s->values[i] *= delta / snorm;
            return SubproblemResult::Step;
        }

        // Factor H + lambda I.
        if (!M.factored_at(lambda) && !M.factor(lambda)) {
            print_at(ctx.print, 3, "\nN %8.4E - %8.4E  -  %8.4E (||S|| = %8.4E)", lo, lambda, hi, snorm);
            if (lo == 0.0)
                boundary = true;
            const double e = M.pivot_estimate();
            lo = std::max(lo, lambda + e);
            keep_bracket_open(lo, &hi, scale);
            lambda = inside_bracket(lo, hi);
            continue;
        }

        // The step at lambda.
        copy_into(s, M.direction(g));
        snorm = norm_two(s);
        have_s = true;

        // Interior case: the Newton step of H itself, when H is positive definite
        // and that step lies inside.
        if (lo == 0.0 && snorm <= delta && !boundary) {
            bool inside = false;
            if (lambda != 0.0) {
                if (M.factor(0.0)) {
                    copy_into(s, M.direction(g));
                    snorm = norm_two(s);
                    inside = snorm < delta;
                }
            } else {
                inside = snorm < delta;
            }
            if (inside) {
                print_at(ctx.print, 4, "\nInterior Convergence (%f < %f !!)", snorm, delta);
                lambda = 0.0; // the shift of the step taken
                return SubproblemResult::Step;
            }
            if (hi == 0.0)
                print_at(ctx.print, 4, "\nLambda out of bounds !\n");
            if (!M.factored_at(lambda) && !M.factor(lambda))
                continue;
            copy_into(s, M.direction(g));
            snorm = norm_two(s);
        }

        // Bracket and the Newton shift on the secular equation.
        if (snorm <= delta)
            hi = lambda;
        else
            lo = lambda;
        const double wnorm = norm_two(M.forward(s));
        const double ratio = wnorm > 0.0 ? snorm / wnorm : 0.0;
        const double lambda_n = lambda + ((snorm - delta) / delta) * ratio * ratio;

        if (snorm < delta) {
            // Inside: complete the step along the null vector to the boundary when
            // that costs little of the model decrease, else move lambda down.
            print_at(ctx.print, 3, "\nG %8.4E - %8.4E  -  %8.4E (||S|| = %8.4E)", lo, lambda, hi, snorm);
            const Vec *z = M.null_vector();
            const double mu = M.quad(z, lambda);
            lo = std::max(lo, lambda - mu);
            const double tau = boundary_step(ctx, s, z, delta);
            const double theta = M.quad(s, lambda);
            const double bound = lambda * delta * delta + std::fabs(theta);
            print_at(ctx.print, 4, "\n4.3: %f < %f ?", tau * tau * mu / bound, HARD_CASE_TOL);
            if (tau * tau * mu <= HARD_CASE_TOL * bound) {
                for (int i = 0; i < s->dim; i++)
                    s->values[i] += tau * z->values[i];
                print_at(ctx.print, 4, "\nStopped by 4.3");
                return SubproblemResult::Step;
            }
            if (lo < lambda_n && lambda_n < hi) {
                if (M.factor(lambda_n)) {
                    lambda = lambda_n;
                    continue;
                }
                lo = lambda_n;
                lambda = std::max(lambda_n + BRACKET_FRACTION * (hi - lambda_n), std::sqrt(lambda_n * hi));
            } else {
                lambda = inside_bracket(lo, hi);
            }
        } else {
            // On or outside the boundary: done when close enough, else the Newton shift.
            print_at(ctx.print, 3, "\nL %8.4E - %8.4E  -  %8.4E (||S|| = %8.4E)", lo, lambda, hi, snorm);
            print_at(ctx.print, 4, "\n|%8.4E-%8.4E | / %8.4E < %8.4E ?", delta, snorm, delta, BOUNDARY_TOL);
            if (std::fabs(snorm - delta) / delta <= BOUNDARY_TOL)
                return SubproblemResult::Step;
            if (gamma > 0.0)
                lambda = lambda_n;
            keep_bracket_open(lo, &hi, scale);
        }
    }
}

} // namespace

void trust_region_release(TrustRegionState &tr) {
    v_free(tr.trial);
    v_free(tr.step);
    v_free(tr.hdiag);
    v_free(tr.trial_grad);
    tr = TrustRegionState{};
}

double boundary_step(InnerContext &ctx, const Vec *s, const Vec *z, double delta) {
    const double a = dot(z, z), b = dot(s, z), c = dot(s, s) - delta * delta;
    const double D = b * b - a * c;
    if (D < 0.0)
        print_at(ctx.print, 3, "\nNEG DISKR. !!!\n");
    // No real root, or no direction: no tau reaches the sphere.
    if (!(D >= 0.0) || !(a > 0.0))
        return 0.0;
    double tau;
    if (b <= 0.0)
        tau = D == 0.0 ? 0.0 : (std::sqrt(D) - b) / a;
    else
        tau = -c / (std::sqrt(D) + b); // the larger root without cancellation
    // With s outside the sphere and s'z > 0 both roots are negative: none ahead.
    return tau > 0.0 ? tau : 0.0;
}

double sparse_norm_inf(const NgPeyton *R) {
    if (!R)
        ERR_RAISE(ERR_NULL, "sparse_norm_inf");
    double best = 0.0;
    for (int i = 0; i < R->neqns; i++) {
        double sum = 0.0;
        for (int p = R->xadj[i] - 1; p < R->xadj[i + 1] - 1; p++)
            sum += std::fabs(R->anz[p]);
        best = std::max(best, sum);
    }
    return best;
}

double sparse_norm_frob(const NgPeyton *R) {
    if (!R)
        ERR_RAISE(ERR_NULL, "sparse_norm_frob");
    double sum = 0.0;
    for (int p = 0; p < R->nnz; p++)
        sum += R->anz[p] * R->anz[p];
    return std::sqrt(sum);
}

double sparse_eig_bound(const NgPeyton *R, int sign) {
    if (!R)
        ERR_RAISE(ERR_NULL, "sparse_eig_bound");
    const bool upper = sign > 0;
    double best = upper ? -1e16 : 1e16;
    for (int i = 0; i < R->neqns; i++) {
        double radius = 0.0;
        for (int p = R->xadj[i] - 1; p < R->xadj[i + 1] - 1; p++)
            if (R->adj[p] - 1 != i)
                radius += std::fabs(R->anz[p]);
        const double d = R->anz[R->diag[i]];
        const double v = upper ? d + radius : d - radius;
        best = upper ? std::max(best, v) : std::min(best, v);
    }
    return best;
}

Vec *trust_region_min(InnerContext &ctx, ValueFn F, GradientFn dF, HessianFn d2F, HessVecFn d2Fv,
                      const Vec *p, Vec *x, double *Fx, int *status) {
    (void)d2Fv; // the subproblem needs the matrix itself
    NewtonState &ns = ctx.inner.newton;
    TrustRegionState &tr = ctx.tr;
    const int n = x->dim;
    *status = 0;

    // Value, gradient and Hessian at x.
    penalty_bounds(ctx, p);
    *Fx = F(ctx, x);
    ensure_len(ns.g, n);
    Vec *g = ns.g;
    dF(ctx, x, g);
    double gamma = norm_two(g);
    ensure_len(tr.hdiag, n);
    ensure_len(tr.step, n);
    ensure_len(tr.trial, n);
    ensure_len(tr.trial_grad, n);
    Vec *s = tr.step, *y = tr.trial;
    ShiftedMatrix M{ctx, n};
    M.hdiag = tr.hdiag;
    assemble_hessian(ctx, d2F, x, M);

    // The radius: the one left by the previous call, or a start from ||g||.
    double &delta = ns.step_measure;
    if (delta == 0.0)
        delta = std::min(std::max(START_FACTOR * gamma, START_MIN), START_MAX);
    print_start_block(ctx, delta);

    ProblemModel &pm = ctx.model;
    // The data norm is at least 1 from here on.
    if (pm.data_norm < 1.0)
        pm.data_norm = 1.0;
    const double tol = pm.data_norm * (ctx.inner.sqrt_switch ? std::sqrt(ctx.opt.ALPHA) : ctx.opt.ALPHA);

    const int limit = ctx.opt.iopt(3);
    int steps = 0;
    bool retry = false;
    double lambda = 0.0, lo = 0.0, hi = 0.0;
    while (steps < limit) {
        // The bracket: fresh from the bounds of H, or (after a rejected step) from
        // the last shift, which is a lower bound for the smaller radius.
        const HessianBounds hb = M.bounds();
        if (!std::isfinite(hb.norm) || !std::isfinite(gamma)) {
            // A Hessian or gradient with NaN or Inf entries gives no usable factor at
            // any shift: end like a Cholesky failure, x unchanged.
            *status = -3;
            break;
        }
        const double q = gamma / delta;
        const double upper = std::max(0.0, q + std::min(-hb.gminus, hb.norm));
        if (!retry) {
            lo = std::max(-hb.dmin, q - std::min(hb.norm, hb.gplus));
            hi = upper;
            if (lo == 0.0)
                lambda = 0.0;
            else if (lo <= q && q <= hi)
                lambda = q;
            else
                lambda = std::sqrt(lo * hi);
        } else {
            lo = lambda;
            hi = upper;
        }

        // The shift loop.
        if (solve_subproblem(ctx, M, g, gamma, delta, hb.norm, lambda, lo, hi, s) != SubproblemResult::Step ||
            !all_finite(s)) {
            M.set_shift(0.0);
            *status = -3;
            break;
        }

        // The trial point and the ratio of actual to predicted reduction.
        ctx.inner.newton_steps++;
        steps++;
        const double snorm = norm_two(s);
        for (int i = 0; i < n; i++)
            y->values[i] = x->values[i] + s->values[i];
        const double fy_raw = F(ctx, y);
        const double fy = std::min(std::max(fy_raw, -VALUE_CLAMP), VALUE_CLAMP);
        M.set_shift(0.0);
        const double gs = dot(g, s);
        const double pred = -gs - 0.5 * M.quad(s, 0.0);
        const double pred_r = pred - *Fx * ROUNDING;
        const double ared = (*Fx - fy) - *Fx * ROUNDING;
        bool have_trial_grad = false;
        double rho;
        if (!(fy_raw < AUGLAG_BIG)) {
            // Outside the barrier's domain: never a step, whatever the ratio of the
            // clamped value would say (with an infinite F(x), or a negative pred_r,
            // it would be positive).
            rho = -1.0;
        } else if (!(*Fx < AUGLAG_BIG)) {
            // From a point outside the domain any point inside it is progress.
            rho = 1.0;
        } else {
            rho = reduction_ratio(ctx, dF, y, s, gs, pred, pred_r, ared, *Fx, fy, tr.trial_grad, &have_trial_grad);
        }
        print_at(ctx.print, 3, "\nRHO %f (%10.4e,%10.4e)", rho, ared, pred_r);

        const bool accepted = rho > ACCEPT_RATIO; // a NaN ratio rejects
        if (!accepted) {
            // Rejected: x and F(x) stay; the next subproblem starts from this shift.
            ctx.inner.newton_steps--;
            steps--;
            retry = true;
        } else {
            // Accepted.
            ensure_len(ns.prev_point, n);
            copy_into(ns.prev_point, x);
            copy_into(x, y);
            if (have_trial_grad)
                copy_into(g, tr.trial_grad);
            else
                dF(ctx, x, g);
            *Fx = fy;
            print_at(ctx.print, 3, "\nF(x)        = %24.16E\n", *Fx);
            print_at(ctx.print, 3, "Delta     = %24.16E\n", delta);
            gamma = norm_two(g);
            print_at(ctx.print, 3, "||grad(x)|| = %24.16E\n", gamma);
            if (gamma <= tol)
                break;
            assemble_hessian(ctx, d2F, x, M);
            retry = false;
        }

        // The radius.
        bool recomputed = true;
        if (rho > EXPAND_RATIO)
            delta = std::max(delta, EXPAND_FACTOR * snorm);
        else if (rho >= 0.0 && rho <= ACCEPT_RATIO)
            delta = SHRINK_FACTOR * snorm;
        else if (!(rho >= 0.0)) // rho < 0, or NaN
            delta = std::min(interpolation_factor(gs, *Fx, fy) * delta, SHRINK_FACTOR * snorm);
        else
            recomputed = false;
        if (recomputed)
            print_at(ctx.print, 3, " -> New Radius: %f", delta);
        if (!accepted && delta < RADIUS_FLOOR) {
            *status = -1;
            print_at(ctx.print, 1, "\nt region radius conv. to 0!");
            break;
        }
    }

    print_result_block(ctx, *Fx, steps);
    ctx.inner.opt = norm_inf(g);
    return x;
}

} // namespace pbm
