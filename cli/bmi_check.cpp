// Feasibility of a BMI point (definitions in the header). Each matrix block A_k(x) is
// assembled in full, column-major, from the problem arrays and the point, and its largest
// eigenvalue taken from dsyevr; the linear constraints are summed directly.
#include "cli/bmi_check.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pbm {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kMinusInf = -std::numeric_limits<double>::infinity();

bool all_finite(const std::vector<double> &v) {
    return std::all_of(v.begin(), v.end(), [](double a) { return std::isfinite(a); });
}

// Largest eigenvalue of the full symmetric n x n matrix a (column-major); NaN for a matrix
// with non-finite entries. False when dsyevr fails; the first failure's message is kept.
bool largest_eigenvalue(int n, const std::vector<double> &a, DsyevrFn dsyevr,
                        std::vector<double> &work_a, double &lambda, std::string &error) {
    lambda = kNaN;
    if (!all_finite(a)) return true;
    if (n == 1) {
        lambda = a[0];
        return true;
    }
    work_a = a; // dsyevr overwrites its matrix
    const double unused = 0.0, abstol = 0.0; // abstol 0: LAPACK's default, eps * ||T||
    const int one = 1;
    int found = 0, info = 0, isuppz[2] = {0, 0}, lwork = -1, liwork = -1, iwork_query = 0;
    std::vector<double> w(static_cast<size_t>(n));
    double z[1] = {0.0}, work_query = 0.0;
    dsyevr("N", "I", "U", &n, work_a.data(), &n, &unused, &unused, &n, &n, &abstol, &found,
           w.data(), z, &one, isuppz, &work_query, &lwork, &iwork_query, &liwork, &info, 1, 1,
           1);
    if (info == 0) {
        lwork = std::max(1, static_cast<int>(work_query));
        liwork = std::max(1, iwork_query);
        std::vector<double> work(static_cast<size_t>(lwork));
        std::vector<int> iwork(static_cast<size_t>(liwork));
        dsyevr("N", "I", "U", &n, work_a.data(), &n, &unused, &unused, &n, &n, &abstol, &found,
               w.data(), z, &one, isuppz, work.data(), &lwork, iwork.data(), &liwork, &info, 1,
               1, 1);
    }
    if (info != 0 || found != 1) {
        if (error.empty())
            error = "dsyevr failed (info " + std::to_string(info) + ") on a block of order " +
                    std::to_string(n);
        return false;
    }
    lambda = w[0];
    return true;
}

// max that lets a NaN through, so that a block that could not be judged spoils the whole.
bool raises(double candidate, double current) {
    if (std::isnan(current)) return false;
    return std::isnan(candidate) || candidate > current;
}

double violation(double value, double scale) {
    if (std::isnan(value)) return kNaN;
    return value > 0 ? value / scale : 0.0;
}

// Adds v at (r, c) and at its mirror of the full n x n column-major matrix.
void add_symmetric(std::vector<double> &a, int n, int r, int c, double v) {
    a[static_cast<size_t>(c) * n + r] += v;
    if (r != c) a[static_cast<size_t>(r) * n + c] += v;
}

} // namespace

