// The problem model built by init_data: records, counts and flags, the block-kind
// decision, the printed summary, the packed forms, and the mending of the three
// faults of unchecked caller data (indices out of range, entries below the
// diagonal, positions stored twice).
#include <gtest/gtest.h>

#include <climits>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/print.h"
#include "core/model/callbacks.h"
#include "core/model/options.h"
#include "core/model/problem_model.h"
#include "model_fixture.h"

using fixture::Block;
using fixture::Problem;
using fixture::Trip;

namespace {

using namespace pbm;

// Builds problem models from small hand-made problems through init_data and checks the records,
// the flags, the printed summary and the errors raised for bad input. A Problem is described block
// by block, flattened into the caller's arrays and passed on; init() also takes in later changes
// to the blocks, whereas call() works on flat arrays that a test may have altered. The model lives
// in the context shared by a whole test, so tests that build several models release each one
// before the next. Positions inside matrices start at 0, while matrix and term variables start at
// 1, with matrix index 0 for the constant term.
const double kSqrt2 = 1.4142135623730951;

// Gives these tests their own suite name; the context ctx and the captured text out come from the
// base fixture.
class ProblemModelTest : public fixture::ModelTest {};

// Diagonal block of order m (sparse enough to be probed and accepted).
void diagonal_block(Problem &p, int m, int var) {
    // Order 12 yields 12 stored positions out of 144, a density of 0.08333, well below the 0.2 at
    // which a block is taken as dense without a probe.
    Block &b = p.block(m);
    std::vector<Trip> c, a;
    for (int i = 0; i < m; ++i) {
        // The constants run from -1 to -m, so with order 12 the largest entry is 12, and that
        // fixes the expected b_norm of 13.
        c.push_back({i, i, -1.0 - i});
        a.push_back({i, i, 0.5});
    }
    b.mats.push_back({0, c});
    b.mats.push_back({var, a});
}

// Three variables, two linear constraints, a dense block of order 3 and a sparse
// block of order 12.
Problem mixed_problem() {
    Problem p;
    p.vars = 3;
    p.fobj = {1.0, -2.0, 0.0};
    p.lins.push_back({{0, 2}, {1.0, 1.0}, 4.0});
    // A constraint without coefficients; it must still get a record, with count 0, so that records
    // and constraints stay aligned.
    p.lins.push_back({{}, {}, -1.5});
    Block &b0 = p.block(3);
    // The matrices are given in the order 1, 0, 3, so the constant term is not first. Variable 2
    // is missing from this block and appears in the other one.
    b0.mats.push_back({1, {{0, 0, 1.0}, {0, 1, 2.0}, {1, 2, -1.0}, {2, 2, 3.0}}});
    b0.mats.push_back({0, {{0, 0, -5.0}, {1, 1, -5.0}, {2, 2, -5.0}, {0, 2, 0.5}}});
    b0.mats.push_back({3, {{0, 1, 1.0}, {1, 1, 1.0}}});
    diagonal_block(p, 12, 2);
    return p;
}

TEST_F(ProblemModelTest, ObjectiveAndQuadraticRecords) {
    Problem p;
    p.vars = 4;
    p.fobj = {0.0, 5.0, 0.0, -1.0};
    // One entry above the diagonal at 0-based (0, 2). The model stores it as (1, 3) with the value
    // doubled, 2 * 1.5 = 3.
    p.quad = {{0, 2, 1.5}};
    p.init(ctx);
    const ProblemModel &M = ctx.model;
    ASSERT_NE(M.obj, nullptr);
    ASSERT_EQ(M.obj->count, 2);
    // Objective indices stay 0-based and zeros are dropped, unlike the positions of the quadratic
    // record below, which are shifted to start at 1.
    EXPECT_EQ(M.obj->indices[0], 1);
    EXPECT_EQ(M.obj->indices[1], 3);
    EXPECT_EQ(M.obj->values[0], 5.0);
    EXPECT_EQ(M.obj->values[1], -1.0);
    ASSERT_NE(M.quad, nullptr);
    ASSERT_EQ(M.quad->count, 1);
    EXPECT_EQ(M.quad->row[0], 1);
    EXPECT_EQ(M.quad->col[0], 3);
    EXPECT_EQ(M.quad->values[0], 3.0);
    // The norm covers the linear coefficients 5 and -1 and the doubled quadratic value 3, counted
    // once.
    EXPECT_NEAR(M.data_norm, std::sqrt(25.0 + 1.0 + 9.0), 1e-15);
    EXPECT_EQ(M.nonlinear, 1);
    EXPECT_EQ(M.robust_shift, 0.0);
    // Without matrix blocks neither the offsets nor the dense work matrix are allocated, so code
    // that uses them has to expect null.
    EXPECT_EQ(M.mat_start, nullptr);
    EXPECT_EQ(M.dense_work, nullptr);
}

TEST_F(ProblemModelTest, CountsAndFlagsOfAMixedProblem) {
    Problem p = mixed_problem();
    p.init(ctx);
    const ProblemModel &M = ctx.model;
    EXPECT_EQ(M.vars, 3);
    EXPECT_EQ(M.constr, 2);
    EXPECT_EQ(M.mconstr, 2);
    EXPECT_EQ(M.max_order, 12);
    ASSERT_NE(M.mat_start, nullptr);
    ASSERT_EQ(M.mat_start->dim, 3);
    // Offsets into the flat list of matrices: block k owns the records from values[k] up to, but
    // not including, values[k + 1]. Three matrices in the first block and two in the second give
    // 0, 3, 5.
    EXPECT_EQ(M.mat_start->values[0], 0);
    EXPECT_EQ(M.mat_start->values[1], 3);
    EXPECT_EQ(M.mat_start->values[2], 5);
    ASSERT_EQ(M.mats.size(), 5u);
    EXPECT_EQ(M.mat_block_order, (std::vector<int>{3, 3, 3, 12, 12}));
    ASSERT_EQ(M.lin_rows.size(), 2u);
    EXPECT_EQ(M.lin_rows[0]->count, 2);
    EXPECT_EQ(M.lin_rows[1]->count, 0);
    EXPECT_EQ(M.linear_problem, 1);
    EXPECT_EQ(M.has_bilinear, 0);
    EXPECT_EQ(M.packed_flags, (std::vector<int>{0, 1}));
    // A dense block has no factorization record; code must look at packed_flags before using this
    // entry.
    EXPECT_EQ(M.block_records[0], nullptr);
    ASSERT_NE(M.block_records[1], nullptr);
    EXPECT_EQ(M.block_records[1]->neqns, 12);
    ASSERT_NE(M.dense_work, nullptr);
    // Follows the dense block of order 3, not max_order, which is 12 because of the sparse block.
    EXPECT_EQ(M.dense_work->m, 3);
    EXPECT_EQ(M.robust_shift, 1.0);
    EXPECT_EQ(M.nonlinear, 0);
    EXPECT_EQ(M.sqrt_switch, 0);
    EXPECT_EQ(M.gate_spv_open, 0);
    EXPECT_EQ(M.c_norm, 3.0); // 1 + max |c_j|
    EXPECT_EQ(M.b_norm, 13.0); // 1 + largest constant-matrix entry or |b_i|
    // Every record's packed form was built.
    for (const CoordMat *c : M.mats) {
        EXPECT_EQ(c->form, COORD_PACKED);
        EXPECT_NE(c->packed_pos, nullptr);
    }
}

TEST_F(ProblemModelTest, SquareRootSwitchNeedsManyBlocksAndNoLinearConstraints) {
    struct Case {
        int blocks;
        bool linear_constraint;
        // The switch turns on at 51 blocks, stays off at 50, and a single linear constraint keeps
        // it off even with 51.
        int expect;
    } cases[] = {{51, false, 1}, {50, false, 0}, {51, true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocks);
        Problem p;
        p.vars = 1;
        p.fobj = {1.0};
        if (c.linear_constraint) p.lins.push_back({{0}, {1.0}, 1.0});
        for (int k = 0; k < c.blocks; ++k) p.block(1).mats.push_back({1, {{0, 0, 1.0}}});
        p.init(ctx);
        EXPECT_EQ(ctx.model.sqrt_switch, c.expect);
        // The context is used again by the next case, so this model has to go first.
        model_release(ctx.model);
    }
}

TEST_F(ProblemModelTest, SummaryLines) {
    struct Case {
        const char *label;
        // Level 0 prints nothing, level 1 the sizes, and level 4 adds the density line.
        int level;
        std::function<Problem()> make;
        std::string expect;
    };
    // Block k has order k, so the listed sizes are 1, 2, 3 for three blocks, and the largest order
    // equals the block count when 25 blocks are summed up in a single line.
    auto blocks_of_orders = [](int count) {
        Problem p;
        p.vars = 1;
        p.fobj = {1.0};
        for (int k = 1; k <= count; ++k) p.block(k).mats.push_back({1, {{0, 0, 1.0}}});
        return p;
    };
    std::vector<Case> cases = {
        {"three blocks", 1, [&] { return blocks_of_orders(3); },
         "\nvars       :     1\nconstr     :     0\nmconstr    :     3"
         "\nmsizes     :     1     2     3\n"},
        {"25 blocks", 1, [&] { return blocks_of_orders(25); },
         "\nvars       :     1\nconstr     :     0\nmconstr    :    25"
         "\nmmaxsize   :    25\n"},
        {"no blocks", 1,
         [] {
             Problem p;
             p.vars = 2;
             p.fobj = {1.0, 1.0};
             p.lins.push_back({{0}, {1.0}, 1.0});
             return p;
         },
         "\nvars       :     2\nconstr     :     1\nmconstr    :     0"},
        {"silent", 0, [] { return mixed_problem(); }, ""},
        {"densities", 4, [] { return mixed_problem(); },
         "\nvars       :     3\nconstr     :     2\nmconstr    :     2"
         "\nmsizes     :     3    12\n"
         "\nDensities  :    DENSE  0.08333"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.label);
        out.text.clear();
        // Must be set before init(), since the summary is printed while the model is built.
        ctx.print.output_level = c.level;
        Problem p = c.make();
        p.init(ctx);
        EXPECT_EQ(out.text, c.expect);
        model_release(ctx.model);
    }
}

TEST_F(ProblemModelTest, ErrorNormalizersWhenDimacsStopIsRequested) {
    // The entries are written straight into the option state because this test builds a model
    // without storing options first.
    ctx.opt.iopt(1) = 1;
    ctx.opt.iopt(11) = 1;
    ctx.print.output_level = 4;
    Problem p = mixed_problem();
    // Now the largest |b_i| but still below the 12 in the constant matrix of the second block, so
    // b_norm remains 1 + 12 = 13.
    p.lins[1].b = -7.5;
    p.init(ctx);
    // c: max |c_j| = 2; b: constant matrices (-5, 0.5; -1 ... -12) and b_i (4, -7.5).
    EXPECT_EQ(ctx.model.c_norm, 3.0);
    EXPECT_EQ(ctx.model.b_norm, 13.0);
    EXPECT_NE(out.text.find("\n-------------------------------------NORMS: 3.000000, 13.000000\n"),
              std::string::npos);
}

TEST_F(ProblemModelTest, SparseProbeThresholdAtOrderTen) {
    // 19 stored positions (both triangles) are below 0.2*10^2 and the block is probed;
    // with 20 it is dense without a probe.
    for (int diag : {9, 10}) {
        SCOPED_TRACE(diag);
        Problem p;
        p.vars = 1;
        p.fobj = {1.0};
        std::vector<Trip> t;
        // With 9 diagonal entries the count is 9 + 10 = 19, with 10 it is 20, which is no longer
        // below the limit of 20.
        for (int i = 0; i < diag; ++i) t.push_back({i, i, 1.0});
        // Five entries above the diagonal, at (0,1), (2,3) and so on up to (8,9). Each counts
        // twice because its mirror is included.
        for (int i = 0; i < 10; i += 2) t.push_back({i, i + 1, 0.5});
        p.block(10).mats.push_back({1, t});
        ctx.print.output_level = 4;
        out.text.clear();
        p.init(ctx);
        const bool dense = diag == 10;
        EXPECT_EQ(out.text.find(" DENSE") != std::string::npos, dense);
        EXPECT_EQ(ctx.model.packed_flags[0], dense ? 0 : 1);
        // The dense work matrix exists just when a block was judged dense, so the flag, the text
        // and the allocation have to change together.
        EXPECT_EQ(ctx.model.dense_work != nullptr, dense);
        model_release(ctx.model);
    }
}

TEST_F(ProblemModelTest, PackedFormsWithSquareRootOfTwo) {
    Problem p;
    p.vars = 2;
    p.fobj = {1.0, 1.0};
    Block &b = p.block(3);
    // The upper triangle is packed by columns, with (r, c) at c(c+1)/2 + r. So (0,1) goes to 1 and
    // (1,1) to 2; in the next matrix (0,2) goes to 3 and (2,2) to 5.
    b.mats.push_back({1, {{0, 1, 3.0}, {1, 1, 2.0}}});
    // unsorted, with a stored zero: the zero is not in the packed list
    b.mats.push_back({2, {{2, 2, 1.0}, {0, 0, 0.0}, {0, 2, -1.0}}});
    p.init(ctx);
    const CoordMat *a = ctx.model.mats[0];
    ASSERT_EQ(a->packed_count, 2);
    EXPECT_EQ(a->packed_pos[0], 1);
    // Entries off the diagonal are scaled by the square root of 2 so that a plain dot product of
    // two packed vectors equals the inner product of the symmetric matrices.
    EXPECT_DOUBLE_EQ(a->packed_values[0], 3.0 * kSqrt2);
    EXPECT_EQ(a->packed_pos[1], 2);
    EXPECT_EQ(a->packed_values[1], 2.0);
    const CoordMat *c = ctx.model.mats[1];
    // The record still counts the stored zero; packed_count leaves it out. Loops over the packed
    // arrays therefore have to use packed_count.
    EXPECT_EQ(c->count, 3);
    ASSERT_EQ(c->packed_count, 2);
    // Packed entries are in ascending position, although the matrix was given with (2,2) first.
    EXPECT_EQ(c->packed_pos[0], 3);
    EXPECT_DOUBLE_EQ(c->packed_values[0], -kSqrt2);
    EXPECT_EQ(c->packed_pos[1], 5);
    EXPECT_EQ(c->packed_values[1], 1.0);
    // The packed arrays have room for all three stored entries, and the unused tail is filled with
    // zeros.
    EXPECT_EQ(c->packed_pos[2], 0);
    EXPECT_EQ(c->packed_values[2], 0.0);
}

// ---- mended faults

struct BadIndexCase {
    const char *label;
    // Edits the flattened arrays directly, as some of these values, such as a negative count,
    // cannot be expressed through the blocks.
    std::function<void(Problem &)> spoil;
    int error;
};

Problem bilinear_base() {
    Problem p = mixed_problem();
    p.quad = {{0, 1, 1.0}};
    // Makes the bilinear arrays part of the call; terms decide separately whether the problem
    // counts as bilinear.
    p.bilinear_arrays = true;
    // Couples variables 1 and 2 in the dense block. The term in the next line has equal variables,
    // which is the case whose values are doubled.
    p.blocks[0].terms.push_back({1, 2, {{0, 0, 1.0}, {1, 2, 0.5}}});
    p.blocks[1].terms.push_back({3, 3, {{4, 4, 1.0}}});
    // Flattens now so that a test can alter the arrays and then use call(), which takes them as
    // they are.
    p.flatten();
    return p;
}

TEST_F(ProblemModelTest, IndexOutOfRangeFailsBeforeAnythingIsEvaluated) {
    // The limits depend on the numbering. With 3 variables, bi_idx and the quadratic positions
    // admit 0 to 2, ai_idx admits 0 to 3 because 0 is the constant term, and ki_idx and kj_idx
    // admit 1 to 3. Rows and columns are limited by their block, so 3 is too large in the first
    // block and 12 in the second.
    std::vector<BadIndexCase> cases = {
        {"matrix row past block", [](Problem &p) { p.ai_row[1] = 3; }, ERR_INDEX},
        {"matrix column negative", [](Problem &p) { p.ai_col[0] = -1; }, ERR_INDEX},
        {"sparse block entry past order", [](Problem &p) { p.ai_col.back() = 12; }, ERR_INDEX},
        {"term row past block", [](Problem &p) { p.ki_row[0] = 3; }, ERR_INDEX},
        {"term column negative", [](Problem &p) { p.ki_col.back() = -1; }, ERR_INDEX},
        {"bi_idx past vars", [](Problem &p) { p.bi_idx[1] = 3; }, ERR_INDEX},
        {"bi_idx negative", [](Problem &p) { p.bi_idx[0] = -1; }, ERR_INDEX},
        {"ai_idx past vars", [](Problem &p) { p.ai_idx[2] = 4; }, ERR_INDEX},
        {"ai_idx negative", [](Problem &p) { p.ai_idx[0] = -1; }, ERR_INDEX},
        {"ki_idx zero", [](Problem &p) { p.ki_idx[0] = 0; }, ERR_INDEX},
        {"kj_idx past vars", [](Problem &p) { p.kj_idx[1] = 4; }, ERR_INDEX},
        {"quadratic row past vars", [](Problem &p) { p.q_row[0] = 3; }, ERR_INDEX},
        {"quadratic column negative", [](Problem &p) { p.q_col[0] = -1; }, ERR_INDEX},
        {"negative entry count", [](Problem &p) { p.ai_nzs[0] = -1; }, ERR_INDEX},
        {"negative matrix count", [](Problem &p) { p.ai_dim[1] = -1; }, ERR_INDEX},
        {"negative term entry count", [](Problem &p) { p.ki_nzs[0] = -2; }, ERR_INDEX},
        {"negative term count", [](Problem &p) { p.ki_dim[0] = -1; }, ERR_INDEX},
        {"negative coefficient count", [](Problem &p) { p.bi_dim[0] = -1; }, ERR_INDEX},
        {"negative block order", [](Problem &p) { p.msizes[0] = -3; }, ERR_INDEX},
        {"block order beyond packed storage", [](Problem &p) { p.msizes[1] = 70000; }, ERR_INDEX},
        // m + 1 overflows an int: computed in int, m(m+1)/2 came out negative and passed.
        {"block order INT_MAX", [](Problem &p) { p.msizes[1] = INT_MAX; }, ERR_INDEX},
        {"block order INT_MAX - 1", [](Problem &p) { p.msizes[0] = INT_MAX - 1; }, ERR_INDEX},
        // m(m+1) passes INT_MAX although m(m+1)/2 does not: packed positions c(c+1)/2 + r
        // are computed in int.
        {"block order 46341", [](Problem &p) { p.msizes[1] = 46341; }, ERR_INDEX},
        {"negative vars", [](Problem &p) { p.vars = -1; }, ERR_INDEX},
    };
    // At this level both the error text and the summary would be printed, so a missing summary
    // shows that the check came before it.
    ctx.print.output_level = 1;
    for (BadIndexCase &c : cases) {
        SCOPED_TRACE(c.label);
        // A new problem for each case, as the previous one was damaged.
        Problem p = bilinear_base();
        c.spoil(p);
        out.text.clear();
        int raised = 0, code = 0;
        try {
            p.call(ctx);
        } catch (const SolverError &e) {
            raised = e.number();
            // Turns the exception into the result code, 7 for an index error, and prints the
            // message that is checked below.
            code = err_report(ctx.print, e);
        }
        EXPECT_EQ(raised, c.error);
        EXPECT_EQ(code, 7);
        EXPECT_NE(out.text.find("Index out of bounds."), std::string::npos);
        EXPECT_EQ(out.text.find("vars       :"), std::string::npos); // nothing evaluated
        // A refused problem leaves no partly built objective or matrix records in the context.
        EXPECT_EQ(ctx.model.obj, nullptr);
        EXPECT_TRUE(ctx.model.mats.empty());
        // Also valid after a refused call, when there is little or nothing to release.
        model_release(ctx.model);
    }
    // The untouched problem is accepted.
    Problem good = bilinear_base();
    // Shows that the base problem is valid, so the failures above come from the single change in
    // each case.
    EXPECT_NO_THROW(good.call(ctx));
}

// The multiplier output has constr + sum m(m+1)/2 entries, addressed with an int:
// three blocks of the largest admitted order (46340) pass that, and are refused before
// anything is built for them.
TEST_F(ProblemModelTest, MultiplierCountBeyondIntIsRefused) {
    // One block needs 46340 * 46341 / 2 = 1073720970 entries. Two give 2147441940, which still
    // fits an int, and the third brings the sum to 3221162910, so three blocks are the smallest
    // number that goes too far.
    const int msizes[3] = {46340, 46340, 46340};
    // No block has a matrix, which is why the matrix arrays can be null and the size check is the
    // one thing left to fail.
    const int ai_dim[3] = {0, 0, 0};
    const double fobj[1] = {1.0};
    int raised = 0;
    try {
        init_data(ctx, 1, 0, 3, msizes, fobj, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, ai_dim, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    } catch (const SolverError &e) {
        raised = e.number();
    }
    EXPECT_EQ(raised, ERR_INDEX);
    EXPECT_EQ(ctx.model.obj, nullptr);
    model_release(ctx.model);
}

// A pair listed twice with equal variables: the first record holds the sum, doubled;
// the repeat is an empty record, which has no values to copy and double (copying from
// its null array was undefined behaviour).
TEST_F(ProblemModelTest, RepeatedEqualVariablePairIsDoubledOnce) {
    Problem p = bilinear_base();
    // Same block, same pair and same position as the term already in the base problem, so the two
    // values have to be added before doubling.
    p.blocks[1].terms.push_back({3, 3, {{4, 4, 0.5}}});
    p.init(ctx);
    const CoordMat *t = ctx.model.terms[1]; // (3, 3): 1.0 + 0.5, doubled
    ASSERT_EQ(t->count, 1);
    // (1.0 + 0.5) * 2. Doubling one of the two parts alone would give 2.5 or 2.0.
    EXPECT_EQ(t->values[0], 3.0);
    // The repeat keeps its place in the list, so term numbers still match the caller's order.
    const CoordMat *repeat = ctx.model.terms[2];
    EXPECT_EQ(repeat->count, 0);
}

TEST_F(ProblemModelTest, MissingArrayWithEntriesIsANullObject) {
    Problem p = mixed_problem();
    p.flatten();
    int raised = 0;
    try {
        // Everything matches the flattened problem except the array of matrix values, which is
        // null although ai_nzs announces entries. The trailing nulls are the bilinear arrays,
        // which may be missing as a group.
        init_data(ctx, p.vars, 2, 2, p.msizes.data(), p.fobj.data(), 0, nullptr, nullptr, nullptr,
                  p.ci.data(), p.bi_dim.data(), p.bi_idx.data(), p.bi_val.data(),
                  p.ai_dim.data(), p.ai_idx.data(), p.ai_nzs.data(), nullptr, p.ai_col.data(),
                  p.ai_row.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr);
    } catch (const SolverError &e) {
        raised = e.number();
    }
    EXPECT_EQ(raised, ERR_NULL);
}

// Two encodings of one problem must give the same model and block values.
void expect_same_blocks(ModelContext &ctx, Problem &a, Problem &b,
                        const std::vector<double> &x) {
    // The first problem is the reference: its packed forms and block values are saved before the
    // second is built in the same context.
    a.init(ctx);
    std::vector<std::vector<int>> pos;
    std::vector<std::vector<double>> val;
    // Copies the arrays, since the records they belong to disappear with the release below.
    for (const CoordMat *c : ctx.model.mats) {
        pos.emplace_back(c->packed_pos, c->packed_pos + c->packed_count);
        val.emplace_back(c->packed_values, c->packed_values + c->packed_count);
    }
    Vec *xv = v_get(static_cast<int>(x.size()));
    for (size_t i = 0; i < x.size(); ++i) xv->values[i] = x[i];
    std::vector<std::vector<double>> values;
    for (int k = 0; k < ctx.model.mconstr; ++k) {
        BlockValue bv = block_value(ctx, xv, k, 1.0);
        // A block value is dense or sparse depending on the block; both are expanded to a full
        // matrix so that one comparison serves either kind.
        values.push_back(bv.dense ? fixture::dense_of(bv.dense) : fixture::dense_of(bv.sparse));
    }
    model_release(ctx.model);
    // This second model stays in the context on return, and a caller can go on to inspect it. The
    // order of the two problems therefore matters.
    b.init(ctx);
    // Has to stop here on a mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(ctx.model.mats.size(), pos.size());
    for (size_t t = 0; t < pos.size(); ++t) {
        const CoordMat *c = ctx.model.mats[t];
        EXPECT_EQ(std::vector<int>(c->packed_pos, c->packed_pos + c->packed_count), pos[t]);
        fixture::expect_near(std::vector<double>(c->packed_values,
                                                 c->packed_values + c->packed_count),
                             val[t], 1e-15, "packed values");
    }
    for (int k = 0; k < ctx.model.mconstr; ++k) {
        BlockValue bv = block_value(ctx, xv, k, 1.0);
        std::vector<double> got = bv.dense ? fixture::dense_of(bv.dense)
                                           : fixture::dense_of(bv.sparse);
        fixture::expect_near(got, values[k], 1e-15, "block value");
        // and both agree with the direct evaluation of the caller's meaning
        fixture::expect_near(got, a.block_dense(k, x, 1.0), 1e-14, "direct");
    }
    v_free(xv);
}

TEST_F(ProblemModelTest, EntryBelowTheDiagonalIsItsMirror) {
    Problem lower = mixed_problem(), upper = mixed_problem();
    // dense block: (1,0) and (2,1) below the diagonal; sparse block: (5,2)
    lower.blocks[0].mats[0].trips = {{0, 0, 1.0}, {1, 0, 2.0}, {2, 1, -1.0}, {2, 2, 3.0}};
    upper.blocks[0].mats[0].trips = {{0, 0, 1.0}, {0, 1, 2.0}, {1, 2, -1.0}, {2, 2, 3.0}};
    // Adds one entry to the matrix of variable 2. The block stays far below the dense limit, so
    // the sparse path is the one that has to mirror it.
    lower.blocks[1].mats[1].trips.push_back({5, 2, 0.25});
    upper.blocks[1].mats[1].trips.push_back({2, 5, 0.25});
    // The reference has its entries on or above the diagonal; the mirrored one comes second.
    expect_same_blocks(ctx, upper, lower, fixture::random_point(3, 7));
    // The caller's arrays are not rewritten.
    EXPECT_EQ(lower.ai_row[1], 1);
    EXPECT_EQ(lower.ai_col[1], 0);
}

TEST_F(ProblemModelTest, PositionStoredTwiceIsTheSum) {
    Problem twice = mixed_problem(), once = mixed_problem();
    // Position (0,1) appears three times, once as its mirror (1,0): 1.5 + 0.5 - 4.0 = -2.0, the
    // value in the reference problem. This covers mirroring and summing together.
    twice.blocks[0].mats[0].trips = {{0, 1, 1.5}, {0, 0, 1.0}, {0, 1, 0.5}, {1, 0, -4.0},
                                     {2, 2, 3.0}};
    once.blocks[0].mats[0].trips = {{0, 0, 1.0}, {0, 1, -2.0}, {2, 2, 3.0}};
    twice.blocks[1].mats[0].trips.push_back({3, 3, 10.0});
    // The reference changes the stored value instead of adding an entry: -4 + 10 = 6 at (3,3).
    once.blocks[1].mats[0].trips[3].value += 10.0;
    expect_same_blocks(ctx, once, twice, fixture::random_point(3, 8));
    const CoordMat *c = ctx.model.mats[0]; // the normalized copy of `twice`
    // Five given entries shrink to three, so the record needs arrays of its own and must free
    // them; the caller's arrays cannot be shortened.
    EXPECT_EQ(c->owns_triplets, 1);
    EXPECT_EQ(c->count, 3);
    EXPECT_EQ(c->packed_count, 3);
}

TEST_F(ProblemModelTest, EqualVariableTermDoubledOncePerCall) {
    Problem p = bilinear_base();
    const std::vector<double> caller = p.ki_val;
    // Uses the same flat arrays twice. If the doubling were done in place, the second round would
    // find 4.0 instead of 2.0.
    for (int call = 0; call < 2; ++call) {
        p.call(ctx);
        const CoordMat *t = ctx.model.terms[1]; // (3, 3)
        ASSERT_EQ(t->count, 1);
        EXPECT_EQ(t->values[0], 2.0);
        const CoordMat *u = ctx.model.terms[0]; // (1, 2): not doubled
        EXPECT_EQ(u->values[0], 1.0);
        EXPECT_EQ(p.ki_val, caller);
        model_release(ctx.model);
    }
}

TEST_F(ProblemModelTest, BilinearModelStructures) {
    Problem p = bilinear_base();
    p.call(ctx);
    const ProblemModel &M = ctx.model;
    EXPECT_EQ(M.has_bilinear, 1);
    EXPECT_EQ(M.linear_problem, 0);
    EXPECT_EQ(M.nonlinear, 1);
    EXPECT_EQ(M.robust_shift, 0.0);
    EXPECT_EQ(M.c_norm, 1.0); // no error measures for bilinear problems
    EXPECT_EQ(M.b_norm, 1.0);
    ASSERT_NE(M.bil_start, nullptr);
    // Offsets into the list of terms, read like mat_start: one term in each block gives 0, 1, 2.
    EXPECT_EQ(M.bil_start->values[0], 0);
    EXPECT_EQ(M.bil_start->values[1], 1);
    EXPECT_EQ(M.bil_start->values[2], 2);
    ASSERT_EQ(M.block_vars.size(), 2u);
    // The sorted union of the variables in a block's matrices and terms, without the constant
    // term. Here matrices 1 and 3 and term (1,2) give 1, 2, 3.
    EXPECT_EQ(std::vector<int>(M.block_vars[0]->values,
                               M.block_vars[0]->values + M.block_vars[0]->dim),
              (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(std::vector<int>(M.block_vars[1]->values,
                               M.block_vars[1]->values + M.block_vars[1]->dim),
              (std::vector<int>{2, 3}));
    // Bilinear problems use the position form, while the same matrices in a linear problem get the
    // packed form.
    for (const CoordMat *c : M.mats) EXPECT_EQ(c->form, COORD_POSITION);
    // Derivative record of block 0, variable 1: union of A_1 and term (1,2), upper
    // triangle, rows in order, columns increasing.
    const CoordMat *D = M.deriv[0][0];
    ASSERT_NE(D, nullptr);
    std::vector<std::pair<int, int>> got;
    for (int e = 0; e < D->count; ++e) got.push_back({D->row[e], D->col[e]});
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 2}, {2, 2}}));
    EXPECT_TRUE(M.pair_table.empty()); // two blocks: the terms are searched
}

