// The outer loop of the penalty-barrier-multiplier method: set-up of the run
// (storage, starting multipliers and penalties, Hessian mode), the iteration of
// inner minimization, measures, stopping tests and updates, and the end of the run
// (results, files, result errors 16 to 19).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "core/auglag.h"
#include "core/inner.h"
#include "core/options.h"
#include "core/outer.h"
#include "core/problem_model.h"
#include "linalg/dense_kernels.h"
#include "linalg/errors.h"
#include "linalg/vecops.h"

namespace {

// Feasibility below this counts as a feasible point for the bilinear fallback.
const double FEASIBLE_POINT_TOL = 1e-8;

// Scratch records of the set-up that no run-state field holds: released when the
// scope ends, also when an error raised inside it unwinds to the driver.
struct ScratchIntVec {
    // Owned by the record. The struct has no copy protection, so a copy would free the same list
    // twice; keep one record per list.
    IntVec *v;
    ~ScratchIntVec() { iv_free(v); }
};
struct ScratchSparseMat {
    SparseMat *s;
    ~ScratchSparseMat() { sp_free(s); }
};

void free_vec(Vec *&v) {
    v_free(v);
    v = nullptr;
}

// A block beyond the end of the flag list counts as not packed, so an empty list means that no
// block is packed.
int packed_flag(int j) {
    const ProblemModel &pm = model();
    return j < (int)pm.packed_flags.size() ? pm.packed_flags[j] : 0;
}

// Feasibility bound of the blocks, timed as the feasibility check.
void measure_block_feasibility(const Vec *x, int coarse) {
    // The loop passes the run's coarse flag, the end of the run passes 0. Without blocks the bound
    // is set to zero, so no value of an earlier run is left in it.
    RunState &r = run();
    if (r.mconstr == 0) {
        r.block_feas = 0.0;
        return;
    }
    double t0 = clock_seconds();
    r.block_feas = block_shift_bound(x, coarse);
    r.timers.feas_check += clock_seconds() - t0;
}

// Leaves the single values in constr_values, which both slackness measures read, so this has to
// run first for the same x. The maximum keeps its sign: with values -3 and -0.5 max_constr is
// -0.5, and a positive value means a violation.
void measure_constraints(const Vec *x) {
    RunState &r = run();
    for (int i = 0; i < r.constr; i++)
        r.constr_values->values[i] = r.cb.lin_value(x, i);
    r.max_constr = r.constr > 0 ? v_max(r.constr_values, nullptr) : 0.0;
}

// Slackness of the multipliers in force (start and end of a run): sum u_i g_i and
// sum <U_j, A_j(x)>.
void measure_slackness_current(const Vec *x) {
    // The linear part reads constr_values, not x, so measure_constraints must have run at this
    // point. The signed sums are kept beside the absolute ones because err6 adds them before
    // taking the absolute value: -0.3 and 0.2 give slacks of 0.3 and 0.2 but a signed total of
    // -0.1.
    RunState &r = run();
    double lin = 0.0, blk = 0.0;
    for (int i = 0; i < r.constr; i++)
        lin += r.u->values[i] * r.constr_values->values[i];
    for (int j = 0; j < r.mconstr; j++)
        blk += block_inner(r.U->mats[j], packed_flag(j), j, x);
    r.slack_lin_signed = lin;
    r.slack_blk_signed = blk;
    r.slack_lin = std::fabs(lin);
    r.slack_blk = std::fabs(blk);
}

// Slackness of the multipliers the next update would produce (after an inner
// minimization): sum g_i u_i s_i and sum <D_j, A_j(x)>.
void measure_slackness_next(const Vec *x) {
    // Differs from the current measure in its factors: u_i is scaled by its slope s_i, and D_j
    // takes the place of U_j. These are the same products that dual_value uses, so gap and
    // slackness refer to the same multipliers.
    RunState &r = run();
    double lin = 0.0, blk = 0.0;
    for (int i = 0; i < r.constr; i++)
        lin += r.constr_values->values[i] * r.u->values[i] * r.slopes->values[i];
    for (int j = 0; j < r.mconstr; j++)
        blk += block_inner(r.D->mats[j], packed_flag(j), j, x);
    r.slack_lin_signed = lin;
    r.slack_blk_signed = blk;
    r.slack_lin = std::fabs(lin);
    r.slack_blk = std::fabs(blk);
}

// Rebuilds every U_j as a diagonal matrix from block_start[j]. A change to block_start has no
// effect on U until this is called, which is why each place that scales the start values calls it
// afterwards.
void reset_block_multipliers() {
    RunState &r = run();
    if (r.mconstr > 0)
        am_set_diag(r.U, r.block_start, model().packed_flags.data());
}

// The copy in p_start is what a restart and the reset of the bilinear fallback go back to, so it
// has to be renewed after every penalty_init of the set-up.
void save_start_penalties() {
    RunState &r = run();
    v_copy(r.p, r.p_start);
}

// Set-up step 8: block start values from the derivative matrices and the objective
// gradient, the block variable lists and patterns, the empty-row report.
void block_start_values(const SparseVec *obj_grad, const Vec *uinit, double U0) {
    // The automatic start value is the largest column scale times the block size times U0.
    // Example: a derivative matrix with entries 3 and 4 has norm 5 and scale 1/6; an objective
    // coefficient of 5 multiplies that by 6, giving 1; with m = 10 and U0 = 1 the block starts at
    // 10.
    RunState &r = run();
    const ProblemModel &pm = model();
    int automatic_adjust = iopt(14) && pm.linear_problem;
    r.all_automatic = 1;

    for (int j = 0; j < r.mconstr; j++) {
        int m = pm.msizes[j];
        // Cleared for each block, so that a variable absent from this block keeps scale zero, also
        // after the objective factor is applied, and cannot determine the maximum.
        v_zero(r.col_scale);
        r.work1 = m_resize_zero(r.work1, m, m);
        Mat *pattern = r.work1;

        for (int k = 0; k < r.vars; k++) {
            const CoordMat *M = r.cb.block_derivative(r.x, j, k);
            if (!M || M->count <= 0)
                continue;
            // Variables are visited in ascending order and appended just when they have entries in
            // the block, so each list is sorted and free of duplicates.
            aiv_append(r.block_vars, j, k);
            double ss = 0.0;
            for (int e = 0; e < M->count; e++) {
                int rr = M->row[e], cc = M->col[e];
                // Both triangles: a stored (r, c) stands for its mirror as well, so
                // that a row reached only through the mirror is not called empty.
                pattern->rows[rr][cc] = 1.0;
                pattern->rows[cc][rr] = 1.0;
                ss += M->values[e] * M->values[e];
            }
            r.col_scale->values[k] = 1.0 / (std::sqrt(ss) + 1.0);
        }
        // The lists are read by count (fill) and by dim; keep both in step.
        r.block_vars->lists[j]->dim = r.block_vars->fill->values[j];

        // A variable with no stored objective coefficient keeps its scale, which equals a factor
        // of 1.
        for (int e = 0; e < obj_grad->count; e++) {
            int k = obj_grad->indices[e];
            r.col_scale->values[k] *= std::fabs(obj_grad->values[e]) + 1.0;
        }

        double start;
        // uinit holds the linear multipliers first and then one value per block. Zero or a
        // negative value means not given. One given block value is enough to clear all_automatic,
        // which turns off the rescaling in starting_penalties.
        double given = uinit ? uinit->values[r.constr + j] : 0.0;
        if (given > 0.0) {
            start = given;
            r.all_automatic = 0;
        } else {
            double largest = r.vars > 0 ? v_max(r.col_scale, nullptr) : 0.0;
            start = largest * m * U0;
            // With 30 linear constraints and 5 blocks of size 10, the start value gets the factor
            // m a second time and no cap. With 30 linear constraints and 25 blocks the first test
            // fails, and the value is capped at 1000 instead.
            if (automatic_adjust) {
                if (r.constr >= 21 && r.mconstr <= 19)
                    start *= m;
                else if (r.mconstr < 50)
                    start = std::min(start, 1000.0);
            }
        }
        r.block_start->values[j] = start;

        for (int row = 0; row < m; row++) {
            bool marked = false;
            for (int col = 0; col < m; col++) {
                if (pattern->rows[row][col] != 0.0) {
                    // Lists 2j and 2j+1 run in parallel: entries at the same position form one
                    // (row, col) pair of block j, in row order and with both triangles present.
                    // Append to both or to neither.
                    aiv_append(r.block_patterns, 2 * j, row);
                    aiv_append(r.block_patterns, 2 * j + 1, col);
                    marked = true;
                }
            }
            if (!marked)
                print_at(2, "\nConstraint %d, row %d is empty", j, row);
        }
        r.block_patterns->lists[2 * j]->dim = r.block_patterns->fill->values[2 * j];
        r.block_patterns->lists[2 * j + 1]->dim = r.block_patterns->fill->values[2 * j + 1];
    }
}

// Set-up step 6: automatic adjustment of the parameters (linear problems only).
void automatic_adjustment(double &P0) {
    // MU2 and ALPHA are only raised here, so larger settings of the caller stay in force. P0 is a
    // reference: a change made here reaches the penalties that pbm_setup fills in afterwards.
    RunState &r = run();
    OptionState &o = option_state();
    const ProblemModel &pm = model();

    double sum_sq = 0.0;
    int largest = 0;
    for (int j = 0; j < r.mconstr; j++) {
        sum_sq += (double)pm.msizes[j] * pm.msizes[j];
        largest = std::max(largest, pm.msizes[j]);
    }
    if (r.constr == 0 && r.mconstr > 1) {
        if (o.MU2 <= 0.6)
            o.MU2 = 0.6;
        r.tight_finish = 1;
    }
    // One size for all blocks together: blocks of 30 and 40 rows give the root of 2500, that is
    // 50.
    double s = std::floor(std::sqrt(sum_sq));
    if (r.constr > 0 && r.mconstr > 0 && largest > 20) {
        if (r.mconstr > 1 && o.ALPHA <= 1.0)
            o.ALPHA = 1.0;
        if (s < 200 && o.MU2 <= 0.3)
            o.MU2 = 0.3;
        else if (s >= 200 && o.MU2 <= 0.6)
            o.MU2 = 0.6;
    }
    // Picks the direct solver at once for small problems or when the blocks are large against the
    // number of variables: 1500 variables with s = 800 give 750 < 800. Above 25000 variables the
    // iterative solver stays and the restart with the direct one is given up. In between, both
    // remain possible.
    if (o.use_iterative && r.direct_restart) {
        if (0.5 * r.vars < s || 0.3 * r.vars < largest || r.vars < 1000)
            o.use_iterative = 0;
        else if (r.vars > 25000)
            r.direct_restart = 0;
    }

    // Sums the absolute constant terms of blocks and linear constraints, off-diagonal entries
    // twice for their mirror. If that sum is practically zero, the caller's P0 is replaced by
    // 0.0001.
    double norm1 = 0.0;
    for (int j = 0; j < r.mconstr; j++) {
        int first = pm.mat_start->values[j], last = pm.mat_start->values[j + 1];
        for (int t = first; t < last; t++) {
            if (pm.ai_idx[t] != 0 || !pm.mats[t])
                continue;
            const CoordMat *C = pm.mats[t];
            for (int e = 0; e < C->count; e++)
                norm1 += (C->row[e] == C->col[e] ? 1.0 : 2.0) * std::fabs(C->values[e]);
        }
    }
    for (int i = 0; i < r.constr; i++)
        norm1 += std::fabs(pm.ci[i]);
    if (norm1 < 1e-15) {
        P0 = 0.0001;
        o.P0 = P0;
    }
}

// Set-up step 9: starting penalties and, with blocks, the start point checks.
void starting_penalties() {
    // Without blocks the penalties alone are set. With blocks, F and its gradient are evaluated at
    // the start point, and either check below that changes x or the start values must rebuild the
    // penalties and save them again.
    RunState &r = run();
    if (r.mconstr == 0) {
        if (r.constr > 0) {
            penalty_init(r.x);
            save_start_penalties();
        }
        return;
    }
    reset_block_multipliers();
    if (print_state().output_level > 3)
        v_output(r.block_start);
    penalty_init(r.x);
    save_start_penalties();
    r.F = auglag_value(r.x);
    r.grad = auglag_gradient(r.x, r.grad);
    double g = v_norm2(r.grad);
    if (g < 1e-15 && r.vars > 0) {
        // A stationary start gives the Newton method nothing to work with.
        r.x->values[0] += 0.001;
        penalty_init(r.x);
        save_start_penalties();
        r.F = auglag_value(r.x);
        r.grad = auglag_gradient(r.x, r.grad);
        g = v_norm2(r.grad);
    }
    // Applies just when no start value came from the caller, so given values are not altered.
    // Example: a gradient norm of 5000 gives the factor 0.2, and a start value of 100 becomes 20.
    // F is stale after this; pbm_setup evaluates it again.
    if (r.all_automatic && r.constr == 0 && g > 1000.0) {
        for (int j = 0; j < r.mconstr; j++)
            r.block_start->values[j] *= 1000.0 / g;
        reset_block_multipliers();
        penalty_init(r.x);
        save_start_penalties();
    }
}

// Set-up step 10: dense or sparse Newton matrix.
void decide_hessian_mode() {
    // Mode 1 means dense and is final. Any other mode is a question that this function settles: it
    // leaves with 0 (sparse, with hess_record and the map built) or with 1.
    RunState &r = run();
    SparseCholeskyWork &sc = sparse_chol_state();
    if (sc.hessian_mode == 1)
        return;
    // Mode 2 is shown as 0 while the structure is built and then put back, so the test after the
    // ordering sees the mode that was requested.
    int mode = sc.hessian_mode;
    if (mode == 2)
        sc.hessian_mode = 0;
    // The structure is needed just for the ordering and the map, and it is freed when this
    // function ends. The ordering R outlives it through hess_record, which pbm_cleanup frees.
    ScratchSparseMat structure{(SparseMat *)auglag_hessian(r.rand_point, nullptr, nullptr)};
    SparseMat *S = structure.s;
    if (mode == 2)
        sc.hessian_mode = 2;
    if (!S) {
        sc.hessian_mode = 1;
        return;
    }
    NgPeyton *R = Order(S, 0);
    if (R && sc.hessian_mode != 1) {
        // The sparse direct factorization takes precedence over the iterative solver, and with it
        // there is nothing left to restart with.
        sc.hessian_mode = 0;
        r.direct_restart = 0;
        option_state().use_iterative = 0;
        r.hess_record = R;
        auglag_hessian_map(r.rand_point, S, R);
    } else {
        if (R)
            ngpeyton_free(R);
        sc.hessian_mode = 1;
    }
}

// Bilinear fallback (outer step 9 for bilinear problems with at most 100 blocks).
void bilinear_fallback(int step, int k) {
    // Here k is the result of penalty_update: zero or less means the update went through, a
    // positive value that it failed. On failure, points between x and the last feasible point are
    // tried, moving towards the feasible one.
    RunState &r = run();
    OptionState &o = option_state();
    if (r.have_feas_point && k > 0) {
        double lambda = 1.0;
        for (;;) {
            if (lambda <= 0.0001)
                break;
            // The weight of x runs 0.5, 0.25 and so on down to 2^-14 = 0.000061, the first value
            // not above 0.0001, so there are at most 14 trial points.
            lambda *= 0.5;
            for (int i = 0; i < r.vars; i++)
                r.trial_point->values[i] =
                    lambda * r.x->values[i] + (1.0 - lambda) * r.feas_point->values[i];
            // A failed update may have left changed penalties behind, so each trial starts again
            // from those saved before the step's first update.
            v_copy(r.p_saved, r.p);
            double t0 = clock_seconds();
            k = penalty_update(step, r.trial_point);
            r.timers.pen_update += clock_seconds() - t0;
            if (k <= 0)
                break;
        }
        if (lambda > 0.0001) {
            v_copy(r.trial_point, r.x);
            print_at(4, " \nLAMBDA %10.4E", lambda);
        }
    }
    // Three outcomes: the penalties were accepted and the multipliers follow; the update failed
    // near feasibility, where halving ALPHA asks for a more precise inner minimization; or the
    // iteration goes back to the start with tenfold start values for the blocks in fail_list.
    if (k < 1) {
        double t0 = clock_seconds();
        multiplier_update();
        r.timers.mult_update += clock_seconds() - t0;
    } else if (r.block_feas <= 1e-5) {
        o.ALPHA *= 0.5;
    } else {
        print_at(4, "\nReset");
        for (int t = 0; t < r.fail_list->dim; t++)
            r.block_start->values[r.fail_list->values[t]] *= 10.0;
        v_copy(r.x0, r.x);
        v_copy(r.p_start, r.p);
        reset_block_multipliers();
    }
}

} // namespace

