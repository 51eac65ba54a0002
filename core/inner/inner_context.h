// The context of one solve as the inner minimizers see it: the augmented
// Lagrangian's context, the state the Newton method keeps over the run, the
// line-search work vectors and the counters of the run's inner steps.
#pragma once

#include "core/auglag/auglag_context.h"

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
    double opt = 0;                 // infinity norm of the last gradient
    // Set by an iterative inner minimizer while it holds workspace; the clean-up
    // of the run calls it so the workspace is released with the run.
    void (*release_iterative)(InnerContext &ctx) = nullptr;
};

struct InnerContext : AuglagContext {
    InnerState inner;
    LineSearchState ls;
    TrustRegionState tr;

    InnerContext() = default;
    ~InnerContext();
};

} // namespace pbm
