// A long-running process that solves many small problems in a loop must hold its
// memory flat: every solve releases all it allocated, work areas included. Solves
// of three kinds alternate (a dense block, a block the solver treats as sparse, a
// BMI); the resident set size after a warm-up of 1000 solves is compared with the
// one after 3000 more.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bmi_problem.h"
#include "cli/sdpa_format.h"
#include "morvik.h"
#include "selkan.h"

namespace {

const int gateway_ioptions[15] = {1, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const double gateway_foptions[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14,
                                     0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};

// Resident set size in kB, after the allocator has handed its free pages back to the
// system (so that what is measured is what the process holds).
long resident_kb() {
    malloc_trim(0);
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    long size = 0, resident = 0;
    int got = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

template <typename T> const T *data_or_null(const std::vector<T> &v) {
    return v.empty() ? nullptr : v.data();
}
double *data_or_null(std::vector<double> &v) { return v.empty() ? nullptr : v.data(); }

int solve_sdp(const pbm::SdpaProblem &p) {
    std::vector<double> x(p.vars, 0.0), u(pbm::sdpa_u_length(p), 0.0);
    double f = 0.0, fresults[5];
    int info = -1, iresults[4];
    sdp_solve(p.vars, p.constr, p.mconstr, data_or_null(p.msizes), &f, x.data(), nullptr,
              data_or_null(u), data_or_null(p.fobj), data_or_null(p.ci), data_or_null(p.bi_dim),
              data_or_null(p.bi_idx), data_or_null(p.bi_val), data_or_null(p.ai_dim),
              data_or_null(p.ai_idx), data_or_null(p.ai_nzs), data_or_null(p.ai_val),
              data_or_null(p.ai_col), data_or_null(p.ai_row), gateway_ioptions, gateway_foptions,
              iresults, fresults, &info);
    return info;
}

// minimize sum x_i subject to T - diag(x) <= 0 for a tridiagonal T of order n: a
// block with few entries, which the solver factors with its sparse Cholesky.
pbm::SdpaProblem tridiagonal_problem(int n) {
    pbm::SdpaProblem p;
    p.vars = n;
    p.mconstr = 1;
    p.msizes = {n};
    p.fobj.assign(n, 1.0);
    p.ai_dim = {n + 1};
    p.sdpa_struct = {n};
    // constant term T: 2 on the diagonal, -1 beside it
    p.ai_idx.push_back(0);
    int count = 0;
    for (int i = 0; i < n; i++) {
        p.ai_row.push_back(i);
        p.ai_col.push_back(i);
        p.ai_val.push_back(2.0);
        count++;
        if (i + 1 < n) {
            p.ai_row.push_back(i);
            p.ai_col.push_back(i + 1);
            p.ai_val.push_back(-1.0);
            count++;
        }
    }
    p.ai_nzs.push_back(count);
    for (int i = 0; i < n; i++) {
        p.ai_idx.push_back(i + 1);
        p.ai_nzs.push_back(1);
        p.ai_row.push_back(i);
        p.ai_col.push_back(i);
        p.ai_val.push_back(-1.0);
    }
    return p;
}

TEST(Memory, ThousandSolvesHoldResidentMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory in quarantine";
#endif
    selkan_set_output(0, nullptr, nullptr);
    morvik_set_output(0, nullptr, nullptr);
    pbm::SdpaProblem pentagon;
    std::string error;
    ASSERT_TRUE(pbm::sdpa_read_file(std::string(EXAMPLES_DIR) + "/pentagon.dat-s", pentagon,
                                    error))
        << error;
    const pbm::SdpaProblem sparse = tridiagonal_problem(30);
    const bmi::BmiProblem hyperbola = bmi::hyperbola();

    auto solve_one = [&](int k) {
        switch (k % 3) {
        case 0:
            return solve_sdp(pentagon);
        case 1:
            return solve_sdp(sparse);
        default:
            return bmi::solve(hyperbola, {2.0, 0.5}).info;
        }
    };
    // The allocator's heap settles within the warm-up; after it, what it keeps for its
    // own free lists still drifts by up to about 100 kB here.
    const int warm_up = 1000, total = 4000;
    for (int k = 0; k < warm_up; k++)
        ASSERT_EQ(solve_one(k), 0) << "solve " << k;
    const long before = resident_kb();
    ASSERT_GT(before, 0);
    for (int k = warm_up; k < total; k++)
        ASSERT_EQ(solve_one(k), 0) << "solve " << k;
    const long after = resident_kb();
    std::printf("resident memory: %ld kB after %d solves, %ld kB after %d\n", before, warm_up,
                after, total);
    // A leak of one small vector per solve adds about 300 kB over 3000 solves, a
    // work area kept per solve far more.
    EXPECT_LE(after - before, 160) << "resident " << before << " kB after " << warm_up
                                   << " solves, " << after << " kB after " << total;
}

} // namespace
