// Classification of an answer by its DIMACS error measures.
#include "cli/answer_class.h"

#include "cli/dimacs_check.h"

#include <cmath>

namespace pbm {

namespace {

// Written as "not within" so that NaN counts as a miss.
std::vector<int> above(const DimacsErrors &e, double bound) {
    std::vector<int> out;
    for (int k = 0; k < 6; ++k)
        if (!(std::fabs(e.err[k]) <= bound)) out.push_back(k + 1);
    return out;
}

} // namespace

Verdict classify_answer(bool has_results, const DimacsErrors &errors, double target) {
    Verdict v;
    if (!has_results) return v;
    v.missed = above(errors, target);
    if (v.missed.empty()) {
        v.cls = AnswerClass::Optimal;
        return v;
    }
    std::vector<int> far = above(errors, kReducedAccuracyLimit);
    if (far.empty()) {
        v.cls = AnswerClass::ReducedAccuracy;
        return v;
    }
    v.missed = far;
    return v;
}

const char *answer_class_name(AnswerClass cls) {
    switch (cls) {
    case AnswerClass::Optimal: return "optimal";
    case AnswerClass::ReducedAccuracy: return "reduced accuracy";
    case AnswerClass::Failed: return "failed";
    }
    return "failed";
}

} // namespace pbm
