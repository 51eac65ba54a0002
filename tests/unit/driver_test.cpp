// The entry functions sdp_solve and bmi_solve end to end on small problems: the
// result codes and what each writes, the multiplier layout (checked through the
// optimality conditions, independently of the solver), u.dat and x.dat, the
// reports at each output level, failures before and inside the catch scopes, and a
// second call after a failed one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/alloc_hook.h"
#include "cli/sdpa_format.h"
#include "core/api/driver.h"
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

// Smallest eigenvalue of a symmetric n x n matrix (row-major) by cyclic Jacobi
// rotations; small matrices only.
double check_min_eig(std::vector<double> A, int n) {
    for (int sweep = 0; sweep < 100; sweep++) {
        double off = 0.0;
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++)
                off += A[i * n + j] * A[i * n + j];
        if (off < 1e-30)
            break;
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++) {
                double aij = A[i * n + j];
                if (std::fabs(aij) < 1e-300)
                    continue;
                double theta = (A[j * n + j] - A[i * n + i]) / (2.0 * aij);
                double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                double c = 1.0 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < n; k++) {
                    double aki = A[k * n + i], akj = A[k * n + j];
                    A[k * n + i] = c * aki - s * akj;
                    A[k * n + j] = s * aki + c * akj;
                }
                for (int k = 0; k < n; k++) {
                    double aik = A[i * n + k], ajk = A[j * n + k];
                    A[i * n + k] = c * aik - s * ajk;
                    A[j * n + k] = s * aik + c * ajk;
                }
            }
    }
    double m = A[0];
    for (int i = 1; i < n; i++)
        m = std::min(m, A[i * n + i]);
    return m;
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

TEST_F(DriverTest, IterationLimitOfOneGivesRowZeroAndCode4WithResults) {
    Problem p = corner_problem();
    Call c;
    c.ioptions[1] = 1; // ioptions(2): the loop body never runs
    c.ioptions[3] = 2; // the iteration table
    c.x0 = {3.0, 2.0};
    Result r = solve(p, c);
    EXPECT_EQ(r.info, 4);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.iresults[0], 1);
    EXPECT_EQ(r.iresults[1], 0);
    // The point and f are written: the start point, untouched by any step.
    EXPECT_DOUBLE_EQ(r.x[0], 3.0);
    EXPECT_DOUBLE_EQ(r.x[1], 2.0);
    EXPECT_DOUBLE_EQ(r.f, 5.0);
    for (double v : r.u)
        EXPECT_NE(v, -99.0);
    EXPECT_NE(out.text.find("|   0|"), std::string::npos);
    EXPECT_EQ(out.text.find("|   1|"), std::string::npos);
    EXPECT_NE(out.text.find("Stopped by iterations counter. Result may be wrong."),
              std::string::npos);
    EXPECT_NE(out.text.find("SELKAN failed.\n"), std::string::npos);
}

TEST_F(DriverTest, InvalidIoptionsWritesNothingAndPrintsNothingAtLevelZero) {
    Problem p = corner_problem();
    Call c;
    c.ioptions[9] = 5; // ioptions(10) outside 0..4
    c.x0 = {3.0, 2.0};
    Result r = solve(p, c);
    EXPECT_EQ(r.info, 5);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.x[0], 3.0);
    EXPECT_EQ(r.x[1], 2.0);
    EXPECT_EQ(r.f, -777.0);
    for (double v : r.u)
        EXPECT_EQ(v, -99.0);
    for (int v : r.iresults)
        EXPECT_EQ(v, -7);
    for (double v : r.fresults)
        EXPECT_EQ(v, -7.0);
    EXPECT_EQ(out.text, "");

    c.ioptions[3] = 1;
    r = solve(p, c);
    EXPECT_EQ(r.info, 5);
    EXPECT_EQ(out.text, "MORVIK Error: \nError in array 'ioptions' occured.\nSELKAN failed.\n");
}

