// The nine problem callbacks on hand-made problems, checked against direct
// evaluation of f(x), g_i(x) and A_k(x) from the caller's data at random points
// (derivatives against central differences, exact for these quadratic functions).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/model/callbacks.h"
#include "core/model/problem_model.h"
#include "model_fixture.h"

using fixture::Block;
using fixture::Problem;
using fixture::Trip;

namespace {

using namespace pbm;

// Builds small problems as plain data, loads them into the fixture's shared `ctx` with
// `p.init(ctx)`, calls the callbacks on `ctx.model` and compares the results with what `Problem`
// computes from the same data. Two builders supply most of the cases, one with quadratic and
// bilinear terms and one with these removed, so both kinds of model are met on otherwise equal
// data. The callbacks need an initialised model, and a test that loops over several problems
// releases the model before loading the next. Several results are records that the model owns and
// refills, so their values hold only until the call is repeated.
class CallbacksTest : public fixture::ModelTest {};

// Four variables, linear constraints, a quadratic objective, a dense block of
// order 3 and a sparse block of order 12, both with bilinear terms (equal and
// different variables, either order of the pair, entries below the diagonal and
// a position stored twice).
Problem bilinear_problem(bool second_block = true) {
    Problem p;
    p.vars = 4;
    // Variable 1 has a zero coefficient here but appears in the first quadratic entry below, so
    // the gradient pattern still has to contain it.
    p.fobj = {1.0, 0.0, -0.5, 2.0};
    p.quad = {{0, 1, 3.0}, {2, 2, 1.5}, {3, 0, -1.0}};
    // Indices count from 0, and this row lists them out of order (0, 3, 1), which lets
    // LinearConstraints check that the gradient keeps the caller's order.
    p.lins.push_back({{0, 3, 1}, {1.0, -2.0, 0.5}, 1.0});
    // An empty row with right-hand side 2.5; its value is 0 - 2.5 = -2.5 whatever the point.
    p.lins.push_back({{}, {}, 2.5});
    p.bilinear_arrays = true;
    Block &b0 = p.block(3);
    // Matrix numbers are one higher than variable indices: 0 is the constant matrix, which
    // block_value scales by its last argument, and 1 belongs to variable 0. Rows and columns
    // inside a matrix count from 0.
    b0.mats.push_back({0, {{0, 0, -3.0}, {1, 1, -3.0}, {2, 2, -3.0}, {0, 2, 0.25}}});
    b0.mats.push_back({1, {{0, 0, 1.0}, {0, 1, 0.5}, {2, 2, -1.0}}});
    b0.mats.push_back({3, {{1, 2, 2.0}, {1, 1, 0.5}}});
    b0.terms.push_back({1, 2, {{0, 0, 1.0}, {2, 1, 0.5}}});   // below the diagonal
    b0.terms.push_back({2, 2, {{1, 1, 2.0}, {0, 2, -1.0}}});  // equal variables
    // Position (0, 1) adds up to 1.0 + 0.5 = 1.5. A conversion that kept just one of the two
    // entries would give wrong derivatives for variables 0 and 3.
    b0.terms.push_back({4, 1, {{0, 1, 1.0}, {0, 1, 0.5}, {2, 2, 0.75}}}); // stored twice
    if (second_block) {
        Block &b1 = p.block(12);
        std::vector<Trip> c, a;
        for (int i = 0; i < 12; ++i) {
            // The constant diagonal runs from -2.0 to -3.1. The matrix below gets 0.3 * (i % 3),
            // so its positions 0, 3, 6 and 9 are stored entries with value 0.
            c.push_back({i, i, -2.0 - 0.1 * i});
            a.push_back({i, i, 0.3 * (i % 3)});
        }
        // This is position (5, 6) seen from below the diagonal; the term of pair (2, 4) uses the
        // same position from above.
        a.push_back({6, 5, 0.4});
        b1.mats.push_back({0, c});
        b1.mats.push_back({2, a});
        b1.terms.push_back({3, 3, {{4, 4, 1.0}, {7, 7, -0.5}}});
        b1.terms.push_back({2, 4, {{5, 6, 0.2}, {9, 9, 1.0}, {9, 9, 0.5}}});
    }
    return p;
}

// Keeps fobj, the constraints and the coefficient matrices of the bilinear problem and drops the
// rest. The flag is cleared together with the terms so that the two agree.
Problem linear_problem() {
    Problem p = bilinear_problem();
    p.quad.clear();
    p.bilinear_arrays = false;
    for (Block &b : p.blocks) b.terms.clear();
    return p;
}

// Accepts either form of a block value, so a test that cares which one was produced has to check
// the pointers itself.
std::vector<double> block_result(const BlockValue &bv) {
    return bv.dense ? fixture::dense_of(bv.dense) : fixture::dense_of(bv.sparse);
}

// Takes the point by value and returns the shifted copy. The caller's x stays as it was, and calls
// can be nested: axpy(axpy(x, i, h), j, -h) moves two variables.
std::vector<double> axpy(std::vector<double> x, int j, double h) {
    x[j] += h;
    return x;
}

TEST_F(CallbacksTest, ObjectiveValueAndGradient) {
    Problem p = bilinear_problem();
    p.init(ctx);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        std::vector<double> x = fixture::random_point(p.vars, seed);
        const Vec *xv = vec(x);
        EXPECT_NEAR(obj_value(ctx, xv), p.objective(x), 1e-13);
        SparseVec *g = obj_gradient(ctx, xv);
        // The pattern: nonzero c_j and both indices of every quadratic entry.
        EXPECT_EQ(std::vector<int>(g->indices, g->indices + g->count),
                  (std::vector<int>{0, 1, 2, 3}));
        for (int e = 0; e < g->count; ++e) {
            const int j = g->indices[e];
            // A central difference of a quadratic has no truncation error at any step size, so a
            // large step can be used to keep cancellation small. With h = 0.5 the divisor 2 * h is
            // exactly 1.
            const double h = 0.5;
            double fd = (p.objective(axpy(x, j, h)) - p.objective(axpy(x, j, -h))) / (2 * h);
            EXPECT_NEAR(g->values[e], fd, 1e-12) << "variable " << j;
        }
        EXPECT_EQ(obj_gradient(ctx, xv), g); // one record, refilled
    }
    // The Hessian callback hands out the model's own record, hence the comparison of pointers.
    EXPECT_EQ(obj_hessian(ctx), ctx.model.quad);
}

