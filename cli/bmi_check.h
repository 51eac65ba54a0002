// Independent check of a point returned for a BMI problem: its feasibility and objective,
// computed from the problem data and the point alone (nothing the solver reports about
// itself is used).
//
// Routines:
//   bmi_feasibility(problem, x, dsyevr, out)     -> true, or false with out.error set
//   classify_bmi_answer(has_results, check, target) -> Verdict
//   bmi_class_name(cls)                          "feasible", "reduced accuracy", "failed"
//
// The DIMACS error measures of cli/dimacs_check.h belong to the primal-dual pair of a
// linear SDP; a BMI problem has no such pair, and nothing certifies even local optimality
// of its points. What can be checked is feasibility, in the solver's own form:
//   lmi  = largest eigenvalue of A_k(x) = A_k0 + sum_j x_j A_kj + sum_t x_i x_j K_kt over
//          the matrix blocks (x_i^2 K for a term with i = j)
//   li   = largest g_i(x) = sum_t a_it x_t - b_i over the linear constraints
// relative to scale = 1 + the largest absolute constant of the data (|b_i| and the entries
// of every A_k0), the measure of the solver's own success test:
//   violation[0] = max(0, lmi) / scale      (BMI)
//   violation[1] = max(0, li) / scale       (LI)
// The objective c'x + x'Qx is recomputed as well. The point is "feasible" when both
// violations are at most the target, of "reduced accuracy" when both are at most
// kReducedAccuracyLimit, and "failed" otherwise or without results. The missed measures
// of the verdict are 1 (BMI) and 2 (LI), the positions in `violation`. The verdict record
// of cli/answer_class.h is shared with the SDP check; its class Optimal is named
// "feasible" here, since feasibility is all that is certified.
//
// Eigenvalues come from the dsyevr handed in (cli/dimacs_check.h, DsyevrFn). All storage
// is local to the call.
#pragma once

#include "cli/answer_class.h"
#include "cli/bmi_format.h"
#include "cli/dimacs_check.h"

#include <limits>
#include <string>
#include <vector>

namespace pbm {

struct BmiCheck {
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    double objective = kNaN;     // c'x + x'Qx
    double lmi = kNaN;           // largest eigenvalue over the matrix blocks; -inf without
    int lmi_block = 0;           // its SDPA block (1-based); 0 without matrix blocks
    double li = kNaN;            // largest g_i(x); -inf without linear constraints
    int li_block = 0;            // its SDPA diagonal block (1-based); 0 without
    int li_entry = 0;            // and the entry within it
    double scale = kNaN;         // 1 + the largest absolute constant of the data
    double violation[2] = {kNaN, kNaN}; // BMI, LI as above; NaN where not computed
    std::string error;           // why the check is incomplete (empty when it is not)
};

// Fills `out` and returns true; false (out.error set, the measures that could not be
// computed NaN) when x has the wrong length, the arrays are inconsistent or dsyevr fails.
// Non-finite entries of x make the measures they reach NaN.
bool bmi_feasibility(const BmiProblem &p, const std::vector<double> &x, DsyevrFn dsyevr,
                     BmiCheck &out);

Verdict classify_bmi_answer(bool has_results, const BmiCheck &check, double target);

const char *bmi_class_name(AnswerClass cls);

} // namespace pbm