// Every ioptions entry outside its range (the table of options_test) fails the call
// with result code 5 before anything is written.
TEST_F(DriverTest, EveryIoptionsEntryOutsideItsRangeGivesCode5) {
    Problem p = corner_problem();
    struct Case {
        int entry, value;
    } cases[] = {{1, 2},  {1, -1}, {2, -1}, {3, -1},  {4, -1},  {4, 4},  {5, -1}, {5, 3},
                 {6, 2},  {7, -1}, {7, 2},  {8, 2},   {9, -1},  {9, 4},  {10, 5}, {10, -1},
                 {11, 2}, {12, 2}, {13, 3}, {13, -1}, {14, 2},  {15, 2}, {15, -1}};
    for (const Case &c : cases) {
        Call call;
        call.ioptions[c.entry - 1] = c.value;
        Result r = solve(p, call);
        EXPECT_EQ(r.info, 5) << "ioptions(" << c.entry << ") = " << c.value;
        EXPECT_EQ(r.status, -1) << "ioptions(" << c.entry << ") = " << c.value;
        EXPECT_EQ(r.f, -777.0) << "ioptions(" << c.entry << ") = " << c.value;
    }
    EXPECT_EQ(out.text, "");
}

TEST_F(DriverTest, NullOutputsAreNotWritten) {
    Problem p = corner_problem();
    Call c;
    c.null_x = c.null_u = c.null_iresults = c.null_fresults = true;
    Result r = solve(p, c);
    EXPECT_EQ(r.info, 0);
    EXPECT_EQ(r.status, 0);
    // Started from the zero vector; f is still reported.
    EXPECT_NEAR(r.f, 2.0, 1e-6);
    EXPECT_EQ(r.x[0], 0.0);
    for (double v : r.u)
        EXPECT_EQ(v, -99.0);
    for (int v : r.iresults)
        EXPECT_EQ(v, -7);
}

// What each output level prints (structure and key lines).
TEST_F(DriverTest, OutputLevels) {
    Problem p = corner_problem();
    struct Case {
        int level;
        bool banner, table, steps, start, final_report;
    };
    const Case cases[] = {
        {0, false, false, false, false, false},
        {1, true, false, false, false, true},
        {2, true, true, false, false, true},
        {3, true, false, true, true, true},
    };
    for (const Case &k : cases) {
        out.text.clear();
        Call c;
        c.ioptions[3] = k.level;
        Result r = solve(p, c);
        ASSERT_EQ(r.info, 0) << "level " << k.level;
        const std::string &t = out.text;
        auto has = [&](const char *s) { return t.find(s) != std::string::npos; };
        EXPECT_EQ(has("\n********************************************* \nSELKAN 2.2\n------------\n"),
                  k.banner)
            << k.level;
        EXPECT_EQ(has("\n* it |     obj      |     opt      |     feas     |   <U,A(x)>   | Nwt  *"),
                  k.table)
            << k.level;
        EXPECT_EQ(has("|   1|"), k.table) << k.level;
        EXPECT_EQ(has("\n***************** Result Outer step 1 ******************\n"), k.steps)
            << k.level;
        EXPECT_EQ(has("***************** Startparameters ******************"), k.start)
            << k.level;
        EXPECT_EQ(has("\nOuter Iterations"), k.final_report) << k.level;
        EXPECT_EQ(has("\nFeasibility (LI)             "), k.final_report) << k.level;
        EXPECT_EQ(has("\nFeasibility (LMI)            "), k.final_report) << k.level;
        EXPECT_EQ(has("\nProcess time (total)"), k.final_report) << k.level;
        EXPECT_EQ(has("\nvars       :     2"), k.level > 0) << k.level;
        if (k.final_report) {
            // The step in the final report is the one in which the loop stopped.
            char line[64];
            std::snprintf(line, sizeof line, "\nOuter Iterations             %27d", r.iresults[0]);
            EXPECT_TRUE(has(line)) << k.level;
        }
        if (k.table) {
            // One row per outer step made, numbered from 0.
            char row[16];
            std::snprintf(row, sizeof row, "|%4d|", r.iresults[0]);
            EXPECT_TRUE(has(row));
            std::snprintf(row, sizeof row, "|%4d|", r.iresults[0] + 1);
            EXPECT_FALSE(has(row));
        }
    }
    // The host output switch silences everything.
    out.text.clear();
    selkan_set_output(0, &fixture::Capture::sink, &out);
    Call c;
    c.ioptions[3] = 3;
    EXPECT_EQ(solve(p, c).info, 0);
    EXPECT_EQ(out.text, "");
}

