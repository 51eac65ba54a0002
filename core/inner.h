// Inner minimizers: the Newton method with its dispatch, and the two step rules.
//
//   newton_min(F, dF, d2F, d2Fv, p, x, &Fx, &status) -> x     Newton loop / dispatch
//   line_search(F, dF, g, d, x, &Fx) -> t                     safeguarded interpolation
//   feasible_step(F, dF, g, d, x, &Fx, t0) -> t                fraction of the step bound
//   step_bound(x, d) -> 0.8*s                                  largest feasible step
//   newton_run_start()                                         start of a run (after setup)
//   newton_release()                                           end of a run (pbm_cleanup)
//
// newton_min status: 0 normal end, -1 step failure, -2 step limit under ioptions(15) = 1,
// -3 the Newton matrix gave no finite direction at any diagonal shift (a Hessian with
// NaN entries); x is left unchanged.
// Selecting the trust-region variant or the iterative minimizer, which this build does
// not contain, ends the solver call: message through print_error, result code 7,
// SolverError thrown to the driver's catch scope.
#pragma once

#include "core/run_state.h"

Vec *newton_min(ValueFn F, GradientFn dF, HessianFn d2F, HessVecFn d2Fv, const Vec *p, Vec *x,
                double *Fx, int *status);

double line_search(ValueFn F, GradientFn dF, Vec *g, const Vec *d, Vec *x, double *Fx);
double feasible_step(ValueFn F, GradientFn dF, Vec *g, const Vec *d, Vec *x, double *Fx,
                     double t0);
double step_bound(const Vec *x, const Vec *d);

// Newton state of a run (run().newton): robust shift from the problem setup,
// perturbation memory and counters cleared, not in the tight-finish phase.
// Called by the outer method once the problem model exists.
void newton_run_start();
// Releases the vectors the Newton method keeps in run().newton (gradient, previous
// point, eigenvalue estimates). Never raises.
void newton_release();

// Work vectors of the line search that live for the process and only grow.
struct LineSearchState {
    Vec *trial;
    Vec *bound1, *bound2;
};
LineSearchState &line_search_state();
void line_search_release(); // process end / tests
