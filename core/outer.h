// Outer penalty-barrier-multiplier method: the run, its updates, stopping tests
// and reports.
//
//   pbm(cb, extra, x, uinit, U0, P0, u, &f, iresults, fresults) -> f   (raises 16..19)
//   pbm_cleanup()
//   penalty_init(x), penalty_update(step, x) -> corrections, multiplier_update()
//   stop_test(a, b, tol), dual_value(), dimacs_errors()
//   stop_decision() -> 1 to stop, stop_after_decision() -> 1 to stop
//   block_inner(X, packed, j, x)   <X, A_j(x)> from the problem model
//   report_*: banner, start parameters, table header/row, step block, final report
//   write_u_dat(), write_x_dat(), fill_multipliers(u)
//
// Files: pbm.cpp (pbm, pbm_cleanup, the measures), penalty.cpp, stopping.cpp,
//        report.cpp, driver.cpp (the entry functions).
#pragma once

#include "core/run_state.h"

// At most this many doublings of one block penalty in penalty_init before the run
// ends with error 20: a block whose barrier stays indefinite for every penalty
// (NaN data, for example) would otherwise double for ever.
enum { PENALTY_INIT_MAX_DOUBLINGS = 100 };

double pbm(const ProblemCallbacks &cb, void *extra, Vec *x, const Vec *uinit, double U0,
           double P0, double *u, double *f, int *iresults, double *fresults);
void pbm_cleanup();

void penalty_init(const Vec *x);
int penalty_update(int step, const Vec *x);
void multiplier_update();

bool stop_test(double a, double b, double tol);
double dual_value();
void dimacs_errors();
// Decision after an inner minimization (not after a restart): 1 ends the loop.
int stop_decision();
// The checks that follow a decision that did not stop (trust-region line-search
// failure, no-progress watchdog): 1 ends the loop.
int stop_after_decision();
// feas and compl of the table: the measures of the kinds of constraint present.
double measure_feas();
double measure_compl(int start);

// <X, A_j(x)> over the full symmetric matrices, from the model's stored triangles
// (X full, or packed when `packed` is set).
double block_inner(const Mat *X, int packed, int j, const Vec *x);
// Upper-triangle element (r, c) of a full or packed symmetric matrix.
double sym_get(const Mat *X, int packed, int r, int c);

void report_banner();
void report_start_parameters();
void report_table_header();
void report_table_row(int step);
void report_step_block(int step);
void report_final();
void write_u_dat();
void write_x_dat();
// Multiplier output: u, then the upper triangle of each U_j row by row.
void fill_multipliers(double *u);