// Reads "i value" or "i j value" lines; an empty line separates groups.
std::vector<std::vector<std::vector<double>>> read_groups(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::vector<std::vector<double>>> groups(1);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            groups.emplace_back();
            continue;
        }
        std::istringstream ls(line);
        std::vector<double> fields;
        double v;
        while (ls >> v)
            fields.push_back(v);
        groups.back().push_back(fields);
    }
    if (groups.back().empty())
        groups.pop_back();
    return groups;
}

class FileTest : public DriverTest {
protected:
    std::string dir, cwd;
    void SetUp() override {
        DriverTest::SetUp();
        char buf[4096];
        cwd = getcwd(buf, sizeof buf) ? buf : ".";
        char tmpl[] = "/tmp/driver_test_XXXXXX";
        dir = mkdtemp(tmpl);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        std::remove((dir + "/u.dat").c_str());
        std::remove((dir + "/x.dat").c_str());
        EXPECT_EQ(chdir(cwd.c_str()), 0);
        rmdir(dir.c_str());
        DriverTest::TearDown();
    }
};

TEST_F(FileTest, UdatAndXdatHoldTheReturnedResults) {
    Problem p = corner_problem();
    Call c;
    c.ioptions[6] = 1; // x.dat
    c.ioptions[7] = 1; // u.dat
    Result r = solve(p, c);
    ASSERT_EQ(r.info, 0);

    auto xg = read_groups("x.dat");
    ASSERT_EQ(xg.size(), 1u);
    ASSERT_EQ(xg[0].size(), 2u);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(xg[0][i].size(), 2u);
        EXPECT_EQ(xg[0][i][0], i + 1);
        EXPECT_NEAR(xg[0][i][1], r.x[i], 1e-7 * (1 + std::fabs(r.x[i])));
    }

    // u.dat: the linear multiplier, an empty line, then each block's full matrix
    // row by row with 1-based indices, each followed by an empty line.
    auto ug = read_groups("u.dat");
    ASSERT_EQ(ug.size(), 3u);
    ASSERT_EQ(ug[0].size(), 1u);
    EXPECT_EQ(ug[0][0][0], 1);
    EXPECT_NEAR(ug[0][0][1], r.u[0], 1e-7 * (1 + std::fabs(r.u[0])));
    std::vector<std::vector<double>> U = multipliers_of(p, r.u);
    for (int k = 0; k < 2; k++) {
        int m = p.blocks[k].m;
        ASSERT_EQ((int)ug[k + 1].size(), m * m);
        int line = 0;
        for (int row = 0; row < m; row++)
            for (int col = 0; col < m; col++, line++) {
                const std::vector<double> &e = ug[k + 1][line];
                ASSERT_EQ(e.size(), 3u);
                EXPECT_EQ(e[0], row + 1);
                EXPECT_EQ(e[1], col + 1);
                double want = U[k][row * m + col];
                EXPECT_NEAR(e[2], want, 1e-7 * (1 + std::fabs(want)));
            }
    }
    // Format of one line, as written.
    std::ifstream in("x.dat");
    std::string first;
    std::getline(in, first);
    char want[64];
    std::snprintf(want, sizeof want, "%4d %18.7E", 1, r.x[0]);
    EXPECT_EQ(first, want);
}

TEST_F(FileTest, NoFilesUnlessAsked) {
    Problem p = corner_problem();
    ASSERT_EQ(solve(p, Call()).info, 0);
    EXPECT_FALSE(std::ifstream("u.dat").good());
    EXPECT_FALSE(std::ifstream("x.dat").good());
}

