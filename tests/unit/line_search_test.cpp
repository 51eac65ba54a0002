// Step rules of the inner minimizers: line_search on synthetic one- and
// two-dimensional functions (every trial step recorded), step_bound and
// feasible_step on a one-block problem whose largest feasible step is known in
// closed form.
//
// Each test runs on a context of its own (the fixture's); the objective functions
// find their recorders in it, since the minimizers hand the context back to them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/containers.h"
#include "base/errors.h"
#include "base/print.h"
#include "core/auglag/auglag.h"
#include "core/inner/inner.h"
#include "linalg/blas_lapack.h"

using namespace pbm;

namespace {

void capture(const char *text, void *sink) { static_cast<std::string *>(sink)->append(text); }

int count_of(const std::string &s, const std::string &what) {
    int k = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        k++;
    return k;
}

// The context of a search test: the solve's context plus what the objective
// functions record.
struct SearchContext : InnerContext {
    std::string out;                // printed text
    std::function<double(double)> f1; // one-dimensional function of the step
    double slope = -1.0;            // gradient reported at every point
    std::vector<double> trials;     // first coordinate of every evaluated point
    int gcalls = 0;
};

SearchContext &recorder(AuglagContext &ctx) { return static_cast<SearchContext &>(ctx); }

// ---------------------------------------------------------------- recorded functions
// One-dimensional searches start at x = 0 with d = 1, so the trial point is the step.
double value_1d(AuglagContext &ctx, const Vec *y) {
    SearchContext &c = recorder(ctx);
    c.trials.push_back(y->values[0]);
    return c.f1(y->values[0]);
}
Vec *gradient_1d(AuglagContext &ctx, const Vec *, Vec *g) {
    SearchContext &c = recorder(ctx);
    c.gcalls++;
    g->values[0] = c.slope;
    return g;
}

// Two-dimensional convex quadratic F = 1/2 x'Ax + b'x.
const double QA[2][2] = {{3.0, 1.0}, {1.0, 2.0}};
const double QB[2] = {-1.0, 0.5};
double quad(AuglagContext &ctx, const Vec *x) {
    recorder(ctx).trials.push_back(x->values[0]);
    double v = 0;
    for (int i = 0; i < 2; i++) {
        v += QB[i] * x->values[i];
        for (int j = 0; j < 2; j++)
            v += 0.5 * x->values[i] * QA[i][j] * x->values[j];
    }
    return v;
}
Vec *quad_gradient(AuglagContext &ctx, const Vec *x, Vec *g) {
    recorder(ctx).gcalls++;
    for (int i = 0; i < 2; i++) {
        g->values[i] = QB[i];
        for (int j = 0; j < 2; j++)
            g->values[i] += QA[i][j] * x->values[j];
    }
    return g;
}

class LineSearchTest : public ::testing::Test {
protected:
    SearchContext ctx;
    Vec *x = nullptr, *g = nullptr, *d = nullptr;
    double Fx = 0;

    void SetUp() override {
        PrintState &ps = ctx.print;
        ps.output_switch = 1;
        ps.sink = capture;
        ps.sink_ctx = &ctx.out;
        ps.output_level = 3;
        ctx.al.vars = 1;
    }
    void TearDown() override { free_vectors(); }
    void free_vectors() {
        v_free(x);
        v_free(g);
        v_free(d);
        x = g = d = nullptr;
        ctx.trials.clear();
        ctx.gcalls = 0;
        ctx.out.clear();
    }

