// Bad input through the C interfaces of libselkan.so and libmorvik.so: each case
// must end with its result code and a message that says what is wrong, leave the
// caller's point as it was when the run never started, and never crash (the
// sanitizer build runs these too, and reports any leak on the way out).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bmi_problem.h"
#include "morvik.h"
#include "selkan.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

void collect(const char *text, void *ctx) { static_cast<std::string *>(ctx)->append(text); }

// minimize x0 + x1 subject to [x0 1; 1 x1] >= 0 and x0 >= 2 (optimum 2.5 at (2, 0.5)),
// in the arrays of sdp_solve, each of which a case may spoil.
struct Hyperbola {
    int vars = 2;
    std::vector<int> msizes = {2};
    std::vector<double> fobj = {1.0, 1.0};
    std::vector<double> ci = {-2.0};
    std::vector<int> bi_dim = {1}, bi_idx = {0};
    std::vector<double> bi_val = {-1.0};
    std::vector<int> ai_dim = {3}, ai_idx = {0, 1, 2}, ai_nzs = {1, 1, 1};
    std::vector<double> ai_val = {-1.0, -1.0, -1.0};
    std::vector<int> ai_row = {0, 0, 1}, ai_col = {1, 0, 1};
    std::vector<double> x = {0.0, 0.0};
    std::vector<double> uinit; // empty: none
};

struct Outcome {
    int status = 0, info = -1;
    double f = 0.0;
    std::vector<double> x;
    std::string text;
};

