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
#include "core/inner/inner_vectors.h"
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

namespace {

// The bracket of one search: steps known to give sufficient decrease (t_lo) and
// steps known to be too long (t_hi, 0 while none is known), with their values,
// achieved decrease fractions and curvature estimates, the parabola through the
// last three points, and the count of trials that returned exactly F(x).
struct Bracket {
    double f0, delta;      // F(x) and the directional derivative g'd
    double sigma, c;       // sufficient-decrease fraction, curvature bound
    double t_lo = 0.0, t_hi = 0.0;
    double f_lo, f_hi, f_best;
    double rho_lo = 1.0, rho_hi = 1.0;
    double q_lo = 0.0, q_hi = 0.0;
    double gamma = 0.0, t_par = 0.0;
    double t_same = 0.0;
    int iters = 0, same = 0;
};

// Sufficient-decrease fraction and the curvature bound of the acceptance test,
// from the decrease parameter of the line search.
void acceptance_parameters(double decrease, double *sigma, double *c) {
    double s = 1.0 - decrease;
    if (s > 0) {
        s = std::min(s, 1.0 / 3.0);
        *c = 2.0 * (1.0 - s) * s;
    } else {
        s = 1.0 / 3.0;
        *c = 4.0 / 9.0;
    }
    *sigma = s;
}

// Takes the trial (t, f) into the bracket; returns true when t was too long.
bool record_trial(Bracket &b, double t, double f) {
    const double f0 = b.f0;
    if (f < b.f_best || (f == b.f_best && b.f_best == f0)) {
        b.f_best = f;
        if (f == f0) {
            if (b.same == 0 || t < b.t_same)
                b.t_same = t;
            b.same++;
        }
    }

    // Parabola through (t_lo, f_lo), (t, f), (t_hi, f_hi); gamma > 0 when convex.
    if (b.t_lo * b.t_hi > 0) {
        b.gamma = (f - b.f_hi) / (t - b.t_hi) - (f - b.f_lo) / (t - b.t_lo);
        b.t_par = b.t_hi;
        if (b.gamma > 0)
            b.t_par = ((b.t_lo + b.t_hi) - (b.f_hi - b.f_lo) / b.gamma) * 0.5;
    }

    // Achieved fraction of the predicted decrease.
    double rho = (f - f0) / (b.delta * t);
    if (f == f0 && b.f_lo == f0 && (b.f_hi < f0 || b.same < 7))
        rho = 1.0;

    const bool too_long = rho < b.sigma || f >= BIG;
    if (too_long) {
        b.t_hi = t;
        b.rho_hi = (b.iters == 1 && rho > 0.5) ? 0.0 : rho;
        b.q_hi = 2.0 * std::fabs(1.0 - b.rho_hi) / t;
        b.f_hi = f;
    } else {
        b.t_lo = t;
        b.rho_lo = rho;
        b.q_lo = 2.0 * std::fabs(1.0 - rho) / t;
        b.f_lo = f;
    }

    // Flat function: restart the bracket between 0 and the smallest step that
    // returned F(x) unchanged, and stop counting equal values.
    if (b.f_lo == f0 && f0 <= b.f_hi && b.iters > 1 &&
        (b.same == 7 || (b.same == 1 && f0 < b.f_hi && 1.1 * b.t_lo == b.t_hi))) {
        b.t_hi = b.t_same;
        b.t_lo = 0.0;
        b.same = 9999;
        b.rho_hi = 0.0;
        b.q_hi = 0.0;
        b.rho_lo = 1.0;
        b.q_lo = 0.0;
        b.f_hi = f0;
        b.f_lo = f0;
    }
    return too_long;
}

// The next trial step from the bracket after a trial of length t: expansion while
// no upper end exists, a fraction of t_hi while no lower end exists, otherwise an
// interpolation between the ends (geometric for a flat function).
double next_trial_step(const Bracket &b, double t) {
    if (b.t_hi == 0) {
        if (b.f_best == b.f0)
            t = (b.same == 1) ? 1.1 * b.t_lo : 2.0 * b.t_lo;
        else if (b.iters == 1)
            t = t / std::max(2.0 - 2.0 * b.rho_lo, 0.5);
        else
            t = b.t_lo * std::min(std::max(4.0 * b.rho_lo, 2.0), 4.0);
    } else if (b.t_lo == 0) {
        const double s = b.t_hi / (2.0 - 2.0 * b.rho_hi);
        const double theta = s / b.t_hi;
        t = (theta >= 0.25 && theta <= 0.5) ? theta * b.t_hi : 0.5 * b.t_hi;
    } else if (b.f_best == b.f0) {
        t = std::sqrt(b.t_hi / b.t_lo) * b.t_lo;
        if (b.same == 1)
            t = std::min(t, 1.1 * b.t_lo);
    } else {
        const double r = std::cbrt(b.t_hi / b.t_lo);
        double s = b.t_lo;
        if (b.gamma > 0 && r * b.t_lo <= b.t_par && b.t_par <= b.t_hi / r)
            s = b.t_par;
        const double u = std::max(s, r * b.t_lo);
        if (u <= b.t_hi / r && b.t_lo < u && u < b.t_hi)
            t = u;
        else
            t = std::sqrt(b.t_lo / b.t_hi) * b.t_hi;
    }
    if (t < 0)
        t = 0.0;
    if (t > LS_MAX_STEP)
        t = LS_MAX_STEP;
    return t;
}

} // namespace

double line_search(InnerContext &ctx, ValueFn F, GradientFn dF, Vec *g, const Vec *d, Vec *x,
                   double *Fx) {
    const int n = x->dim;

    const double delta = _in_prod(g, d, 0);
    if (delta > 0) {
        print_at(ctx.print, 3, "\nLinesearch: No Descent \n");
        return 0.0;
    }
    print_at(ctx.print, 3, "\nLinesearch:  %10.4e", delta);

    Bracket b;
    b.f0 = *Fx;
    b.delta = delta;
    acceptance_parameters(ctx.inner.ls_decrease, &b.sigma, &b.c);
    b.f_lo = b.f_hi = b.f_best = b.f0;

    LineSearchState &ls = ctx.ls;
    ensure_len(ls.trial, n);
    Vec *y = ls.trial;

    const double f0 = b.f0;
    double t = 1.0;
    double f = f0;
    int evals = 0;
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
        b.iters++;

        if (t < 0 || t <= b.t_lo) {
            print_at(ctx.print, 4, "\nERROR:   new step size too small");
            return done(0.0);
        }
        if (t > LS_MAX_STEP || (b.t_hi > 0 && t >= b.t_hi)) {
            print_at(ctx.print, 4, "\nERROR:   new step size too large");
            return done(0.0);
        }

        const bool too_long = record_trial(b, t, f);

        if (f0 >= BIG && f < f0) {
            print_at(ctx.print, 4, "\nWARNING: infinite f0 improved to finite");
            accept = true;
            break;
        }
        if (!too_long) {
            if (b.c <= std::max(b.q_lo, b.q_hi) * b.t_lo * b.rho_lo && f != f0) {
                accept = true;
                break;
            }
            if (b.t_lo == LS_MAX_STEP) {
                print_at(ctx.print, 3, "\nWARNING: end of line search forced by stpmax");
                accept = true;
                break;
            }
        }
        t = next_trial_step(b, t);
    } while (b.t_lo < t && (t < b.t_hi || b.t_hi == 0));

    if (!accept) {
        print_at(ctx.print, 3, "\nWARNING: end of line search forced by machine accuracy");
        if (std::max(b.q_lo, b.q_hi) * b.t_lo * b.rho_lo < b.c || f == f0)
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