    // x = 0, d = 1, g = slope, F(x) = f(0).
    double search_1d(std::function<double(double)> f, double slope) {
        ctx.f1 = f;
        ctx.slope = slope;
        x = v_get(1);
        g = v_get(1);
        d = v_get(1);
        g->values[0] = slope;
        d->values[0] = 1.0;
        Fx = f(0.0);
        return line_search(ctx, value_1d, gradient_1d, g, d, x, &Fx);
    }
};

TEST_F(LineSearchTest, ExactNewtonStepOnQuadraticIsAcceptedAtOnce) {
    ctx.al.vars = 2;
    x = v_get(2);
    g = v_get(2);
    d = v_get(2);
    x->values[0] = 2.0;
    x->values[1] = -1.0;
    Fx = quad(ctx, x);
    quad_gradient(ctx, x, g);
    ctx.trials.clear();
    ctx.gcalls = 0;
    // d = -A^-1 g by Cramer's rule.
    const double det = QA[0][0] * QA[1][1] - QA[0][1] * QA[1][0];
    d->values[0] = -(QA[1][1] * g->values[0] - QA[0][1] * g->values[1]) / det;
    d->values[1] = -(QA[0][0] * g->values[1] - QA[1][0] * g->values[0]) / det;
    const double x0 = x->values[0] + d->values[0], x1 = x->values[1] + d->values[1];

    const double t = line_search(ctx, quad, quad_gradient, g, d, x, &Fx);
    EXPECT_EQ(t, 1.0);
    EXPECT_EQ(ctx.trials.size(), 1u);
    EXPECT_EQ(ctx.gcalls, 1);
    EXPECT_EQ(ctx.inner.ls_steps, 1);
    EXPECT_DOUBLE_EQ(x->values[0], x0);
    EXPECT_DOUBLE_EQ(x->values[1], x1);
    EXPECT_NEAR(g->values[0], 0.0, 1e-14); // the minimizer
    EXPECT_NEAR(g->values[1], 0.0, 1e-14);
    EXPECT_DOUBLE_EQ(Fx, quad(ctx, x));
}

TEST_F(LineSearchTest, AscentDirectionReturnsZeroWithoutEvaluation) {
    const double t = search_1d([](double s) { return s * s; }, 0.5);
    EXPECT_EQ(t, 0.0);
    EXPECT_TRUE(ctx.trials.empty());
    EXPECT_EQ(ctx.gcalls, 0);
    EXPECT_EQ(x->values[0], 0.0);
    EXPECT_EQ(g->values[0], 0.5);
    EXPECT_EQ(ctx.inner.ls_steps, 0);
    EXPECT_EQ(ctx.out, "\nLinesearch: No Descent \n");
}

TEST_F(LineSearchTest, ZeroSlopeStillSearches) {
    const double t = search_1d([](double s) { return 1.0 + s * s; }, 0.0);
    EXPECT_EQ(t, 0.0); // nothing below F(x) along d
    EXPECT_FALSE(ctx.trials.empty());
    EXPECT_EQ(x->values[0], 0.0);
    EXPECT_EQ(Fx, 1.0);
    EXPECT_EQ(ctx.gcalls, 0);
    EXPECT_EQ(ctx.inner.ls_steps, (int)ctx.trials.size());
}

// F(x + d) = 1e40 gives t_hi = 1 with a very negative ratio, so the next trial is 0.5,
// which decreases enough.
TEST_F(LineSearchTest, InfiniteValueHalvesTheStep) {
    const double t = search_1d(
        [](double s) { return s > 0.75 ? AUGLAG_BIG : (s - 1.0) * (s - 1.0); }, -2.0);
    ASSERT_EQ(ctx.trials.size(), 2u);
    EXPECT_EQ(ctx.trials[0], 1.0);
    EXPECT_EQ(ctx.trials[1], 0.5);
    EXPECT_EQ(t, 0.5);
    EXPECT_EQ(x->values[0], 0.5);
    EXPECT_EQ(Fx, 0.25);
    EXPECT_EQ(ctx.gcalls, 1);
    EXPECT_EQ(ctx.inner.ls_steps, 2);
}

// After a first step that is too long (ratio rho < 0.1 of the predicted decrease), the
// next trial is t = 1/(2 - 2 rho) when that lies in [0.25, 0.5], otherwise 0.5.
struct SecondTrialCase {
    double rise; // F(t) = F(0) + rise*t along a direction with slope -1: rho = -rise
    double second;
};

TEST_F(LineSearchTest, SecondTrialAfterTooLongStep) {
    const SecondTrialCase cases[] = {
        {0.5, 1.0 / 3.0}, {1.0, 0.25}, {1.25, 0.5}, {-0.05, 0.5}, {0.2, 1.0 / 2.4}};
    for (const SecondTrialCase &c : cases) {
        SCOPED_TRACE(c.rise);
        free_vectors();
        const double rise = c.rise;
        search_1d([rise](double s) { return 1.0 + rise * s; }, -1.0);
        ASSERT_GE(ctx.trials.size(), 2u);
        EXPECT_EQ(ctx.trials[0], 1.0);
        EXPECT_DOUBLE_EQ(ctx.trials[1], c.second);
    }
}

// A decrease of only 1% of the prediction is always "too long": the step halves, and
// the fiftieth evaluation ends the search, accepting that point because it is below
// F(x).
TEST_F(LineSearchTest, FiftyEvaluationsEndTheSearch) {
    const double t = search_1d([](double s) { return -0.01 * s; }, -1.0);
    ASSERT_EQ(ctx.trials.size(), 50u);
    for (int k = 0; k < 50; k++)
        EXPECT_EQ(ctx.trials[k], std::ldexp(1.0, -k)) << k;
    EXPECT_EQ(t, std::ldexp(1.0, -49));
    EXPECT_EQ(x->values[0], std::ldexp(1.0, -49));
    EXPECT_EQ(Fx, -0.01 * std::ldexp(1.0, -49));
    EXPECT_EQ(ctx.gcalls, 1);
    EXPECT_EQ(ctx.inner.ls_steps, 50);
    EXPECT_EQ(count_of(ctx.out, "\nWARNING: end of line search forced by iteration counter"), 1);
}

// A flat function: the steps expand (1.1, then doubling) until seven equal values
// were seen, then the bracket restarts between 0 and the smallest such step and
// halves until the evaluation limit; nothing is accepted.
TEST_F(LineSearchTest, FlatFunctionIsRejectedAfterBoundedSearch) {
    const double t = search_1d([](double) { return 3.0; }, -1.0);
    EXPECT_EQ(t, 0.0);
    ASSERT_EQ(ctx.trials.size(), 50u);
    const double expected[] = {1.0, 1.1, 2.2, 4.4, 8.8, 17.6, 35.2, 0.5, 0.25, 0.125};
    for (int k = 0; k < 10; k++)
        EXPECT_DOUBLE_EQ(ctx.trials[k], expected[k]) << k;
    EXPECT_EQ(x->values[0], 0.0);
    EXPECT_EQ(Fx, 3.0);
    EXPECT_EQ(ctx.gcalls, 0);
    EXPECT_EQ(ctx.inner.ls_steps, 50);
}

// Flat near x, lower further out: the expansion finds the drop and accepts it.
TEST_F(LineSearchTest, FlatStartThenDecreaseIsAccepted) {
    const double t = search_1d([](double s) { return s < 5.0 ? 3.0 : 2.0; }, -1.0);
    ASSERT_EQ(ctx.trials.size(), 5u);
    EXPECT_DOUBLE_EQ(ctx.trials[4], 8.8);
    EXPECT_DOUBLE_EQ(t, 8.8);
    EXPECT_DOUBLE_EQ(x->values[0], 8.8);
    EXPECT_EQ(Fx, 2.0);
    EXPECT_EQ(ctx.gcalls, 1);
}

// A linear decrease that matches the prediction exactly: the step grows (2, then by
// 4) up to the largest step 1e6, where the search stops.
TEST_F(LineSearchTest, LinearDecreaseStopsAtTheLargestStep) {
    const double t = search_1d([](double s) { return 1.0 - s; }, -1.0);
    const std::vector<double> expected = {1,      2,      8,       32,     128,   512,
                                          2048,   8192,   32768,   131072, 524288, 1e6};
    EXPECT_EQ(ctx.trials, expected);
    EXPECT_EQ(t, 1e6);
    EXPECT_EQ(x->values[0], 1e6);
    EXPECT_EQ(Fx, 1.0 - 1e6);
    EXPECT_EQ(count_of(ctx.out, "\nWARNING: end of line search forced by stpmax"), 1);
}

TEST_F(LineSearchTest, InfiniteStartAcceptsTheFirstFiniteValue) {
    ctx.f1 = [](double) { return 5.0; };
    x = v_get(1);
    g = v_get(1);
    d = v_get(1);
    g->values[0] = -1.0;
    d->values[0] = 1.0;
    Fx = AUGLAG_BIG;
    ctx.print.output_level = 4;
    const double t = line_search(ctx, value_1d, gradient_1d, g, d, x, &Fx);
    EXPECT_EQ(t, 1.0);
    EXPECT_EQ(ctx.trials.size(), 1u);
    EXPECT_EQ(Fx, 5.0);
    EXPECT_EQ(count_of(ctx.out, "\nWARNING: infinite f0 improved to finite"), 1);
}

TEST_F(LineSearchTest, DecreaseParameterSetsTheAcceptanceFraction) {
    // With mu = 0.9 (sigma = 0.1) a decrease of 20% of the prediction at t = 1 is
    // sufficient; with mu = 0.5 (sigma = 1/3) it is too long.
    auto f = [](double s) { return -0.2 * s; };
    EXPECT_EQ(ctx.inner.ls_decrease, 0.9); // the start value of a solve
    EXPECT_EQ(search_1d(f, -1.0), 1.0);
    EXPECT_EQ(ctx.trials.size(), 1u);
    free_vectors();
    ctx.inner.ls_decrease = 0.5;
    const double t = search_1d(f, -1.0);
    EXPECT_GT(ctx.trials.size(), 1u);
    EXPECT_LT(t, 1.0);
}

TEST_F(LineSearchTest, PrintsTheSlopeAtLevelThreeOnly) {
    search_1d([](double s) { return (s - 1.0) * (s - 1.0); }, -2.0);
    EXPECT_EQ(ctx.out, "\nLinesearch:  -2.0000e+00");
    free_vectors();
    ctx.print.output_level = 2;
    search_1d([](double s) { return (s - 1.0) * (s - 1.0); }, -2.0);
    EXPECT_EQ(ctx.out, "");
}

// The work vectors of the search belong to the context: a search in one context
// neither uses nor disturbs those of another, and both keep theirs until they end.
TEST_F(LineSearchTest, WorkVectorsBelongToTheContext) {
    search_1d([](double s) { return (s - 1.0) * (s - 1.0); }, -2.0);
    ASSERT_NE(ctx.ls.trial, nullptr);
    const Vec *mine = ctx.ls.trial;
    const int steps = ctx.inner.ls_steps;

    SearchContext other;
    other.f1 = [](double s) { return (s - 2.0) * (s - 2.0); };
    other.slope = -4.0;
    Vec *y = v_get(1), *h = v_get(1), *e = v_get(1);
    h->values[0] = -4.0;
    e->values[0] = 1.0;
    double Fy = 4.0;
    const double t = line_search(other, value_1d, gradient_1d, h, e, y, &Fy);
    EXPECT_EQ(t, 1.0);
    EXPECT_EQ(Fy, 1.0);
    EXPECT_EQ(other.trials, std::vector<double>{1.0});
    EXPECT_EQ(other.inner.ls_steps, 1);
    ASSERT_NE(other.ls.trial, nullptr);
    EXPECT_NE(other.ls.trial, mine);
    EXPECT_EQ(ctx.ls.trial, mine);
    EXPECT_EQ(ctx.inner.ls_steps, steps);
    v_free(y);
    v_free(h);
    v_free(e);
}

// ---------------------------------------------------------------- step_bound
// One dense block of order 2: A(x) = x_0 B + x_1 I with B = [[2, 1], [1, 2]]
// (eigenvalues 3 and 1). From x = 0 along d = (a, b) with a >= 0 the largest
// eigenvalue of A(t d) is t (3a + b), so Z = pi I - A(t d) is positive definite
// exactly for t < pi / (3a + b).
struct BlockContext : InnerContext {
    std::string out;
    Mat *block = nullptr;
    int block_calls = 0;
    double fvalue = 0;
    int fcalls = 0, gcalls = 0;
};

BlockValue block_value_fn(ModelContext &ctx, const Vec *x, int k, double c) {
    EXPECT_EQ(k, 0);
    EXPECT_EQ(c, 1.0);
    BlockContext &b = static_cast<BlockContext &>(ctx);
    b.block_calls++;
    const double x0 = x->values[0], x1 = x->values[1];
    b.block->rows[0][0] = 2 * x0 + x1;
    b.block->rows[0][1] = x0;
    b.block->rows[1][0] = x0;
    b.block->rows[1][1] = 2 * x0 + x1;
    return BlockValue{b.block, nullptr};
}

double block_objective(AuglagContext &ctx, const Vec *x) {
    BlockContext &b = static_cast<BlockContext &>(ctx);
    b.fcalls++;
    return b.fvalue + x->values[0];
}
Vec *block_gradient(AuglagContext &ctx, const Vec *, Vec *g) {
    static_cast<BlockContext &>(ctx).gcalls++;
    g->values[0] = 7.0;
    g->values[1] = 8.0;
    return g;
}

class StepBoundTest : public ::testing::Test {
protected:
    BlockContext ctx;
    Vec *x = nullptr, *d = nullptr, *g = nullptr;
    bool holds_blas = false;