bool bmi_feasibility(const BmiProblem &p, const std::vector<double> &x, DsyevrFn dsyevr,
                     BmiCheck &out) {
    out = BmiCheck();

    const SdpaProblem &s = p.sdp;
    std::vector<int> sizes;
    if (!bmi_arrays_consistent(p, out.error) || !bmi_block_structure(p, sizes, out.error))
        return false;
    if (x.size() != static_cast<size_t>(s.vars)) {
        out.error = "x has " + std::to_string(x.size()) + " entries, the problem " +
                    std::to_string(s.vars) + " variables";
        return false;
    }
    std::vector<int> matrix_block, row_block, row_entry;
    for (size_t b = 0; b < sizes.size(); ++b) {
        if (sizes[b] > 0) matrix_block.push_back(static_cast<int>(b) + 1);
        for (int d = 1; d <= -sizes[b]; ++d) {
            row_block.push_back(static_cast<int>(b) + 1);
            row_entry.push_back(d);
        }
    }

    // Objective: an entry off the diagonal of Q stands for itself and its mirror.
    double f = 0.0;
    for (int j = 0; j < s.vars; ++j) f += s.fobj[j] * x[j];
    for (size_t e = 0; e < p.q_val.size(); ++e)
        f += (p.q_row[e] == p.q_col[e] ? 1.0 : 2.0) * p.q_val[e] * x[p.q_row[e]] * x[p.q_col[e]];
    out.objective = f;

    double bmax = 0.0;
    out.li = kMinusInf;
    size_t pos = 0;
    for (int i = 0; i < s.constr; ++i) {
        bmax = std::max(bmax, std::fabs(s.ci[i]));
        double g = -s.ci[i];
        for (int d = 0; d < s.bi_dim[i]; ++d, ++pos) g += s.bi_val[pos] * x[s.bi_idx[pos]];
        if (raises(g, out.li)) {
            out.li = g;
            out.li_block = row_block[i];
            out.li_entry = row_entry[i];
        }
    }

    out.lmi = kMinusInf;
    bool complete = true;
    std::vector<double> a, work_a;
    size_t mat = 0, e = 0, term = 0, ke = 0;
    for (int k = 0; k < s.mconstr; ++k) {
        const int n = s.msizes[k];
        a.assign(static_cast<size_t>(n) * n, 0.0);
        for (int q = 0; q < s.ai_dim[k]; ++q, ++mat) {
            const int idx = s.ai_idx[mat];
            const double coef = idx == 0 ? 1.0 : x[idx - 1];
            for (int z = 0; z < s.ai_nzs[mat]; ++z, ++e) {
                if (idx == 0) bmax = std::max(bmax, std::fabs(s.ai_val[e]));
                add_symmetric(a, n, s.ai_row[e], s.ai_col[e], coef * s.ai_val[e]);
            }
        }
        const int terms = p.ki_dim.empty() ? 0 : p.ki_dim[k];
        for (int q = 0; q < terms; ++q, ++term) {
            const double coef = x[p.ki_idx[term] - 1] * x[p.kj_idx[term] - 1];
            for (int z = 0; z < p.ki_nzs[term]; ++z, ++ke)
                add_symmetric(a, n, p.ki_row[ke], p.ki_col[ke], coef * p.ki_val[ke]);
        }
        double lambda = kNaN;
        complete = largest_eigenvalue(n, a, dsyevr, work_a, lambda, out.error) && complete;
        if (raises(lambda, out.lmi)) {
            out.lmi = lambda;
            out.lmi_block = matrix_block[k];
        }
    }

    out.scale = 1.0 + bmax;
    out.violation[0] = violation(out.lmi, out.scale);
    out.violation[1] = violation(out.li, out.scale);
    return complete;
}

Verdict classify_bmi_answer(bool has_results, const BmiCheck &check, double target) {
    Verdict v;
    if (!has_results) return v;
    // Written as "not within" so that NaN counts as a miss.
    auto above = [&](double bound) {
        std::vector<int> out;
        for (int k = 0; k < 2; ++k)
            if (!(check.violation[k] <= bound)) out.push_back(k + 1);
        return out;
    };
    v.missed = above(target);
    if (v.missed.empty()) {
        v.cls = AnswerClass::Optimal;
        return v;
    }
    std::vector<int> far = above(kReducedAccuracyLimit);
    if (far.empty()) {
        v.cls = AnswerClass::ReducedAccuracy;
        return v;
    }
    v.missed = far;
    return v;
}

const char *bmi_class_name(AnswerClass cls) {
    switch (cls) {
    case AnswerClass::Optimal: return "feasible";
    case AnswerClass::ReducedAccuracy: return "reduced accuracy";
    case AnswerClass::Failed: return "failed";
    }
    return "failed";
}

} // namespace pbm
