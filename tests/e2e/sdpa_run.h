// Solving an SDPA file of tests/data through sdp_solve, as the end-to-end tests of the
// inner minimizers do: the problem read by the command line's reader, the solver's
// outputs in one record, the blocks for the independent checks of check.h.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "check.h"
#include "cli/sdpa_format.h"
#include "selkan.h"

namespace sdpa_run {

using pbm::SdpaProblem;

template <typename T> const T *data_or_null(const std::vector<T> &v) { return v.empty() ? nullptr : v.data(); }

struct Solution {
    int status = 0, info = -1;
    double f = 0.0;
    std::vector<double> x, u;
    int iresults[4] = {0, 0, 0, 0};
    double fresults[5] = {0, 0, 0, 0, 0};
};

inline Solution solve_sdp(const SdpaProblem &p, const std::vector<int> &io, const std::vector<double> &fo) {
    Solution s;
    s.x.assign(p.vars, 0.0);
    s.u.assign(pbm::sdpa_u_length(p) + 1, 0.0);
    s.status = sdp_solve(p.vars, p.constr, p.mconstr, data_or_null(p.msizes), &s.f, s.x.data(), nullptr,
                         s.u.data(), p.fobj.data(), data_or_null(p.ci), data_or_null(p.bi_dim),
                         data_or_null(p.bi_idx), data_or_null(p.bi_val), data_or_null(p.ai_dim),
                         data_or_null(p.ai_idx), data_or_null(p.ai_nzs), data_or_null(p.ai_val),
                         data_or_null(p.ai_col), data_or_null(p.ai_row), io.data(), fo.data(), s.iresults,
                         s.fresults, &s.info);
    return s;
}

// tests/data/<name>.dat-s
inline SdpaProblem read_problem(const std::string &name) {
    SdpaProblem p;
    std::string error;
    EXPECT_TRUE(pbm::sdpa_read_file(std::string(TEST_DATA_DIR) + "/" + name + ".dat-s", p, error)) << error;
    return p;
}

inline check::Blocks blocks_of(const SdpaProblem &p) {
    check::Blocks b;
    b.msizes = p.msizes;
    b.ai_dim = p.ai_dim;
    b.ai_idx = p.ai_idx;
    b.ai_nzs = p.ai_nzs;
    b.ai_val = p.ai_val;
    b.ai_col = p.ai_col;
    b.ai_row = p.ai_row;
    return b;
}

// 1 + the largest absolute constant of the data: the scale of the feasibility a
// success must have.
inline double constant_scale(const SdpaProblem &p) {
    double m = 0.0;
    size_t entry = 0, mat = 0;
    for (int k = 0; k < p.mconstr; k++)
        for (int t = 0; t < p.ai_dim[k]; t++, mat++)
            for (int e = 0; e < p.ai_nzs[mat]; e++, entry++)
                if (p.ai_idx[mat] == 0)
                    m = std::max(m, std::fabs(p.ai_val[entry]));
    for (double c : p.ci)
        m = std::max(m, std::fabs(c));
    return 1.0 + m;
}

// Text printed by a solve, collected through the output sink.
inline void collect(const char *text, void *sink) { static_cast<std::string *>(sink)->append(text); }

} // namespace sdpa_run