    void SetUp() override {
        char message[200] = "";
        ASSERT_EQ(blas_acquire(message, sizeof message), 0) << message;
        holds_blas = true;
        ctx.print.output_switch = 1;
        ctx.print.sink = capture;
        ctx.print.sink_ctx = &ctx.out;
        ctx.print.output_level = 0;
        AuglagState &al = ctx.al;
        al.vars = 2;
        al.constr = 0;
        al.mconstr = 1;
        al.p = v_get(1);
        al.fail_list = iv_get(1);
        al.cb = ProblemCallbacks{};
        al.cb.block_value = block_value_fn;
        ProblemModel &pm = ctx.model;
        pm.mconstr = 1;
        pm.msizes = {2};
        pm.packed_flags = {0};
        pm.block_records = {nullptr};
        al.sparse_records = {nullptr};
        ctx.block = m_get(2, 2);
        x = v_get(2);
        d = v_get(2);
        g = v_get(2);
    }
    void TearDown() override {
        // The penalized problem is the outer method's to release; here the test's.
        AuglagState &al = ctx.al;
        v_free(al.p);
        iv_free(al.fail_list);
        al.p = nullptr;
        al.fail_list = nullptr;
        m_free(ctx.block);
        ctx.block = nullptr;
        v_free(x);
        v_free(d);
        v_free(g);
        if (holds_blas)
            blas_release(false);
    }