TEST_F(ProblemModelTest, PairTableForOneBlockAndFewVariables) {
    Problem p;
    p.vars = 3;
    p.fobj = {1.0, 0.0, 0.0};
    p.bilinear_arrays = true;
    Block &b = p.block(2);
    b.mats.push_back({0, {{0, 0, -1.0}, {1, 1, -1.0}}});
    b.terms.push_back({1, 3, {{0, 1, 1.0}}});
    b.terms.push_back({2, 2, {{1, 1, 1.0}}});
    p.init(ctx);
    const ProblemModel &M = ctx.model;
    // A 3 by 3 table over pairs of variables, indexed from 0 as i * 3 + j. An entry holds the
    // number of the term, or -1 if the pair has none.
    ASSERT_EQ(M.pair_table.size(), 9u);
    EXPECT_EQ(M.pair_table[0 * 3 + 2], 0);
    // Term (1,3) is found from either order of its variables, so a lookup need not sort the pair
    // first.
    EXPECT_EQ(M.pair_table[2 * 3 + 0], 0);
    EXPECT_EQ(M.pair_table[1 * 3 + 1], 1);
    EXPECT_EQ(M.pair_table[0 * 3 + 1], -1);
}

TEST_F(ProblemModelTest, BilinearArraysWithoutTermsMakeALinearProblem) {
    Problem p = mixed_problem();
    p.bilinear_arrays = true; // seven arrays given, but no block has a term
    p.init(ctx);
    // The presence of the arrays is not enough: without a term the model is treated as linear,
    // with packed matrices and the robust shift of 1.
    EXPECT_EQ(ctx.model.has_bilinear, 0);
    EXPECT_EQ(ctx.model.linear_problem, 1);
    EXPECT_EQ(ctx.model.mats[0]->form, COORD_PACKED);
    EXPECT_EQ(ctx.model.robust_shift, 1.0);
}

