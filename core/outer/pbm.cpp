// The outer loop of the penalty-barrier-multiplier method: set-up of the run
// (storage, starting multipliers and penalties, Hessian mode), the iteration of
// inner minimization, measures, stopping tests and updates, and the end of the run
// (results, files, result errors 16 to 19).
#include <algorithm>
#include <cmath>
#include <ctime>

#include "core/auglag/auglag.h"
#include "core/inner/inner.h"
#include "core/outer/outer.h"
#include "linalg/dense_cholesky.h"
#include "base/clock.h"
#include "base/errors.h"
#include "linalg/vecops.h"

namespace pbm {

namespace {

// Feasibility below this counts as a feasible point for the bilinear fallback.
const double FEASIBLE_POINT_TOL = 1e-8;

// Scratch records of the set-up that no run-state field holds: released when the
// scope ends, also when an error raised inside it unwinds to the driver.
struct ScratchIntVec {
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

int packed_flag(SolveContext &ctx, int j) {
    const ProblemModel &pm = ctx.model;
    return j < (int)pm.packed_flags.size() ? pm.packed_flags[j] : 0;
}

// Feasibility bound of the blocks, timed as the feasibility check.
void measure_block_feasibility(SolveContext &ctx, const Vec *x, int coarse) {
    if (ctx.al.mconstr == 0) {
        ctx.run.block_feas = 0.0;
        return;
    }
    double t0 = clock_seconds();
    ctx.run.block_feas = block_shift_bound(ctx, x, coarse);
    ctx.timers.feas_check += clock_seconds() - t0;
}

void measure_constraints(SolveContext &ctx, const Vec *x) {
    for (int i = 0; i < ctx.al.constr; i++)
        ctx.run.constr_values->values[i] = ctx.al.cb.lin_value(ctx, x, i);
    ctx.run.max_constr = ctx.al.constr > 0 ? v_max(ctx.run.constr_values, nullptr) : 0.0;
}

// Slackness of the multipliers in force (start and end of a run): sum u_i g_i and
// sum <U_j, A_j(x)>.
void measure_slackness_current(SolveContext &ctx, const Vec *x) {
    double lin = 0.0, blk = 0.0;
    for (int i = 0; i < ctx.al.constr; i++)
        lin += ctx.al.u->values[i] * ctx.run.constr_values->values[i];
    for (int j = 0; j < ctx.al.mconstr; j++)
        blk += block_inner(ctx, ctx.al.U->mats[j], packed_flag(ctx, j), j, x);
    ctx.run.slack_lin_signed = lin;
    ctx.run.slack_blk_signed = blk;
    ctx.run.slack_lin = std::fabs(lin);
    ctx.run.slack_blk = std::fabs(blk);
}

// Slackness of the multipliers the next update would produce (after an inner
// minimization): sum g_i u_i s_i and sum <D_j, A_j(x)>.
void measure_slackness_next(SolveContext &ctx, const Vec *x) {
    double lin = 0.0, blk = 0.0;
    for (int i = 0; i < ctx.al.constr; i++)
        lin += ctx.run.constr_values->values[i] * ctx.al.u->values[i] * ctx.al.slopes->values[i];
    for (int j = 0; j < ctx.al.mconstr; j++)
        blk += block_inner(ctx, ctx.al.D->mats[j], packed_flag(ctx, j), j, x);
    ctx.run.slack_lin_signed = lin;
    ctx.run.slack_blk_signed = blk;
    ctx.run.slack_lin = std::fabs(lin);
    ctx.run.slack_blk = std::fabs(blk);
}

void reset_block_multipliers(SolveContext &ctx) {
    if (ctx.al.mconstr > 0)
        am_set_diag(ctx.al.U, ctx.run.block_start, ctx.model.packed_flags.data());
}

void save_start_penalties(SolveContext &ctx) {
    v_copy(ctx.al.p, ctx.run.p_start);
}

// Set-up step 8: block start values from the derivative matrices and the objective
// gradient, the block variable lists and patterns, the empty-row report.
void block_start_values(SolveContext &ctx, const SparseVec *obj_grad, const Vec *uinit, double U0) {
    const ProblemModel &pm = ctx.model;
    int automatic_adjust = ctx.opt.iopt(14) && pm.linear_problem;
    ctx.run.all_automatic = 1;

    for (int j = 0; j < ctx.al.mconstr; j++) {
        int m = pm.msizes[j];
        v_zero(ctx.run.col_scale);
        ctx.al.work1 = m_resize_zero(ctx.al.work1, m, m);
        Mat *pattern = ctx.al.work1;

        for (int k = 0; k < ctx.al.vars; k++) {
            const CoordMat *M = ctx.al.cb.block_derivative(ctx, ctx.run.x, j, k);
            if (!M || M->count <= 0)
                continue;
            aiv_append(ctx.al.block_vars, j, k);
            double ss = 0.0;
            for (int e = 0; e < M->count; e++) {
                int rr = M->row[e], cc = M->col[e];
                // Both triangles: a stored (r, c) stands for its mirror as well, so
                // that a row reached only through the mirror is not called empty.
                pattern->rows[rr][cc] = 1.0;
                pattern->rows[cc][rr] = 1.0;
                ss += M->values[e] * M->values[e];
            }
            ctx.run.col_scale->values[k] = 1.0 / (std::sqrt(ss) + 1.0);
        }
        // The lists are read by count (fill) and by dim; keep both in step.
        ctx.al.block_vars->lists[j]->dim = ctx.al.block_vars->fill->values[j];

        for (int e = 0; e < obj_grad->count; e++) {
            int k = obj_grad->indices[e];
            ctx.run.col_scale->values[k] *= std::fabs(obj_grad->values[e]) + 1.0;
        }

        double start;
        double given = uinit ? uinit->values[ctx.al.constr + j] : 0.0;
        if (given > 0.0) {
            start = given;
            ctx.run.all_automatic = 0;
        } else {
            double largest = ctx.al.vars > 0 ? v_max(ctx.run.col_scale, nullptr) : 0.0;
            start = largest * m * U0;
            if (automatic_adjust) {
                if (ctx.al.constr >= 21 && ctx.al.mconstr <= 19)
                    start *= m;
                else if (ctx.al.mconstr < 50)
                    start = std::min(start, 1000.0);
            }
        }
        ctx.run.block_start->values[j] = start;

        for (int row = 0; row < m; row++) {
            bool marked = false;
            for (int col = 0; col < m; col++) {
                if (pattern->rows[row][col] != 0.0) {
                    aiv_append(ctx.al.block_patterns, 2 * j, row);
                    aiv_append(ctx.al.block_patterns, 2 * j + 1, col);
                    marked = true;
                }
            }
            if (!marked)
                print_at(ctx.print, 2, "\nConstraint %d, row %d is empty", j, row);
        }
        ctx.al.block_patterns->lists[2 * j]->dim = ctx.al.block_patterns->fill->values[2 * j];
        ctx.al.block_patterns->lists[2 * j + 1]->dim = ctx.al.block_patterns->fill->values[2 * j + 1];
    }
}

// The square root of the sum of the squared block orders, rounded down, and the
// largest order.
void block_measures(int mconstr, const int *msizes, double &s, int &largest) {
    double sum_sq = 0.0;
    largest = 0;
    for (int j = 0; j < mconstr; j++) {
        sum_sq += (double)msizes[j] * msizes[j];
        largest = std::max(largest, msizes[j]);
    }
    s = std::floor(std::sqrt(sum_sq));
}

// Set-up step 6: automatic adjustment of the parameters (linear problems only).
void automatic_adjustment(SolveContext &ctx, double &P0) {
    OptionState &o = ctx.opt;
    const ProblemModel &pm = ctx.model;

    double s;
    int largest;
    block_measures(ctx.al.mconstr, pm.msizes.data(), s, largest);
    if (ctx.al.constr == 0 && ctx.al.mconstr > 1) {
        if (o.MU2 <= 0.6)
            o.MU2 = 0.6;
        ctx.inner.tight_finish = 1;
    }
    if (ctx.al.constr > 0 && ctx.al.mconstr > 0 && largest > 20) {
        if (ctx.al.mconstr > 1 && o.ALPHA <= 1.0)
            o.ALPHA = 1.0;
        if (s < 200 && o.MU2 <= 0.3)
            o.MU2 = 0.3;
        else if (s >= 200 && o.MU2 <= 0.6)
            o.MU2 = 0.6;
    }
    if (o.use_iterative && ctx.run.direct_restart) {
        if (!blocks_suit_cg(ctx.al.vars, ctx.al.mconstr, pm.msizes.data()))
            o.use_iterative = 0;
        else if (ctx.al.vars > 25000)
            ctx.run.direct_restart = o.iopt(13) = 0; // the inner method reads the option
    }

    double norm1 = 0.0;
    for (int j = 0; j < ctx.al.mconstr; j++) {
        int first = pm.mat_start->values[j], last = pm.mat_start->values[j + 1];
        for (int t = first; t < last; t++) {
            if (pm.ai_idx[t] != 0 || !pm.mats[t])
                continue;
            const CoordMat *C = pm.mats[t];
            for (int e = 0; e < C->count; e++)
                norm1 += (C->row[e] == C->col[e] ? 1.0 : 2.0) * std::fabs(C->values[e]);
        }
    }
    for (int i = 0; i < ctx.al.constr; i++)
        norm1 += std::fabs(pm.ci[i]);
    if (norm1 < 1e-15) {
        P0 = 0.0001;
        o.P0 = P0;
    }
}

// Set-up step 9: starting penalties and, with blocks, the start point checks.
void starting_penalties(SolveContext &ctx) {
    if (ctx.al.mconstr == 0) {
        if (ctx.al.constr > 0) {
            penalty_init(ctx, ctx.run.x);
            save_start_penalties(ctx);
        }
        return;
    }
    reset_block_multipliers(ctx);
    if (ctx.print.output_level > 3)
        v_output(ctx.print, ctx.run.block_start);
    penalty_init(ctx, ctx.run.x);
    save_start_penalties(ctx);
    ctx.run.F = auglag_value(ctx, ctx.run.x);
    ctx.run.grad = auglag_gradient(ctx, ctx.run.x, ctx.run.grad);
    double g = v_norm2(ctx.run.grad);
    if (g < 1e-15 && ctx.al.vars > 0) {
        // A stationary start gives the Newton method nothing to work with.
        ctx.run.x->values[0] += 0.001;
        penalty_init(ctx, ctx.run.x);
        save_start_penalties(ctx);
        ctx.run.F = auglag_value(ctx, ctx.run.x);
        ctx.run.grad = auglag_gradient(ctx, ctx.run.x, ctx.run.grad);
        g = v_norm2(ctx.run.grad);
    }
    if (ctx.run.all_automatic && ctx.al.constr == 0 && g > 1000.0) {
        for (int j = 0; j < ctx.al.mconstr; j++)
            ctx.run.block_start->values[j] *= 1000.0 / g;
        reset_block_multipliers(ctx);
        penalty_init(ctx, ctx.run.x);
        save_start_penalties(ctx);
    }
}

// Set-up step 10: dense or sparse Newton matrix.
void decide_hessian_mode(SolveContext &ctx) {
    SparseCholeskyWork &sc = ctx.sparse_chol;
    const double n = ctx.al.vars;
    if (sc.hessian_mode == 1) {
        memory_check(ctx, dense_newton_doubles(ctx), true);
        return;
    }
    int mode = sc.hessian_mode;
    if (mode == 2)
        sc.hessian_mode = 0;
    ScratchSparseMat structure{(SparseMat *)auglag_hessian(ctx, ctx.run.rand_point, nullptr, nullptr)};
    SparseMat *S = structure.s;
    if (mode == 2)
        sc.hessian_mode = 2;
    if (!S) {
        sc.hessian_mode = 1;
        memory_check(ctx, dense_newton_doubles(ctx), true);
        return;
    }
    NgPeyton *R = Order(ctx.sparse_chol, S, 0);
    if (R && sc.hessian_mode != 1) {
        sc.hessian_mode = 0;
        ctx.run.direct_restart = ctx.opt.iopt(13) = 0;
        ctx.opt.use_iterative = 0;
        ctx.inner.hess_record = R; // released by the clean-up, also when refused below
        // the factor, the Newton matrix's values and the ordering's integers
        memory_check(ctx, 2.5 * R->nnzl + 10.0 * n, true);
        auglag_hessian_map(ctx, ctx.run.rand_point, S, R);
    } else {
        if (R)
            ngpeyton_free(R);
        sc.hessian_mode = 1;
        memory_check(ctx, dense_newton_doubles(ctx), true);
    }
}

// Bilinear fallback (outer step 9 for bilinear problems with at most 100 blocks).
void bilinear_fallback(SolveContext &ctx, int step, int k) {
    OptionState &o = ctx.opt;
    if (ctx.run.have_feas_point && k > 0) {
        double lambda = 1.0;
        for (;;) {
            if (lambda <= 0.0001)
                break;
            lambda *= 0.5;
            for (int i = 0; i < ctx.al.vars; i++)
                ctx.run.trial_point->values[i] =
                    lambda * ctx.run.x->values[i] + (1.0 - lambda) * ctx.run.feas_point->values[i];
            v_copy(ctx.run.p_saved, ctx.al.p);
            double t0 = clock_seconds();
            k = penalty_update(ctx, step, ctx.run.trial_point);
            ctx.timers.pen_update += clock_seconds() - t0;
            if (k <= 0)
                break;
        }
        if (lambda > 0.0001) {
            v_copy(ctx.run.trial_point, ctx.run.x);
            print_at(ctx.print, 4, " \nLAMBDA %10.4E", lambda);
        }
    }
    if (k < 1) {
        double t0 = clock_seconds();
        multiplier_update(ctx);
        ctx.timers.mult_update += clock_seconds() - t0;
    } else if (ctx.run.block_feas <= 1e-5) {
        o.ALPHA *= 0.5;
    } else {
        print_at(ctx.print, 4, "\nReset");
        for (int t = 0; t < ctx.al.fail_list->dim; t++)
            ctx.run.block_start->values[ctx.al.fail_list->values[t]] *= 10.0;
        v_copy(ctx.run.x0, ctx.run.x);
        v_copy(ctx.run.p_start, ctx.al.p);
        reset_block_multipliers(ctx);
    }
}

} // namespace

double dense_newton_doubles(const SolveContext &ctx) {
    const double n = ctx.al.vars;
    if (ctx.opt.use_iterative && ctx.opt.hessian_source != 1 && ctx.opt.iopt(13) == 0)
        return (2.0 * ITERATIVE_PAIRS * 2 + 13) * n; // the pair stores and work vectors
    return 2.0 * n * n;
}

bool blocks_suit_cg(int vars, int mconstr, const int *msizes) {
    double s;
    int largest;
    block_measures(mconstr, msizes, s, largest);
    return !(0.5 * vars < s || 0.3 * vars < largest || vars < 1000);
}

double pbm(SolveContext &ctx, const ProblemCallbacks &cb, void *extra, Vec *x, const Vec *uinit, double U0,
           double P0, double *u, double *f, int *iresults, double *fresults) {
    (void)extra; // the optional tenth callback has no caller in this system
    pbm_setup(ctx, cb, x, uinit, U0, P0);
    pbm_iterate(ctx);
    return pbm_finish(ctx, u, f, iresults, fresults);
}

namespace {

// Set-up step 1: the counters, timers and flags of a new run, the start time,
// the Newton state and the banner.
void start_run(SolveContext &ctx, const ProblemCallbacks &cb, Vec *x) {
    OptionState &o = ctx.opt;
    ctx.al.cb = cb;
    ctx.run.x0 = x;
    ctx.run.outer_step = 1;
    ctx.run.stop.saved_cg_tol_dir = o.CG_TOL_DIR;
    if (o.CG_TOL_DIR < 0.05)
        o.CG_TOL_DIR = 0.05;
    ctx.inner.newton_steps = ctx.inner.ls_steps = ctx.inner.cg_steps = 0;
    ctx.timers = Timers();
    // The Cholesky timers are reported with the run's own: the seconds the problem
    // set-up spent probing blocks with the symbolic factorization are not the run's.
    ctx.dense_chol.dense_chol_time = 0.0;
    ctx.sparse_chol.sparse_chol_time = 0.0;
    ctx.run.start_wall = (long)std::time(nullptr);
    std::time_t start = (std::time_t)ctx.run.start_wall;
    if (!ctime_r(&start, ctx.run.start_text))
        ctx.run.start_text[0] = '\0';
    ctx.run.start_clock = clock_seconds();
    ctx.run.direct_restart = o.iopt(13);
    ctx.inner.tight_finish = 0;
    ctx.inner.sqrt_switch = ctx.model.sqrt_switch;
    ctx.run.upd.final_update = 0;
    ctx.run.stop.rule = STOP_NONE;
    ctx.run.infeasible_end = 0;
    newton_run_start(ctx);
    report_banner(ctx);
}

// Set-up steps 2 to 4: the run's vectors, and with blocks the probe of every
// block at a random point (which keeps the sparse block records) and the block
// storage.
void allocate_run_storage(SolveContext &ctx, const ProblemCallbacks &cb) {
    const ProblemModel &pm = ctx.model;
    const int n = ctx.al.constr + ctx.al.mconstr;
    ctx.run.x = v_get(ctx.al.vars);
    ctx.run.rand_point = v_rand(ctx.rand, v_get(ctx.al.vars));
    ctx.run.feas_point = v_get(ctx.al.vars);
    ctx.run.trial_point = v_get(ctx.al.vars);
    ctx.run.have_feas_point = 0;
    ctx.al.p = v_get(n);
    ctx.run.p_start = v_get(n);
    ctx.run.p_saved = v_get(n);
    ctx.al.u = v_get(ctx.al.constr);
    ctx.run.u_prev = v_get(ctx.al.constr);
    ctx.al.slopes = v_get(ctx.al.constr);
    ctx.run.constr_values = v_get(ctx.al.constr);
    ctx.run.block_start = v_get(ctx.al.mconstr);
    ctx.run.col_scale = v_get(ctx.al.vars);
    ctx.run.grad = v_get(ctx.al.vars);
    ctx.al.fail_list = iv_get(n > 0 ? n : 1);
    ctx.al.fail_list->dim = 0;
    if (ctx.al.mconstr == 0)
        return;

    ctx.al.sparse_records.assign(ctx.al.mconstr, nullptr);
    int largest = 0;
    for (int j = 0; j < ctx.al.mconstr; j++) {
        BlockValue bv = cb.block_value(ctx, ctx.run.rand_point, j, 1.0);
        if (packed_flag(ctx, j))
            ctx.al.sparse_records[j] = bv.sparse;
        largest = std::max(largest, pm.msizes[j]);
    }
    ctx.run.coarse_flag = largest > 50;

    ScratchIntVec order_list{iv_get(ctx.al.mconstr)};
    IntVec *sizes = order_list.v;
    for (int j = 0; j < ctx.al.mconstr; j++)
        sizes->values[j] = pm.msizes[j];
    const int *flags = pm.packed_flags.data();
    ctx.al.U = am_get(sizes, flags, 1);
    ctx.al.D = am_get(sizes, flags, 1);
    ctx.al.barrier = am_get(sizes, flags, 0);
    ctx.al.work1 = m_get(largest, largest);
    ctx.al.work2 = m_get(largest, largest);
    ctx.al.block_vars = aiv_get(ctx.al.mconstr, 1);
    ctx.al.block_patterns = aiv_get(2 * ctx.al.mconstr, 1);
    for (int j = 0; j < ctx.al.mconstr; j++)
        ctx.al.block_vars->lists[j]->dim = 0;
    for (int j = 0; j < 2 * ctx.al.mconstr; j++)
        ctx.al.block_patterns->lists[j]->dim = 0;
}

} // namespace

void pbm_setup(SolveContext &ctx, const ProblemCallbacks &cb, Vec *x, const Vec *uinit,
               double U0, double P0) {
    start_run(ctx, cb, x);
    // Before the first large allocation: the blocks' storage (and a dense Newton
    // matrix when it is chosen already) must fit. The sparse factor is counted once
    // the ordering knows its size.
    const double n_vars = ctx.al.vars;
    memory_check(ctx, ctx.sparse_chol.hessian_mode == 1 ? dense_newton_doubles(ctx) : n_vars,
                 false);
    allocate_run_storage(ctx, cb);

    // Steps 5 to 7: the start point, the automatic adjustment, start multipliers
    // of the linear constraints and the start penalty.
    v_copy(x, ctx.run.x);
    const SparseVec *obj_grad = cb.obj_gradient(ctx, ctx.run.x);
    if (ctx.opt.iopt(14) && ctx.model.linear_problem)
        automatic_adjustment(ctx, P0);
    for (int i = 0; i < ctx.al.constr; i++) {
        double given = uinit ? uinit->values[i] : 0.0;
        ctx.al.u->values[i] = given > 0.0 ? given : 10.0;
    }
    const int n = ctx.al.constr + ctx.al.mconstr;
    for (int i = 0; i < n; i++)
        ctx.al.p->values[i] = P0;

    // Steps 8 to 10: block start values, starting penalties, Hessian mode.
    block_start_values(ctx, obj_grad, uinit, U0);
    starting_penalties(ctx);
    decide_hessian_mode(ctx);

    // Step 11: the measures at the start and row 0 of the table.
    ctx.run.f = cb.obj_value(ctx, ctx.run.x);
    ctx.run.F = auglag_value(ctx, ctx.run.x);
    report_start_parameters(ctx);
    measure_constraints(ctx, ctx.run.x);
    measure_block_feasibility(ctx, ctx.run.x, ctx.run.coarse_flag);
    measure_slackness_current(ctx, ctx.run.x);
    ctx.inner.opt = 0.0;
    report_table_header(ctx);
    report_table_row(ctx, 0);
}

void pbm_iterate(SolveContext &ctx) {
    OptionState &o = ctx.opt;
    const ProblemModel &pm = ctx.model;
    const ProblemCallbacks &cb = ctx.al.cb;
    while (ctx.run.outer_step < ctx.opt.iopt(2)) {
        int step = ctx.run.outer_step;
        ctx.run.stop.newton_before = ctx.inner.newton_steps;
        if (step > 3)
            ctx.inner.sqrt_switch = 0;

        ctx.run.f_prev = ctx.run.f;
        int status = 0;
        double t0 = clock_seconds();
        ctx.inner.outer_step = step;
        newton_min(ctx, auglag_value, auglag_gradient, auglag_hessian, auglag_hessian_vector, ctx.al.p,
                   ctx.run.x, &ctx.run.F, &status);
        ctx.timers.unconstr_min += clock_seconds() - t0;
        ctx.run.inner_result = status;
        if (status == 255) // the iterative minimizer could not allocate its workspace
            ERR_RAISE(ERR_MEMORY, "unconstr_min");
        if (ctx.inner.newton_steps - ctx.run.stop.newton_before < ctx.opt.iopt(3))
            ctx.run.inner_before_limit++;

        ctx.run.f = cb.obj_value(ctx, ctx.run.x);
        measure_constraints(ctx, ctx.run.x);
        measure_block_feasibility(ctx, ctx.run.x, ctx.run.coarse_flag);
        measure_slackness_next(ctx, ctx.run.x);
        ctx.run.gap_last = std::fabs(ctx.run.F - ctx.run.f);
        report_table_row(ctx, step);

        if (ctx.run.inner_result == -10 && ctx.run.direct_restart && ctx.al.vars < ctx.iter.restart_max_n) {
            print_at(ctx.print, 2, "\nRestart with direct solver ...");
            o.use_iterative = 0;
            v_copy(ctx.run.x0, ctx.run.x);
            v_copy(ctx.run.p_start, ctx.al.p);
            reset_block_multipliers(ctx);
            ctx.run.inner_result = 0;
        } else {
            if (stop_decision(ctx))
                break;
            if (stop_after_decision(ctx))
                break;

            if (measure_feas(ctx) < FEASIBLE_POINT_TOL) {
                v_copy(ctx.run.x, ctx.run.feas_point);
                ctx.run.have_feas_point = 1;
            }
            v_copy(ctx.al.p, ctx.run.p_saved);

            t0 = clock_seconds();
            int k = penalty_update(ctx, step, ctx.run.x);
            ctx.timers.pen_update += clock_seconds() - t0;

            if (pm.linear_problem || ctx.al.mconstr > 100) {
                t0 = clock_seconds();
                multiplier_update(ctx);
                ctx.timers.mult_update += clock_seconds() - t0;
            } else if (step < ctx.opt.iopt(2) - 1) {
                bilinear_fallback(ctx, step, k);
            }
        }
        report_step_block(ctx, step);
        ctx.run.outer_step++;
    }
}

double pbm_finish(SolveContext &ctx, double *u, double *f, int *iresults, double *fresults) {
    const OptionState &o = ctx.opt;
    const ProblemModel &pm = ctx.model;
    Vec *x = ctx.run.x0;
    // The bilinear fallback and reset (and a restart) move x after f was measured;
    // the f reported must be that of the point returned.
    ctx.run.f = ctx.al.cb.obj_value(ctx, ctx.run.x);
    ctx.run.upd.final_update = 1;
    bool before_limit = ctx.run.outer_step < ctx.opt.iopt(2);
    if (before_limit) {
        measure_constraints(ctx, ctx.run.x);
        measure_block_feasibility(ctx, ctx.run.x, 0);
        if (o.dimacs_stop) {
            double lin = ctx.al.constr > 0 ? ctx.run.max_constr : 0.0;
            double blk = ctx.al.mconstr > 0 ? ctx.run.block_feas : 0.0;
            ctx.run.err4 = std::max(lin, blk) / pm.b_norm;
        }
        if (ctx.run.inner_result == -1 || ctx.run.inner_result >= 0) {
            double t0 = clock_seconds();
            multiplier_update(ctx);
            ctx.timers.mult_update += clock_seconds() - t0;
        }
        measure_slackness_current(ctx, ctx.run.x);
        ctx.run.infeasible_end = stopped_infeasible(ctx);
        ctx.run.unconverged_end = success_refusal(ctx);
    }
    const Vec *last_grad = ctx.inner.newton.g ? ctx.inner.newton.g : ctx.run.grad;
    if (last_grad && last_grad->dim == ctx.al.vars)
        ctx.inner.opt = v_norm2(last_grad);
    report_final(ctx);

    if (iresults) {
        iresults[0] = ctx.run.outer_step;
        iresults[1] = ctx.inner.newton_steps;
        iresults[2] = ctx.inner.ls_steps;
        iresults[3] = (int)((long)std::time(nullptr) - ctx.run.start_wall);
    }
    if (fresults) {
        fresults[0] = ctx.run.gap_last;
        fresults[1] = ctx.run.max_constr;
        fresults[2] = ctx.run.block_feas;
        fresults[3] = ctx.run.slack_lin;
        fresults[4] = ctx.run.slack_blk;
    }
    if (ctx.opt.iopt(8))
        write_u_dat(ctx);
    if (u)
        fill_multipliers(ctx, u);
    if (ctx.opt.iopt(7))
        write_x_dat(ctx);
    v_copy(ctx.run.x, x);
    if (f)
        *f = ctx.run.f;

    if (ctx.run.outer_step >= ctx.opt.iopt(2))
        ERR_RAISE(ERR_ITERATION_LIMIT, "pbm");
    if (ctx.run.inner_result == -1)
        ERR_RAISE(ERR_LINE_SEARCH, "pbm");
    if (ctx.run.inner_result == -2 || ctx.run.infeasible_end)
        ERR_RAISE(ERR_NO_PROGRESS, "pbm");
    if (ctx.run.inner_result == -3)
        ERR_RAISE(ERR_CHOLESKY_STOP, "pbm");
    if (ctx.run.unconverged_end)
        ERR_RAISE(ctx.run.unconverged_end, "pbm");
    double result = ctx.run.f;
    pbm_cleanup(ctx);
    return result;
}

void pbm_cleanup(SolveContext &ctx) {
    // Also after a switch to the Cholesky solver during the run (restart, step
    // limit): the workspace was made all the same.
    if (ctx.inner.release_iterative)
        ctx.inner.release_iterative(ctx);
    ctx.inner.release_iterative = nullptr;

    free_vec(ctx.run.x);
    free_vec(ctx.run.rand_point);
    free_vec(ctx.run.feas_point);
    free_vec(ctx.run.trial_point);
    free_vec(ctx.al.p);
    free_vec(ctx.run.p_start);
    free_vec(ctx.run.p_saved);
    free_vec(ctx.al.u);
    free_vec(ctx.run.u_prev);
    free_vec(ctx.al.slopes);
    free_vec(ctx.run.constr_values);
    free_vec(ctx.run.block_start);
    free_vec(ctx.run.col_scale);
    free_vec(ctx.run.grad);
    free_vec(ctx.run.upd.saved_penalties);
    newton_release(ctx);
    am_free(ctx.al.U);
    am_free(ctx.al.D);
    am_free(ctx.al.barrier);
    ctx.al.U = ctx.al.D = ctx.al.barrier = nullptr;
    m_free(ctx.al.work1);
    m_free(ctx.al.work2);
    m_free(ctx.inner.hess_dense);
    ctx.al.work1 = ctx.al.work2 = ctx.inner.hess_dense = nullptr;
    iv_free(ctx.al.fail_list);
    ctx.al.fail_list = nullptr;
    aiv_free(ctx.al.block_vars);
    aiv_free(ctx.al.block_patterns);
    aiv_free(ctx.al.map_triplet);
    aiv_free(ctx.al.map_outer);
    aiv_free(ctx.al.map_block);
    ctx.al.block_vars = ctx.al.block_patterns = ctx.al.map_triplet = ctx.al.map_outer = ctx.al.map_block = nullptr;
    iv_free(ctx.al.count_triplet);
    iv_free(ctx.al.count_outer);
    iv_free(ctx.al.count_block);
    ctx.al.count_triplet = ctx.al.count_outer = ctx.al.count_block = nullptr;
    if (ctx.inner.hess_record)
        ngpeyton_free(ctx.inner.hess_record);
    ctx.inner.hess_record = nullptr;
    // The block records belong to the model and go with it.
    ctx.al.sparse_records.clear();
    dense_chol_release_saved(ctx.dense_chol);
    callbacks_release_cache(ctx.model);
    model_release(ctx.model);
    ctx.run.x0 = nullptr;
}

} // namespace pbm
