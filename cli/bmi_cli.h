// What the morvik command line adds to the frame it shares with selkan (cli/main.cpp,
// built once per program): the solve through bmi_solve, and the lines of the feasibility
// check (cli/bmi_check.h) in the summary, the solution file, the JSON record and --help.
//
// Routines:
//   bmi_cli_solve(problem, ioptions, foptions, x, u, f, iresults, fresults, info)
//                                          bmi_solve from problem.x0; returns its status
//   print_bmi_check(check)                 the summary lines of the check
//   bmi_verdict_text(verdict, has_results, accuracy)  the summary's answer text
//   write_bmi_check_lines(out, check, has_results)    the solution file's "feasibility" line
//   write_bmi_check_json(out, check, has_results)     the check's JSON members
//   print_bmi_help_head(), print_bmi_help_tail()      the parts of --help that differ
//   bmi_option_help(name, help)            morvik's help text of an option
//
// Exit status of morvik: a BMI point has no certificate of optimality, so the check can
// confirm or demote a success but never promote an early stop. With result code r:
//   0       r = 0 and the point is feasible
//   20      r = 0 and the point is of reduced accuracy
//   10 + r  otherwise (the point failed the check, the solver stopped early, or it
//           returned no point)
#pragma once

#include "cli/answer_class.h"
#include "cli/bmi_check.h"
#include "cli/bmi_format.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace pbm {

// x and u are sized by the caller (vars, and the length of the multipliers); x receives
// problem.x0 before the call. ioptions holds at least 12 entries.
int bmi_cli_solve(const BmiProblem &p, const int *ioptions, const double *foptions,
                  std::vector<double> &x, std::vector<double> &u, double *f, int *iresults,
                  double *fresults, int *info);

void print_bmi_check(const BmiCheck &c);
std::string bmi_verdict_text(const Verdict &v, bool has_results, double accuracy);
void write_bmi_check_lines(std::ostream &out, const BmiCheck &c, bool has_results);
void write_bmi_check_json(std::ostream &out, const BmiCheck &c, bool has_results);
void print_bmi_help_head();
// The help of the options whose meaning differs in morvik (--ioptions, --json,
// --accuracy); `help` (selkan's text) for the others.
const char *bmi_option_help(const char *name, const char *help);
void print_bmi_help_tail();

} // namespace pbm
