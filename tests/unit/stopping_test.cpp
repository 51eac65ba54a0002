// Stopping tests and error measures of the outer method: the relative-change test,
// <X, A_j(x)> and the dual value against a direct evaluation of the caller's data,
// the error measures, and the decision procedure with its strikes, watchdog and
// ALPHA reduction, driven through the run state a loop step leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "outer_fixture.h"

namespace {

using namespace pbm;

using fixture::Problem;
using fixture::Trip;
using outer_fixture::OuterTest;

class StoppingTest : public OuterTest {
protected:
    // The measures of an outer step in which f, F and the previous f agree.
    void agreeing_step(double f) {
        RunState &r = ctx.run;
        r.f = r.f_prev = r.F = f;
        r.inner_result = 0;
    }
};

TEST(StopTest, RelativeChangeRule) {
    struct Case {
        double a, b, tol;
        bool holds;
    } cases[] = {
        {2, 3, 0.5, true},   {0, 1, 0.5, false}, {0, 1, 1.0, true},  {-4, -4, 0.0, true},
        {1e6, 1e6 + 1, 1e-6, true}, {1e6, 1e6 + 3, 1e-6, false}, {0, 0, 0.0, true},
    };
    SolveContext ctx; // nothing printed at its output level 0
    ctx.print.output_level = 0;
    for (const Case &c : cases)
        EXPECT_EQ(stop_test(ctx, c.a, c.b, c.tol), c.holds) << c.a << " " << c.b << " " << c.tol;
}

TEST_F(StoppingTest, StopTestPrintsItsComparisonAboveLevel3) {
    ctx.print.output_level = 4;
    stop_test(ctx, 2, 3, 0.5);
    EXPECT_EQ(out.text, "\nSTOP:     1.00000000000000E+00 <     1.75000000000000E+00 ?");
    out.text.clear();
    ctx.print.output_level = 3;
    stop_test(ctx, 2, 3, 0.5);
    EXPECT_EQ(out.text, "");
}

// Two blocks (one with off-diagonal and constant entries) and two linear constraints.
Problem mixed_problem() {
    Problem p;
    p.vars = 2;
    p.fobj = {1.0, -2.0};
    p.lins.push_back({{0, 1}, {1.0, 1.0}, 3.0});
    p.lins.push_back({{1}, {-1.0}, 0.5});
    fixture::Block &b0 = p.block(3);
    b0.mats.push_back({0, {Trip{0, 0, -2.0}, Trip{0, 2, 0.5}, Trip{1, 1, -1.0}, Trip{2, 2, -3.0}}});
    b0.mats.push_back({1, {Trip{0, 1, 0.3}, Trip{1, 1, 1.0}}});
    b0.mats.push_back({2, {Trip{0, 0, 0.2}, Trip{1, 2, -0.4}}});
    fixture::Block &b1 = p.block(1);
    b1.mats.push_back({2, {Trip{0, 0, 1.0}}});
    b1.mats.push_back({0, {Trip{0, 0, -4.0}}});
    return p;
}

std::vector<double> full_of(const Mat *X, int packed, int m) {
    std::vector<double> A(m * m);
    for (int r = 0; r < m; r++)
        for (int c = 0; c < m; c++)
            A[r * m + c] = sym_get(X, packed, r, c);
    return A;
}

void fill_sym(Mat *X, int packed, int m, unsigned seed) {
    std::vector<double> v = fixture::random_point(m * m, seed);
    for (int r = 0; r < m; r++)
        for (int c = r; c < m; c++) {
            if (packed)
                X->base[packed_pos(r, c)] = v[r * m + c];
            else
                X->rows[r][c] = X->rows[c][r] = v[r * m + c];
        }
}

TEST_F(StoppingTest, InnerProductsAndDualValueMatchTheCallersData) {
    Problem p = mixed_problem();
    std::vector<double> x0 = {0.4, -0.7};
    start(p, x0);
    AuglagState &al = ctx.al;
    Vec *xv = v_get(2);
    xv->values[0] = x0[0];
    xv->values[1] = x0[1];
    double dual = 0.0;
    for (int j = 0; j < 2; j++) {
        int m = p.blocks[j].m, packed = ctx.model.packed_flags[j];
        fill_sym(al.D->mats[j], packed, m, 30 + j);
        std::vector<double> X = full_of(al.D->mats[j], packed, m);
        std::vector<double> A = p.block_dense(j, x0, 1.0), C = p.block_dense(j, x0, 1.0);
        std::vector<double> C0 = p.block_dense(j, {0.0, 0.0}, 1.0);
        double want = 0.0, want_c = 0.0;
        for (int e = 0; e < m * m; e++) {
            want += X[e] * A[e];
            want_c += X[e] * C0[e];
        }
        EXPECT_NEAR(block_inner(ctx, al.D->mats[j], packed, j, xv), want, 1e-13) << "block " << j;
        dual += want_c;
    }
    al.u->values[0] = 1.5;
    al.u->values[1] = 0.25;
    al.slopes->values[0] = 0.8;
    al.slopes->values[1] = 1.2;
    dual -= 3.0 * 1.5 * 0.8 + 0.5 * 0.25 * 1.2;
    EXPECT_NEAR(dual_value(ctx), dual, 1e-13);
    v_free(xv);
}

TEST_F(StoppingTest, ErrorMeasuresFollowTheirDefinitions) {
    Problem p = mixed_problem();
    ioptions[10] = 1; // error measures on
    start(p, {0.4, -0.7});
    RunState &r = ctx.run;
    ASSERT_EQ(ctx.opt.dimacs_stop, 1);
    // c_norm = 1 + max|c| = 3, b_norm = 1 + max(|constant entries|, |b_i|) = 5.
    EXPECT_DOUBLE_EQ(ctx.model.c_norm, 3.0);
    EXPECT_DOUBLE_EQ(ctx.model.b_norm, 5.0);
    ctx.inner.opt = 0.6;
    r.max_constr = -0.3;
    r.block_feas = 0.25;
    r.f = 1.75;
    r.slack_lin_signed = -0.125;
    r.slack_blk_signed = 0.5;
    double d = dual_value(ctx);
    dimacs_errors(ctx);
    double scale = std::fabs(d) + std::fabs(r.f) + 1.0;
    EXPECT_DOUBLE_EQ(r.err1, 0.6 / 3.0);
    EXPECT_DOUBLE_EQ(r.err4, 0.25 / 5.0);
    EXPECT_DOUBLE_EQ(r.err5, std::fabs((d - 1.75) / scale));
    EXPECT_DOUBLE_EQ(r.err6, std::fabs(0.5 - 0.125) / scale);
}

Problem linear_only() {
    Problem p;
    p.vars = 1;
    p.fobj = {1.0};
    p.lins.push_back({{0}, {-1.0}, 0.0});
    return p;
}

// Only linear constraints, error measures off: stop as soon as f, F and the
// previous f agree to PBM_EPS and opt + compl + feas < 3 fo.
TEST_F(StoppingTest, LinearOnlyStopsOnAgreementAndSmallMeasures) {
    Problem p = linear_only();
    start(p, {1.0});
    RunState &r = ctx.run;
    struct Case {
        double f_prev, opt, slack, feas;
        int stop;
    } cases[] = {
        {2.0, 1e-8, 1e-8, -1e-8, 1},       // agreement, sum 1e-8 < 3e-7
        {2.0 + 1e-3, 1e-8, 1e-8, 0.0, 0},  // no agreement
        {2.0, 1e-7, 1e-7, 1.1e-7, 0},      // 3.1e-7 >= 3e-7
        {2.0, 1e-7, 1e-7, 0.9e-7, 1},
    };
    for (const Case &c : cases) {
        r.f = r.F = 2.0;
        r.f_prev = c.f_prev;
        ctx.inner.opt = c.opt;
        r.slack_lin = c.slack;
        r.max_constr = c.feas;
        EXPECT_EQ(stop_decision(ctx), c.stop) << c.f_prev << " " << c.feas;
    }
}

TEST_F(StoppingTest, NoConstraintsAlwaysStops) {
    Problem p;
    p.vars = 1;
    p.fobj = {1.0};
    p.quad.push_back(Trip{0, 0, 1.0});
    start(p, {1.0});
    ctx.run.f = 1.0;
    ctx.run.f_prev = 5.0;
    EXPECT_EQ(stop_decision(ctx), 1);
}

Problem block_problem() {
    Problem p;
    p.vars = 1;
    p.fobj = {1.0};
    outer_fixture::diagonal_block(p, {1.0, -1.0}, 1);
    return p;
}

// Without error measures, agreement with ALPHA and opt below fo but compl or feas
// at fo or above is a strike; the 11th strike stops the run. While the point is
// farther from feasible than a success may be, that stop is deferred for
// FEASIBILITY_EXTRA_STEPS outer steps, and a run that ends so is not a success.
TEST_F(StoppingTest, EleventhStrikeStopsAndIsCheckedForFeasibility) {
    Problem p = block_problem();
    start(p, {2.0});
    RunState &r = ctx.run;
    OptionState &o = ctx.opt;
    o.ALPHA = 1e-8; // below fo = 1e-7
    const int last = 11 + FEASIBILITY_EXTRA_STEPS;
    for (int step = 1; step <= last; step++) {
        agreeing_step(1.0);
        ctx.inner.opt = 1e-9;
        r.slack_blk = 1e-9;
        r.block_feas = 0.5; // infeasible
        out.text.clear();
        ctx.print.output_level = 3;
        int stop = stop_decision(ctx);
        ctx.print.output_level = 0;
        EXPECT_EQ(stop, step == last ? 1 : 0) << "step " << step;
        const bool deferred = step >= 11 && step < last;
        EXPECT_EQ(out.text.find("Stop deferred") != std::string::npos, deferred) << step;
    }
    EXPECT_EQ(r.stop.rule, STOP_STRIKES);
    EXPECT_EQ(r.stop.feasibility_steps, FEASIBILITY_EXTRA_STEPS);
    EXPECT_EQ(stopped_infeasible(ctx), 1);
}

// The bound a success must meet: max(1e-6, 10 |ALPHAMIN|) times 1 + the largest
// absolute constant (here the constant diag(1, -1): scale 2); a run that ends above it
// is not a success, whatever rule stopped it.
TEST_F(StoppingTest, SuccessNeedsTheFeasibilityBound) {
    Problem p = block_problem();
    start(p, {2.0});
    RunState &r = ctx.run;
    EXPECT_DOUBLE_EQ(ctx.model.constant_scale, 2.0);
    struct Case {
        double alphamin, block_feas;
        int infeasible;
    } cases[] = {
        {1e-7, 1.9e-6, 0}, {1e-7, 2.1e-6, 1},   // 1e-6 * 2
        {1e-6, 1.9e-5, 0}, {1e-6, 2.1e-5, 1},   // 10 * 1e-6 * 2
        {-1e-6, 1.9e-5, 0},                     // the magnitude of ALPHAMIN counts
        {1e-9, 1.9e-6, 0}, {1e-9, 2.1e-6, 1},   // never below 1e-6 * 2
    };
    for (const Case &c : cases) {
        ctx.opt.ALPHAMIN = std::fabs(c.alphamin);
        ctx.opt.ALPHAMIN_raw = c.alphamin;
        for (int rule : {STOP_CONVERGED, STOP_STRIKES, STOP_GAVE_UP}) {
            r.stop.rule = rule;
            r.block_feas = c.block_feas;
            EXPECT_EQ(stopped_infeasible(ctx), c.infeasible)
                << c.alphamin << " " << c.block_feas << " rule " << rule;
        }
    }
}

// A tolerance stop is checked at the point itself: inside the loop the coarse block
// bound may miss a violation, so the stop looks again without the coarse flag and is
// deferred while x is infeasible (A(0.5) = diag(0.5, -1)).
TEST_F(StoppingTest, ToleranceStopIsDeferredWhileThePointIsInfeasible) {
    Problem p = block_problem();
    start(p, {0.5});
    RunState &r = ctx.run;
    ctx.opt.ALPHA = 1e-8;
    agreeing_step(1.0);
    ctx.inner.opt = 1e-9;
    r.slack_blk = 1e-9;
    r.block_feas = 0.0; // what a coarse bound that missed the violation would say
    EXPECT_EQ(stop_decision(ctx), 0);
    EXPECT_EQ(r.stop.rule, STOP_NONE);
    EXPECT_EQ(r.stop.feasibility_steps, 1);
    // At a feasible point the same stop is taken at once.
    ctx.run.x->values[0] = 2.0;
    EXPECT_EQ(stop_decision(ctx), 1);
    EXPECT_EQ(r.stop.rule, STOP_CONVERGED);
}

TEST_F(StoppingTest, FeasibleAndComplementaryStopsAtOnce) {
    Problem p = block_problem();
    start(p, {2.0});
    RunState &r = ctx.run;
    ctx.opt.ALPHA = 1e-8;
    agreeing_step(1.0);
    ctx.inner.opt = 1e-9;
    r.slack_blk = 1e-9;
    r.block_feas = 1e-9;
    EXPECT_EQ(stop_decision(ctx), 1);
    EXPECT_EQ(r.stop.rule, STOP_CONVERGED);
    EXPECT_EQ(r.stop.strikes, 0);
}

TEST_F(StoppingTest, AlphaReductionWithoutErrorMeasures) {
    Problem p = block_problem();
    foptions[10] = -1e-7; // negative ALPHAMIN: also ask for the trust region
    start(p, {2.0});
    RunState &r = ctx.run;
    OptionState &o = ctx.opt;
    o.ALPHA = 0.01;
    agreeing_step(1.0);
    ctx.inner.opt = 1e-3;
    EXPECT_EQ(stop_decision(ctx), 0);
    EXPECT_DOUBLE_EQ(o.ALPHA, 0.001);
    EXPECT_EQ(o.iopt(12), 1);
    EXPECT_EQ(r.stop.strikes, 0);
    // Without agreement nothing changes.
    r.f_prev = 2.0;
    EXPECT_EQ(stop_decision(ctx), 0);
    EXPECT_DOUBLE_EQ(o.ALPHA, 0.001);
}

// With error measures: all four errors below fo (err4 < 9 fo) stop at once; the
// ALPHA reduction respects its floor ALPHAMIN * c_norm / ||c||.
TEST_F(StoppingTest, ErrorMeasuresStopAndAlphaFloor) {
    Problem p = block_problem();
    ioptions[10] = 1;
    start(p, {2.0});
    RunState &r = ctx.run;
    OptionState &o = ctx.opt;
    ASSERT_EQ(o.dimacs_stop, 1);
    // Make the errors small: opt, feasibility and the complementarity sums 0, and
    // the dual value equal to f (D = 0 gives d = 0).
    for (int j = 0; j < ctx.al.mconstr; j++)
        m_zero(ctx.al.D->mats[j]);
    agreeing_step(0.0);
    ctx.inner.opt = 0.0;
    r.block_feas = 0.0;
    r.slack_blk_signed = r.slack_lin_signed = 0.0;
    EXPECT_EQ(stop_decision(ctx), 1);
    EXPECT_EQ(r.stop.rule, STOP_CONVERGED);

    // No agreement, err1 large against the others: ALPHA shrinks to the floor, and
    // reaching it ends the tight finish.
    r.stop.rule = STOP_NONE;
    r.f = 1e-12;
    r.F = 1.0;
    ctx.inner.opt = 1.0;
    ctx.inner.tight_finish = 1;
    o.ALPHA = 2e-7;
    double floor = o.ALPHAMIN * ctx.model.c_norm / ctx.model.data_norm;
    EXPECT_EQ(stop_decision(ctx), 0);
    EXPECT_DOUBLE_EQ(o.ALPHA, std::max(2e-8, floor));
    EXPECT_EQ(ctx.inner.tight_finish, o.ALPHA <= floor ? 0 : 1);
}

TEST_F(StoppingTest, GaveUpAfterTwentyStrikesIsPrintedAtAnyLevel) {
    Problem p = block_problem();
    ioptions[10] = 1;
    start(p, {2.0});
    RunState &r = ctx.run;
    for (int j = 0; j < ctx.al.mconstr; j++)
        m_zero(ctx.al.D->mats[j]);
    int stopped_at = 0;
    for (int step = 1; step <= 30 && !stopped_at; step++) {
        agreeing_step(1.0);
        ctx.inner.opt = 10.0; // err1 large: no tolerance rule can stop
        r.block_feas = 0.0;
        ctx.opt.ALPHA = 1e-12;
        if (stop_decision(ctx))
            stopped_at = step;
    }
    EXPECT_EQ(stopped_at, 21);
    EXPECT_EQ(r.stop.rule, STOP_GAVE_UP);
    EXPECT_EQ(out.text, " \nGAVE UP\n");
}

// |F - f| above 1e15 in five consecutive steps: no progress (inner result -2).
TEST_F(StoppingTest, NoProgressWatchdog) {
    Problem p = block_problem();
    start(p, {2.0});
    RunState &r = ctx.run;
    const double gaps[] = {1e16, 1e16, 1e16, 1e16, 1.0, 1e16, 1e16, 1e16, 1e16, 1e16};
    int stopped_at = 0;
    for (int k = 0; k < 10 && !stopped_at; k++) {
        r.f = 0.0;
        r.F = gaps[k];
        r.inner_result = 0;
        if (stop_after_decision(ctx))
            stopped_at = k + 1;
    }
    EXPECT_EQ(stopped_at, 10);
    EXPECT_EQ(r.inner_result, -2);
}

TEST_F(StoppingTest, LineSearchFailureEndsTrustRegionRuns) {
    Problem p = block_problem();
    start(p, {2.0});
    RunState &r = ctx.run;
    r.f = r.F = 0.0;
    r.inner_result = -1;
    EXPECT_EQ(stop_after_decision(ctx), 0);
    ctx.opt.iopt(12) = 1;
    EXPECT_EQ(stop_after_decision(ctx), 1);
    ctx.opt.iopt(12) = 0;
}

// ioptions(15): a successful inner minimization caps the inner limit at 25; a
// no-progress result with agreement then ends the run.
TEST_F(StoppingTest, ReducedInnerLimitOption) {
    Problem p = block_problem();
    ioptions[14] = 1;
    start(p, {2.0});
    RunState &r = ctx.run;
    ctx.opt.ALPHA = 1.0;
    agreeing_step(1.0);
    ctx.inner.opt = 1.0;
    EXPECT_EQ(stop_decision(ctx), 0);
    EXPECT_EQ(ctx.opt.iopt(3), 25);
    agreeing_step(1.0);
    r.inner_result = -2;
    EXPECT_EQ(stop_decision(ctx), 1);
    EXPECT_EQ(r.stop.rule, STOP_INNER);
}

} // namespace
