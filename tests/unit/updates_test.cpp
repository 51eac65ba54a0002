// Penalty and multiplier updates of the outer method, checked against the rules
// recomputed here from the data (largest eigenvalues known in closed form, the
// update formulas applied by hand).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "outer_fixture.h"

namespace {

using namespace pbm;

using fixture::Problem;
using fixture::Trip;
using outer_fixture::OuterRun;
using outer_fixture::OuterTest;

// One variable; one block diag(lambda, -1) + x0 * diag(-1, 0): at x = 0 its largest
// eigenvalue is lambda.
Problem one_block(double lambda) {
    Problem p;
    p.vars = 1;
    p.fobj = {1.0};
    outer_fixture::diagonal_block(p, {lambda, -1.0}, 1);
    return p;
}

class UpdatesTest : public OuterTest {};

// The smallest P0 * 2^k with barrier parameter 2 * P0 * 2^k above lambda, and the
// reduction factors of that largest penalty.
TEST_F(UpdatesTest, PenaltyInitDoublesUntilTheBarrierIsFinite) {
    struct Case {
        double lambda;
    } cases[] = {{0.5}, {5.0}, {100.0}, {2.2}};
    for (const Case &c : cases) {
        Problem p = one_block(c.lambda);
        OuterRun run; // a fresh solve per case
        run.start(p);
        double P0 = 1.1, expect = P0;
        while (!(2.0 * expect > c.lambda))
            expect *= 2.0;
        const RunState &r = run.ctx.run;
        EXPECT_DOUBLE_EQ(r.p_start->values[0], expect) << "lambda " << c.lambda;
        // The largest penalty starts at 1 and only a failing block raises it.
        double M = expect > P0 ? expect : 1.0;
        EXPECT_NEAR(r.upd.blk_factor, 1.0 / std::pow(M * 1e4, 1.0 / 16.0), 1e-15);
        EXPECT_NEAR(r.upd.lin_factor, 1.0 / std::pow(M * 1e8, 1.0 / 16.0), 1e-15);
        EXPECT_DOUBLE_EQ(r.upd.largest_penalty, expect);
    }
}

TEST_F(UpdatesTest, PenaltyInitWithPenupUsesItForBothFactors) {
    Problem p = one_block(5.0);
    foptions[8] = 0.4; // PENUP
    start(p);
    EXPECT_DOUBLE_EQ(ctx.run.upd.blk_factor, 0.4);
    EXPECT_DOUBLE_EQ(ctx.run.upd.lin_factor, 0.4);
}

TEST_F(UpdatesTest, PenaltyInitGivesUpWithError20) {
    Problem p = one_block(1e300);
    try {
        start(p);
        FAIL() << "no error raised";
    } catch (const SolverError &e) {
        EXPECT_EQ(e.number(), ERR_PENALTY_UPDATE);
        // What the driver's catch scope makes of it: result code 7, nothing printed
        // at output level 0, the message and the failure line once at level 1.
        out.text.clear();
        EXPECT_EQ(err_report(ctx.print, e), 7);
        EXPECT_EQ(out.text, "");
        ctx.print.output_level = 1;
        EXPECT_EQ(err_report(ctx.print, e), 7);
        EXPECT_EQ(out.text, std::string("MORVIK Error: \n") + err_message(ERR_PENALTY_UPDATE) +
                                "\n\nSELKAN failed.\n");
    }
}

// Only linear constraints: penalties halve per step down to the floor
// max(P_EPS * 1e-5, 1e-11); below 1e-8 the factor becomes 0.9 once and for all.
TEST_F(UpdatesTest, LinearPenaltiesShrinkToTheFloor) {
    struct Case {
        double p_eps, floor;
    } cases[] = {{1e-6, 1e-11}, {1e-2, 1e-7}};
    for (const Case &c : cases) {
        Problem p;
        p.vars = 1;
        p.fobj = {1.0};
        p.lins.push_back({{0}, {-1.0}, 0.0});
        OuterRun run; // a fresh solve per case
        run.foptions[4] = c.p_eps;
        run.start(p, {1.0});
        RunState &r = run.ctx.run;
        AuglagState &al = run.ctx.al;
        EXPECT_DOUBLE_EQ(r.upd.smallest_lin_penalty, c.floor);
        EXPECT_DOUBLE_EQ(r.upd.lin_factor, 0.5);
        double expect = al.p->values[0], factor = 0.5;
        bool switched = false;
        for (int step = 1; step <= 200; step++) {
            if (expect < 1e-8 && !switched) {
                factor = 0.9;
                switched = true;
            }
            expect = std::max(factor * expect, c.floor);
            EXPECT_EQ(penalty_update(run.ctx, step, r.x), 0);
            ASSERT_DOUBLE_EQ(al.p->values[0], expect) << "step " << step;
        }
        EXPECT_EQ(r.upd.lin_factor, switched ? 0.9 : 0.5);
        EXPECT_DOUBLE_EQ(al.p->values[0], c.floor);
    }
}

TEST_F(UpdatesTest, BlockPenaltiesReduceAndCorrectWhereTheBarrierFails) {
    // Two blocks: lambda 5 at x = 0 and a harmless one. After penalty_init the
    // penalty of block 0 is 4.4 (barrier 8.8 > 5).
    Problem p;
    p.vars = 1;
    p.fobj = {1.0};
    outer_fixture::diagonal_block(p, {5.0, -1.0}, 1);
    outer_fixture::diagonal_block(p, {-1.0}, 1);
    start(p);
    RunState &r = ctx.run;
    AuglagState &al = ctx.al;
    double f = r.upd.blk_factor;
    ASSERT_NEAR(f, 1.0 / std::pow(4.4e4, 1.0 / 16.0), 1e-15);

    // Case 1: a point where nothing fails. x0 = 3 makes block 0 diag(2, -1).
    al.p->values[0] = 4.4;
    al.p->values[1] = 4.4;
    r.x->values[0] = 3.0;
    EXPECT_EQ(penalty_update(ctx, 1, r.x), 0);
    EXPECT_DOUBLE_EQ(al.p->values[0], f * 4.4);
    EXPECT_DOUBLE_EQ(al.p->values[1], f * 4.4);

    // Case 2: at x0 = 0 the reduced barrier 2 * f * 4.4 = 4.51 < 5 fails; the
    // correction moves the penalty a quarter of the way back, one step suffices.
    al.p->values[0] = 4.4;
    al.p->values[1] = 1.0;
    r.x->values[0] = 0.0;
    EXPECT_EQ(penalty_update(ctx, 2, r.x), 1);
    double corrected = 0.25 * 4.4 + 0.75 * f * 4.4;
    ASSERT_GT(2.0 * corrected, 5.0);
    EXPECT_DOUBLE_EQ(al.p->values[0], corrected);
    // Every block ends at the largest penalty.
    EXPECT_DOUBLE_EQ(al.p->values[1], corrected);
    EXPECT_DOUBLE_EQ(r.upd.largest_penalty, corrected);

    // Case 3: the square-root switch freezes the penalties.
    ctx.inner.sqrt_switch = 1;
    EXPECT_EQ(penalty_update(ctx, 3, r.x), 0);
    EXPECT_DOUBLE_EQ(al.p->values[0], corrected);
    ctx.inner.sqrt_switch = 0;
}

// Linear multipliers: the slope clipped to [MU, 1/MU] (not in the final update),
// the result not below UMIN.
TEST_F(UpdatesTest, LinearMultipliersFollowTheClippedSlopes) {
    Problem p;
    p.vars = 1;
    p.fobj = {1.0};
    p.lins.push_back({{0}, {-1.0}, 0.0});
    p.lins.push_back({{0}, {1.0}, 5.0});
    p.lins.push_back({{0}, {1.0}, 6.0});
    start(p, {1.0});
    RunState &r = ctx.run;
    AuglagState &al = ctx.al;
    struct Case {
        double slope, u, umin;
        int final_update;
        double expect;
    } cases[] = {
        {0.2, 1.0, 1e-14, 0, 0.7},        {3.0, 1.0, 1e-14, 0, 1.0 / 0.7},
        {1.1, 2.0, 1e-14, 0, 2.2},        {0.2, 1.0, 1e-14, 1, 0.2},
        {3.0, 1.0, 1e-14, 1, 3.0},        {0.7, 1e-4, 1e-3, 0, 1e-3},
        {1e-9, 1.0, 1e-3, 1, 1e-3},
    };
    for (const Case &c : cases) {
        ctx.opt.UMIN = c.umin;
        r.upd.final_update = c.final_update;
        for (int i = 0; i < 3; i++) {
            al.slopes->values[i] = c.slope;
            al.u->values[i] = c.u;
        }
        multiplier_update(ctx);
        for (int i = 0; i < 3; i++) {
            EXPECT_DOUBLE_EQ(al.u->values[i], c.expect) << "slope " << c.slope;
            EXPECT_DOUBLE_EQ(r.u_prev->values[i], c.u);
        }
    }
    r.upd.final_update = 0;
}

// Reference of the block update: lift, damp with weight lambda, lift again
// (full matrices, row-major).
std::vector<double> lift(std::vector<double> A, int m) {
    double d2 = 0.0;
    for (int k = 0; k < m; k++)
        d2 += A[k * m + k] * A[k * m + k];
    double add = 1e-16 * std::sqrt(m * std::sqrt(d2));
    for (int k = 0; k < m; k++)
        A[k * m + k] = std::fabs(A[k * m + k]) + add;
    return A;
}

std::vector<double> sym_random(int m, unsigned seed, double diag) {
    std::vector<double> v = fixture::random_point(m * m, seed), A(m * m);
    for (int r = 0; r < m; r++)
        for (int c = 0; c < m; c++)
            A[r * m + c] = r == c ? diag + v[r * m + r] : 0.5 * (v[r * m + c] + v[c * m + r]);
    return A;
}

void put(Mat *M, int packed, const std::vector<double> &A, int m) {
    for (int r = 0; r < m; r++)
        for (int c = r; c < m; c++) {
            if (packed)
                M->base[packed_pos(r, c)] = A[r * m + c];
            else
                M->rows[r][c] = M->rows[c][r] = A[r * m + c];
        }
}

std::vector<double> get(const Mat *M, int packed, int m) {
    std::vector<double> A(m * m);
    for (int r = 0; r < m; r++)
        for (int c = 0; c < m; c++)
            A[r * m + c] = sym_get(M, packed, r, c);
    return A;
}

// N of the rule: sqrt(sum of squares) for a full matrix; for a packed one
// sqrt(sum diag^2 + sum upper off-diagonal^2 / 2).
double size_n(const std::vector<double> &A, int m, int packed) {
    double s = 0.0;
    for (int r = 0; r < m; r++)
        for (int c = 0; c < m; c++) {
            double v = A[r * m + c];
            if (!packed)
                s += v * v;
            else if (r == c)
                s += v * v;
            else if (r < c)
                s += 0.5 * v * v;
        }
    return std::sqrt(s);
}

struct BlockCase {
    const char *name;
    int m;
    bool sparse;  // diagonal pattern: the block is treated as packed
    bool linear;  // with a linear constraint (damping by the size measure for m >= 21)
};

class BlockUpdateTest : public UpdatesTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockUpdateTest, BlockMultiplierIsDampedAndLifted) {
    const BlockCase &c = GetParam();
    Problem p;
    p.vars = c.m;
    p.fobj = std::vector<double>(c.m, 1.0);
    std::vector<double> d(c.m, -1.0);
    fixture::Block &b = outer_fixture::diagonal_block(p, d, c.m);
    if (!c.sparse) // a full pattern: one variable touches every off-diagonal entry
        for (int r = 0; r < c.m; r++)
            for (int col = r + 1; col < c.m; col++)
                b.mats[1].trips.push_back(Trip{r, col, 0.01});
    if (c.linear)
        p.lins.push_back({{0}, {-1.0}, 0.0});
    start(p, std::vector<double>(c.m, 1.0));
    AuglagState &al = ctx.al;
    int packed = ctx.model.packed_flags[0];
    ASSERT_EQ(packed, c.sparse ? 1 : 0);