// A constant of 1e300 on a block's diagonal needs a penalty near 1e300 before the
// barrier is finite at the start: the doubling in penalty_init gives up with error
// 20 instead of doubling a thousand times (or, with an infinite entry, for ever).
TEST_F(DriverTest, BarrierThatNeverBecomesDefiniteEndsWithError20) {
    Problem p = corner_problem();
    p.blocks[1].mats[0].trips[1].value = 1e300; // diagonal (1, 1) of the constant term
    p.flatten();
    Call c;
    c.ioptions[3] = 1;
    Result r = solve(p, c);
    EXPECT_EQ(r.info, 7);
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(out.text.find("Penalty parameter could not be updated, due to numerical "
                            "difficulties. Result may be wrong."),
              std::string::npos);
    EXPECT_EQ(r.f, -777.0);
}

// An error while the driver makes its vectors (before any catch scope) is turned
// into a result code as well; nothing escapes the C interface.
TEST_F(DriverTest, ErrorBeforeTheCatchScopesBecomesResultCode) {
    Problem p = corner_problem();
    Call c;
    c.null_x = true;
    Result r;
    EXPECT_NO_THROW({
        r.status = sdp_solve(-1, 1, 2, ptr(p.msizes), &r.f, nullptr, nullptr, nullptr,
                             ptr(p.fobj), ptr(p.ci), ptr(p.bi_dim), ptr(p.bi_idx), ptr(p.bi_val),
                             ptr(p.ai_dim), ptr(p.ai_idx), ptr(p.ai_nzs), ptr(p.ai_val),
                             ptr(p.ai_col), ptr(p.ai_row), c.ioptions.data(), c.foptions.data(),
                             nullptr, nullptr, &r.info);
    });
    EXPECT_EQ(r.info, 7); // "Negative argument."
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(out.text, "");
}

// Sizes whose derived counts do not fit an int (the block's m + 1, m(m+1), the length of
// the multiplier output, constr + mconstr) are refused by both entry functions before
// anything is built: no more than the driver's own vectors is allocated, and no output
// is written. An order of INT_MAX used to wrap around in m + 1 and pass the check.
TEST_F(DriverTest, SizesWhoseCountsOverflowAreRefusedBeforeAnyAllocation) {
    struct Case {
        const char *name;
        int constr;
        std::vector<int> msizes;
    };
    const Case cases[] = {
        {"one block of order INT_MAX", 0, {INT_MAX}},
        {"block of order INT_MAX after a small one", 0, {2, INT_MAX}},
        {"block of order 46341 (m(m+1) past INT_MAX)", 0, {46341}},
        {"three blocks of order 46340 (multipliers past INT_MAX)", 0, {46340, 46340, 46340}},
        {"constr + mconstr past INT_MAX", INT_MAX, {1}},
    };
    Call c;
    c.ioptions[3] = 1;
    const double fobj[1] = {1.0};
    for (const Case &t : cases) {
        for (int bmi = 0; bmi < 2; bmi++) {
            SCOPED_TRACE(std::string(t.name) + (bmi ? " (bmi_solve)" : " (sdp_solve)"));
            const int mconstr = (int)t.msizes.size();
            const std::vector<int> ai_dim(t.msizes.size(), 0);
            Result r;
            r.x = {0.5};
            out.text.clear();
            const int budget = 1000000;
            pbm::alloc_fail_after(budget);
            if (bmi)
                r.status = bmi_solve(1, t.constr, mconstr, t.msizes.data(), &r.f, r.x.data(),
                                     nullptr, nullptr, fobj, 0, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, ai_dim.data(), nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr,
                                     c.ioptions.data(), c.foptions.data(), r.iresults,
                                     r.fresults, &r.info);
            else
                r.status = sdp_solve(1, t.constr, mconstr, t.msizes.data(), &r.f, r.x.data(),
                                     nullptr, nullptr, fobj, nullptr, nullptr, nullptr, nullptr,
                                     ai_dim.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                     c.ioptions.data(), c.foptions.data(), r.iresults,
                                     r.fresults, &r.info);
            const int allocations = budget - pbm::alloc_fail_pending();
            pbm::alloc_fail_after(0);
            EXPECT_EQ(r.info, 7);
            EXPECT_EQ(r.status, -1);
            EXPECT_LE(allocations, 2); // the starting multipliers, at most
            EXPECT_NE(out.text.find("Index out of bounds."), std::string::npos) << out.text;
            EXPECT_EQ(r.x, std::vector<double>{0.5});
            EXPECT_EQ(r.f, -777.0);
            EXPECT_EQ(r.iresults[0], -7);
        }
    }
}

