// Inner minimizers: the Newton method with its dispatch, and the two step rules.
//
//   newton_min(F, dF, d2F, d2Fv, p, x, &Fx, &status) -> x     Newton loop / dispatch
//   line_search(F, dF, g, d, x, &Fx) -> t                     safeguarded interpolation
//   feasible_step(F, dF, g, d, x, &Fx, t0) -> t                fraction of the step bound
//   step_bound(x, d) -> 0.8*s                                  largest feasible step
#pragma once

#include "core/run_state.h"

Vec *newton_min(ValueFn F, GradientFn dF, HessianFn d2F, HessVecFn d2Fv, const Vec *p, Vec *x,
                double *Fx, int *status);

double line_search(ValueFn F, GradientFn dF, Vec *g, const Vec *d, Vec *x, double *Fx);
double feasible_step(ValueFn F, GradientFn dF, Vec *g, const Vec *d, Vec *x, double *Fx,
                     double t0);
double step_bound(const Vec *x, const Vec *d);

// Work vectors of the line search that live for the process and only grow.
struct LineSearchState {
    Vec *trial;
    Vec *bound1, *bound2;
};
LineSearchState &line_search_state();
void line_search_release(); // process end / tests
