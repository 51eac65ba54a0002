// Run state of one solver call, shared by the outer method, the augmented
// Lagrangian, the inner minimizers and the reports. The driver resets it at the
// start of every call (run_state_reset) with the starting values of the run; the
// outer method allocates its containers and pbm_cleanup releases them.
#pragma once

#include <vector>

#include "core/callbacks.h"
#include "core/flavor.h"
#include "linalg/containers.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

// Objective interface of the inner minimizers.
typedef double (*ValueFn)(const Vec *x);
typedef Vec *(*GradientFn)(const Vec *x, Vec *g);
// Dense mode: returns the dense Newton matrix (Mat *, H reused when given).
// Sparse mode without R: returns the structure (SparseMat *).
// Sparse mode with R: the values go into R->anz; returns H as passed.
typedef void *(*HessianFn)(const Vec *x, void *H, NgPeyton *R);
typedef void (*HessVecFn)(const Vec *x, const Vec *v, Vec *y);

struct Timers {
    double unconstr_min;
    double feval, feval_sparse;
    double geval;
    double heval, heval_sparse;
    double feas_dense, feas_sparse; // factorization seconds inside block_shift_bound
    double eigen;
    double mult_update, pen_update, feas_check;
};

// Penalty and multiplier update state.
struct UpdateState {
    double largest_penalty;     // 1.0
    double smallest_lin_penalty; // 1e-10
    double lin_factor;          // 0.3
    double blk_factor;          // 0.3
    double lin_threshold;       // 1e-8
    Vec *saved_penalties;       // created on the first penalty_update of a run
    int final_update;           // final-update mark
};

// Newton method state of the run.
struct NewtonState {
    double robust_shift;   // r (0 = off); start value from the problem setup
    double tau_last;       // last perturbation
    int perturb_trials;    // perturbation-trial counter (printed)
    int tiny_perturbations;
    int consecutive_exhausted;
    double last_perturbation; // of the last step (0 when none was needed)
    double step_measure;   // 2*t*||d|| of the last step
    int tight_phase_checks; // -1 when not in the tight-finish phase
    Vec *prev_point;
    Vec *eig;              // eigenvalue estimates (BMI)
    Vec *g;                // gradient of the current call
    double pmin, pmax;     // smallest and largest penalty (printed only)
};

// Stopping-decision state.
struct StopState {
    int strikes;
    int stall;
    double last_err5;
    int stall_seen;
    int watchdog;
    double saved_cg_tol_dir; // caller's CG_TOL_DIR
    int newton_before;       // Newton steps of the run when the outer step began
    int rule;                // StopRule that ended the loop (STOP_NONE while running)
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

struct RunState {
    const Flavor *flavor;
    ProblemCallbacks cb;
    int vars, constr, mconstr;

    // settings from Part-1.3's start table
    int block_storage_mode;   // 2: dense block matrices with both triangles
    double ls_decrease;       // 0.9, decrease parameter of the line search
    int coarse_flag;          // coarse flag of block_shift_bound inside the loop

    // working vectors
    Vec *x;        // current point
    Vec *x0;       // caller's vector (initial point, receives the solution)
    Vec *rand_point;
    Vec *feas_point; int have_feas_point;
    Vec *trial_point;
    Vec *p, *p_start, *p_saved;
    Vec *u, *u_prev;
    Vec *slopes;   // linear slopes phi_slope(g_i/p_i) of the last gradient
    Vec *constr_values;
    Vec *block_start;
    Vec *col_scale;
    Vec *grad;     // gradient of F
    MatArray *U, *D;     // block multipliers and block weights (packed for sparse blocks)
    MatArray *barrier;   // dense blocks: Z_j, then Z_j^-1
    Mat *work1, *work2;  // largest block order squared
    IntVec *fail_list;   // failing-block list
    IntVecArray *block_vars;     // per block: variables with a nonempty derivative
    IntVecArray *block_patterns; // per block: row and column lists of the pattern
    std::vector<NgPeyton *> sparse_records; // per block (null for dense blocks)

    // Hessian
    Mat *hess_dense;            // dense Newton matrix
    NgPeyton *hess_record;      // sparse Newton matrix record
    IntVecArray *map_triplet, *map_outer, *map_block;
    IntVec *count_triplet, *count_outer, *count_block;

    // counters
    int outer_step;
    int newton_steps;   // of the run
    int ls_steps;       // line-search evaluations of the run
    int cg_steps;
    int halvings;       // of the last step_bound
    int inner_result;
    int all_automatic;  // every block start value chosen automatically

    // flags
    int direct_restart;
    int tight_finish;
    int sqrt_switch;
    int inner_limit_reached_count;

    // measures
    double f, F, f_prev, F_prev;
    double max_constr, block_feas, slack_lin, slack_blk, opt;
    double err1, err4, err5, err6;
    double gap_last;
    // Signed complementarity sums behind slack_lin and slack_blk (err6 needs the sign).
    double slack_lin_signed, slack_blk_signed;
    int infeasible_end;   // stopped without meeting feasibility: ends as "No progress."

    // Set by an iterative inner minimizer while it holds workspace; pbm_cleanup
    // calls it so the workspace is released with the run.
    void (*release_iterative)();

    Timers timers;
    UpdateState upd;
    NewtonState newton;
    StopState stop;
    double start_clock;   // process clock at the start
    long start_wall;      // calendar time at the start
    char start_text[64];
};

RunState &run();
// Start of a call: every counter, flag and accumulator to 0, containers to null,
// the start values of the run (storage mode 2, decrease 0.9, penalty-update
// start values). Also sets print_state().failure_line from the flavor. Does not
// release anything.
void run_state_reset(const Flavor *flavor, int vars, int constr, int mconstr);
