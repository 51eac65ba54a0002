// Inner minimizers: the Newton method with its dispatch, and the two step rules.
//
//   newton_min(F, dF, d2F, d2Fv, p, x, &Fx, &status) -> x     Newton loop / dispatch
//   line_search(F, dF, g, d, x, &Fx) -> t                     safeguarded interpolation
//   feasible_step(F, dF, g, d, x, &Fx, t0) -> t                fraction of the step bound
//   step_bound(x, d) -> 0.8*s                                  largest feasible step
//   newton_run_start()                                         start of a run (after setup)
//   newton_release()                                           end of a run (pbm_cleanup)
//   line_search_release()                                      end of the solve
// Every routine takes the solve's context first (omitted above); the objective
// functions receive it back.
//
// newton_min status: 0 normal end, -1 step failure, -2 step limit under ioptions(15) = 1,
// -3 the Newton matrix gave no finite direction at any diagonal shift (a Hessian with
// NaN entries); x is left unchanged.
// Selecting the trust-region variant or the iterative minimizer, which this build does
// not contain, ends the solver call: a SolverError with its own message (result code
// 7) goes to the driver's catch scope, which prints it.
#pragma once

#include "core/inner/inner_context.h"

namespace pbm {

// Objective interface of the inner minimizers.
typedef double (*ValueFn)(AuglagContext &ctx, const Vec *x);
typedef Vec *(*GradientFn)(AuglagContext &ctx, const Vec *x, Vec *g);
// Dense mode: returns the dense Newton matrix (Mat *, H reused when given).
// Sparse mode without R: returns the structure (SparseMat *).
// Sparse mode with R: the values go into R->anz; returns H as passed.
typedef void *(*HessianFn)(AuglagContext &ctx, const Vec *x, void *H, NgPeyton *R);
typedef void (*HessVecFn)(AuglagContext &ctx, const Vec *x, const Vec *v, Vec *y);

Vec *newton_min(InnerContext &ctx, ValueFn F, GradientFn dF, HessianFn d2F, HessVecFn d2Fv, const Vec *p, Vec *x,
                double *Fx, int *status);

double line_search(InnerContext &ctx, ValueFn F, GradientFn dF, Vec *g, const Vec *d, Vec *x, double *Fx);
double feasible_step(InnerContext &ctx, ValueFn F, GradientFn dF, Vec *g, const Vec *d, Vec *x, double *Fx,
                     double t0);
double step_bound(InnerContext &ctx, const Vec *x, const Vec *d);

// Newton state of a run (ctx.inner.newton): robust shift from the problem setup,
// perturbation memory and counters cleared, not in the tight-finish phase.
// Called by the outer method once the problem model exists.
void newton_run_start(InnerContext &ctx);
// Releases the vectors the Newton method keeps in ctx.inner.newton (gradient,
// previous point, eigenvalue estimates). Never raises.
void newton_release(InnerContext &ctx);

// Releases the work vectors of the line search (the end of the solve).
void line_search_release(LineSearchState &ls);

} // namespace pbm