// The three phases share the global run state, so their order is fixed. Returns the objective
// value on success; for the result errors pbm_finish raises before it reaches pbm_cleanup.
double pbm(const ProblemCallbacks &cb, void *extra, Vec *x, const Vec *uinit, double U0,
           double P0, double *u, double *f, int *iresults, double *fresults) {
    (void)extra; // the optional tenth callback has no caller in this system
    pbm_setup(cb, x, uinit, U0, P0);
    pbm_iterate();
    return pbm_finish(u, f, iresults, fresults);
}

// The counts vars, constr and mconstr must already be in the run state: they size the storage here
// but are not set here.
void pbm_setup(const ProblemCallbacks &cb, Vec *x, const Vec *uinit, double U0, double P0) {
    RunState &r = run();
    OptionState &o = option_state();
    const ProblemModel &pm = model();

    r.cb = cb;
    r.x0 = x;
    r.outer_step = 1;
    // The caller's tolerance is kept because the run begins with at least 0.05. decide_stop puts
    // it back once F, f and the previous f agree to about 0.0001.
    r.stop.saved_cg_tol_dir = o.CG_TOL_DIR;
    if (o.CG_TOL_DIR < 0.05)
        o.CG_TOL_DIR = 0.05;
    r.newton_steps = r.ls_steps = r.cg_steps = 0;
    // Clearing by bytes requires the timers to stay plain data; a member with a constructor would
    // break this.
    std::memset(&r.timers, 0, sizeof r.timers);
    // The Cholesky timers are reported with the run's own: the seconds the problem
    // set-up spent probing blocks with the symbolic factorization are not the run's.
    dense_chol_state().dense_chol_time = 0.0;
    sparse_chol_state().sparse_chol_time = 0.0;
    r.start_wall = (long)std::time(nullptr);
    std::time_t start = (std::time_t)r.start_wall;
    if (!ctime_r(&start, r.start_text))
        r.start_text[0] = '\0';
    r.start_clock = clock_seconds();
    r.direct_restart = iopt(13);
    r.tight_finish = 0;
    r.sqrt_switch = pm.sqrt_switch;
    r.upd.final_update = 0;
    r.stop.rule = STOP_NONE;
    r.infeasible_end = 0;
    newton_run_start();
    report_banner();

    // Penalties have one entry per linear constraint followed by one per block. The vector u
    // covers the linear constraints alone, since the block multipliers are the matrices in U.
    int n = r.constr + r.mconstr;
    r.x = v_get(r.vars);
    r.rand_point = v_rand(v_get(r.vars));
    r.feas_point = v_get(r.vars);
    r.trial_point = v_get(r.vars);
    r.have_feas_point = 0;
    r.p = v_get(n);
    r.p_start = v_get(n);
    r.p_saved = v_get(n);
    r.u = v_get(r.constr);
    r.u_prev = v_get(r.constr);
    r.slopes = v_get(r.constr);
    r.constr_values = v_get(r.constr);
    r.block_start = v_get(r.mconstr);
    r.col_scale = v_get(r.vars);
    r.grad = v_get(r.vars);
    // Allocated with at least one entry, while dim = 0 marks it as empty.
    r.fail_list = iv_get(n > 0 ? n : 1);
    r.fail_list->dim = 0;

    if (r.mconstr > 0) {
        r.sparse_records.assign(r.mconstr, nullptr);
        int largest = 0;
        for (int j = 0; j < r.mconstr; j++) {
            BlockValue bv = cb.block_value(r.rand_point, j, 1.0);
            if (packed_flag(j))
                r.sparse_records[j] = bv.sparse;
            largest = std::max(largest, pm.msizes[j]);
        }
        // With a block of more than 50 rows the loop uses the coarse feasibility bound; pbm_finish
        // measures again without it.
        r.coarse_flag = largest > 50;

        ScratchIntVec order_list{iv_get(r.mconstr)};
        IntVec *sizes = order_list.v;
        for (int j = 0; j < r.mconstr; j++)
            sizes->values[j] = pm.msizes[j];
        const int *flags = pm.packed_flags.data();
        r.U = am_get(sizes, flags, 1);
        r.D = am_get(sizes, flags, 1);
        r.barrier = am_get(sizes, flags, 0);
        r.work1 = m_get(largest, largest);
        r.work2 = m_get(largest, largest);
        r.block_vars = aiv_get(r.mconstr, 1);
        r.block_patterns = aiv_get(2 * r.mconstr, 1);
        for (int j = 0; j < r.mconstr; j++)
            r.block_vars->lists[j]->dim = 0;
        for (int j = 0; j < 2 * r.mconstr; j++)
            r.block_patterns->lists[j]->dim = 0;
    }

    // The iteration works on its own copy. The caller's vector stays the start point for restarts
    // until pbm_finish overwrites it with the solution.
    v_copy(x, r.x);
    const SparseVec *obj_grad = cb.obj_gradient(r.x);

    // Has to come before the penalties are filled below, because it may replace P0.
    if (iopt(14) && pm.linear_problem)
        automatic_adjustment(P0);

    // Zero or negative values count as not given and become 10, so every linear multiplier starts
    // positive.
    for (int i = 0; i < r.constr; i++) {
        double given = uinit ? uinit->values[i] : 0.0;
        r.u->values[i] = given > 0.0 ? given : 10.0;
    }
    for (int i = 0; i < n; i++)
        r.p->values[i] = P0;

    // The order matters: the start values are needed for the block multipliers, and the Hessian
    // mode is decided with penalties and multipliers in place.
    block_start_values(obj_grad, uinit, U0);
    starting_penalties();
    decide_hessian_mode();

    r.f = cb.obj_value(r.x);
    r.F = auglag_value(r.x);
    report_start_parameters();
    measure_constraints(r.x);
    measure_block_feasibility(r.x, r.coarse_flag);
    measure_slackness_current(r.x);
    r.opt = 0.0;
    report_table_header();
    report_table_row(0);
}