    void set(double penalty, double a, double b) {
        ctx.al.p->values[0] = penalty;
        d->values[0] = a;
        d->values[1] = b;
    }
};

struct BoundCase {
    const char *name;
    double penalty, a, b;
    int halvings; // expected
};

class StepBoundCases : public StepBoundTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(StepBoundCases, FindsTheLargestFeasibleStep) {
    const BoundCase &c = GetParam();
    set(c.penalty, c.a, c.b);
    const double pi = 2 * c.penalty;
    const double lmax = std::max(3 * c.a + c.b, c.a + c.b); // eigenvalues of aB + bI
    const double s_star = lmax > 0 ? pi / lmax : INFINITY;

    const double bound = step_bound(ctx, x, d);
    EXPECT_EQ(ctx.inner.halvings, c.halvings);
    // Independent halving count: the first c = 1.25 / 2^k below s*.
    int k = 0;
    if (s_star <= 1.25)
        for (double h = 1.25; h >= s_star && k < 40;) {
            h *= 0.5;
            k++;
        }
    EXPECT_EQ(ctx.inner.halvings, k);
    if (s_star > 1.25) {
        EXPECT_EQ(bound, 1.0);
    } else {
        const double s = bound / 0.8;
        EXPECT_LT(s, s_star);        // strictly feasible
        EXPECT_GE(s, s_star - 0.1);  // within the bisection width
    }
    EXPECT_EQ(x->values[0], 0.0); // x is not moved
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, StepBoundCases,
    ::testing::Values(BoundCase{"FeasibleAtLongestStep", 1.0, 0.1, 0.0, 0},
                      BoundCase{"NegativeDefiniteDirection", 1.0, -1.0, 0.0, 0},
                      BoundCase{"OneHalving", 1.0, 1.0, 0.0, 1},
                      BoundCase{"TwoHalvings", 1.0, 1.0, 1.0, 2},
                      BoundCase{"MixedDirection", 1.0, 1.0, -2.0, 0},
                      BoundCase{"FiveHalvings", 1.0, 10.0, 0.0, 5},
                      BoundCase{"SmallPenalty", 0.01, 1.0, 0.0, 8}),
    [](const ::testing::TestParamInfo<BoundCase> &i) { return std::string(i.param.name); });

TEST_F(StepBoundTest, PrintsTheBoundAtLevelThree) {
    set(1.0, 1.0, 0.0);
    ctx.print.output_level = 3;
    const double bound = step_bound(ctx, x, d);
    char expected[100];
    snprintf(expected, sizeof expected, "\nComputing upper bound for Linesearch - %lf", bound);
    EXPECT_EQ(ctx.out, expected);
}

TEST_F(StepBoundTest, NoBlocksGiveOneWithoutPrinting) {
    ctx.al.mconstr = 0;
    set(1.0, 100.0, 0.0);
    ctx.print.output_level = 3;
    EXPECT_EQ(step_bound(ctx, x, d), 1.0);
    EXPECT_EQ(ctx.block_calls, 0);
    EXPECT_EQ(ctx.out, "");
    // feasible_step then takes the step it is given.
    x->values[0] = 1.0;
    ctx.fvalue = 0.0;
    double Fx = 0.0;
    const double t = feasible_step(ctx, block_objective, block_gradient, g, d, x, &Fx, 0.5);
    EXPECT_EQ(t, 0.5);
    EXPECT_EQ(x->values[0], 51.0);
    EXPECT_EQ(Fx, 51.0);
    EXPECT_EQ(ctx.inner.ls_steps, 1);
}

TEST_F(StepBoundTest, FeasibleStepTakesTheBoundWithoutDecreaseTest) {
    set(1.0, 1.0, 0.0); // s* = 2/3
    x->values[0] = 0.0;
    x->values[1] = 0.0;
    double Fx = 123.0;
    ctx.fvalue = 1000.0; // F increases along d: no decrease is required
    const double t = feasible_step(ctx, block_objective, block_gradient, g, d, x, &Fx, 1.0);
    EXPECT_GT(t, 0.8 * (2.0 / 3.0 - 0.1));
    EXPECT_LT(t, 0.8 * 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(x->values[0], t);
    EXPECT_EQ(x->values[1], 0.0);
    EXPECT_EQ(ctx.fcalls, 1);
    EXPECT_EQ(Fx, 1000.0 + t);
    EXPECT_EQ(ctx.gcalls, 1);
    EXPECT_EQ(g->values[0], 7.0);
    EXPECT_EQ(ctx.inner.ls_steps, 1);
}

TEST_F(StepBoundTest, FeasibleStepFailsAfterFortyHalvings) {
    set(1.0, 1e14, 0.0); // s* = 6.7e-15 < 1.25 / 2^40
    double Fx = 5.0;
    const double t = feasible_step(ctx, block_objective, block_gradient, g, d, x, &Fx, 1.0);
    EXPECT_EQ(t, 0.0);
    EXPECT_EQ(ctx.inner.halvings, 40);
    EXPECT_EQ(x->values[0], 0.0);
    EXPECT_EQ(Fx, 5.0);
    EXPECT_EQ(ctx.fcalls, 0);
    EXPECT_EQ(ctx.gcalls, 0);
    EXPECT_EQ(ctx.inner.ls_steps, 0);
}

} // namespace
