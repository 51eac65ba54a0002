// The DIMACS check of an answer: the six measures on hand-made answers to a small SDPA
// problem (one optimal, one primal infeasible, two dual infeasible in different blocks,
// one with a known gap), the failure paths of the eigenvalue routine, a check from
// several threads at once, and the classification of measure vectors.
#include "cli/answer_class.h"
#include "cli/dimacs_check.h"
#include "cli/lapack_dsyevr.h"
#include "cli/sdpa_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace pbm;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// minimize x1 + x2 subject to, block by block (the diagonal block comes first in the file,
// so its multipliers lead u although the dense block is the first matrix block):
//   block 1, diagonal:  diag(x1 - 1, x2)                 F_0 = diag(1, 0), F_1 = diag(1, 0),
//                                                         F_2 = diag(0, 1)
//   block 2, 2 x 2:     [x1, x1 - 1; x1 - 1, x2]          F_0 = [0 1; 1 0], F_1 = [1 1; 1 0],
//                                                         F_2 = [0 0; 0 1]
//   block 3, 1 x 1:     x1 + x2 - 1                       F_0 = F_1 = F_2 = 1
// The optimum is x = (1, 0) with value 1. With Y = diag(a, b) + [p q; q r] + s (u holds
// a, b, p, q, r, s in this order) the dual is: maximize a + 2q + s subject to
// <F_1,Y> = a + p + 2q + s = 1 and <F_2,Y> = b + r + s = 1; (a, b, p, q, r, s) =
// (0.75, 0.5, 0, 0, 0.25, 0.25) is optimal. Normalizations: ||c||_1 = 2, so nb = 3;
// ||F_0||_1 = 1 + 2 (the off-diagonal 1 of block 2 counts twice) + 1 = 4, so nC = 5.
const char *kProblem =
    "\"check fixture\n"
    "2\n3\n-2 2 1\n1 1\n"
    "0 1 1 1 1\n1 1 1 1 1\n2 1 2 2 1\n"
    "0 2 1 2 1\n1 2 1 1 1\n1 2 1 2 1\n2 2 2 2 1\n"
    "0 3 1 1 1\n1 3 1 1 1\n2 3 1 1 1\n";

SdpaProblem fixture() {
    SdpaProblem p;
    std::string error;
    std::istringstream in(kProblem);
    EXPECT_TRUE(sdpa_read_stream(in, p, error)) << error;
    return p;
}

struct AnswerCase {
    const char *name;
    std::vector<double> x, u;
    double err[6];
    double min_eig_x, min_eig_y, dual_objective;
};

// Worked by hand from the formulas of cli/dimacs_check.h, and reproduced independently in
// Octave with eig() on the full blocks.
const AnswerCase kAnswers[] = {
    // X = diag(0,0) + [1 0; 0 0] + 0 and Y as above: every measure vanishes.
    {"optimal", {1, 0}, {0.75, 0.5, 0, 0, 0.25, 0.25}, {0, 0, 0, 0, 0, 0}, 0, 0, 1},
    // x = (2, 0): X = diag(1, 0) + [2 1; 1 0] + 1; the dense block has eigenvalues 1 +- sqrt 2,
    // so err4 = (sqrt 2 - 1) / 5. c'x = 2, <F_0,Y> = 1, ng = 4: err5 = 1/4, and
    // <X,Y> = 1 * 0.75 + 0 + 1 * 0.25 = 1 gives err6 = 1/4 (Y is feasible, so the gap is
    // all complementarity).
    {"primal infeasible in the dense block", {2, 0}, {0.75, 0.5, 0, 0, 0.25, 0.25},
     {0, 0, 0, 0.082842712474619024, 0.25, 0.25}, 1 - std::sqrt(2.0), 0, 1},
    // q = 1: Y's dense block [0 1; 1 0.25] has eigenvalues 0.125 -+ sqrt(1.015625), so
    // err2 = 0.88278221853731875 / 3; <F_1,Y> = 3 misses c_1 = 1 by 2: err1 = 2/3;
    // <F_0,Y> = 3, c'x = 1, ng = 5: err5 = -2/5; <X,Y> = p = 0.
    {"dual infeasible in the dense block", {1, 0}, {0.75, 0.5, 0, 1, 0.25, 0.25},
     {2.0 / 3, 0.29426073951243958, 0, 0, -0.4, 0}, 0, -0.88278221853731875, 3},
    // s = -0.75 keeps both equalities (1.75 - 0.75 = 1, 0.5 + 1.25 - 0.75 = 1) and the
    // objective (1), so only the cone violation of the 1 x 1 block shows: err2 = 0.75 / 3.
    {"dual infeasible in the last block", {1, 0}, {1.75, 0.5, 0, 0, 1.25, -0.75},
     {0, 0.25, 0, 0, 0, 0}, 0, -0.75, 1},
    // Both strictly feasible: X = diag(1, 2) + [2 1; 1 2] + 3 (smallest eigenvalue 1) and
    // Y = diag(0.25, 0.25) + [0.25 0.125; 0.125 0.5] + 0.25 (smallest 0.375 - sqrt(1/32)).
    // c'x = 4, <F_0,Y> = 0.75, gap 3.25 = <X,Y> = 0.75 + 1.75 + 0.75, ng = 5.75.
    {"known gap", {2, 2}, {0.25, 0.25, 0.25, 0.125, 0.5, 0.25},
     {0, 0, 0, 0, 3.25 / 5.75, 3.25 / 5.75}, 1, 0.19822330470336313, 0.75},
};