// Runs steps 1 to iopt(2) - 1: a limit of 50 allows 49 steps. A break leaves outer_step below the
// limit, and pbm_finish tells a stop from an exhausted limit by exactly that.
void pbm_iterate() {
    RunState &r = run();
    OptionState &o = option_state();
    const ProblemModel &pm = model();
    const ProblemCallbacks &cb = r.cb;
    while (r.outer_step < iopt(2)) {
        int step = r.outer_step;
        r.stop.newton_before = r.newton_steps;
        if (step > 3)
            r.sqrt_switch = 0;

        r.f_prev = r.f;
        r.F_prev = r.F;
        int status = 0;
        double t0 = clock_seconds();
        newton_min(auglag_value, auglag_gradient, auglag_hessian, auglag_hessian_vector, r.p,
                   r.x, &r.F, &status);
        r.timers.unconstr_min += clock_seconds() - t0;
        r.inner_result = status;

        r.f = cb.obj_value(r.x);
        measure_constraints(r.x);
        measure_block_feasibility(r.x, r.coarse_flag);
        measure_slackness_next(r.x);
        r.gap_last = std::fabs(r.F - r.f);
        report_table_row(step);

        // The restart uses up an outer step but skips the stopping tests and updates, whose
        // measures belong to the abandoned point. With use_iterative off, the next step starts
        // from the initial point, penalties and block multipliers.
        if (r.inner_result == -10 && r.direct_restart && r.vars < 10000) {
            print_at(2, "\nRestart with direct solver ...");
            o.use_iterative = 0;
            v_copy(r.x0, r.x);
            v_copy(r.p_start, r.p);
            reset_block_multipliers();
            r.inner_result = 0;
        } else {
            // The tests come before the updates, so on a stop the penalties and multipliers are
            // still those of the last minimization; pbm_finish then makes the final multiplier
            // update.
            if (stop_decision())
                break;
            if (stop_after_decision())
                break;

            if (measure_feas() < FEASIBLE_POINT_TOL) {
                v_copy(r.x, r.feas_point);
                r.have_feas_point = 1;
            }
            // Saved before penalty_update changes p, because the trials of the fallback return to
            // this state.
            v_copy(r.p, r.p_saved);

            t0 = clock_seconds();
            int k = penalty_update(step, r.x);
            r.timers.pen_update += clock_seconds() - t0;

            // On this path the multipliers are updated whatever k says. The fallback is left out
            // in the last permitted step, since it may move x, even back to the start, with no
            // minimization to follow.
            if (pm.linear_problem || r.mconstr > 100) {
                t0 = clock_seconds();
                multiplier_update();
                r.timers.mult_update += clock_seconds() - t0;
            } else if (step < iopt(2) - 1) {
                bilinear_fallback(step, k);
            }
        }
        report_step_block(step);
        r.outer_step++;
    }
}

