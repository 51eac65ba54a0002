// The memory check of a run: the limit is read once, at the run's first check, and
// kept for the later ones. (The memory available, read again after the run had
// allocated its blocks, had shrunk by the run's own storage: a run refused only at its
// second check, after taking gigabytes for tens of seconds, or not at all.)
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/outer/outer.h"
#include "base/errors.h"

namespace {

using namespace pbm;

struct LimitVariable {
    explicit LimitVariable(const char *value) { setenv("SELKAN_MAX_MEMORY", value, 1); }
    ~LimitVariable() { unsetenv("SELKAN_MAX_MEMORY"); }
};

const double MB = 1024.0 * 1024.0;

TEST(MemoryCheck, LimitReadAtTheFirstCheckHoldsForTheRun) {
    SolveContext ctx;
    const double doubles = 4.0 * MB / 8.0; // a 4 MB Newton matrix
    {
        LimitVariable limit("64M");
        EXPECT_NO_THROW(memory_check(ctx, doubles, false));
    }
    {
        // what the run may use does not change under it
        LimitVariable limit("1M");
        EXPECT_NO_THROW(memory_check(ctx, doubles, false));
    }
    // a new run reads the limit afresh
    SolveContext next;
    LimitVariable limit("1M");
    try {
        memory_check(next, doubles, false);
        ADD_FAILURE() << "a 4 MB run passed a 1 MB limit";
    } catch (const SolverError &e) {
        EXPECT_EQ(e.number(), ERR_MEMORY);
    }
}

TEST(MemoryCheck, EstimateGrowsWithTheNewtonMatrix) {
    SolveContext ctx;
    EXPECT_LT(memory_estimate(ctx, 0.0), memory_estimate(ctx, 1e6));
    EXPECT_DOUBLE_EQ(memory_estimate(ctx, 1e6) - memory_estimate(ctx, 0.0), 8e6);
}

} // namespace