TEST(DimacsErrors, HandMadeAnswersGiveTheWorkedMeasures) {
    SdpaProblem p = fixture();
    for (const AnswerCase &c : kAnswers) {
        SCOPED_TRACE(c.name);
        DimacsErrors e;
        ASSERT_TRUE(dimacs_errors(p, c.x, c.u, dsyevr_, e)) << e.error;
        EXPECT_EQ(e.error, "");
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(e.err[k], c.err[k], 1e-14) << "err" << k + 1;
        EXPECT_NEAR(e.min_eig_x, c.min_eig_x, 1e-14);
        EXPECT_NEAR(e.min_eig_y, c.min_eig_y, 1e-14);
        EXPECT_NEAR(e.dual_objective, c.dual_objective, 1e-14);
        EXPECT_NEAR(e.primal_objective, c.x[0] + c.x[1], 1e-14);
    }
}

// dsyevr after touching every element of the arrays it may use by its reference
// interface: A (read, lda x n), W (n, although fewer eigenvalues may be asked for),
// ISUPPZ (2 per eigenvalue asked for), WORK and IWORK (their lengths, 1 in a query).
// LAPACK itself is not instrumented, so this is how the sanitizer build sees the check
// hand in arrays that are too short.
void touching_dsyevr(const char *jobz, const char *range, const char *uplo, const int *n,
                     double *a, const int *lda, const double *vl, const double *vu,
                     const int *il, const int *iu, const double *abstol, int *m, double *w,
                     double *z, const int *ldz, int *isuppz, double *work, const int *lwork,
                     int *iwork, const int *liwork, int *info, size_t jobz_len,
                     size_t range_len, size_t uplo_len) {
    volatile double sink = 0;
    for (int k = 0; k < *lda * *n; ++k) sink = sink + a[k];
    for (int k = 0; k < *n; ++k) w[k] = kNaN;
    int asked = *range == 'I' ? *iu - *il + 1 : *n;
    for (int k = 0; k < 2 * asked; ++k) isuppz[k] = -1;
    for (int k = 0; k < (*lwork < 0 ? 1 : *lwork); ++k) work[k] = kNaN;
    for (int k = 0; k < (*liwork < 0 ? 1 : *liwork); ++k) iwork[k] = -1;
    dsyevr_(jobz, range, uplo, n, a, lda, vl, vu, il, iu, abstol, m, w, z, ldz, isuppz, work,
            lwork, iwork, liwork, info, jobz_len, range_len, uplo_len);
}

