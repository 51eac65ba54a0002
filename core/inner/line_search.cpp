// The two step rules of the inner minimizers.
//
// line_search: safeguarded interpolation search. It keeps a bracket [t_lo, t_hi] of
// steps known to give sufficient decrease (t_lo) and steps known to be too long
// (t_hi, 0 while none is known), expands while no upper end exists, interpolates a
// parabola through three values once both ends exist, and treats the infinite value
// of the augmented Lagrangian as "too long". Evaluations that return exactly F(x)
// are counted so that a function that is flat along d ends in a bounded number of
// evaluations instead of expanding forever.
//
// feasible_step: no decrease test at all; a fixed fraction of the largest step that
// keeps every matrix block's barrier matrix positive definite (step_bound).
#include <algorithm>
#include <cmath>

#include "core/auglag/auglag.h"
#include "core/inner/inner.h"
#include "base/clock.h"
#include "base/errors.h"
#include "linalg/vecops.h"

namespace pbm {

namespace {

const int LS_MAX_EVALS = 50;      // evaluations of F per search
const double LS_MAX_STEP = 1e6;   // largest step tried
const double BIG = AUGLAG_BIG;    // infeasible trial point
const double BOUND_START = 1.25;  // first trial of step_bound
const int BOUND_MAX_HALVINGS = 40;
const double BOUND_BISECTION_WIDTH = 0.1;
const double BOUND_FRACTION = 0.8;

// Make v hold n entries, keeping its storage when it is large enough. v_resize hands
// back a new record for a vector created empty; the old record is released then.
void ensure_len(Vec *&v, int n) {
    Vec *r = v_resize(v, n);
    if (r != v)
        v_free(v);
    v = r;
}

// y = x + t*d
void step_point(Vec *y, const Vec *x, double t, const Vec *d) {
    const int n = x->dim;
    for (int i = 0; i < n; i++)
        y->values[i] = x->values[i] + t * d->values[i];
}

} // namespace

void line_search_release(LineSearchState &ls) {
    v_free(ls.trial);
    v_free(ls.bound1);
    v_free(ls.bound2);
    ls = LineSearchState{};
}

double line_search(InnerContext &ctx, ValueFn F, GradientFn dF, Vec *g, const Vec *d, Vec *x, double *Fx) {
    const int n = x->dim;

    const double delta = _in_prod(g, d, 0);
    if (delta > 0) {
        print_at(ctx.print, 3, "\nLinesearch: No Descent \n");
        return 0.0;
    }
    print_at(ctx.print, 3, "\nLinesearch:  %10.4e", delta);

    // Sufficient-decrease fraction and the curvature bound of the acceptance test.
    double sigma = 1.0 - ctx.inner.ls_decrease;
    double c;
    if (sigma > 0) {
        sigma = std::min(sigma, 1.0 / 3.0);
        c = 2.0 * (1.0 - sigma) * sigma;
    } else {
        sigma = 1.0 / 3.0;
        c = 4.0 / 9.0;
    }

    LineSearchState &ls = ctx.ls;
    ensure_len(ls.trial, n);
    Vec *y = ls.trial;

    const double f0 = *Fx;
    double t = 1.0;
    double t_lo = 0.0, t_hi = 0.0; // t_hi = 0: no upper end known yet
    double f_lo = f0, f_hi = f0, f_best = f0;
    double rho_lo = 1.0, rho_hi = 1.0;
    double q_lo = 0.0, q_hi = 0.0;
    double gamma = 0.0, t_par = 0.0;
    double t_same = 0.0;
    double f = f0;
    int evals = 0, iters = 0, same = 0;
    bool accept = false;

    // Every return reports the evaluations of this search to the run's counter.
    auto done = [&](double result) {
        ctx.inner.ls_steps += evals;
        return result;
    };

    do {
        step_point(y, x, t, d);
        f = F(ctx, y);
        evals++;
        if (evals >= LS_MAX_EVALS) {
            print_at(ctx.print, 3, "\nWARNING: end of line search forced by iteration counter");
            accept = true;
            break;
        }
        iters++;

        if (t < 0 || t <= t_lo) {
            print_at(ctx.print, 4, "\nERROR:   new step size too small");
            return done(0.0);
        }
        if (t > LS_MAX_STEP || (t_hi > 0 && t >= t_hi)) {
            print_at(ctx.print, 4, "\nERROR:   new step size too large");
            return done(0.0);
        }

        if (f < f_best || (f == f_best && f_best == f0)) {
            f_best = f;
            if (f == f0) {
                if (same == 0 || t < t_same)
                    t_same = t;
                same++;
            }
        }

        // Parabola through (t_lo, f_lo), (t, f), (t_hi, f_hi); gamma > 0 when convex.
        if (t_lo * t_hi > 0) {
            gamma = (f - f_hi) / (t - t_hi) - (f - f_lo) / (t - t_lo);
            t_par = t_hi;
            if (gamma > 0)
                t_par = ((t_lo + t_hi) - (f_hi - f_lo) / gamma) * 0.5;
        }

        // Achieved fraction of the predicted decrease.
        double rho = (f - f0) / (delta * t);
        if (f == f0 && f_lo == f0 && (f_hi < f0 || same < 7))
            rho = 1.0;

        const bool too_long = rho < sigma || f >= BIG;
        if (too_long) {
            t_hi = t;
            rho_hi = (iters == 1 && rho > 0.5) ? 0.0 : rho;
            q_hi = 2.0 * std::fabs(1.0 - rho_hi) / t;
            f_hi = f;
        } else {
            t_lo = t;
            rho_lo = rho;
            q_lo = 2.0 * std::fabs(1.0 - rho) / t;
            f_lo = f;
        }

        // Flat function: restart the bracket between 0 and the smallest step that
        // returned F(x) unchanged, and stop counting equal values.
        if (f_lo == f0 && f0 <= f_hi && iters > 1 &&
            (same == 7 || (same == 1 && f0 < f_hi && 1.1 * t_lo == t_hi))) {
            t_hi = t_same;
            t_lo = 0.0;
            same = 9999;
            rho_hi = 0.0;
            q_hi = 0.0;
            rho_lo = 1.0;
            q_lo = 0.0;
            f_hi = f0;
            f_lo = f0;
        }

        if (f0 >= BIG && f < f0) {
            print_at(ctx.print, 4, "\nWARNING: infinite f0 improved to finite");
            accept = true;
            break;
        }

        if (!too_long) {
            if (c <= std::max(q_lo, q_hi) * t_lo * rho_lo && f != f0) {
                accept = true;
                break;
            }
            if (t_lo == LS_MAX_STEP) {
                print_at(ctx.print, 3, "\nWARNING: end of line search forced by stpmax");
                accept = true;
                break;
            }
        }

        // Next trial step.
        if (t_hi == 0) {
            if (f_best == f0)
                t = (same == 1) ? 1.1 * t_lo : 2.0 * t_lo;
            else if (iters == 1)
                t = t / std::max(2.0 - 2.0 * rho, 0.5);
            else
                t = t_lo * std::min(std::max(4.0 * rho_lo, 2.0), 4.0);
        } else if (t_lo == 0) {
            const double s = t_hi / (2.0 - 2.0 * rho_hi);
            const double theta = s / t_hi;
            t = (theta >= 0.25 && theta <= 0.5) ? theta * t_hi : 0.5 * t_hi;
        } else if (f_best == f0) {
            t = std::sqrt(t_hi / t_lo) * t_lo;
            if (same == 1)
                t = std::min(t, 1.1 * t_lo);
        } else {
            const double r = std::cbrt(t_hi / t_lo);
            double s = t_lo;
            if (gamma > 0 && r * t_lo <= t_par && t_par <= t_hi / r)
                s = t_par;
            const double u = std::max(s, r * t_lo);
            if (u <= t_hi / r && t_lo < u && u < t_hi)
                t = u;
            else
                t = std::sqrt(t_lo / t_hi) * t_hi;
        }
        if (t < 0)
            t = 0.0;
        if (t > LS_MAX_STEP)
            t = LS_MAX_STEP;
    } while (t_lo < t && (t < t_hi || t_hi == 0));

    if (!accept) {
        print_at(ctx.print, 3, "\nWARNING: end of line search forced by machine accuracy");
        if (std::max(q_lo, q_hi) * t_lo * rho_lo < c || f == f0)
            return done(0.0);
    }

    // Accept the last trial point when it improved F.
    if (f < f0) {
        for (int i = 0; i < n; i++)
            x->values[i] = y->values[i];
        *Fx = f;
        dF(ctx, x, g);
        return done(t);
    }
    return done(0.0);
}

double step_bound(InnerContext &ctx, const Vec *x, const Vec *d) {
    const int n = x->dim;
    LineSearchState &ls = ctx.ls;
    ensure_len(ls.bound1, n);
    ensure_len(ls.bound2, n);
    ctx.inner.halvings = 0;

    if (ctx.al.mconstr <= 0)
        return 1.0;

    print_at(ctx.print, 3, "\nComputing upper bound for Linesearch");

    Vec *y = ls.bound1;
    step_point(y, x, BOUND_START, d);
    double s;
    if (block_scan(ctx, y) == 0) {
        s = BOUND_START;
    } else {
        // Halve until the blocks that failed at the longest step are feasible again
        // (the others stay feasible on the way back to x).
        double c = BOUND_START;
        do {
            c *= 0.5;
            step_point(y, x, c, d);
            ctx.inner.halvings++;
        } while (ctx.inner.halvings < BOUND_MAX_HALVINGS && block_recheck(ctx, y) >= 0);

        // Bisection between the feasible c and the failing 2c.
        double h = 2.0 * c, b;
        bool last_failed;
        do {
            b = (h + c) * 0.5;
            step_point(y, x, b, d);
            if (block_recheck(ctx, y) < 0) {
                c = b;
                last_failed = false;
            } else {
                h = b;
                last_failed = true;
            }
        } while (h - c > BOUND_BISECTION_WIDTH);
        s = last_failed ? c : b;
    }

    const double bound = BOUND_FRACTION * s;
    print_at(ctx.print, 3, " - %lf", bound);
    return bound;
}

double feasible_step(InnerContext &ctx, ValueFn F, GradientFn dF, Vec *g, const Vec *d, Vec *x, double *Fx,
                     double t0) {
    double t = t0;
    if (ctx.al.mconstr > 0) {
        t = step_bound(ctx, x, d);
        if (t == 0 || ctx.inner.halvings >= BOUND_MAX_HALVINGS)
            return 0.0;
    }
    const int n = x->dim;
    for (int i = 0; i < n; i++)
        x->values[i] += t * d->values[i];
    *Fx = F(ctx, x);
    dF(ctx, x, g);
    ctx.inner.ls_steps += 1;
    return t;
}

} // namespace pbm
