// Feasibility check of BMI points: measures at hand-worked points (including a term
// x_1^2 K, whose convention decides the eigenvalue), failures, and the classification.
#include "cli/bmi_check.h"
#include "cli/lapack_dsyevr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace pbm;

namespace {

// Parse failures are recorded with EXPECT_TRUE because a function that returns a value cannot use
// ASSERT_TRUE; the calling test therefore goes on with whatever p holds.
BmiProblem read_text(const std::string &text) {
    std::istringstream in(text);
    BmiProblem p;
    std::string error;
    EXPECT_TRUE(bmi_read_stream(in, p, error)) << error;
    return p;
}

// minimize x1^2 + x2^2 s.t. x1 x2 >= 1 (block 1), x1 >= 0, x2 >= 0 (block 2).
const char *kHyperbola = "2\n2\n1 -2\n0 0\n"
                         "0 1 1 1 1\n1 2 1 1 1\n2 2 2 2 1\n"
                         "bilinear\n1 2 1 1 1 1\n"
                         "quadratic\n1 1 1\n2 2 1\n";

// One variable: g = x - 5 <= 0 (block 1); A(x) = [-3 1; 1 -3] + x [1 0; 0 0]
// + x^2 [0 0; 0 1] (block 2); A = -10 (block 3).
const char *kSquareTerm = "1\n3\n-1 2 1\n0\n"
                          "1 1 1 1 -1\n0 1 1 1 -5\n"
                          "0 2 1 1 -3\n0 2 1 2 1\n0 2 2 2 -3\n1 2 1 1 -1\n"
                          "0 3 1 1 -10\n"
                          "bilinear\n1 1 2 2 2 -1\n";

// One row of expected measures. lmi is the largest eigenvalue over the matrix blocks and li the
// largest linear constraint value, both negative when strictly satisfied; lmi_block and li_block
// count blocks as the file does, from 1.
struct PointCase {
    const char *name;
    const char *problem;
    std::vector<double> x;
    double lmi;
    int lmi_block;
    double li;
    int li_block, li_entry;
    double scale;
    double objective;
};

// Must stay above kPoints: namespace-scope objects in one source file are initialized in order of
// definition, and the table copies this value.
const double kSqrt2 = std::sqrt(2.0);

// At (0.5, 1) block 1 is 1 - 0.5 = 0.5 and the linear values are -0.5 and -1, so entry 1 is the
// worst. At (1, 1) both linear values are -1 and the first entry is expected. The scales equal one
// plus the largest constant magnitude: 1 + 1 = 2 and 1 + 10 = 11.
const PointCase kPoints[] = {
    {"hyperbola at the optimum", kHyperbola, {1.0, 1.0}, 0.0, 1, -1.0, 2, 1, 2.0, 2.0},
    {"hyperbola below the curve", kHyperbola, {0.5, 1.0}, 0.5, 1, -0.5, 2, 1, 2.0, 1.25},
    {"hyperbola outside the orthant", kHyperbola, {-1.0, 2.0}, 3.0, 1, 1.0, 2, 1, 2.0, 5.0},
    {"hyperbola, second sign violated", kHyperbola, {2.0, -1.0}, 3.0, 1, 1.0, 2, 2, 2.0, 5.0},
    // [-1 1; 1 1]: eigenvalues -sqrt 2 and sqrt 2 (with x^2/2 K it would be 0 and -2).
    {"square term at x = 2", kSquareTerm, {2.0}, kSqrt2, 2, -3.0, 1, 1, 11.0, 0.0},
    // [1 1; 1 13]: largest eigenvalue 7 + sqrt 37.
    {"square term at x = 4", kSquareTerm, {4.0}, 7.0 + std::sqrt(37.0), 2, -1.0, 1, 1, 11.0, 0.0},
    // [-3 1; 1 -3]: -2; block 3 is -10; g = -5.
    {"square term at x = 0", kSquareTerm, {0.0}, -2.0, 2, -5.0, 1, 1, 11.0, 0.0},
};

TEST(BmiCheck, MeasuresAtHandWorkedPoints) {
    for (const PointCase &c : kPoints) {
        SCOPED_TRACE(c.name);
        BmiProblem p = read_text(c.problem);
        BmiCheck check;
        ASSERT_TRUE(bmi_feasibility(p, c.x, dsyevr_, check)) << check.error;
        EXPECT_TRUE(check.error.empty());
        // The eigenvalue comes from an iterative numerical routine, so it gets an absolute
        // tolerance; the linear value and the objective are short sums and are compared almost
        // exactly.
        EXPECT_NEAR(check.lmi, c.lmi, 1e-12);
        EXPECT_EQ(check.lmi_block, c.lmi_block);
        EXPECT_DOUBLE_EQ(check.li, c.li);
        EXPECT_EQ(check.li_block, c.li_block);
        EXPECT_EQ(check.li_entry, c.li_entry);
        EXPECT_EQ(check.scale, c.scale);
        EXPECT_DOUBLE_EQ(check.objective, c.objective);
        // Only a positive measure counts as a violation, and it is divided by the scale: 0.5 / 2 =
        // 0.25 below the curve, while -2 gives 0.
        EXPECT_NEAR(check.violation[0], std::max(0.0, c.lmi) / c.scale, 1e-12);
        EXPECT_DOUBLE_EQ(check.violation[1], std::max(0.0, c.li) / c.scale);
    }
}

TEST(BmiCheck, ProblemWithoutLinearConstraintsOrBlocks) {
    // Only linear constraints: no eigenvalue, the BMI measure is 0.
    BmiProblem p = read_text("1\n1\n-2\n1\n1 1 1 1 1\n0 1 2 2 3\n");
    BmiCheck check;
    ASSERT_TRUE(bmi_feasibility(p, {1.0}, dsyevr_, check)) << check.error;
    // With no matrix block the maximum runs over an empty set, hence minus infinity and block
    // number 0, which no real block has.
    EXPECT_EQ(check.lmi, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(check.lmi_block, 0);
    EXPECT_EQ(check.violation[0], 0.0);
    EXPECT_EQ(check.li, 3.0); // g_2 = F_0,22 - 0 = 3
    EXPECT_EQ(check.li_entry, 2);
    EXPECT_EQ(check.violation[1], 3.0 / 4.0);
    EXPECT_EQ(check.objective, 1.0);
}

TEST(BmiCheck, BadPointsAreReported) {
    BmiProblem p = read_text(kHyperbola);
    BmiCheck check;
    EXPECT_FALSE(bmi_feasibility(p, {1.0}, dsyevr_, check));
    EXPECT_NE(check.error.find("x has 1 entries, the problem 2 variables"), std::string::npos)
        << check.error;
    // A rejected point leaves NaN rather than 0 in the violation, so it cannot be mistaken for a
    // feasible one.
    EXPECT_TRUE(std::isnan(check.violation[0]));

    // A non-finite point spoils the measures it reaches; the class is then "failed".
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN in x1 is not an input error: the call succeeds, and the NaN travels through 1 - x1 x2
    // into the first measure and through -x1 into the second.
    ASSERT_TRUE(bmi_feasibility(p, {nan, 1.0}, dsyevr_, check));
    EXPECT_TRUE(std::isnan(check.violation[0]));
    EXPECT_TRUE(std::isnan(check.violation[1]));
    Verdict v = classify_bmi_answer(true, check, 1e-6);
    EXPECT_EQ(v.cls, AnswerClass::Failed);
    EXPECT_EQ(v.missed, (std::vector<int>{1, 2}));

    // Inconsistent arrays (a term naming a variable that does not exist).
    p.ki_idx[0] = 3;
    EXPECT_FALSE(bmi_feasibility(p, {1.0, 1.0}, dsyevr_, check));
    EXPECT_NE(check.error.find("inconsistent"), std::string::npos) << check.error;
}

struct ClassCase {
    bool has_results;
    double bmi, li;
    AnswerClass cls;
    std::vector<int> missed;
    const char *name;
};

TEST(BmiCheck, ClassificationByTheTwoViolations) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The tolerance is inclusive: a violation of exactly 1e-6 is still optimal. At this tolerance
    // 1e-3 still counts as reduced accuracy and 2e-3 as failed. missed numbers the BMI measure 1
    // and the linear one 2; without results the class is failed although no measure is missed.
    const ClassCase cases[] = {
        {true, 0.0, 0.0, AnswerClass::Optimal, {}, "feasible"},
        {true, 1e-6, 1e-7, AnswerClass::Optimal, {}, "feasible"},
        {true, 1e-5, 0.0, AnswerClass::ReducedAccuracy, {1}, "reduced accuracy"},
        {true, 1e-5, 1e-3, AnswerClass::ReducedAccuracy, {1, 2}, "reduced accuracy"},
        {true, 0.0, 2e-3, AnswerClass::Failed, {2}, "failed"},
        {true, nan, 0.0, AnswerClass::Failed, {1}, "failed"},
        {false, 0.0, 0.0, AnswerClass::Failed, {}, "failed"},
    };
    for (const ClassCase &c : cases) {
        // Class names repeat between rows, so the trace shows the two violations instead.
        SCOPED_TRACE(std::to_string(c.bmi) + " " + std::to_string(c.li));
        BmiCheck check;
        check.violation[0] = c.bmi;
        check.violation[1] = c.li;
        Verdict v = classify_bmi_answer(c.has_results, check, 1e-6);
        EXPECT_EQ(v.cls, c.cls);
        EXPECT_EQ(v.missed, c.missed);
        EXPECT_STREQ(bmi_class_name(v.cls), c.name);
    }
}

} // namespace
