// The outer method with the truncated Newton inner method: the restart with the
// Cholesky solver after status -10, the release of the inner method's workspace at
// the end of every run (also after the switch to Cholesky), and the memory the run's
// check counts for it.
//
// The problem is min c'x subject to diag(d) - diag(x) negative semidefinite, whose
// answer is x = d. The rule of status -10 is applied with its limits lowered to this
// size (one failure, any order), and the CG tolerance is set out of reach after the
// set-up, so that the first direction of the run fails.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/inner/inner.h"
#include "outer_fixture.h"

using namespace outer_fixture;

namespace {

const std::vector<double> kD = {1.0, 2.0, 0.5, 3.0, 1.5, 0.25, 4.0, 2.5};
const std::vector<double> kC = {1.0, 0.5, 2.0, 1.0, 3.0, 1.0, 0.5, 2.0};

fixture::Problem bound_problem() {
    fixture::Problem p;
    p.vars = (int)kD.size();
    p.fobj = kC;
    diagonal_block(p, kD, p.vars);
    return p;
}

double answer() {
    double f = 0;
    for (size_t i = 0; i < kD.size(); i++)
        f += kC[i] * kD[i];
    return f;
}

class OuterRestart : public OuterTest {};

TEST_F(OuterRestart, RepeatedCgFailureRestartsTheRunWithCholesky) {
    fixture::Problem p = bound_problem();
    ioptions[3] = 2;  // the restart line
    ioptions[4] = 1;  // dense Newton matrix (the iterative solver needs one)
    ioptions[8] = 1;  // CG with products from the formed Hessian
    ioptions[12] = 1; // direct fallback, restart allowed
    start(p, std::vector<double>(kD.size(), 10.0));
    ASSERT_EQ(ctx.opt.use_iterative, 1);
    ctx.iter.restart_events = 1;
    ctx.iter.restart_min_n = 0;
    ctx.opt.CG_TOL_DIR = 1e-300;
    pbm_iterate(ctx);
    EXPECT_EQ(ctx.opt.use_iterative, 0);
    const std::string &text = out.text;
    const size_t report = text.find("\n1 0 ");
    const size_t restart = text.find("\nRestart with direct solver ...");
    ASSERT_NE(report, std::string::npos) << text;
    ASSERT_NE(restart, std::string::npos) << text;
    EXPECT_LT(report, restart);
    EXPECT_EQ(text.find("\nRestart", restart + 1), std::string::npos); // once
    // Cholesky from there on: the answer.
    ASSERT_EQ(ctx.run.inner_result, 0);
    for (size_t i = 0; i < kD.size(); i++)
        EXPECT_NEAR(ctx.run.x->values[i], kD[i], 1e-5) << i;
    EXPECT_NEAR(ctx.run.f, answer(), 1e-5);
    // The workspace was made by the first call and goes with the run, although the
    // run ended with the Cholesky solver.
    EXPECT_TRUE(ctx.iter.allocated);
    pbm_cleanup(ctx);
    model_built = false;
    EXPECT_FALSE(ctx.iter.allocated);
    EXPECT_EQ(ctx.iter.calls, -1);
}

// Without the fallback option the CG directions are used as they are; with n at or
// outside the rule's limits (here 8 variables against 8 < n, and n < 8) the fallback
// takes Cholesky directions but the run is never restarted.
TEST_F(OuterRestart, NoRestartWithoutTheOptionOrOutsideItsLimits) {
    struct Case {
        int restart_option, min_n, max_n;
    };
    for (const Case &c : {Case{0, 0, 10000}, Case{1, 8, 10000}, Case{1, 0, 8}}) {
        SCOPED_TRACE(c.restart_option * 100 + c.min_n);
        OuterRun run;
        fixture::Problem p = bound_problem();
        run.ioptions[3] = 2;
        run.ioptions[4] = 1;
        run.ioptions[8] = 1;
        run.ioptions[12] = c.restart_option;
        run.ioptions[1] = 6; // a few outer steps are enough to see it
        run.start(p, std::vector<double>(kD.size(), 10.0));
        run.ctx.iter.restart_events = 1;
        run.ctx.iter.restart_min_n = c.min_n;
        run.ctx.iter.restart_max_n = c.max_n;
        run.ctx.opt.CG_TOL_DIR = 1e-300;
        pbm_iterate(run.ctx);
        EXPECT_EQ(run.out.text.find("Restart with direct solver"), std::string::npos);
        EXPECT_NE(run.ctx.run.inner_result, -10);
    }
}

// The memory check counts a dense Newton matrix only when the run forms one: not for
// the truncated Newton method with products from finite differences or the
// Hessian-vector product and no Cholesky fallback.
TEST(IterativeMemory, DenseNewtonMatrixCountedOnlyWhenFormed) {
    struct Case {
        int use_iterative, source, fallback;
        bool dense;
    };
    const Case cases[] = {{0, 1, 0, true}, {1, 1, 0, true}, {1, 0, 0, false},
                          {1, 2, 0, false}, {1, 2, 1, true}, {1, 0, 2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.use_iterative * 100 + c.source * 10 + c.fallback);
        SolveContext ctx;
        ctx.al.vars = 5000;
        ctx.opt.use_iterative = c.use_iterative;
        ctx.opt.hessian_source = c.source;
        ctx.opt.iopt(13) = c.fallback;
        const double d = dense_newton_doubles(ctx);
        if (c.dense)
            EXPECT_EQ(d, 2.0 * 5000 * 5000);
        else
            EXPECT_EQ(d, (4.0 * ITERATIVE_PAIRS + 13) * 5000);
    }
}

} // namespace