TEST_F(CallbacksTest, QuadraticObjectiveExampleAndSparsePattern) {
    Problem p;
    p.vars = 4;
    p.fobj = {0.0, 1.0, 0.0, 0.0};
    p.quad = {{0, 1, 3.0}};
    p.init(ctx);
    std::vector<double> x = {1.0, 2.0, 5.0, 7.0};
    // The entry (0, 1, 3.0) counts for both symmetric positions: 2 * 3 * x0 * x1 = 2 * 3 * 1 * 2 =
    // 12. The linear part adds 1 * x1 = 2.
    EXPECT_DOUBLE_EQ(obj_value(ctx, vec(x)), 12.0 + 2.0);
    SparseVec *g = obj_gradient(ctx, vec(x));
    ASSERT_EQ(g->count, 2); // variables 2 and 3 do not appear
    EXPECT_EQ(g->indices[0], 0);
    EXPECT_EQ(g->indices[1], 1);
    // The derivative by variable 0 is 6 * x1 = 12, and by variable 1 it is 1 + 6 * x0 = 7.
    EXPECT_DOUBLE_EQ(g->values[0], 6.0 * 2.0);
    EXPECT_DOUBLE_EQ(g->values[1], 1.0 + 6.0 * 1.0);
}

// With no quadratic entries the gradient does not depend on x, and the callback returns the
// model's objective vector itself. A caller that wrote into the result would change the model.
TEST_F(CallbacksTest, GradientWithoutQuadraticTermIsTheObjectiveVector) {
    Problem p = linear_problem();
    p.init(ctx);
    const Vec *xv = vec(fixture::random_point(p.vars, 4));
    SparseVec *g = obj_gradient(ctx, xv);
    EXPECT_EQ(g, ctx.model.obj);
    EXPECT_EQ(obj_gradient(ctx, xv), g);
    EXPECT_EQ(obj_hessian(ctx), nullptr);
    // fobj is {1, 0, -0.5, 2}; the zero is not stored, which leaves 3 entries.
    EXPECT_EQ(g->count, 3);
}