// All results are delivered before an error is raised, so the caller also receives the last point
// and its measures from an unsuccessful run. Null output pointers are skipped.
double pbm_finish(double *u, double *f, int *iresults, double *fresults) {
    RunState &r = run();
    const OptionState &o = option_state();
    const ProblemModel &pm = model();
    Vec *x = r.x0;
    // The bilinear fallback and reset (and a restart) move x after f was measured;
    // the f reported must be that of the point returned.
    r.f = r.cb.obj_value(r.x);
    r.upd.final_update = 1;
    bool before_limit = r.outer_step < iopt(2);
    if (before_limit) {
        measure_constraints(r.x);
        measure_block_feasibility(r.x, 0);
        if (o.dimacs_stop) {
            double lin = r.constr > 0 ? r.max_constr : 0.0;
            double blk = r.mconstr > 0 ? r.block_feas : 0.0;
            r.err4 = std::max(lin, blk) / pm.b_norm;
        }
        // After results such as -2 or -3 the multipliers stay as they are. The slackness is
        // measured after this update because it reads the multipliers in force.
        if (r.inner_result == -1 || r.inner_result >= 0) {
            double t0 = clock_seconds();
            multiplier_update();
            r.timers.mult_update += clock_seconds() - t0;
        }
        measure_slackness_current(r.x);
        r.infeasible_end = stopped_infeasible();
    }
    // Prefers the gradient the Newton method kept; the one from the set-up serves when there is
    // none. The length check keeps a vector of another size out of the norm.
    const Vec *last_grad = r.newton.g ? r.newton.g : r.grad;
    if (last_grad && last_grad->dim == r.vars)
        r.opt = v_norm2(last_grad);
    report_final();

    if (iresults) {
        iresults[0] = r.outer_step;
        iresults[1] = r.newton_steps;
        iresults[2] = r.ls_steps;
        iresults[3] = (int)((long)std::time(nullptr) - r.start_wall);
    }
    if (fresults) {
        fresults[0] = r.gap_last;
        fresults[1] = r.max_constr;
        fresults[2] = r.block_feas;
        fresults[3] = r.slack_lin;
        fresults[4] = r.slack_blk;
    }
    if (iopt(8))
        write_u_dat();
    if (u)
        fill_multipliers(u);
    if (iopt(7))
        write_x_dat();
    v_copy(r.x, x);
    if (f)
        *f = r.f;

    // The first match decides, so the step limit hides an inner failure in the same run. A point
    // that is still infeasible is reported as 18, like inner result -2.
    if (r.outer_step >= iopt(2))
        ERR_RAISE(16, "pbm");
    if (r.inner_result == -1)
        ERR_RAISE(17, "pbm");
    if (r.inner_result == -2 || r.infeasible_end)
        ERR_RAISE(18, "pbm");
    if (r.inner_result == -3)
        ERR_RAISE(19, "pbm");
    double result = r.f;
    pbm_cleanup();
    return result;
}