    std::vector<double> prev = sym_random(c.m, 11, 3.0), next = sym_random(c.m, 12, -2.0);
    put(al.U->mats[0], packed, prev, c.m);
    put(al.D->mats[0], packed, next, c.m); // D_j: what the last evaluation implies
    const double mu = ctx.opt.MU2;
    multiplier_update(ctx);

    std::vector<double> lifted = lift(next, c.m);
    double lambda = 1.0 - mu;
    if (c.linear && c.m >= 21) {
        std::vector<double> diff(c.m * c.m);
        for (int k = 0; k < c.m * c.m; k++)
            diff[k] = lifted[k] - prev[k];
        lambda = std::min(0.5 * size_n(prev, c.m, packed) / size_n(diff, c.m, packed), 1.0 - mu);
    }
    std::vector<double> want(c.m * c.m);
    for (int k = 0; k < c.m * c.m; k++)
        want[k] = lambda * lifted[k] + (1.0 - lambda) * prev[k];
    want = lift(want, c.m);
    fixture::expect_near(get(al.U->mats[0], packed, c.m), want, 1e-13, c.name);
    // The D_j storage now holds the previous multiplier.
    fixture::expect_near(get(al.D->mats[0], packed, c.m), prev, 0.0, c.name);
}

const BlockCase block_cases[] = {
    {"dense3", 3, false, false},
    {"sparse10", 10, true, false},
    {"dense21_linear", 21, false, true},
    {"sparse24_linear", 24, true, true},
    {"dense21_nolinear", 21, false, false},
};
INSTANTIATE_TEST_SUITE_P(Blocks, BlockUpdateTest, ::testing::ValuesIn(block_cases),
                         [](const ::testing::TestParamInfo<BlockCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(UpdatesTest, FinalUpdateTakesTheBlockWeightUnchanged) {
    Problem p;
    p.vars = 3;
    p.fobj = {1.0, 1.0, 1.0};
    outer_fixture::diagonal_block(p, {-1.0, -1.0, -1.0}, 3);
    start(p, {1.0, 1.0, 1.0});
    RunState &r = ctx.run;
    int packed = ctx.model.packed_flags[0];
    std::vector<double> next = sym_random(3, 5, -1.0);
    put(ctx.al.D->mats[0], packed, next, 3);
    r.upd.final_update = 1;
    multiplier_update(ctx);
    r.upd.final_update = 0;
    fixture::expect_near(get(ctx.al.U->mats[0], packed, 3), next, 0.0, "final");
}

// Block start value = (largest column scale) * m * U0, column scale k =
// (|c_k| + 1) / (||A_jk|| + 1); the block multiplier starts as that times I.
TEST_F(UpdatesTest, BlockStartValueFromColumnScales) {
    Problem p;
    p.vars = 2;
    p.fobj = {5.0, 0.0};
    fixture::Block &b = p.block(2);
    b.mats.push_back({0, {Trip{0, 0, -1.0}, Trip{1, 1, -1.0}}});
    b.mats.push_back({1, {Trip{0, 0, 3.0}, Trip{0, 1, 4.0}}}); // ||.|| = 5: scale 6/6
    b.mats.push_back({2, {Trip{1, 1, 1.0}}});                  // ||.|| = 1: scale 1/2
    foptions[0] = 1.5; // U0
    start(p);
    const RunState &r = ctx.run;
    double want = 1.0 * 2 * 1.5;
    EXPECT_DOUBLE_EQ(r.block_start->values[0], want);
    const Mat *U = ctx.al.U->mats[0];
    int packed = ctx.model.packed_flags[0];
    EXPECT_DOUBLE_EQ(sym_get(U, packed, 0, 0), want);
    EXPECT_DOUBLE_EQ(sym_get(U, packed, 1, 1), want);
    EXPECT_DOUBLE_EQ(sym_get(U, packed, 0, 1), 0.0);
    EXPECT_EQ(r.all_automatic, 1);
    // Both variables are listed for the block, in order.
    const IntVecArray *vars = ctx.al.block_vars;
    ASSERT_EQ(vars->fill->values[0], 2);
    EXPECT_EQ(vars->lists[0]->values[0], 0);
    EXPECT_EQ(vars->lists[0]->values[1], 1);
}

// ioptions(14): the parameter adjustments of linear problems.
TEST_F(UpdatesTest, AutomaticAdjustment) {
    struct Case {
        const char *name;
        int linear, blocks, order;
        bool zero_data;
        double mu2, alpha, p0;
        int tight;
    } cases[] = {
        {"blocks only", 0, 2, 3, false, 0.6, 0.01, 1.1, 1},
        {"linear and large blocks", 1, 2, 21, false, 0.3, 1.0, 1.1, 0},
        {"one large block", 1, 1, 21, false, 0.3, 0.01, 1.1, 0},
        {"small blocks", 1, 2, 3, false, 0.1, 0.01, 1.1, 0},
        {"zero constant data", 1, 1, 3, true, 0.1, 0.01, 1e-4, 0},
    };
    for (const Case &c : cases) {
        Problem p;
        p.vars = 1;
        p.fobj = {1.0};
        for (int i = 0; i < c.linear; i++)
            p.lins.push_back({{0}, {-1.0}, c.zero_data ? 0.0 : -1.0});
        for (int k = 0; k < c.blocks; k++)
            outer_fixture::diagonal_block(p, std::vector<double>(c.order, c.zero_data ? 0.0 : -1.0),
                                          1);
        OuterRun run; // a fresh solve per case, default options
        run.ioptions[13] = 1;
        run.start(p, {1.0});
        const OptionState &o = run.ctx.opt;
        EXPECT_DOUBLE_EQ(o.MU2, c.mu2) << c.name;
        EXPECT_DOUBLE_EQ(o.ALPHA, c.alpha) << c.name;
        EXPECT_DOUBLE_EQ(o.P0, c.p0) << c.name;
        EXPECT_EQ(run.ctx.inner.tight_finish, c.tight) << c.name;
        if (c.zero_data) {
            EXPECT_DOUBLE_EQ(run.ctx.run.p_start->values[0], 1e-4) << c.name;
        }
    }
}

// The Hessian mode of the run: dense on request or for a dense factor, sparse
// (with the record and the position maps) for a sparse one or when required.
TEST_F(UpdatesTest, HessianModeDecision) {
    struct Case {
        const char *name;
        int coupled; // 1: one block couples all variables (full Hessian)
        int requested;
        int mode;
        bool record;
    } cases[] = {
        {"diagonal, automatic", 0, 0, 0, true},
        {"diagonal, dense requested", 0, 1, 1, false},
        {"full, automatic", 1, 0, 1, false},
        {"full, sparse required", 1, 2, 0, true},
    };
    for (const Case &c : cases) {
        Problem p;
        p.vars = 6;
        p.fobj = std::vector<double>(6, 1.0);
        if (c.coupled) {
            fixture::Block &b = p.block(6);
            b.mats.push_back({0, {Trip{0, 0, 1.0}}});
            for (int j = 0; j < 6; j++) {
                fixture::Matrix m{j + 1, {}};
                for (int r = 0; r < 6; r++)
                    for (int col = r; col < 6; col++)
                        m.trips.push_back(Trip{r, col, r == col ? -1.0 : 0.1 * (j + 1)});
                b.mats.push_back(m);
            }
        } else {
            for (int j = 0; j < 6; j++)
                outer_fixture::diagonal_block(p, {0.0}, 0).mats.push_back(
                    fixture::Matrix{j + 1, {Trip{0, 0, -1.0}}});
        }
        OuterRun run; // a fresh solve per case, default options
        run.ioptions[4] = c.requested;
        run.start(p, std::vector<double>(6, 1.0));
        EXPECT_EQ(run.ctx.sparse_chol.hessian_mode, c.mode) << c.name;
        EXPECT_EQ(run.ctx.inner.hess_record != nullptr, c.record) << c.name;
        EXPECT_EQ(run.ctx.al.map_block != nullptr, c.record) << c.name;
    }
}

} // namespace
