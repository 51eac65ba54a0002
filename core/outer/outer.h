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
//   stopped_infeasible() -> 1 when the run ends farther from feasible than a success may be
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
// The problems of which the automatic adjustment keeps the conjugate gradients with
// their fallback: at least 1000 variables, no block of order above 0.3 vars, and the
// root of the sum of the squared block orders (rounded down) at most vars / 2. The
// command line's automatic choice of the Newton solver starts from it.
bool blocks_suit_cg(int vars, int mconstr, const int *msizes);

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
// A success is a feasible point: a run may end with result code 0 only when its final
// feasibility measure (the larger of the largest linear constraint value and the block
// feasibility bound) is at most success_feasibility_bound: max(SUCCESS_FEAS_TOL,
// 10 |ALPHAMIN|) times 1 + the largest absolute constant of the data. A stopping rule
// that fires above that bound is deferred for at most FEASIBILITY_EXTRA_STEPS outer
// steps; a run still above it at the end ends with "No progress." (result code 2),
// its results written.
const double SUCCESS_FEAS_TOL = 1e-6;
enum { FEASIBILITY_EXTRA_STEPS = 10 };
double success_feasibility_bound(SolveContext &ctx);
// 1 when the point at the end of the run is above the bound; read after the end-of-run
// measures.
int stopped_infeasible(SolveContext &ctx);

// A run that stops by one of its rules is still no success when no inner
// minimization ended before its step limit (then no point was ever close to a
// minimizer of the augmented Lagrangian: from a start point of 1e20 the relative
// stopping tests cannot see steps of order one) or when the complementarity stays
// above SUCCESS_COMPL_TOL relative to 1 + |f|. Returns the error the run ends with
// (ERR_ITERATION_LIMIT, ERR_NO_PROGRESS) or 0. The give-up rule of the error measures
// (the strike limit, or inner minimizations that keep ending at their step limit)
// stops whatever the measures are; a run it ends is no success either while one of
// err1, err4, err5 and err6 is above SUCCESS_GIVE_UP_TOL (the bound of an answer of
// reduced accuracy): hinf7 gave up with err1 at 1.2 and reported success.
const double SUCCESS_COMPL_TOL = 1e-3;
const double SUCCESS_GIVE_UP_TOL = 1e-3;
int success_refusal(SolveContext &ctx);

// Memory: the run's estimate in bytes (the blocks' dense storage, the work
// matrices, `newton_doubles` for the Newton matrix and its factor) and the limit:
// the environment variable below (a size such as 4G or 512M), or else the memory
// the machine has available (MemAvailable; the physical memory where that is
// unknown). memory_check raises error 13 with both figures when the estimate
// exceeds the limit, and prints the estimate at output level 2 when `report` is set.
#define MEMORY_LIMIT_VARIABLE "SELKAN_MAX_MEMORY"
double memory_limit(PrintState &ps, const char **source);
double memory_estimate(const SolveContext &ctx, double newton_doubles);
// Doubles a dense Newton matrix costs the run: the matrix and its factor (2 n^2), or,
// for the truncated Newton method with products from finite differences or the
// Hessian-vector product and no Cholesky fallback, which never forms it, only that
// method's pair stores and work vectors.
double dense_newton_doubles(const SolveContext &ctx);
void memory_check(SolveContext &ctx, double newton_doubles, bool report);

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
// u.dat and x.dat in the current directory, each replaced as a whole (a link at the
// name is replaced, not followed; a failed write keeps the previous file). A file that
// cannot be written is reported as a warning; the run's results and its result code
// stay as they are, since the files are a copy of what the call returns anyway.
void write_u_dat(SolveContext &ctx);
void write_x_dat(SolveContext &ctx);
// Multiplier output: u, then the upper triangle of each U_j row by row.
void fill_multipliers(SolveContext &ctx, double *u);

} // namespace pbm