TEST_F(CallbacksTest, LinearConstraints) {
    Problem p = bilinear_problem();
    p.init(ctx);
    std::vector<double> x = fixture::random_point(p.vars, 5);
    const Vec *xv = vec(x);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(lin_value(ctx, xv, i), p.lin(i, x), 1e-14);
        SparseVec *r = lin_gradient(ctx, xv, i);
        // Fatal on a mismatch, because the loop below uses e to index the caller's arrays.
        ASSERT_EQ(r->count, static_cast<int>(p.lins[i].idx.size()));
        for (int e = 0; e < r->count; ++e) {
            EXPECT_EQ(r->indices[e], p.lins[i].idx[e]);
            EXPECT_EQ(r->values[e], p.lins[i].val[e]);
        }
        // A linear constraint has no curvature; null stands for the zero Hessian.
        EXPECT_EQ(lin_hessian(ctx, xv, i, nullptr, 1.0), nullptr);
    }
    EXPECT_EQ(lin_value(ctx, xv, 1), -2.5); // no stored coefficient
}

TEST_F(CallbacksTest, BlockValuesOnDenseAndSparseBlocks) {
    for (bool bilinear : {false, true}) {
        SCOPED_TRACE(bilinear ? "bilinear" : "linear");
        Problem p = bilinear ? bilinear_problem() : linear_problem();
        p.init(ctx);
        // Block 0 has to be dense and block 1 sparse, since the checks below predict the form of
        // the result from k alone.
        ASSERT_EQ(ctx.model.packed_flags, (std::vector<int>{0, 1}));
        for (unsigned seed = 10; seed < 13; ++seed) {
            std::vector<double> x = fixture::random_point(p.vars, seed);
            // The weight 0.7 separates the constant matrix from the others; with 1.0 alone a
            // forgotten weight would go unnoticed.
            for (double c : {1.0, 0.7}) {
                for (int k = 0; k < 2; ++k) {
                    BlockValue bv = block_value(ctx, vec(x), k, c);
                    EXPECT_EQ(bv.sparse != nullptr, k == 1);
                    fixture::expect_near(block_result(bv), p.block_dense(k, x, c), 1e-13,
                                         "block " + std::to_string(k));
                }
            }
            // Constant weight 0 on a sparse block takes the dense path.
            BlockValue bv = block_value(ctx, vec(x), 1, 0.0);
            // Both pointers are checked because block_result takes either form, so matching values
            // would not tell which path ran.
            ASSERT_NE(bv.dense, nullptr);
            EXPECT_EQ(bv.sparse, nullptr);
            fixture::expect_near(block_result(bv), p.block_dense(1, x, 0.0), 1e-13, "c = 0");
        }
        // The next pass initialises the same ctx, so this model is released first.
        model_release(ctx.model);
    }
}

TEST_F(CallbacksTest, StorageModeThreeFillsOnlyTheUpperTriangle) {
    Problem p = linear_problem();
    p.init(ctx);
    // Set after init, so block_value has to look at the mode when it is called.
    ctx.model.block_storage_mode = 3;
    std::vector<double> x = fixture::random_point(p.vars, 21);
    BlockValue bv = block_value(ctx, vec(x), 0, 1.0);
    ASSERT_NE(bv.dense, nullptr);
    std::vector<double> want = p.block_dense(0, x, 1.0);
    // Entries below the diagonal must read 0 and not the mirrored value; row 2, for example, is 0,
    // 0, want(2, 2).
    for (int r = 0; r < 3; ++r)
        for (int s = 0; s < 3; ++s)
            EXPECT_NEAR(bv.dense->rows[r][s], s >= r ? want[r * 3 + s] : 0.0, 1e-14);
}

