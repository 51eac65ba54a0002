// Outer penalty-barrier-multiplier method: the run, its updates, stopping tests
// and reports.
//
// Every routine takes the solve's context first (omitted in this list).
//
//   pbm(cb, extra, x, uinit, U0, P0, u, &f, iresults, fresults) -> f   (raises 16..19)
//   pbm_cleanup()
//   pbm_setup(cb, x, uinit, U0, P0), pbm_iterate(), pbm_finish(u, &f, iresults, fresults)
//   penalty_init(x), penalty_update(step, x) -> corrections, multiplier_update()
//   stop_test(a, b, tol), dual_value(), dimacs_errors()
//   stop_decision() -> 1 to stop, stop_after_decision() -> 1 to stop
//   stopped_infeasible() -> 1 when a give-up rule stopped an infeasible run
//   block_inner(X, packed, j, x)   <X, A_j(x)> from the problem model
//   report_*: banner, start parameters, table header/row, step block, final report
//   write_u_dat(), write_x_dat(), fill_multipliers(u)
//
// Files: pbm.cpp (pbm, pbm_cleanup, the measures), penalty.cpp, stopping.cpp,
//        report.cpp.
#pragma once

#include "core/outer/solve_context.h"

namespace pbm {

// At most this many doublings of one block penalty in penalty_init before the run
// ends with error 20: a block whose barrier stays indefinite for every penalty
// (NaN data, for example) would otherwise double for ever.
enum { PENALTY_INIT_MAX_DOUBLINGS = 100 };

double pbm(SolveContext &ctx, const ProblemCallbacks &cb, void *extra, Vec *x, const Vec *uinit, double U0,
           double P0, double *u, double *f, int *iresults, double *fresults);
void pbm_cleanup(SolveContext &ctx);
// The three stages of pbm: set-up (storage, start values, Hessian mode, row 0),
// the outer iteration, and the end of the run (results, files, result errors).
void pbm_setup(SolveContext &ctx, const ProblemCallbacks &cb, Vec *x, const Vec *uinit, double U0, double P0);
void pbm_iterate(SolveContext &ctx);
double pbm_finish(SolveContext &ctx, double *u, double *f, int *iresults, double *fresults);

void penalty_init(SolveContext &ctx, const Vec *x);
int penalty_update(SolveContext &ctx, int step, const Vec *x);
void multiplier_update(SolveContext &ctx);

bool stop_test(SolveContext &ctx, double a, double b, double tol);
double dual_value(SolveContext &ctx);
void dimacs_errors(SolveContext &ctx);
// Decision after an inner minimization (not after a restart): 1 ends the loop.
int stop_decision(SolveContext &ctx);
// The checks that follow a decision that did not stop (trust-region line-search
// failure, no-progress watchdog): 1 ends the loop.
int stop_after_decision(SolveContext &ctx);
// A run that stops by a rule that gives up (strikes, "GAVE UP") rather than by a
// tolerance test, while feas stays above INFEASIBLE_END_TOL, has not found a
// feasible point: pbm then ends it with "No progress." (result code 2) instead of
// success, results written. 1e-4 sits far above what a solved problem leaves (the
// strike rule itself asks feas < ALPHAMIN, 1e-7 by default, to stop normally) and
// far below the violation of an infeasible problem, which the barrier keeps at the
// size of the data.
const double INFEASIBLE_END_TOL = 1e-4;
// 1 when the loop ended that way; read after the end-of-run measures.
int stopped_infeasible(SolveContext &ctx);
// feas and compl of the table: the measures of the kinds of constraint present.
double measure_feas(SolveContext &ctx);
double measure_compl(SolveContext &ctx, int start);

// <X, A_j(x)> over the full symmetric matrices, from the model's stored triangles
// (X full, or packed when `packed` is set).
double block_inner(SolveContext &ctx, const Mat *X, int packed, int j, const Vec *x);
// Upper-triangle element (r, c) of a full or packed symmetric matrix.
double sym_get(const Mat *X, int packed, int r, int c);

void report_banner(SolveContext &ctx);
void report_start_parameters(SolveContext &ctx);
void report_table_header(SolveContext &ctx);
void report_table_row(SolveContext &ctx, int step);
void report_step_block(SolveContext &ctx, int step);
void report_final(SolveContext &ctx);
void write_u_dat(SolveContext &ctx);
void write_x_dat(SolveContext &ctx);
// Multiplier output: u, then the upper triangle of each U_j row by row.
void fill_multipliers(SolveContext &ctx, double *u);

} // namespace pbm
