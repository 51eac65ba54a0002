// The context of one solve as the inner minimizers see it: the augmented
// Lagrangian's context, the state the Newton method keeps over the run, the
// line-search work vectors and the counters of the run's inner steps.
#pragma once

#include "core/auglag/auglag_context.h"
#include "linalg/iterative/iterative.h"

namespace pbm {

struct InnerContext;

// Newton method state of the run.
struct NewtonState {
    double robust_shift = 0;   // r (0 = off); start value from the problem setup
    double tau_last = 0;       // last perturbation
    int perturb_trials = 0;    // perturbation-trial counter (printed)
    int tiny_perturbations = 0;
    int consecutive_exhausted = 0;
    double last_perturbation = 0; // of the last step (0 when none was needed)
    double step_measure = 0;   // 2*t*||d|| of the last step
    int tight_phase_checks = -1; // -1 when not in the tight-finish phase
    Vec *prev_point = nullptr;
    Vec *eig = nullptr;        // eigenvalue estimates (BMI)
    Vec *g = nullptr;          // gradient of the current call
    double pmin = 0, pmax = 0; // smallest and largest penalty (printed only)
};

// Work vectors of the line search: grown to the number of variables and kept
// until the solve ends.
struct LineSearchState {
    Vec *trial = nullptr;
    Vec *bound1 = nullptr, *bound2 = nullptr;
};

// Work vectors of the trust-region variant (the trial point, its gradient, the step
// and the diagonal of the unshifted Newton matrix): grown to the number of variables
// and kept until the solve ends. The radius itself is NewtonState::step_measure.
struct TrustRegionState {
    Vec *trial = nullptr;
    Vec *trial_grad = nullptr;
    Vec *step = nullptr;
    Vec *hdiag = nullptr;
};

// Workspace of the truncated-Newton minimizer (unconstr_min). Created at its first
// call of a run (again when the number of variables changes), released at the end of
// the run through InnerState::release_iterative; the work vectors stay with the
// context until it ends. Counters that outlive a call live here too.
enum { ITERATIVE_PAIRS = 32 };
struct IterativeState {
    bool allocated = false;
    int N = 0;                  // length the workspace was made for
    int capacity = 0;           // pairs per store
    PairStore stores[2];
    int active = 0;             // store read by the preconditioner; the other collects
    ApproxInverse ainv;
    // work vectors of length N
    Vec *r = nullptr, *z = nullptr, *p = nullptr, *q = nullptr, *d = nullptr;
    Vec *g_saved = nullptr, *x_saved = nullptr;
    Vec *x_fd = nullptr, *g_fd = nullptr; // finite-difference point and its gradient
    Vec *diag = nullptr;        // diagonal of the direct fallback, max(H_ii, 1e-8)
    Vec *t = nullptr;           // preconditioner scratch
    Vec *d_best = nullptr, *spare = nullptr;
    // The factor of the last direct direction for the frozen-Cholesky
    // preconditioner: with products from the formed Hessian that matrix is assembled
    // anew at every step, so the factor is kept in a copy of its own; otherwise it is
    // the dense Hessian itself, which nothing else overwrites.
    Mat *frozen_copy = nullptr;
    const Mat *frozen = nullptr;
    bool diag_valid = false;    // `diag` filled by a direct direction
    bool dense_formed = false;  // a dense Hessian was formed (products by callback or FD)
    int calls = -1;             // call counter (-1 after a release)
    int cg_call = 0;            // CG iterations of the current call
    double hessian_shift = 0;   // s, added as s*v to every Hessian product
    int direct_count = 0;       // direct directions since the last converged CG
    double remembered_pert = 1e-6;
    int maxiter_events = 0;     // MAXITER_DIR events of this call (first outer step)
    // The rule of status -10: this many CG failures in one call of the first outer
    // step (of any step when restart_first_outer_only is off), for restart_min_n < n <
    // restart_max_n. Fixed for a solve; record fields so that the outer method's
    // restart can be exercised on a small problem and so that the command line can
    // give up the CG wherever it fails (SolveArgs::cg_restart).
    int restart_events = 5;
    int restart_min_n = 2000, restart_max_n = 10000;
    bool restart_first_outer_only = true;
    // A direct direction whose factorization fails ends the call with status -10 (a
    // restart with Cholesky) instead of the error "Cholesky factorization failed."
    bool restart_on_failed_factor = false;
};

struct InnerState {
    NewtonState newton;
    Mat *hess_dense = nullptr;      // dense Newton matrix
    NgPeyton *hess_record = nullptr; // sparse Newton matrix record
    int newton_steps = 0;           // of the run
    int ls_steps = 0;               // line-search evaluations of the run
    int cg_steps = 0;
    int halvings = 0;               // of the last step_bound
    double ls_decrease = 0.9;       // decrease parameter of the line search
    int tight_finish = 0;
    int sqrt_switch = 0;
    int outer_step = 1;             // outer step in progress (set by the outer method)
    double opt = 0;                 // infinity norm of the last gradient
    // Set by an iterative inner minimizer while it holds workspace; the clean-up
    // of the run calls it so the workspace is released with the run.
    void (*release_iterative)(InnerContext &ctx) = nullptr;
};

struct InnerContext : AuglagContext {
    InnerState inner;
    LineSearchState ls;
    TrustRegionState tr;
    IterativeState iter;

    InnerContext() = default;
    ~InnerContext();
};

} // namespace pbm