// A dense block whose matrix of x_1 fills the block (with one entry below the
// diagonal and one position stored twice) gets a full copy, which block_value
// adds in one pass; the few-entry matrix keeps the scatter. Both storage modes
// give the reference values.
TEST_F(CallbacksTest, BlockValueWithFullCopiesOfManyEntryMatrices) {
    Problem p;
    p.vars = 2;
    p.fobj = {1.0, -1.0};
    Block &b = p.block(6);
    std::vector<Trip> c, full;
    for (int i = 0; i < 6; ++i) c.push_back({i, i, -4.0});
    // Lists the upper triangle row by row, 6 * 7 / 2 = 21 entries, so index 4 is position (0, 4).
    for (int r = 0; r < 6; ++r)
        for (int s = r; s < 6; ++s) full.push_back({r, s, 0.1 * (r + 1) - 0.05 * s});
    full[4] = {4, 0, 0.3};  // (0, 4) given below the diagonal
    // The loop already gave this position 0.1 * 3 - 0.05 * 3 = 0.15, so the sum must come out as
    // 0.40.
    full.push_back({2, 3, 0.25}); // (2, 3) stored twice
    b.mats.push_back({0, c});
    b.mats.push_back({1, full});
    b.mats.push_back({2, {{1, 2, 0.5}, {5, 5, -0.2}}});
    p.init(ctx);
    ASSERT_EQ(ctx.model.packed_flags, (std::vector<int>{0}));
    EXPECT_EQ(ctx.model.mats[0]->full, nullptr); // 6 entries: the scatter is cheaper
    EXPECT_NE(ctx.model.mats[1]->full, nullptr);
    EXPECT_EQ(ctx.model.mats[2]->full, nullptr);
    // The full copy exists since init, before the mode is changed, so the same copy has to yield
    // the whole matrix in mode 2 and just the upper triangle in mode 3.
    for (int mode : {2, 3}) {
        ctx.model.block_storage_mode = mode;
        for (unsigned seed = 30; seed < 33; ++seed) {
            std::vector<double> x = fixture::random_point(p.vars, seed);
            for (double cw : {1.0, 0.7, 0.0}) {
                BlockValue bv = block_value(ctx, vec(x), 0, cw);
                ASSERT_NE(bv.dense, nullptr);
                std::vector<double> want = p.block_dense(0, x, cw);
                for (int r = 0; r < 6; ++r)
                    for (int s = 0; s < 6; ++s)
                        EXPECT_NEAR(bv.dense->rows[r][s],
                                    mode == 3 && s < r ? 0.0 : want[r * 6 + s], 1e-14)
                            << "mode " << mode << " (" << r << "," << s << ")";
            }
        }
    }
}