TEST_F(DriverTest, SecondCallAfterFailedOnesGivesTheSameResult) {
    Problem p = corner_problem();
    Result first = solve(p, Call());
    ASSERT_EQ(first.info, 0);

    Call bad;
    bad.ioptions[9] = 5;
    EXPECT_EQ(solve(p, bad).info, 5);
    Call limited;
    limited.ioptions[1] = 2;
    EXPECT_EQ(solve(p, limited).info, 4);
    Problem broken = corner_problem();
    broken.blocks[1].mats[0].trips[1].value = 1e300; // see the error 20 test
    broken.flatten();
    EXPECT_EQ(solve(broken, Call()).info, 7);

    Result again = solve(p, Call());
    ASSERT_EQ(again.info, 0);
    EXPECT_EQ(again.x, first.x);
    EXPECT_EQ(again.u, first.u);
    EXPECT_EQ(again.f, first.f);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(again.iresults[k], first.iresults[k]);
}

TEST_F(DriverTest, NoConstraintsMakesOneInnerMinimization) {
    // minimize x0 - x1 + x0^2 + x1^2 through bmi_solve: the minimizer (-0.5, 0.5).
    morvik_set_output(1, &fixture::Capture::sink, &out);
    int ioptions[12] = {1, 50, 100, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    double fobj[2] = {1.0, -1.0};
    int q_row[2] = {0, 1}, q_col[2] = {0, 1};
    double q_val[2] = {1.0, 1.0};
    double x[2] = {2.0, 2.0}, f = 0.0;
    int iresults[4] = {0, 0, 0, 0}, info = -1;
    int status = bmi_solve(2, 0, 0, nullptr, &f, x, nullptr, nullptr, fobj, 2, q_col, q_row,
                           q_val, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, ioptions, gateway_foptions, iresults, nullptr, &info);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(iresults[0], 1);
    EXPECT_NEAR(x[0], -0.5, 1e-7);
    EXPECT_NEAR(x[1], 0.5, 1e-7);
    EXPECT_NEAR(f, -0.5, 1e-12);
    EXPECT_NE(out.text.find("MORVIK 2.1"), std::string::npos);
    EXPECT_NE(out.text.find("\nlambda_min(hess_x(L(x,U)))  >=  "), std::string::npos);
}

} // namespace

namespace {

// Every allocation of a run made to fail in turn: each call ends with a result
// code (6 for exhausted memory), none escapes as an exception, the caller's
// arrays keep their values when nothing is written, and a call after the failures
// gives the result of an undisturbed one.
TEST_F(DriverTest, EveryFailingAllocationEndsWithResultCode6) {
    Problem p = corner_problem();
    Result clean = solve(p, Call());
    ASSERT_EQ(clean.info, 0);
    int failures = 0;
    for (int k = 1; k < 100000; k++) {
        pbm::alloc_fail_after(k);
        Result r;
        EXPECT_NO_THROW(r = solve(p, Call())) << "allocation " << k;
        bool reached = pbm::alloc_fail_pending() == 0;
        pbm::alloc_fail_after(0);
        if (!reached) {
            // The run made fewer than k allocations: it ran through undisturbed.
            EXPECT_EQ(r.info, 0);
            break;
        }
        failures++;
        EXPECT_EQ(r.info, 6) << "allocation " << k;
        EXPECT_EQ(r.status, -1) << "allocation " << k;
        EXPECT_EQ(r.f, -777.0) << "allocation " << k;
        for (int v : r.iresults)
            EXPECT_EQ(v, -7) << "allocation " << k;
    }
    EXPECT_GT(failures, 10);
    Result again = solve(p, Call());
    ASSERT_EQ(again.info, 0);
    EXPECT_EQ(again.x, clean.x);
    EXPECT_EQ(again.f, clean.f);
}

} // namespace

