// Regression: data that lists one matrix index twice in a block, one bilinear
// pair twice, or one variable twice in a linear constraint used to be summed by
// the block value but not by the derivatives, and the run ended with a result
// code of success and a point far from the solution. Such data now means the
// sum of the repeated pieces, so it solves like the same problem given once.
#include <gtest/gtest.h>

#include <vector>

#include "core/model/callbacks.h"
#include "core/model/model_context.h"
#include "core/model/problem_model.h"
#include "morvik.h"
#include "selkan.h"

namespace {

using namespace pbm;

struct SdpData {
    std::vector<int> bi_dim, bi_idx, ai_dim, ai_idx, ai_nzs, ai_col, ai_row;
    std::vector<double> ci, bi_val, ai_val;
};

struct Result {
    int status, info;
    double f;
    std::vector<double> x;
};

// minimize x0 + x1  subject to  [x0 1; 1 x1] >= 0 and x0 >= 2; optimum (2, 0.5).
// `split` gives the matrix of x0 as two halves under the same index and the
// coefficient of the linear constraint as two halves of the same variable.
SdpData hyperbola(bool split) {
    SdpData d;
    d.ci = {-2.0};
    d.bi_dim = {split ? 2 : 1};
    d.bi_idx = split ? std::vector<int>{0, 0} : std::vector<int>{0};
    d.bi_val = split ? std::vector<double>{-0.5, -0.5} : std::vector<double>{-1.0};
    if (split) {
        d.ai_dim = {4};
        d.ai_idx = {0, 1, 2, 1};
        d.ai_nzs = {1, 1, 1, 1};
        d.ai_val = {-1.0, -0.5, -1.0, -0.5};
        d.ai_row = {0, 0, 1, 0};
        d.ai_col = {1, 0, 1, 0};
    } else {
        d.ai_dim = {3};
        d.ai_idx = {0, 1, 2};
        d.ai_nzs = {1, 1, 1};
        d.ai_val = {-1.0, -1.0, -1.0};
        d.ai_row = {0, 0, 1};
        d.ai_col = {1, 0, 1};
    }
    return d;
}

Result solve_sdp(const SdpData &d) {
    int msizes[] = {2};
    double fobj[] = {1.0, 1.0};
    int ioptions[15] = {1, 50, 100, 0};
    double foptions[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};
    Result r;
    r.x = {0.0, 0.0};
    r.f = 0.0;
    r.info = -1;
    r.status = sdp_solve(2, 1, 1, msizes, &r.f, r.x.data(), nullptr, nullptr, fobj, d.ci.data(),
                         d.bi_dim.data(), d.bi_idx.data(), d.bi_val.data(), d.ai_dim.data(),
                         d.ai_idx.data(), d.ai_nzs.data(), d.ai_val.data(), d.ai_col.data(),
                         d.ai_row.data(), ioptions, foptions, nullptr, nullptr, &r.info);
    return r;
}

TEST(RepeatedIndices, SdpWithRepeatedMatrixIndexAndVariableSolvesLikeTheSum) {
    selkan_set_output(0, nullptr, nullptr);
    Result once = solve_sdp(hyperbola(false));
    Result split = solve_sdp(hyperbola(true));
    ASSERT_EQ(once.info, 0);
    ASSERT_EQ(split.info, 0);
    EXPECT_NEAR(once.f, 2.5, 1e-6);
    EXPECT_NEAR(split.f, once.f, 1e-8);
    EXPECT_NEAR(split.x[0], 2.0, 1e-5);
    EXPECT_NEAR(split.x[1], 0.5, 1e-5);
}

// minimize x1 + x2  subject to  1 - x1*x2 <= 0, x1, x2 >= 0; optimum (1, 1).
// `split` lists the product term twice, as (1, 2) and (2, 1), half each.
Result solve_bmi(bool split) {
    int msizes[] = {1};
    double fobj[] = {1.0, 1.0};
    double ci[] = {0.0, 0.0};
    int bi_dim[] = {1, 1}, bi_idx[] = {0, 1};
    double bi_val[] = {-1.0, -1.0};
    int ai_dim[] = {1}, ai_idx[] = {0}, ai_nzs[] = {1}, ai_col[] = {0}, ai_row[] = {0};
    double ai_val[] = {1.0};
    std::vector<int> ki_dim = {split ? 2 : 1};
    std::vector<int> ki_idx = split ? std::vector<int>{1, 2} : std::vector<int>{1};
    std::vector<int> kj_idx = split ? std::vector<int>{2, 1} : std::vector<int>{2};
    std::vector<int> ki_nzs = split ? std::vector<int>{1, 1} : std::vector<int>{1};
    std::vector<double> ki_val = split ? std::vector<double>{-0.5, -0.5}
                                       : std::vector<double>{-1.0};
    std::vector<int> ki_col(ki_val.size(), 0), ki_row(ki_val.size(), 0);
    int ioptions[12] = {1, 50, 100, 0};
    double foptions[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};
    Result r;
    r.x = {2.0, 2.0};
    r.f = 0.0;
    r.info = -1;
    r.status = bmi_solve(2, 2, 1, msizes, &r.f, r.x.data(), nullptr, nullptr, fobj, 0, nullptr,
                         nullptr, nullptr, ci, bi_dim, bi_idx, bi_val, ai_dim, ai_idx, ai_nzs,
                         ai_val, ai_col, ai_row, ki_dim.data(), ki_idx.data(), kj_idx.data(),
                         ki_nzs.data(), ki_val.data(), ki_col.data(), ki_row.data(), ioptions,
                         foptions, nullptr, nullptr, &r.info);
    return r;
}

TEST(RepeatedIndices, BmiWithRepeatedPairSolvesLikeTheSum) {
    morvik_set_output(0, nullptr, nullptr);
    Result once = solve_bmi(false);
    Result split = solve_bmi(true);
    ASSERT_EQ(once.info, 0);
    ASSERT_EQ(split.info, 0);
    EXPECT_NEAR(once.f, 2.0, 1e-5);
    EXPECT_NEAR(split.f, once.f, 1e-6);
    EXPECT_NEAR(split.x[0], 1.0, 1e-4);
    EXPECT_NEAR(split.x[1], 1.0, 1e-4);
}

// The second derivative of a pair listed twice is the sum of both matrices, as the
// block value has it (the solve above converges even with half of it, so check it).
TEST(RepeatedIndices, SecondDerivativeOfARepeatedPairIsTheSum) {
    int msizes[] = {1};
    double fobj[] = {1.0, 1.0};
    int ai_dim[] = {1}, ai_idx[] = {0}, ai_nzs[] = {1}, ai_col[] = {0}, ai_row[] = {0};
    double ai_val[] = {1.0};
    int ki_dim[] = {2}, ki_idx[] = {1, 2}, kj_idx[] = {2, 1}, ki_nzs[] = {1, 1};
    int ki_col[] = {0, 0}, ki_row[] = {0, 0};
    double ki_val[] = {-0.5, -0.25};
    ModelContext ctx; // a fresh solve, silent
    init_data(ctx, 2, 0, 1, msizes, fobj, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, ai_dim, ai_idx, ai_nzs, ai_val, ai_col, ai_row, ki_dim, ki_idx,
              kj_idx, ki_nzs, ki_val, ki_col, ki_row);
    Vec *x = v_get(2);
    x->values[0] = 2.0;
    x->values[1] = 3.0;
    for (int order = 0; order < 2; ++order) {
        const CoordMat *K = order == 0 ? block_second_derivative(ctx, x, 0, 0, 1)
                                       : block_second_derivative(ctx, x, 0, 1, 0);
        ASSERT_NE(K, nullptr);
        double sum = 0.0;
        for (int e = 0; e < K->count; ++e) sum += K->values[e];
        EXPECT_DOUBLE_EQ(sum, -0.75);
    }
    // The block value agrees: 1 - 0.75 * x1 * x2.
    BlockValue b = block_value(ctx, x, 0, 1.0);
    ASSERT_NE(b.dense, nullptr);
    EXPECT_DOUBLE_EQ(b.dense->rows[0][0], 1.0 - 0.75 * 6.0);
    v_free(x);
    model_release(ctx.model);
}

} // namespace
