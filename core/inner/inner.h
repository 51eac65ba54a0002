// Inner minimizers: the Newton method with its dispatch, and the two step rules.
//
//   newton_min(F, dF, d2F, d2Fv, p, x, &Fx, &status) -> x     Newton loop / dispatch
//   line_search(F, dF, g, d, x, &Fx) -> t                     safeguarded interpolation
//   feasible_step(F, dF, g, d, x, &Fx, t0) -> t                fraction of the step bound
//   step_bound(x, d) -> 0.8*s                                  largest feasible step
//   trust_region_min(F, dF, d2F, d2Fv, p, x, &Fx, &status) -> x   trust-region Newton
//   boundary_step(s, z, delta) -> tau                          ||s + tau z|| = delta
//   sparse_norm_inf(R), sparse_norm_frob(R), sparse_eig_bound(R, sign)
//                                                              norms of a sparse record
//   newton_run_start()                                         start of a run (after setup)
//   newton_release()                                           end of a run (pbm_cleanup)
//   line_search_release()                                      end of the solve
//   trust_region_release()                                     end of the solve
//   unconstr_min(F, dF, d2F, d2Fv, p, x, &Fx, &status) -> x    truncated Newton (PCG)
//   unconstr_min_allocate(n) -> 0 / 255, unconstr_min_release(), unconstr_min_free(it)
//   hessian_product(call, v, out), cg_direction(call, maxiter) -> outcome,
//   direct_direction(call, restart)                            pieces of unconstr_min
// Every routine takes the solve's context first (omitted above); the objective
// functions receive it back.
//
// newton_min status: 0 normal end, -1 step failure, -2 step limit under ioptions(15) = 1,
// -3 the Newton matrix gave no finite direction at any diagonal shift (a Hessian with
// NaN entries); x is left unchanged.
// With ioptions(12) = 1 every call goes to trust_region_min (status 0, -1 when its
// radius fell below 1e-15 after a rejected step, -3 as above).
// With the iterative Newton system selected (ctx.opt.use_iterative) every call goes
// to unconstr_min.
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

// Trust-region Newton method: the same arguments, objective order and results as
// newton_min. Each step solves min g's + s'Hs/2 subject to ||s|| <= delta by the
// More-Sorensen iteration on the shift of H + lambda*I (dense Newton matrix or sparse
// record alike), then accepts or rejects s by the ratio of actual to predicted
// reduction and updates the radius delta (kept in ctx.inner.newton.step_measure, so it
// carries over to the next call). A rejected step leaves x and *Fx unchanged.
Vec *trust_region_min(InnerContext &ctx, ValueFn F, GradientFn dF, HessianFn d2F, HessVecFn d2Fv,
                      const Vec *p, Vec *x, double *Fx, int *status);

// The tau >= 0 with ||s + tau*z|| = delta (the larger root when s lies inside the
// sphere); 0 when no such tau exists. A negative discriminant is reported at output
// level 3.
double boundary_step(InnerContext &ctx, const Vec *s, const Vec *z, double delta);

// Norms of the matrix held in a sparse record's input values (anz, both triangles):
// the largest absolute row sum, the Frobenius norm, and the Gershgorin bound
// max_i (a_ii + sum_{j!=i} |a_ij|) for sign > 0, min_i (a_ii - sum_{j!=i} |a_ij|)
// otherwise (starting from -1e16 and 1e16, like m_eig_bound).
double sparse_norm_inf(const NgPeyton *R);
double sparse_norm_frob(const NgPeyton *R);
double sparse_eig_bound(const NgPeyton *R, int sign);

// Truncated Newton method: each direction is a preconditioned conjugate-gradient
// solution of H d = -g stopped at the relative residual CG_TOL_DIR (relative to the
// gradient of the step), at the direction limit MAXITER_DIR or at negative curvature
// (then H is shifted and the CG restarted); products with H come from the formed
// Hessian (hessian_source 1), finite differences of the gradient (0) or the
// Hessian-vector callback (2). With ioptions(13) a direction whose CG hit the limit is
// replaced by a Cholesky direction, after which the preconditioner becomes the
// diagonal (1) or the frozen factor (2). Status: 0 converged or step limit, -1 step
// failure, -10 repeated CG failure in the first outer step of a problem with
// 2000 < n < 10000 (the outer method restarts with the Cholesky solver), 255 the
// workspace could not be allocated. Status -1 on entry releases the workspace when
// one exists (and returns at once).
Vec *unconstr_min(InnerContext &ctx, ValueFn F, GradientFn dF, HessianFn d2F, HessVecFn d2Fv,
                  const Vec *p, Vec *x, double *Fx, int *status);
// The workspace for n variables (kept when it exists for n already): 0, or 255 when
// it cannot be allocated (nothing is kept then).
int unconstr_min_allocate(InnerContext &ctx, int n);
// End of a run: the pair stores and the approximate inverse go, the counters restart;
// the work vectors stay for the next run of the context. Never raises.
void unconstr_min_release(InnerContext &ctx);
// Frees everything the workspace holds (the end of the context). Never raises.
void unconstr_min_free(IterativeState &it);

// One call's objective and point, as the Hessian products and the preconditioners
// need them. g is the gradient at x.
struct IterativeCall {
    ValueFn F;
    GradientFn dF;
    HessianFn d2F;
    HessVecFn d2Fv;
    const Vec *x;
    const Vec *g;
};
// out = H v (+ hessian_shift * v) from the source of ctx.opt.hessian_source.
void hessian_product(InnerContext &ctx, const IterativeCall &call, const Vec *v, Vec *out);
// What the PCG iteration of one direction did. The direction is ctx.iter.d.
struct CgOutcome {
    int iterations = 0;        // of the last try (after the last perturbation)
    double rel_residual = 0;   // ||r|| / ||g|| at the end
    double curvature = 0;      // last p'Hp
    double pert = 0;           // perturbation in force at the end (0: none)
    int tries = 0;             // negative-curvature restarts
    bool limit = false;        // stopped by the iteration limit
    bool finite = true;        // false: a product was not finite (the direction is void)
};
CgOutcome cg_direction(InnerContext &ctx, const IterativeCall &call, int maxiter);
// The Cholesky direction into ctx.iter.d: the dense Hessian (formed here unless the
// products come from it), its diagonal made |H_ii| + sqrt(n)*||diag(H)||*1e-16 and
// factored. `restart` 1 fills the diagonal preconditioner first, 2 keeps the factor
// for the frozen-Cholesky one, 0 neither. A failed factorization raises error 8, or
// returns false when the solve's rule asks for a restart instead
// (ctx.iter.restart_on_failed_factor); true otherwise.
bool direct_direction(InnerContext &ctx, const IterativeCall &call, int restart);

// Releases the trust-region work vectors (the end of the solve). Never raises.
void trust_region_release(TrustRegionState &tr);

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
