/*
 * Holds a per-thread countdown; armed with 3, two allocations pass, the third fails, and the hook
 * disarms.
 */
#include "base/alloc_hook.h"

namespace pbm {

namespace {
thread_local int fail_countdown = 0;
} // namespace

void alloc_fail_after(int countdown) { fail_countdown = countdown > 0 ? countdown : 0; }

int alloc_fail_pending() { return fail_countdown; }

bool alloc_injected_failure() { return fail_countdown > 0 && --fail_countdown == 0; }

} // namespace pbm
