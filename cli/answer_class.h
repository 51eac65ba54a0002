// Classification of an answer by its DIMACS error measures (cli/dimacs_check.h).
//
// Routines:
//   classify_answer(has_results, errors, target) -> Verdict
//   answer_class_name(cls)                       "optimal", "reduced accuracy", "failed"
//
// An answer is "optimal" when all six measures are at most the accuracy target in absolute
// value, "reduced accuracy" when they are all at most kReducedAccuracyLimit, and "failed"
// otherwise, or when the solver returned no results. The absolute value matters for err5
// and err6, which are signed: a negative objective gap is as far from optimal as a
// positive one. A measure that could not be computed (NaN) misses every bound.
#pragma once

#include <vector>

namespace pbm {

struct DimacsErrors;

const double kReducedAccuracyLimit = 1e-3;

enum class AnswerClass { Optimal, ReducedAccuracy, Failed };

struct Verdict {
    AnswerClass cls = AnswerClass::Failed;
    // The measures (1 to 6) that decided the class: those above the target for
    // "reduced accuracy", those above kReducedAccuracyLimit for "failed" (none when
    // there were no results), none for "optimal".
    std::vector<int> missed;
};

// `errors` is only read when has_results is true.
Verdict classify_answer(bool has_results, const DimacsErrors &errors, double target);

const char *answer_class_name(AnswerClass cls);

} // namespace pbm
