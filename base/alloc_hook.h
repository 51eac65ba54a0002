// Allocation-failure injection, so that tests can walk the paths of exhausted
// memory. Every allocation of the containers and of the sparse Cholesky package
// asks alloc_injected_failure() first.
//
// The countdown belongs to the calling thread: a test that arms it affects only
// the solve running on its own thread. It is a test hook, not state of a solve;
// outside tests it stays 0 and costs one thread-local read per allocation.
#pragma once

namespace pbm {

// While `countdown` is positive every allocation counts it down, and the
// allocation that brings it to 0 fails. 0 disables it.
void alloc_fail_after(int countdown);
// Allocations still to go before the injected failure (0: none pending or done).
int alloc_fail_pending();
// Counts one allocation; true when this allocation must fail.
bool alloc_injected_failure();

} // namespace pbm
