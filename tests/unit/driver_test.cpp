// The entry functions sdp_solve and bmi_solve end to end on small problems: the
// result codes and what each writes, the multiplier layout (checked through the
// optimality conditions, independently of the solver), u.dat and x.dat, the
// reports at each output level, failures before and inside the catch scopes, and a
// second call after a failed one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "morvik.h"
#include "selkan.h"

namespace {

using fixture::Problem;
using fixture::Trip;

const double gateway_foptions[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14,
                                     0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};

// minimize x0 + x1 subject to
//   block 0 (order 2): [x0 1; 1 x1] >= 0,
//   block 1 (order 3): [x1 0 1; 0 1 0; 1 0 x0] >= 0,
//   linear:            x0 + x1 >= 2,
// written as A(x) <= 0 and g(x) <= 0. Every constraint is active at the optimum
// x = (1, 1), f = 2.
Problem corner_problem() {
    Problem p;
    p.vars = 2;
    p.fobj = {1.0, 1.0};
    p.lins.push_back({{0, 1}, {-1.0, -1.0}, -2.0});
    fixture::Block &b0 = p.block(2);
    b0.mats.push_back({0, {Trip{0, 1, -1.0}}});
    b0.mats.push_back({1, {Trip{0, 0, -1.0}}});
    b0.mats.push_back({2, {Trip{1, 1, -1.0}}});
    fixture::Block &b1 = p.block(3);
    b1.mats.push_back({0, {Trip{0, 2, -1.0}, Trip{1, 1, -1.0}}});
    b1.mats.push_back({1, {Trip{2, 2, -1.0}}});
    b1.mats.push_back({2, {Trip{0, 0, -1.0}}});
    p.flatten();
    return p;
}

struct Result {
    int status = 12345, info = 12345;
    double f = -777.0;
    std::vector<double> x, u;
    int iresults[4] = {-7, -7, -7, -7};
    double fresults[5] = {-7, -7, -7, -7, -7};
};

struct Call {
    std::vector<int> ioptions = std::vector<int>{1, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<double> foptions = std::vector<double>(gateway_foptions, gateway_foptions + 12);
    bool null_x = false, null_u = false, null_iresults = false, null_fresults = false;
    std::vector<double> x0;
};

int u_length(const Problem &p) {
    int n = (int)p.ci.size();
    for (int m : p.msizes)
        n += m * (m + 1) / 2;
    return n;
}

template <typename T> const T *ptr(const std::vector<T> &v) { return v.empty() ? nullptr : v.data(); }

Result solve(const Problem &p, const Call &c) {
    Result r;
    r.x = c.x0.empty() ? std::vector<double>(p.vars, 0.0) : c.x0;
    r.u.assign(u_length(p), -99.0);
    r.status = sdp_solve(p.vars, (int)p.ci.size(), (int)p.msizes.size(), ptr(p.msizes), &r.f,
                         c.null_x ? nullptr : r.x.data(), nullptr,
                         c.null_u ? nullptr : r.u.data(), ptr(p.fobj), ptr(p.ci), ptr(p.bi_dim),
                         ptr(p.bi_idx), ptr(p.bi_val), ptr(p.ai_dim), ptr(p.ai_idx),
                         ptr(p.ai_nzs), ptr(p.ai_val), ptr(p.ai_col), ptr(p.ai_row),
                         c.ioptions.data(), c.foptions.data(),
                         c.null_iresults ? nullptr : r.iresults,
                         c.null_fresults ? nullptr : r.fresults, &r.info);
    return r;
}

// The block multipliers U_k rebuilt from the u layout (full, row-major).
std::vector<std::vector<double>> multipliers_of(const Problem &p, const std::vector<double> &u) {
    std::vector<std::vector<double>> U;
    size_t pos = p.ci.size();
    for (int m : p.msizes) {
        std::vector<double> M((size_t)m * m);
        for (int r = 0; r < m; r++)
            for (int c = r; c < m; c++) {
                M[r * m + c] = M[c * m + r] = u[pos++];
            }
        U.push_back(M);
    }
    return U;
}

// <U, A_kj> for the full U and the matrix of index idx of block k (from the caller's data).
double inner_with(const Problem &p, int k, int idx, const std::vector<double> &U) {
    int m = p.blocks[k].m;
    double s = 0.0;
    for (const fixture::Matrix &a : p.blocks[k].mats) {
        if (a.idx != idx)
            continue;
        for (const Trip &t : a.trips)
            s += (t.row == t.col ? 1.0 : 2.0) * t.value * U[t.row * m + t.col];
    }
    return s;
}

class DriverTest : public ::testing::Test {
protected:
    fixture::Capture out;
    void SetUp() override { selkan_set_output(1, &fixture::Capture::sink, &out); }
    void TearDown() override { selkan_set_output(1, nullptr, nullptr); }
};

TEST_F(DriverTest, SolvesCornerProblemAndMultipliersMeetOptimality) {
    Problem p = corner_problem();
    Result r = solve(p, Call());
    ASSERT_EQ(r.info, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_NEAR(r.x[0], 1.0, 1e-4);
    EXPECT_NEAR(r.x[1], 1.0, 1e-4);
    EXPECT_NEAR(r.f, 2.0, 1e-6);
    EXPECT_TRUE(out.text.empty()) << "output level 0 printed: " << out.text;

    // One linear constraint and blocks of orders 2 and 3: 1 + 3 + 6 multipliers.
    ASSERT_EQ(r.u.size(), 10u);
    std::vector<std::vector<double>> U = multipliers_of(p, r.u);
    double ul = r.u[0];
    EXPECT_GE(ul, 0.0);
    // Stationarity: c_j + u a_j + sum_k <U_k, A_kj> = 0 for j = 0, 1.
    for (int j = 0; j < 2; j++) {
        double s = p.fobj[j] + ul * p.lins[0].val[j];
        for (int k = 0; k < 2; k++)
            s += inner_with(p, k, j + 1, U[k]);
        EXPECT_NEAR(s, 0.0, 1e-4) << "variable " << j;
    }
    // Complementarity: <U_k, A_k(x)> = 0 and u g(x) = 0; U_k positive semidefinite.
    for (int k = 0; k < 2; k++) {
        std::vector<double> A = p.block_dense(k, r.x, 1.0);
        double s = 0.0;
        for (size_t e = 0; e < A.size(); e++)
            s += A[e] * U[k][e];
        EXPECT_NEAR(s, 0.0, 1e-4) << "block " << k;
        std::vector<double> Uc = U[k];
        EXPECT_GE(check_min_eig(Uc, p.blocks[k].m), -1e-6) << "block " << k;
    }
    EXPECT_NEAR(ul * p.lin(0, r.x), 0.0, 1e-6);
    // The iteration counts and the final measures are written.
    EXPECT_GE(r.iresults[0], 2);
    EXPECT_GE(r.iresults[1], r.iresults[0] - 1);
    EXPECT_GE(r.iresults[2], 0);
    EXPECT_GE(r.iresults[3], 0);
    EXPECT_LT(std::fabs(r.fresults[2]), 1e-6); // block feasibility bound
}
