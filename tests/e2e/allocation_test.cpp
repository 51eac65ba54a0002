// A Newton step allocates nothing: its work storage is sized in the first steps and
// reused, so running more outer steps of a solve makes no more allocations. The count
// is of every malloc in the process (this program's malloc interposes the C
// library's for the solver library too).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/sdpa_format.h"
#include "selkan.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define COUNTS_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define COUNTS_MALLOC 0
#endif
#endif
#ifndef COUNTS_MALLOC
#define COUNTS_MALLOC 1
#endif

#if COUNTS_MALLOC
extern "C" void *__libc_malloc(size_t);
namespace {
long malloc_calls = 0;
}
extern "C" void *malloc(size_t n) {
    ++malloc_calls;
    return __libc_malloc(n);
}
#endif

namespace {

using pbm::SdpaProblem;

struct Count {
    long mallocs = 0;
    int newton = 0;
    int info = -1;
};

Count solve(const SdpaProblem &p, int max_outer) {
    std::vector<double> x(p.vars, 0.0), u(pbm::sdpa_u_length(p) + 1, 0.0);
    int io[15] = {1, max_outer, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    double fo[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};
    int ir[4] = {0, 0, 0, 0};
    double fr[5], f = 0.0;
    Count c;
#if COUNTS_MALLOC
    const long before = malloc_calls;
#endif
    sdp_solve(p.vars, p.constr, p.mconstr, p.msizes.data(), &f, x.data(), nullptr, u.data(),
              p.fobj.data(), p.ci.data(), p.bi_dim.data(), p.bi_idx.data(), p.bi_val.data(),
              p.ai_dim.data(), p.ai_idx.data(), p.ai_nzs.data(), p.ai_val.data(),
              p.ai_col.data(), p.ai_row.data(), io, fo, ir, fr, &c.info);
#if COUNTS_MALLOC
    c.mallocs = malloc_calls - before;
#endif
    c.newton = ir[1];
    return c;
}

// Dense and sparse blocks, linear constraints, dense and sparse Newton matrices, one
// thread and a pool of four (truss2's 34 small blocks have their pairs computed side
// by side on the pool).
TEST(Allocation, MoreOuterStepsMakeNoMoreAllocations) {
#if !COUNTS_MALLOC
    GTEST_SKIP() << "the sanitizer owns malloc";
#endif
    selkan_set_output(0, nullptr, nullptr);
    for (const char *threads : {"1", "4"}) {
        setenv("SELKAN_THREADS", threads, 1);
        for (const char *name : {"control2", "theta2", "mcp100", "arch0", "truss4", "truss2", "qap5"}) {
            SdpaProblem p;
            std::string error;
            ASSERT_TRUE(pbm::sdpa_read_file(std::string(TEST_DATA_DIR) + "/" + name + ".dat-s",
                                            p, error))
                << error;
            solve(p, 3); // the first solve binds BLAS and sizes what stays for the process
            const Count short_run = solve(p, 3), long_run = solve(p, 6);
            SCOPED_TRACE(std::string(name) + ", threads " + threads);
            ASSERT_GT(long_run.newton, short_run.newton + 4);
            // a few allocations may depend on the end of the run (its last step)
            EXPECT_LE(long_run.mallocs, short_run.mallocs + 3)
                << long_run.newton - short_run.newton << " more Newton steps";
        }
    }
    unsetenv("SELKAN_THREADS");
}

} // namespace
