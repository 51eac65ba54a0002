// SDPLIB problems solved through the public C interface of libselkan.so with the
// default options of the Octave gateway. A solved problem must report result code
// 0, match the reference objective within the tolerance of tests/data/README.md and
// return a point that is feasible when checked independently (eigenvalues of every
// A_k(x) by LAPACK, every g_i(x)). The two infeasible problems must not report
// success.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "check.h"
#include "cli/sdpa_format.h"
#include "sdpa_run.h"
#include "selkan.h"

using namespace pbm;

namespace {

struct Reference {
    const char *name;
    double value;     // reference optimal value (NAN: infeasible problem)
    double tolerance; // on |f - ref| / max(1, |ref|)
    bool dimacs = false; // stop on the DIMACS error measures (ioptions(11) = 1)
};

const Reference references[] = {
    {"arch0", 5.665173e-01, 1e-6},       {"control1", 1.7784627142e+01, 1e-6},
    {"control2", 8.3000000444e+00, 1e-6}, {"gpp100", -4.4943550633e+01, 1e-6},
    {"hinf1", 2.03264e+00, 1e-4},         {"hinf2", 1.09671e+01, 1e-4},
    {"mcp100", 2.2615735173e+02, 1e-6},   {"qap5", -4.3600000000e+02, 1e-6},
    {"theta1", 2.3000000000e+01, 1e-6},   {"theta2", 3.2879169054e+01, 1e-6},
    {"truss1", -8.9999963000e+00, 1e-6},  {"truss2", -1.2338036000e+02, 1e-6},
    {"truss4", -9.0099963000e+00, 1e-6},  {"infp1", NAN, 0.0},
    {"infd1", NAN, 0.0},
    // Runs that used to end as a success short of feasibility (a stop by the strike
    // rule at 7.6e-5, and by the relaxed sums of the error measures at 1.2e-5).
    {"truss7", -9.0000142119e+02, 1e-6},  {"truss7", -9.0000142119e+02, 1e-6, true},
    {"control3", 1.3633266477e+01, 1e-6, true},
};

// Defaults of the Octave gateway: ioptions = (1, 50, 100, 0, ...), foptions as there.
const int gateway_ioptions[15] = {1, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const double gateway_foptions[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14,
                                     0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};

// The point must satisfy every constraint to this tolerance relative to 1 + the
// largest absolute constant of the data.
const double FEASIBILITY_TOL = 1e-6;

using sdpa_run::blocks_of;
using sdpa_run::constant_scale;
using sdpa_run::data_or_null;
using sdpa_run::Solution;

Solution solve(const SdpaProblem &p, bool dimacs) {
    int ioptions[15];
    std::copy(gateway_ioptions, gateway_ioptions + 15, ioptions);
    ioptions[10] = dimacs ? 1 : 0;
    Solution s;
    s.x.assign(p.vars, 0.0);
    s.u.assign(sdpa_u_length(p), 0.0);
    s.status = sdp_solve(p.vars, p.constr, p.mconstr, data_or_null(p.msizes), &s.f, s.x.data(),
                         nullptr, s.u.empty() ? nullptr : s.u.data(), p.fobj.data(), data_or_null(p.ci),
                         data_or_null(p.bi_dim), data_or_null(p.bi_idx), data_or_null(p.bi_val),
                         data_or_null(p.ai_dim), data_or_null(p.ai_idx), data_or_null(p.ai_nzs),
                         data_or_null(p.ai_val), data_or_null(p.ai_col), data_or_null(p.ai_row),
                         ioptions, gateway_foptions, s.iresults, s.fresults, &s.info);
    return s;
}

class Sdplib : public ::testing::TestWithParam<Reference> {};

TEST_P(Sdplib, SolvesToReference) {
    const Reference &ref = GetParam();
    SdpaProblem p;
    std::string error;
    ASSERT_TRUE(sdpa_read_file(std::string(TEST_DATA_DIR) + "/" + ref.name + ".dat-s", p, error))
        << error;
    selkan_set_output(0, nullptr, nullptr);
    Solution s = solve(p, ref.dimacs);

    if (std::isnan(ref.value)) {
        EXPECT_NE(s.info, 0) << ref.name << " is infeasible but was reported solved, f = " << s.f;
        EXPECT_EQ(s.status, -1);
        return;
    }

    ASSERT_EQ(s.info, 0) << "result code; f = " << s.f;
    EXPECT_EQ(s.status, 0);
    double rel = std::fabs(s.f - ref.value) / std::max(1.0, std::fabs(ref.value));
    EXPECT_LE(rel, ref.tolerance) << "f = " << s.f << ", reference " << ref.value;

    const check::Blocks b = blocks_of(p);
    const double feasibility_tol = FEASIBILITY_TOL * constant_scale(p);
    EXPECT_LE(check::largest_block_eigenvalue(b, s.x.data()), feasibility_tol);
    EXPECT_LE(check::largest_linear_value(p.bi_dim, p.bi_idx, p.bi_val, p.ci, s.x.data()),
              feasibility_tol);

    // The objective returned is the objective of the point returned.
    double fx = 0.0;
    for (int j = 0; j < p.vars; j++)
        fx += p.fobj[j] * s.x[j];
    EXPECT_NEAR(s.f, fx, 1e-9 * std::max(1.0, std::fabs(fx)));
    EXPECT_GE(s.iresults[0], 1);
    EXPECT_GE(s.iresults[1], s.iresults[0] - 1);

    RecordProperty("f", std::to_string(s.f));
    RecordProperty("outer", s.iresults[0]);
    RecordProperty("inner", s.iresults[1]);
}

INSTANTIATE_TEST_SUITE_P(All, Sdplib, ::testing::ValuesIn(references),
                         [](const ::testing::TestParamInfo<Reference> &info) {
                             return std::string(info.param.name) +
                                    (info.param.dimacs ? "_dimacs" : "");
                         });

} // namespace
