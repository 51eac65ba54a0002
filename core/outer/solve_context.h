// The context of one solve, as the outer method sees it: everything below (the
// options, the model, the penalized problem, the inner minimizers' state and all
// work areas) and the state of the outer iteration. The driver creates one per
// call of an entry function; pbm and everything it calls receive it by reference.
#pragma once

#include "core/inner/inner_context.h"

namespace pbm {

// Penalty and multiplier update state.
struct UpdateState {
    double largest_penalty = 1.0;
    double smallest_lin_penalty = 1e-10;
    double lin_factor = 0.3;
    double blk_factor = 0.3;
    double lin_threshold = 1e-8;
    Vec *saved_penalties = nullptr; // created on the first penalty_update of a run
    int final_update = 0;           // final-update mark
};

// Which rule of the decision procedure ended the outer loop. The strike rule and
// the give-up rule stop without the point meeting the tolerances, so the end of
// the run checks feasibility before it reports success.
enum StopRule {
    STOP_NONE = 0,
    STOP_CONVERGED,   // a tolerance test passed
    STOP_STRIKES,     // 11th strike without error measures
    STOP_GAVE_UP,     // strike limit or repeated inner exhaustion with error measures
    STOP_INNER,       // inner failure ends the run (line search, no progress)
};

// Stopping-decision state.
struct StopState {
    int strikes = 0;
    int stall = 0;
    double last_err5 = 0;
    int watchdog = 0;
    double saved_cg_tol_dir = 0; // caller's CG_TOL_DIR
    int newton_before = 0;       // Newton steps of the run when the outer step began
    int rule = STOP_NONE;        // StopRule that ended the loop
    int feasibility_steps = 0;   // outer steps a stop was deferred for feasibility
};

// State of the outer iteration.
struct RunState {
    int coarse_flag = 0;          // coarse flag of block_shift_bound inside the loop

    // The memory a run may use, read at its first memory check (before its large
    // allocations) and kept for the later ones: the memory available shrinks by
    // what the run itself has taken meanwhile.
    double memory_limit = -1.0;   // negative until read; 0 when unknown
    const char *memory_limit_source = nullptr;

    // working vectors
    Vec *x = nullptr;             // current point
    Vec *x0 = nullptr;            // caller's vector (initial point, receives the solution)
    Vec *rand_point = nullptr;
    Vec *feas_point = nullptr;
    int have_feas_point = 0;
    Vec *trial_point = nullptr;
    Vec *p_start = nullptr, *p_saved = nullptr;
    Vec *u_prev = nullptr;
    Vec *constr_values = nullptr;
    Vec *block_start = nullptr;
    Vec *col_scale = nullptr;
    Vec *grad = nullptr;          // gradient of F

    // counters
    int outer_step = 0;
    int inner_result = 0;
    int all_automatic = 0;        // every block start value chosen automatically
    int direct_restart = 0;
    int inner_before_limit = 0;   // inner minimizations that ended before their step limit

    // measures
    double f = 0, F = 0, f_prev = 0;
    double max_constr = 0, block_feas = 0, slack_lin = 0, slack_blk = 0;
    double err1 = 0, err4 = 0, err5 = 0, err6 = 0;
    double gap_last = 0;
    // Signed complementarity sums behind slack_lin and slack_blk (err6 needs the sign).
    double slack_lin_signed = 0, slack_blk_signed = 0;
    int infeasible_end = 0;   // stopped without meeting feasibility: ends as "No progress."
    int unconverged_end = 0;  // error number a success is refused with (0: none), see
                              // success_refusal

    UpdateState upd;
    StopState stop;
    double start_clock = 0;   // process clock at the start
    long start_wall = 0;      // calendar time at the start
    char start_text[64] = {0};
};

struct SolveContext : InnerContext {
    RunState run;
};

} // namespace pbm
