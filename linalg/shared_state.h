// What one process shares between the solves it runs: the binding of the BLAS and
// LAPACK libraries, the OpenBLAS thread pinning, and the host output switch and
// text sink set by selkan_set_output / morvik_set_output. Everything else a solve
// needs lives in its own context record, so solves can run on several threads at
// once.
//
// The record is guarded by its lock; the bound routine entries are atomic, so the
// wrappers read them without taking the lock. Each deliverable (library, command
// line, plug-in) links its own copy of the core and so has a record of its own.
#pragma once

#include <atomic>
#include <mutex>

#include "base/print.h"

namespace pbm {

enum {
    RT_DPOTRF = 0, RT_DPOTRI, RT_DPOTRS, RT_DGEMM, RT_DTRSM, RT_DTRSV, RT_DCOPY, RT_DSYEVX,
    RT_COUNT
};

struct SharedState {
    std::mutex lock;

    // BLAS/LAPACK: the entry of each routine of the table (null until bound), the
    // library handles, and how many solves (or plug-in calls) hold the binding.
    // The libraries are released only when no solve holds them.
    std::atomic<void *> entries[RT_COUNT];
    // dsyrk, looked up beside the table when it binds (every BLAS has it, but the
    // solver does not depend on it): the tiled factorization's diagonal tiles use it
    // when present, a product in scratch otherwise.
    std::atomic<void *> syrk_entry{nullptr};
    void *lapack_handle = nullptr;
    void *blas_handle = nullptr;
    int bound = 0;
    int blas_users = 0;
    char error[200] = {0}; // message of the last failed binding

    // OpenBLAS held to one thread while solves run: the first solve pins, the last
    // one restores the count it found (0: nothing to restore).
    int pin_users = 0;
    int pin_restore = 0;
    int pinned = 0;       // the threads are ours to set (no user setting in the environment)
    // The program set OpenBLAS's environment itself (the command line, before BLAS was
    // loaded): the count is still ours to set although the environment holds one.
    int claimed = 0;
    // Held while BLAS runs on several threads (the command line's answer check), so that
    // at most one caller at a time raises the thread count.
    std::mutex threaded_section;

    // Threads a solve may use (0: not set; then the environment variable
    // SELKAN_THREADS, else every hardware thread). Read when a call starts.
    int threads = 0;

    // Host output of the C interface: switch (0 silent) and sink (null: standard
    // output). Copied into a solve's context when the call starts.
    int output_switch = 1;
    PrintSink sink = nullptr;
    void *sink_ctx = nullptr;

    SharedState() {
        for (auto &e : entries)
            e.store(nullptr, std::memory_order_relaxed);
    }
};

SharedState &shared_state();

} // namespace pbm