Outcome solve(const Hyperbola &p) {
    Outcome o;
    o.x = p.x;
    o.x.resize(p.vars, 0.0);
    std::vector<double> u(16, 0.0);
    int io[15] = {1, 50, 100, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    double fo[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};
    int ir[4];
    double fr[5];
    selkan_set_output(1, collect, &o.text);
    o.status = sdp_solve(p.vars, (int)p.ci.size(), (int)p.msizes.size(), p.msizes.data(), &o.f,
                         o.x.data(), p.uinit.empty() ? nullptr : p.uinit.data(), u.data(),
                         p.fobj.data(), p.ci.data(), p.bi_dim.data(), p.bi_idx.data(),
                         p.bi_val.data(), p.ai_dim.data(), p.ai_idx.data(), p.ai_nzs.data(),
                         p.ai_val.data(), p.ai_col.data(), p.ai_row.data(), io, fo, ir, fr,
                         &o.info);
    selkan_set_output(1, nullptr, nullptr);
    return o;
}

struct SdpCase {
    const char *name;
    void (*spoil)(Hyperbola &);
    int info;
    const char *message; // a part of the printed text
};

void PrintTo(const SdpCase &c, std::ostream *os) { *os << c.name; }

const SdpCase sdp_cases[] = {
    {"NaNObjective", [](Hyperbola &p) { p.fobj[1] = NaN; }, 7,
     "Non-finite value in the data: fobj[1] is NaN (positions counted from 0)."},
    {"InfRightHandSide", [](Hyperbola &p) { p.ci[0] = Inf; }, 7, "ci[0] is Inf"},
    {"NaNLinearCoefficient", [](Hyperbola &p) { p.bi_val[0] = NaN; }, 7, "bi_val[0] is NaN"},
    {"MinusInfMatrixEntry", [](Hyperbola &p) { p.ai_val[2] = -Inf; }, 7, "ai_val[2] is -Inf"},
    {"NaNStartPoint", [](Hyperbola &p) { p.x[0] = NaN; }, 7, "x[0] is NaN"},
    {"InfStartMultiplier", [](Hyperbola &p) { p.uinit = {1.0, Inf}; }, 7, "uinit[1] is Inf"},
    {"VariableInNoConstraint",
     [](Hyperbola &p) {
         p.vars = 3;
         p.fobj.push_back(0.0);
     },
     7,
     "There is an empty column in the matrix.\nVariable 3 appears in no constraint and not in "
     "the quadratic term of the objective."},
    {"TwoVariablesInNoConstraint",
     [](Hyperbola &p) {
         p.vars = 4;
         p.fobj = {1.0, 1.0, 1.0, 2.0};
     },
     7, "Variables 3, 4 appear in no constraint"},
    // The relative stopping tests cannot see steps of order one next to 1e20: every
    // inner minimization ends at its step limit, which is no success.
    {"StartFarAway", [](Hyperbola &p) { p.x = {1e20, 0.0}; }, 4,
     "Stopped by iterations counter. Result may be wrong."},
    {"StartFarAwayInTheOtherVariable", [](Hyperbola &p) { p.x = {2.0, 1e300}; }, 4,
     "Stopped by iterations counter. Result may be wrong."},
};

class SdpBadInput : public ::testing::TestWithParam<SdpCase> {};

TEST_P(SdpBadInput, EndsWithItsCodeAndMessage) {
    const SdpCase &c = GetParam();
    Hyperbola p;
    c.spoil(p);
    Outcome o = solve(p);
    EXPECT_EQ(o.info, c.info) << o.text;
    EXPECT_EQ(o.status, -1);
    EXPECT_NE(o.text.find(c.message), std::string::npos) << o.text;
    if (c.info == 7) {
        // refused before the run started: the caller's point is as it was
        std::vector<double> given = p.x;
        given.resize(p.vars, 0.0);
        for (size_t i = 0; i < given.size(); ++i) {
            if (std::isnan(given[i])) EXPECT_TRUE(std::isnan(o.x[i]));
            else EXPECT_EQ(o.x[i], given[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, SdpBadInput, ::testing::ValuesIn(sdp_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SdpBadInput, TheUnspoiledProblemSolves) {
    Outcome o = solve(Hyperbola());
    EXPECT_EQ(o.info, 0) << o.text;
    EXPECT_NEAR(o.f, 2.5, 1e-6);
}

// A run whose memory estimate exceeds the limit is refused with both figures before
// its large allocations; the limit comes from the environment.
TEST(SdpBadInput, MemoryLimitRefusesWithTheEstimate) {
    ASSERT_EQ(setenv("SELKAN_MAX_MEMORY", "1K", 1), 0);
    Outcome o = solve(Hyperbola());
    unsetenv("SELKAN_MAX_MEMORY");
    EXPECT_EQ(o.info, 6) << o.text;
    EXPECT_NE(o.text.find("Can't allocate memory.\nThe run needs about"), std::string::npos)
        << o.text;
    EXPECT_NE(o.text.find("more than the 0.0 MB it may use (SELKAN_MAX_MEMORY"),
              std::string::npos)
        << o.text;
    // a limit that is not a size is ignored with a warning
    ASSERT_EQ(setenv("SELKAN_MAX_MEMORY", "lots", 1), 0);
    o = solve(Hyperbola());
    unsetenv("SELKAN_MAX_MEMORY");
    EXPECT_EQ(o.info, 0) << o.text;
    EXPECT_NE(o.text.find("SELKAN_MAX_MEMORY=\"lots\" is not a size"), std::string::npos)
        << o.text;
}

// ---- morvik

struct BmiOutcome {
    bmi::BmiResult r;
    std::string text;
};

BmiOutcome solve_bmi(const bmi::BmiProblem &p, const std::vector<double> &x0) {
    BmiOutcome o;
    morvik_set_output(1, collect, &o.text);
    // bmi::solve runs silently (output level 0); the messages need level 1
    o.r = bmi::solve(p, x0, 1);
    morvik_set_output(1, nullptr, nullptr);
    return o;
}

// Two variables, no constraints: a quadratic objective alone.
bmi::BmiProblem quadratic_only(std::vector<int> col, std::vector<int> row) {
    bmi::BmiProblem p;
    p.vars = 2;
    p.fobj = {1.0, 1.0};
    p.q_col = col;
    p.q_row = row;
    p.q_val.assign(col.size(), 1.0);
    return p;
}

// The Newton matrix's pattern always holds its diagonal: a quadratic term with an
// off-diagonal entry only sets up and runs (the objective x0 + x1 + 2 x0 x1 has a
// saddle point, where the Newton method stops).
TEST(BmiBadInput, OffDiagonalQuadraticTermSetsUp) {
    BmiOutcome o = solve_bmi(quadratic_only({1}, {0}), {1.0, 1.0});
    EXPECT_NE(o.r.info, 7) << o.text;
    EXPECT_EQ(o.text.find("Symbolic factorization failed."), std::string::npos) << o.text;
    EXPECT_NEAR(o.r.x[0], -0.5, 0.05);
    EXPECT_NEAR(o.r.x[1], -0.5, 0.05);
}

TEST(BmiBadInput, VariableOnlyInTheObjectiveVectorIsNamed) {
    BmiOutcome o = solve_bmi(quadratic_only({0}, {0}), {1.0, 1.0});
    EXPECT_EQ(o.r.info, 7);
    EXPECT_NE(o.text.find("There is an empty column in the matrix.\nVariable 2 appears in no "
                          "constraint and not in the quadratic term of the objective."),
              std::string::npos)
        << o.text;
}

struct BmiCase {
    const char *name;
    void (*spoil)(bmi::BmiProblem &);
    const char *message;
};

void PrintTo(const BmiCase &c, std::ostream *os) { *os << c.name; }

const BmiCase bmi_cases[] = {
    {"NaNQuadraticTerm", [](bmi::BmiProblem &p) { p.q_val = {NaN}; p.q_col = {0}; p.q_row = {0}; },
     "q_val[0] is NaN"},
    {"InfBilinearTerm", [](bmi::BmiProblem &p) { p.blocks.ki_val[0] = Inf; }, "ki_val[0] is Inf"},
    {"NaNBlockMatrix", [](bmi::BmiProblem &p) { p.blocks.ai_val[0] = NaN; }, "ai_val[0] is NaN"},
};

class BmiBadInput : public ::testing::TestWithParam<BmiCase> {};

TEST_P(BmiBadInput, IsRefusedWithArrayAndPosition) {
    bmi::BmiProblem p = bmi::hyperbola();
    GetParam().spoil(p);
    BmiOutcome o = solve_bmi(p, {2.0, 0.5});
    EXPECT_EQ(o.r.info, 7);
    EXPECT_NE(o.text.find(GetParam().message), std::string::npos) << o.text;
    EXPECT_EQ(o.r.x[0], 2.0);
    EXPECT_EQ(o.r.x[1], 0.5);
}

INSTANTIATE_TEST_SUITE_P(All, BmiBadInput, ::testing::ValuesIn(bmi_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