TEST_F(ProblemModelTest, RecordRoutines) {
    // Zero entries give a null pointer and not an empty record, whereas a negative count raises an
    // error.
    EXPECT_EQ(spv2_get(0), nullptr);
    EXPECT_EQ(spm2_get(0), nullptr);
    // The plus sign turns each lambda into a plain function pointer; without it the three would
    // have different types and could not share one list.
    for (auto make : {+[] { spv2_get(-1); }, +[] { spm2_get(-1); },
                      +[] { spmv2_get(-1, nullptr, nullptr, nullptr, COORD_PACKED); }}) {
        int raised = 0;
        try {
            make();
        } catch (const SolverError &e) {
            raised = e.number();
        }
        EXPECT_EQ(raised, ERR_NEGATIVE);
    }
    // Releasing null is reported with -1 and does no harm.
    EXPECT_EQ(spv2_free(ctx.model, nullptr), -1);
    EXPECT_EQ(spm2_free(ctx.model, nullptr), -1);
    EXPECT_EQ(spmv2_free(nullptr, COORD_PACKED), -1);

    // A closed gate keeps the record alive; an open one releases it.
    SparseVec *v = spv2_get(3);
    ASSERT_NE(v, nullptr);
    ctx.model.gate_spv_open = 0;
    // Returns 0 although the closed gate kept the record, so the result does not tell whether
    // memory was released. The record has to be freed again once the gate is open.
    EXPECT_EQ(spv2_free(ctx.model, v), 0);
    v->values[2] = 1.0; // still valid
    ctx.model.gate_spv_open = 1;
    EXPECT_EQ(spv2_free(ctx.model, v), 0);
    // Closes the gate again, so later releases in this context do not free records by surprise.
    ctx.model.gate_spv_open = 0;

    double vals[2] = {1.0, 2.0};
    int idx[2] = {4, 1};
    // Wraps arrays that live on the stack. With owns at 0 the release must free the record alone.
    SparseVec *w = spv2_wrap(2, vals, idx);
    EXPECT_EQ(w->indices, idx);
    EXPECT_EQ(w->owns, 0);
    ctx.model.gate_spv_open = 1;
    EXPECT_EQ(spv2_free(ctx.model, w), 0); // the caller's arrays stay
    ctx.model.gate_spv_open = 0;
    EXPECT_EQ(vals[1], 2.0);

    // One index array serves as both rows and columns, giving two diagonal entries. The release
    // below is passed the same form that was used to build the record.
    CoordMat *c = spmv2_get(2, vals, idx, idx, COORD_POSITION);
    EXPECT_NE(c->pos1, nullptr);
    EXPECT_EQ(c->pos2[1], 0);
    EXPECT_EQ(spmv2_free(c, COORD_POSITION), 0);
}

} // namespace