// One dense block of order n with the tridiagonal T = tridiag(-1, 2, -1), whose
// eigenvalues are 2 - 2 cos(k pi / (n + 1)), k = 1..n:  m = 1, c = (n), F_1 = I, F_0 = T.
// x = 2 gives X = 2I - T with smallest eigenvalue -2 cos(pi / (n + 1)); u = T - I (trace n,
// so the equality holds) has smallest eigenvalue 1 - 2 cos(pi / (n + 1)). With
// ||F_0||_1 = 2n + 2(n - 1), c'x = 2n, <F_0,Y> = ||T||_F^2 - tr T = 4n - 2 and
// <X,Y> = 3 tr T - 2n - ||T||_F^2 = 2 - 2n, the measures have closed forms.
TEST(DimacsErrors, LargeDenseBlockHasTheClosedFormEigenvalues) {
    const int n = 40;
    std::ostringstream text;
    text << "1\n1\n" << n << "\n" << n << "\n";
    for (int i = 1; i <= n; ++i) {
        text << "1 1 " << i << " " << i << " 1\n0 1 " << i << " " << i << " 2\n";
        if (i < n) text << "0 1 " << i << " " << i + 1 << " -1\n";
    }
    SdpaProblem p;
    std::string error;
    std::istringstream in(text.str());
    ASSERT_TRUE(sdpa_read_stream(in, p, error)) << error;
    std::vector<double> u;
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) u.push_back(j == i ? 1.0 : j == i + 1 ? -1.0 : 0.0);
    DimacsErrors e;
    ASSERT_TRUE(dimacs_errors(p, {2.0}, u, touching_dsyevr, e)) << e.error;
    const double cos1 = std::cos(std::acos(-1.0) / (n + 1));
    EXPECT_NEAR(e.min_eig_x, -2 * cos1, 1e-12);
    EXPECT_NEAR(e.min_eig_y, 1 - 2 * cos1, 1e-12);
    const double expected[6] = {0,
                                (2 * cos1 - 1) / (n + 1),
                                0,
                                2 * cos1 / (4.0 * n - 1),
                                (2.0 - 2 * n) / (6.0 * n - 1),
                                (2.0 - 2 * n) / (6.0 * n - 1)};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(e.err[k], expected[k], 1e-13) << "err" << k + 1;
}

TEST(DimacsErrors, NonFiniteEntriesSpoilOnlyTheMeasuresTheyReach) {
    SdpaProblem p = fixture();
    DimacsErrors e;
    // A NaN in x reaches X, c'x and <X,Y>: err3 ... err6; Y's measures stay exact.
    ASSERT_TRUE(dimacs_errors(p, {kNaN, 0}, kAnswers[2].u, dsyevr_, e));
    EXPECT_NEAR(e.err[0], 2.0 / 3, 1e-14);
    EXPECT_NEAR(e.err[1], 0.29426073951243958, 1e-14);
    for (int k = 2; k < 6; ++k) EXPECT_TRUE(std::isnan(e.err[k])) << "err" << k + 1;
    // An infinite multiplier in the 1 x 1 block reaches everything that reads Y.
    std::vector<double> u = kAnswers[0].u;
    u[5] = INFINITY;
    ASSERT_TRUE(dimacs_errors(p, {1, 0}, u, dsyevr_, e));
    for (int k : {0, 1, 4, 5}) EXPECT_FALSE(std::isfinite(e.err[k])) << "err" << k + 1;
    EXPECT_EQ(e.err[2], 0.0);
    EXPECT_EQ(e.err[3], 0.0);
}

TEST(DimacsErrors, WrongLengthsAreRefused) {
    SdpaProblem p = fixture();
    DimacsErrors e;
    EXPECT_FALSE(dimacs_errors(p, {1}, kAnswers[0].u, dsyevr_, e));
    EXPECT_NE(e.error.find("x has 1 entries, the problem 2 variables"), std::string::npos)
        << e.error;
    EXPECT_FALSE(dimacs_errors(p, {1, 0}, {1, 2, 3}, dsyevr_, e));
    EXPECT_NE(e.error.find("u has 3 entries, the problem 6 multipliers"), std::string::npos)
        << e.error;
    for (double v : e.err) EXPECT_TRUE(std::isnan(v));
    p.ai_nzs[0] += 1; // an entry count the value arrays do not back
    EXPECT_FALSE(dimacs_errors(p, {1, 0}, kAnswers[0].u, dsyevr_, e));
    EXPECT_NE(e.error.find("inconsistent"), std::string::npos) << e.error;
}

// Stand-in for dsyevr that always reports a failed convergence; it also shows that the
// routine handed in is the one called.
void failing_dsyevr(const char *, const char *, const char *, const int *, double *,
                    const int *, const double *, const double *, const int *, const int *,
                    const double *, int *m, double *, double *, const int *, int *, double *,
                    const int *, int *, const int *, int *info, size_t, size_t, size_t) {
    *m = 0;
    *info = 3;
}