namespace {

void append_text(const char *text, void *sink) { static_cast<std::string *>(sink)->append(text); }

struct CgRestartCase {
    const char *problem;
    int solver, precond; // ioptions(9), ioptions(10); the frozen fallback (ioptions(13) = 2)
    const pbm::CgRestartRule *rule;
    bool restart; // the run starts again with Cholesky
    int info;     // the result code (-1: any)
};

// The caller's rule for giving up the conjugate gradients (the command line's) reaches
// the run. control1 (21 variables) with CG on the formed Hessian and no preconditioner
// has directions that run into the CG limit: with a rule of one such failure in any
// outer step and for any size the run starts again with Cholesky and solves the
// problem; the entry functions' rule (2000 < n) never restarts it. control3 with CG,
// symmetric Gauss-Seidel and the frozen fallback reaches a fallback whose Newton matrix
// does not factor: the entry functions end with the error (result 7), the rule that
// also restarts on that solves the problem with Cholesky.
TEST(DriverCgRestart, TheCallersRuleReachesTheRun) {
    pbm::CgRestartRule any_failure;
    any_failure.failures = 1;
    any_failure.first_outer_only = false;
    any_failure.min_vars = 0;
    any_failure.max_vars = INT_MAX;
    pbm::CgRestartRule failed_factor = any_failure;
    failed_factor.failures = 1000;
    failed_factor.failed_factor = true;
    const CgRestartCase cases[] = {
        {"control1", 1, 0, &any_failure, true, 0},
        {"control1", 1, 0, nullptr, false, -1},
        {"control3", 1, 4, nullptr, false, 7},
        {"control3", 1, 4, &failed_factor, true, 0},
    };
    const double reference[] = {17.784627142, 13.633266477}; // tests/data/README.md
    for (const CgRestartCase &c : cases) {
        SCOPED_TRACE(std::string(c.problem) + (c.rule ? " with a rule" : " with the entry's rule"));
        pbm::SdpaProblem p;
        std::string error;
        ASSERT_TRUE(pbm::sdpa_read_file(std::string(TEST_DATA_DIR) + "/" + c.problem + ".dat-s", p,
                                        error))
            << error;
        const int ioptions[15] = {1, 50, 100, 3, 0, 0, 0, 0, c.solver, c.precond, 0, 0, 2, 0, 0};
        double f = 0;
        std::vector<double> x(p.vars), u(pbm::sdpa_u_length(p));
        int info = -1;
        pbm::SolveArgs a = pbm::sdp_solve_args(
            p.vars, p.constr, p.mconstr, p.msizes.data(), &f, x.data(), nullptr, u.data(),
            p.fobj.data(), nullptr, nullptr, nullptr, nullptr, p.ai_dim.data(), p.ai_idx.data(),
            p.ai_nzs.data(), p.ai_val.data(), p.ai_col.data(), p.ai_row.data(), ioptions,
            gateway_foptions, nullptr, nullptr, &info);
        a.cg_restart = c.rule;
        std::string out;
        pbm::HostOutput host;
        host.sink = append_text;
        host.sink_ctx = &out;
        pbm::solve_call(pbm::sdp_flavor(), a, host);
        EXPECT_EQ(out.find("Restart with direct solver") != std::string::npos, c.restart) << out;
        if (c.info >= 0) {
            EXPECT_EQ(info, c.info);
        }
        if (c.info == 0) {
            const double ref = reference[c.problem[7] == '1' ? 0 : 1];
            EXPECT_NEAR(f, ref, 1e-5 * ref);
        }
    }
}

} // namespace
