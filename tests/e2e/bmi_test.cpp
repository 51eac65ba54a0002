// Small BMI problems with known solutions, solved through the public C interface
// of libmorvik.so.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bmi_problem.h"
#include "check.h"
#include "morvik.h"

namespace {

using namespace bmi;

class Bmi : public ::testing::Test {
protected:
    void SetUp() override { morvik_set_output(0, nullptr, nullptr); }
};

// minimize x1 + x2 subject to 1 - x1 x2 <= 0 (a 1x1 BMI) and x1, x2 >= 0.
TEST_F(Bmi, HyperbolaCorner) {
    BmiProblem p = bmi::hyperbola();
    BmiResult s = solve(p, {2.0, 0.5});
    ASSERT_EQ(s.info, 0);
    EXPECT_NEAR(s.x[0], 1.0, 1e-4);
    EXPECT_NEAR(s.x[1], 1.0, 1e-4);
    EXPECT_NEAR(s.f, 2.0, 1e-6);
    EXPECT_LE(1.0 - s.x[0] * s.x[1], 1e-6);
}

// minimize c'x + x'Qx without constraints: one inner minimization reaches the
// minimizer -(2Q)^-1 c.
TEST_F(Bmi, UnconstrainedQuadratic) {
    BmiProblem p;
    p.vars = 2;
    p.fobj = {-1.0, -2.0};
    // Q = [2 0.5; 0.5 1] by its upper triangle.
    p.q_row = {0, 0, 1};
    p.q_col = {0, 1, 1};
    p.q_val = {2.0, 0.5, 1.0};
    BmiResult s = solve(p, {3.0, -4.0});
    ASSERT_EQ(s.info, 0);
    // 2Q = [4 1; 1 2], det 7: x = -(2Q)^-1 c = (0, 1).
    EXPECT_NEAR(s.x[0], 0.0, 1e-7);
    EXPECT_NEAR(s.x[1], 1.0, 1e-7);
    EXPECT_NEAR(s.f, -1.0, 1e-10);
    EXPECT_EQ(s.iresults[0], 1);
}

// Static output feedback: x' = A x + B u, y = C x, u = K y with
// A = [0 1; 2 -1] (eigenvalues 1 and -2), B = (0, 1)', C = (1, 0). Find a scalar K
// and P > 0 with (A+BKC)'P + P(A+BKC) + eps I <= 0, minimizing trace(P), K bounded.
// Variables x = (K, p11, p12, p22).
TEST_F(Bmi, StaticOutputFeedback) {
    BmiProblem p = bmi::static_output_feedback();
    BmiResult s = solve(p, {0.0, 1.0, 0.0, 1.0});
    ASSERT_EQ(s.info, 0) << "f = " << s.f;
    double K = s.x[0];
    // A + BKC = [0 1; 2+K -1]: trace -1 < 0, so it is stable exactly when det > 0.
    double det = -(2.0 + K);
    EXPECT_GT(det, 0.0) << "K = " << K;
    double tr = -1.0;
    double disc = tr * tr - 4 * det;
    double real_part = disc >= 0 ? (tr + std::sqrt(disc)) / 2 : tr / 2;
    EXPECT_LT(real_part, 0.0);
    // The certificate: P positive definite and the Lyapunov matrix negative semidefinite.
    EXPECT_LE(check::largest_block_eigenvalue(p.blocks, s.x.data()), 1e-6);
    EXPECT_LE(K, 10.0 + 1e-6);
    EXPECT_GE(K, -10.0 - 1e-6);
}

// Where the optimum is reached exactly (here t = -1 on its bound), the next inner
// minimization starts at a point where F cannot decrease by a rounding unit: the
// Newton step predicts less than that. The run converged and must say so, not end
// with a line-search failure after 50 evaluations that could not show a decrease.
TEST_F(Bmi, ConvergedPointIsNotALineSearchFailure) {
    for (double a : {1.0, 0.5, -0.5}) {
        SCOPED_TRACE(a);
        BmiProblem p = bmi::scalar_feedback_decay(a);
        BmiResult s = solve(p, {0.0, 1.0, 2.0 * a + 1.0});
        ASSERT_EQ(s.info, 0) << "f = " << s.f;
        EXPECT_NEAR(s.f, -1.0, 1e-6);
        double K = s.x[0], P = s.x[1];
        EXPECT_LT(a + K, 0.0);                       // stable closed loop
        EXPECT_LE(2.0 * (a + K) * P - s.x[2], 1e-6); // the Lyapunov inequality holds
        EXPECT_GE(P, 1.0 - 1e-6);
    }
}

} // namespace