// Pointers are cleared as they are freed, so the global state holds nothing stale for the next
// run. The iterative solver's release goes first, and the model goes after everything built on it.
void pbm_cleanup() {
    RunState &r = run();
    if (option_state().use_iterative && r.release_iterative)
        r.release_iterative();
    r.release_iterative = nullptr;

    free_vec(r.x);
    free_vec(r.rand_point);
    free_vec(r.feas_point);
    free_vec(r.trial_point);
    free_vec(r.p);
    free_vec(r.p_start);
    free_vec(r.p_saved);
    free_vec(r.u);
    free_vec(r.u_prev);
    free_vec(r.slopes);
    free_vec(r.constr_values);
    free_vec(r.block_start);
    free_vec(r.col_scale);
    free_vec(r.grad);
    free_vec(r.upd.saved_penalties);
    newton_release();
    am_free(r.U);
    am_free(r.D);
    am_free(r.barrier);
    r.U = r.D = r.barrier = nullptr;
    m_free(r.work1);
    m_free(r.work2);
    m_free(r.hess_dense);
    r.work1 = r.work2 = r.hess_dense = nullptr;
    iv_free(r.fail_list);
    r.fail_list = nullptr;
    aiv_free(r.block_vars);
    aiv_free(r.block_patterns);
    aiv_free(r.map_triplet);
    aiv_free(r.map_outer);
    aiv_free(r.map_block);
    r.block_vars = r.block_patterns = r.map_triplet = r.map_outer = r.map_block = nullptr;
    iv_free(r.count_triplet);
    iv_free(r.count_outer);
    iv_free(r.count_block);
    r.count_triplet = r.count_outer = r.count_block = nullptr;
    if (r.hess_record)
        ngpeyton_free(r.hess_record);
    r.hess_record = nullptr;
    // The block records belong to the model and go with it.
    r.sparse_records.clear();
    dense_chol_release_saved();
    callbacks_release_cache();
    model_release();
    // The vector belongs to the caller, so the reference is dropped and nothing is freed.
    r.x0 = nullptr;
}
