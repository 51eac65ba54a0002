// Outer penalty-barrier-multiplier method: the run, its updates, stopping tests
// and reports.
//
//   pbm(cb, extra, x, uinit, U0, P0, u, &f, iresults, fresults) -> f   (raises 16..19)
//   pbm_cleanup()
//   penalty_init(x), penalty_update(step, x) -> corrections, multiplier_update()
//   stop_test(a, b, tol), dual_value()
//   report_*: banner, start parameters, table header/row, step block, final report
#pragma once

#include "core/run_state.h"

double pbm(const ProblemCallbacks &cb, void *extra, Vec *x, const Vec *uinit, double U0,
           double P0, double *u, double *f, int *iresults, double *fresults);
void pbm_cleanup();

void penalty_init(const Vec *x);
int penalty_update(int step, const Vec *x);
void multiplier_update();

bool stop_test(double a, double b, double tol);
double dual_value();
void dimacs_errors();

void report_banner();
void report_start_parameters();
void report_table_header();
void report_table_row(int step);
void report_step_block(int step);
void report_final();
void write_u_dat();
void write_x_dat();