TEST_F(CallbacksTest, DerivativesWithoutBilinearData) {
    Problem p = linear_problem();
    p.init(ctx);
    std::vector<double> x = fixture::random_point(p.vars, 30);
    std::vector<double> zero(p.vars, 0.0);
    for (int k = 0; k < 2; ++k) {
        const int m = p.blocks[k].m;
        for (int j = 0; j < p.vars; ++j) {
            SCOPED_TRACE("block " + std::to_string(k) + " variable " + std::to_string(j));
            CoordMat *D = block_derivative(ctx, vec(x), k, j);
            // A unit vector with constant weight 0 leaves just the matrix of variable j, which is
            // the whole derivative because the block is linear in x.
            std::vector<double> want = p.block_dense(k, axpy(zero, j, 1.0), 0.0);
            // Variables 0 and 2 have a matrix in block 0, and variable 1 has one in block 1. The
            // remaining combinations must give null, not an empty record.
            bool occurs = false;
            for (const auto &a : p.blocks[k].mats) occurs |= a.idx == j + 1;
            if (!occurs) {
                EXPECT_EQ(D, nullptr);
                continue;
            }
            ASSERT_NE(D, nullptr);
            // Tolerance 0 demands the caller's coefficients back unchanged.
            fixture::expect_near(fixture::dense_of(D, m), want, 0.0, "derivative");
            // Entries must lie on or above the diagonal: (6, 5) of block 1 has to come back as (5,
            // 6).
            for (int e = 0; e < D->count; ++e) EXPECT_LE(D->row[e], D->col[e]);
        }
        EXPECT_EQ(block_second_derivative(ctx, vec(x), k, 0, 1), nullptr);
    }
}

TEST_F(CallbacksTest, BilinearDerivativesAgainstCentralDifferences) {
    Problem p = bilinear_problem();
    p.init(ctx);
    const double h = 0.5;
    for (unsigned seed = 40; seed < 43; ++seed) {
        std::vector<double> x = fixture::random_point(p.vars, seed);
        for (int k = 0; k < 2; ++k) {
            const int m = p.blocks[k].m;
            for (int j = 0; j < p.vars; ++j) {
                SCOPED_TRACE("block " + std::to_string(k) + " variable " + std::to_string(j));
                std::vector<double> plus = p.block_dense(k, axpy(x, j, h), 1.0);
                std::vector<double> minus = p.block_dense(k, axpy(x, j, -h), 1.0);
                std::vector<double> fd(plus.size());
                bool nonzero = false;
                for (size_t e = 0; e < fd.size(); ++e) {
                    fd[e] = (plus[e] - minus[e]) / (2 * h);
                    // Comparing with exactly 0 works because an entry that variable j does not
                    // touch is computed the same way in both evaluations and cancels completely.
                    nonzero |= fd[e] != 0.0;
                }
                CoordMat *D = block_derivative(ctx, vec(x), k, j);
                // Null is accepted only where the whole difference is zero; a record that merely
                // holds zeros passes as well.
                if (!D) {
                    EXPECT_FALSE(nonzero);
                    continue;
                }
                fixture::expect_near(fixture::dense_of(D, m), fd, 1e-12, "derivative");
            }
        }
    }
}

void check_second_derivatives(ModelContext &ctx, Problem &p, const std::vector<double> &x) {
    const double h = 0.5;
    for (int k = 0; k < static_cast<int>(p.blocks.size()); ++k) {
        const int m = p.blocks[k].m;
        for (int i = 0; i < p.vars; ++i)
            for (int j = 0; j < p.vars; ++j) {
                SCOPED_TRACE("block " + std::to_string(k) + " pair " + std::to_string(i) + "," +
                             std::to_string(j));
                std::vector<double> want(static_cast<size_t>(m) * m);
                if (i == j) {
                    auto a = p.block_dense(k, axpy(x, i, h), 1.0);
                    auto b = p.block_dense(k, x, 1.0);
                    auto c = p.block_dense(k, axpy(x, i, -h), 1.0);
                    for (size_t e = 0; e < want.size(); ++e)
                        want[e] = (a[e] - 2 * b[e] + c[e]) / (h * h);
                } else {
                    // Four corners around x: parts that depend on one of the two variables alone
                    // occur with both signs and cancel, which leaves the mixed part.
                    auto a = p.block_dense(k, axpy(axpy(x, i, h), j, h), 1.0);
                    auto b = p.block_dense(k, axpy(axpy(x, i, h), j, -h), 1.0);
                    auto c = p.block_dense(k, axpy(axpy(x, i, -h), j, h), 1.0);
                    auto d = p.block_dense(k, axpy(axpy(x, i, -h), j, -h), 1.0);
                    for (size_t e = 0; e < want.size(); ++e)
                        want[e] = (a[e] - b[e] - c[e] + d[e]) / (4 * h * h);
                }
                Vec *xv = v_get(p.vars);
                for (int q = 0; q < p.vars; ++q) xv->values[q] = x[q];
                CoordMat *K = block_second_derivative(ctx, xv, k, i, j);
                // Freed before K is read, so K must not refer to the storage of the point.
                v_free(xv);
                // Pairs without a term are compared too, against a reference of zeros.
                fixture::expect_near(fixture::dense_of(K, m), want, 1e-12, "second derivative");
            }
    }
}

