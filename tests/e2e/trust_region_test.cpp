// Whole solves with the trust-region inner method (ioptions(12) = 1) through the
// public C interfaces of libselkan.so and libmorvik.so:
// - every SDPLIB problem of tests/data reaches its reference value within the
//   tolerance of tests/data/README.md at an independently checked feasible point,
//   and the two infeasible ones are not reported solved;
// - the BMI problems of the suite reach the same answers as with the line search;
// - a negative ALPHAMIN (foptions(11)) switches the trust region on during a run
//   (the output shows where), and the run still finishes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bmi_problem.h"
#include "check.h"
#include "cli/sdpa_format.h"
#include "sdpa_run.h"
#include "morvik.h"
#include "selkan.h"

using namespace pbm;

namespace {

struct Reference {
    const char *name;
    double value;     // reference optimal value (NAN: infeasible problem)
    double tolerance; // on |f - ref| / max(1, |ref|), as in tests/data/README.md
    double feasibility; // largest constraint violation allowed at the returned point
};

// The point must satisfy every constraint to 1e-6, as with the line search (a success
// is refused farther from feasible than that, relative to the data's constants).
const Reference references[] = {
    {"arch0", 5.665173e-01, 1e-6, 1e-6},       {"control1", 1.7784627142e+01, 1e-6, 1e-6},
    {"control2", 8.3000000444e+00, 1e-6, 1e-6}, {"gpp100", -4.4943550633e+01, 1e-6, 1e-6},
    {"hinf1", 2.03264e+00, 1e-4, 1e-6},         {"hinf2", 1.09671e+01, 1e-4, 1e-6},
    {"mcp100", 2.2615735173e+02, 1e-6, 1e-6},   {"qap5", -4.3600000000e+02, 1e-6, 1e-6},
    {"theta1", 2.3000000000e+01, 1e-6, 1e-6},   {"theta2", 3.2879169054e+01, 1e-6, 1e-6},
    {"truss1", -8.9999963000e+00, 1e-6, 1e-6},  {"truss2", -1.2338036000e+02, 1e-6, 1e-6},
    {"truss4", -9.0099963000e+00, 1e-6, 1e-6},  {"infp1", NAN, 0.0, 0.0},
    {"infd1", NAN, 0.0, 0.0},
};

void PrintTo(const Reference &r, std::ostream *os) { *os << r.name; }

// The Octave gateway's defaults with the trust region on. The trust region gets 100
// outer steps: its inner minimizations, held to balls much smaller than the
// barrier's long narrow valleys, end early and the outer method needs more steps
// (control2 takes about 52, and 39 to 52 as the rounding of the assembly changes).
std::vector<int> sdp_ioptions(int trust_region) {
    std::vector<int> io = {1, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    io[11] = trust_region;
    if (trust_region) io[1] = 100;
    return io;
}
std::vector<double> default_foptions() { return {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05}; }

using namespace sdpa_run;

int count_of(const std::string &s, const std::string &what) {
    int k = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        k++;
    return k;
}

// ---------------------------------------------------------------- SDPLIB
class TrustRegionSdplib : public ::testing::TestWithParam<Reference> {};

TEST_P(TrustRegionSdplib, SolvesToReference) {
    const Reference &ref = GetParam();
    SdpaProblem p = read_problem(ref.name);
    selkan_set_output(0, nullptr, nullptr);
    Solution s = solve_sdp(p, sdp_ioptions(1), default_foptions());

    if (std::isnan(ref.value)) {
        EXPECT_NE(s.info, 0) << ref.name << " is infeasible but was reported solved, f = " << s.f;
        EXPECT_EQ(s.status, -1);
        return;
    }
    ASSERT_EQ(s.info, 0) << "result code; f = " << s.f;
    EXPECT_EQ(s.status, 0);
    const double rel = std::fabs(s.f - ref.value) / std::max(1.0, std::fabs(ref.value));
    EXPECT_LE(rel, ref.tolerance) << "f = " << s.f << ", reference " << ref.value;
    const double blk = check::largest_block_eigenvalue(blocks_of(p), s.x.data());
    const double lin = check::largest_linear_value(p.bi_dim, p.bi_idx, p.bi_val, p.ci, s.x.data());
    EXPECT_LE(blk, ref.feasibility);
    EXPECT_LE(lin, ref.feasibility);
    // What the solver reports as the feasibility of its point is not smaller than the
    // violation found here (its block bound is an upper estimate).
    if (p.mconstr > 0) {
        EXPECT_GE(s.fresults[2] + 1e-9, blk);
    }
    if (p.constr > 0) {
        EXPECT_GE(s.fresults[1] + 1e-9, lin);
    }
    double fx = 0.0;
    for (int j = 0; j < p.vars; j++)
        fx += p.fobj[j] * s.x[j];
    EXPECT_NEAR(s.f, fx, 1e-9 * std::max(1.0, std::fabs(fx)));
    EXPECT_GE(s.iresults[1], s.iresults[0] - 1);
    RecordProperty("outer", s.iresults[0]);
    RecordProperty("inner", s.iresults[1]);
}

INSTANTIATE_TEST_SUITE_P(All, TrustRegionSdplib, ::testing::ValuesIn(references),
                         [](const ::testing::TestParamInfo<Reference> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- BMI
bmi::BmiResult solve_bmi(const bmi::BmiProblem &p, const std::vector<double> &x0, int trust_region,
                         int output_level = 0) {
    int io[12];
    for (int k = 0; k < 12; k++)
        io[k] = bmi::bmi_ioptions[k];
    io[3] = output_level;
    io[11] = trust_region;
    bmi::BmiResult s;
    s.x = x0;
    const check::Blocks &b = p.blocks;
    int ntri = 0;
    for (int m : b.msizes)
        ntri += m * (m + 1) / 2;
    s.u.assign(p.ci.size() + ntri + 1, 0.0);
    const bool terms = !b.ki_idx.empty();
    using bmi::ptr;
    s.status = bmi_solve(p.vars, (int)p.ci.size(), (int)b.msizes.size(), ptr(b.msizes), &s.f, s.x.data(), nullptr,
                         s.u.data(), p.fobj.data(), (int)p.q_val.size(), ptr(p.q_col), ptr(p.q_row), ptr(p.q_val),
                         ptr(p.ci), ptr(p.bi_dim), ptr(p.bi_idx), ptr(p.bi_val), ptr(b.ai_dim), ptr(b.ai_idx),
                         ptr(b.ai_nzs), ptr(b.ai_val), ptr(b.ai_col), ptr(b.ai_row), terms ? ptr(b.ki_dim) : nullptr,
                         terms ? ptr(b.ki_idx) : nullptr, terms ? ptr(b.kj_idx) : nullptr,
                         terms ? ptr(b.ki_nzs) : nullptr, terms ? ptr(b.ki_val) : nullptr,
                         terms ? ptr(b.ki_col) : nullptr, terms ? ptr(b.ki_row) : nullptr, io,
                         bmi::bmi_foptions, s.iresults, s.fresults, &s.info);
    return s;
}

// minimize c'x + x'Qx without constraints (the minimizer -(2Q)^-1 c = (0, 1)).
bmi::BmiProblem unconstrained_quadratic() {
    bmi::BmiProblem p;
    p.vars = 2;
    p.fobj = {-1.0, -2.0};
    p.q_row = {0, 0, 1};
    p.q_col = {0, 1, 1};
    p.q_val = {2.0, 0.5, 1.0};
    return p;
}

struct BmiCase {
    const char *name;
    bmi::BmiProblem (*make)();
    std::vector<double> x0;
    double x_tol; // the two answers agree to this in x
};

void PrintTo(const BmiCase &c, std::ostream *os) { *os << c.name; }

bmi::BmiProblem sof() { return bmi::static_output_feedback(); }

class TrustRegionBmi : public ::testing::TestWithParam<BmiCase> {};

TEST_P(TrustRegionBmi, SameAnswerAsTheLineSearch) {
    const BmiCase &c = GetParam();
    const bmi::BmiProblem p = c.make();
    morvik_set_output(0, nullptr, nullptr);
    const bmi::BmiResult ls = solve_bmi(p, c.x0, 0);
    const bmi::BmiResult tr = solve_bmi(p, c.x0, 1);
    ASSERT_EQ(ls.info, 0);
    ASSERT_EQ(tr.info, 0) << "f = " << tr.f;
    EXPECT_EQ(tr.status, 0);
    EXPECT_NEAR(tr.f, ls.f, 1e-6 * std::max(1.0, std::fabs(ls.f)));
    for (size_t i = 0; i < tr.x.size(); i++)
        EXPECT_NEAR(tr.x[i], ls.x[i], c.x_tol) << "x[" << i << "]";
    EXPECT_LE(check::largest_block_eigenvalue(p.blocks, tr.x.data()), 1e-6);
    EXPECT_LE(check::largest_linear_value(p.bi_dim, p.bi_idx, p.bi_val, p.ci, tr.x.data()), 1e-6);
    RecordProperty("inner_ls", ls.iresults[1]);
    RecordProperty("inner_tr", tr.iresults[1]);
}

// The static output feedback problem has a whole set of minimizers of trace(P) in
// K (the objective does not involve K alone), so only f and feasibility are compared
// there; K is checked to stabilise the loop below.
INSTANTIATE_TEST_SUITE_P(Suite, TrustRegionBmi,
                         ::testing::Values(BmiCase{"Hyperbola", bmi::hyperbola, {2.0, 0.5}, 1e-4},
                                           BmiCase{"UnconstrainedQuadratic", unconstrained_quadratic,
                                                   {3.0, -4.0}, 1e-7},
                                           BmiCase{"StaticOutputFeedback", sof, {0.0, 1.0, 0.0, 1.0}, 1e-3}),
                         [](const ::testing::TestParamInfo<BmiCase> &i) { return std::string(i.param.name); });

TEST(TrustRegionBmiKnown, AnswersOfTheSuite) {
    morvik_set_output(0, nullptr, nullptr);
    const bmi::BmiResult h = solve_bmi(bmi::hyperbola(), {2.0, 0.5}, 1);
    ASSERT_EQ(h.info, 0);
    EXPECT_NEAR(h.x[0], 1.0, 1e-4);
    EXPECT_NEAR(h.x[1], 1.0, 1e-4);
    EXPECT_NEAR(h.f, 2.0, 1e-6);
    const bmi::BmiResult q = solve_bmi(unconstrained_quadratic(), {3.0, -4.0}, 1);
    ASSERT_EQ(q.info, 0);
    EXPECT_NEAR(q.x[0], 0.0, 1e-7);
    EXPECT_NEAR(q.x[1], 1.0, 1e-7);
    EXPECT_NEAR(q.f, -1.0, 1e-10);
    EXPECT_EQ(q.iresults[0], 1);
    const bmi::BmiResult s = solve_bmi(bmi::static_output_feedback(), {0.0, 1.0, 0.0, 1.0}, 1);
    ASSERT_EQ(s.info, 0);
    const double K = s.x[0];
    EXPECT_GT(-(2.0 + K), 0.0) << "K = " << K; // A + BKC = [0 1; 2+K -1] stable
    EXPECT_LE(K, 10.0 + 1e-6);
    EXPECT_GE(K, -10.0 - 1e-6);
}

// The trust region's start block ("delta") is what the output shows for every inner
// call it makes; the Newton method's has "PMIN: " instead.
TEST(TrustRegionOutput, EveryInnerCallOfTheRunGoesToTheTrustRegion) {
    std::string out;
    morvik_set_output(1, collect, &out);
    const bmi::BmiResult s = solve_bmi(bmi::hyperbola(), {2.0, 0.5}, 1, 3);
    morvik_set_output(0, nullptr, nullptr);
    ASSERT_EQ(s.info, 0);
    EXPECT_EQ(count_of(out, "\nPMIN: "), 0);
    // One inner call per outer step (the counter keeps the step that stopped).
    EXPECT_EQ(count_of(out, "\ndelta             : "), s.iresults[0]) << out.substr(0, 3000);
}

// ---------------------------------------------------------------- switch by ALPHAMIN
// A negative ALPHAMIN asks for the trust region from the outer step where ALPHA is
// first reduced: the first inner calls are the Newton method's, every later one the
// trust region's, and the run ends normally at the reference. With and without the
// error measures (ioptions(11)), whose rule switches at its own ALPHA reduction.
struct SwitchCase {
    const char *name;
    const char *problem;
    double value;
    int dimacs;
};

void PrintTo(const SwitchCase &c, std::ostream *os) { *os << c.name; }

class AlphaminSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(AlphaminSwitch, TurnsTheTrustRegionOnDuringTheRun) {
    const SwitchCase &c = GetParam();
    SdpaProblem p = read_problem(c.problem);
    std::vector<int> io = sdp_ioptions(0);
    io[3] = 3;         // the per-step blocks show which inner method ran
    io[10] = c.dimacs; // error measures
    std::vector<double> fo = default_foptions();
    fo[10] = -1e-7;
    std::string out;
    selkan_set_output(1, collect, &out);
    Solution s = solve_sdp(p, io, fo);
    selkan_set_output(0, nullptr, nullptr);

    ASSERT_EQ(s.info, 0) << "f = " << s.f;
    EXPECT_LE(std::fabs(s.f - c.value) / std::max(1.0, std::fabs(c.value)), 1e-6) << s.f;
    // The sequence of inner calls: N (Newton) or T (trust region).
    std::string calls;
    for (size_t at = out.find("Start Unconstr. Minimizer"); at != std::string::npos;
         at = out.find("Start Unconstr. Minimizer", at + 1)) {
        const std::string head = out.substr(at, 120);
        calls += head.find("\nPMIN: ") != std::string::npos ? 'N' : 'T';
    }
    ASSERT_EQ((int)calls.size(), s.iresults[0]) << calls;
    const size_t first_tr = calls.find('T');
    ASSERT_NE(first_tr, std::string::npos) << "never switched: " << calls;
    EXPECT_GT(first_tr, 0u) << calls;
    EXPECT_EQ(calls.find('N', first_tr), std::string::npos) << "switched back: " << calls;
    EXPECT_GE(calls.size() - first_tr, 2u) << "the run should go on after the switch: " << calls;

    // Without the switch the same run uses the Newton method throughout.
    fo[10] = 1e-7;
    out.clear();
    selkan_set_output(1, collect, &out);
    Solution n = solve_sdp(p, io, fo);
    selkan_set_output(0, nullptr, nullptr);
    ASSERT_EQ(n.info, 0);
    EXPECT_EQ(count_of(out, "\ndelta             : "), 0);
    if (c.dimacs)
        return;
    // Without error measures ALPHA is reduced only by the rule that also asks for
    // the trust region, and the two runs agree up to it: the first trust-region call
    // is the first call that the Newton-only run makes with a reduced ALPHA (which its
    // step lines print).
    int call = -1, first_reduced = -1;
    for (size_t at = out.find("Start Unconstr. Minimizer"); at != std::string::npos;
         at = out.find("Start Unconstr. Minimizer", at + 1)) {
        call++;
        const size_t a = out.find("(ALPHA=", at);
        if (a != std::string::npos && std::stod(out.substr(a + 7, 12)) < 0.01) {
            first_reduced = call;
            break;
        }
    }
    EXPECT_EQ((int)first_tr, first_reduced) << calls;
}

INSTANTIATE_TEST_SUITE_P(Problems, AlphaminSwitch,
                         ::testing::Values(SwitchCase{"Control1", "control1", 1.7784627142e+01, 0},
                                           SwitchCase{"Qap5", "qap5", -4.36e+02, 0},
                                           SwitchCase{"Control1ErrorMeasures", "control1", 1.7784627142e+01, 1},
                                           // (qap5 with error measures now stops
                                           // before its first ALPHA reduction)
                                           SwitchCase{"Control2ErrorMeasures", "control2", 8.3000000444e+00, 1}),
                         [](const ::testing::TestParamInfo<SwitchCase> &i) { return std::string(i.param.name); });

} // namespace