TEST(DimacsErrors, FailingEigenvalueRoutineLeavesTheConeMeasuresUnknown) {
    DimacsErrors e;
    const AnswerCase &c = kAnswers[1];
    EXPECT_FALSE(dimacs_errors(fixture(), c.x, c.u, failing_dsyevr, e));
    EXPECT_NE(e.error.find("dsyevr failed (info 3) on a block of order 2"), std::string::npos)
        << e.error;
    EXPECT_TRUE(std::isnan(e.err[1]));
    EXPECT_TRUE(std::isnan(e.err[3]));
    for (int k : {0, 2, 4, 5}) EXPECT_NEAR(e.err[k], c.err[k], 1e-14) << "err" << k + 1;
    Verdict v = classify_answer(true, e, 1e-6);
    EXPECT_EQ(v.cls, AnswerClass::Failed);
    EXPECT_EQ(v.missed, (std::vector<int>{2, 4, 5, 6}));
}

TEST(DimacsErrors, ConcurrentChecksAgreeWithASerialOne) {
    SdpaProblem p = fixture();
    DimacsErrors serial[5];
    for (int k = 0; k < 5; ++k)
        ASSERT_TRUE(dimacs_errors(p, kAnswers[k].x, kAnswers[k].u, dsyevr_, serial[k]));
    const int threads = 8;
    std::vector<DimacsErrors> got(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            const AnswerCase &c = kAnswers[t % 5];
            for (int rep = 0; rep < 50; ++rep) dimacs_errors(p, c.x, c.u, dsyevr_, got[t]);
        });
    for (std::thread &t : pool) t.join();
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(got[t].err[k], serial[t % 5].err[k]) << "thread " << t << " err" << k + 1;
}

struct ClassCase {
    const char *name;
    bool has_results;
    double err[6];
    double target;
    AnswerClass cls;
    std::vector<int> missed;
};

const ClassCase kClasses[] = {
    {"all zero", true, {0, 0, 0, 0, 0, 0}, 1e-6, AnswerClass::Optimal, {}},
    {"at the target", true, {1e-6, 0, 0, 1e-6, -1e-6, 1e-6}, 1e-6, AnswerClass::Optimal, {}},
    {"one just above", true, {0, 0, 0, 0, 0, 1.5e-6}, 1e-6, AnswerClass::ReducedAccuracy, {6}},
    {"negative gap counts", true, {1e-7, 0, 0, 0, -2e-4, 1e-7}, 1e-6,
     AnswerClass::ReducedAccuracy, {5}},
    {"at the reduced limit", true, {1e-3, 0, 0, 1e-3, 0, 0}, 1e-6,
     AnswerClass::ReducedAccuracy, {1, 4}},
    {"far misses are named", true, {2e-3, 5e-6, 0, 0, -0.4, 0}, 1e-6, AnswerClass::Failed,
     {1, 5}},
    {"NaN fails", true, {0, 0, kNaN, 0, 0, 0}, 1e-6, AnswerClass::Failed, {3}},
    {"infinite fails", true, {0, 0, 0, 0, 0, -INFINITY}, 1e-6, AnswerClass::Failed, {6}},
    {"loose target", true, {5e-3, 0, 0, 0, 0, 0}, 1e-2, AnswerClass::Optimal, {}},
    {"loose target missed", true, {2e-2, 0, 0, 0, 0, 0}, 1e-2, AnswerClass::Failed, {1}},
    {"tight target", true, {1e-9, 0, 0, 0, 0, 0}, 1e-10, AnswerClass::ReducedAccuracy, {1}},
    {"no results", false, {0, 0, 0, 0, 0, 0}, 1e-6, AnswerClass::Failed, {}},
};

TEST(ClassifyAnswer, TableOfMeasureVectors) {
    for (const ClassCase &c : kClasses) {
        SCOPED_TRACE(c.name);
        DimacsErrors e;
        std::copy(c.err, c.err + 6, e.err);
        Verdict v = classify_answer(c.has_results, e, c.target);
        EXPECT_EQ(v.cls, c.cls);
        EXPECT_EQ(v.missed, c.missed);
    }
    EXPECT_STREQ(answer_class_name(AnswerClass::Optimal), "optimal");
    EXPECT_STREQ(answer_class_name(AnswerClass::ReducedAccuracy), "reduced accuracy");
    EXPECT_STREQ(answer_class_name(AnswerClass::Failed), "failed");
}

} // namespace