TEST_F(CallbacksTest, SecondDerivativesBySearchAndByPairTable) {
    for (bool two_blocks : {true, false}) {
        SCOPED_TRACE(two_blocks ? "search" : "pair table");
        Problem p = bilinear_problem(two_blocks);
        p.init(ctx);
        // The table is filled for the single block and empty for two blocks. Checking this makes
        // sure that each pass exercises the lookup it is labelled with.
        EXPECT_EQ(ctx.model.pair_table.empty(), two_blocks);
        check_second_derivatives(ctx, p, fixture::random_point(p.vars, 50));
        model_release(ctx.model);
    }
}

// A pair listed twice, first as (4, 1) and then as (1, 4): the first record holds the
// sum and the repeat is empty, so the search must find the first record whichever
// order the callback asks in. Also with the pair in the block that is searched when
// there are several blocks.
TEST_F(CallbacksTest, PairListedTwiceInEitherOrder) {
    for (bool two_blocks : {true, false}) {
        SCOPED_TRACE(two_blocks ? "search" : "pair table");
        Problem p = bilinear_problem(two_blocks);
        // The last block has order 12 when there are two and order 3 otherwise. In the small block
        // the pair (4, 1) is already listed, so there it ends up with three records.
        Block &b = p.blocks.back();
        b.terms.push_back({4, 1, {{0, 0, 0.5}, {1, 2, -0.25}}});
        // In the order 12 block the sum is 0.5 + 1.5 = 2.0 at (0, 0), -0.25 at (1, 2) and 0.75 at
        // (2, 2).
        b.terms.push_back({1, 4, {{0, 0, 1.5}, {2, 2, 0.75}}});
        p.init(ctx);
        check_second_derivatives(ctx, p, fixture::random_point(p.vars, 51));
        model_release(ctx.model);
    }
}

TEST_F(CallbacksTest, ResultsAreReusedStorage) {
    Problem p = bilinear_problem();
    p.init(ctx);
    std::vector<double> x = fixture::random_point(p.vars, 60);
    BlockValue a = block_value(ctx, vec(x), 0, 1.0);
    // Refills the record that `a` points to; a caller that needs the earlier values has to copy
    // them first.
    BlockValue b = block_value(ctx, vec(x), 0, 1.0);
    EXPECT_EQ(a.dense, b.dense);
    EXPECT_EQ(a.dense, ctx.model.dense_work);
    // A sparse result sits in the record of its own block, not in dense_work.
    EXPECT_EQ(block_value(ctx, vec(x), 1, 1.0).sparse, ctx.model.block_records[1]);
    CoordMat *d1 = block_derivative(ctx, vec(x), 0, 0);
    // Moving variable 1 changes this derivative through the term of pair (1, 2), yet the record is
    // the same, so d1 now shows the values of the second point.
    CoordMat *d2 = block_derivative(ctx, vec(axpy(x, 1, 1.0)), 0, 0);
    EXPECT_EQ(d1, d2);
    ProblemCallbacks cb = model_callbacks();
    EXPECT_EQ(cb.obj_value, &obj_value);
    EXPECT_EQ(cb.block_second_derivative, &block_second_derivative);
    // Drops the cached gradient pattern; the null pointer checked below shows that no stale
    // address is left in the model.
    callbacks_release_cache(ctx.model);
    EXPECT_EQ(ctx.model.grad_pattern, nullptr);
}

} // namespace
