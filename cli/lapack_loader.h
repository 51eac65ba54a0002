// LAPACK's dsyevr for the command line's check of an answer, found at run time in the
// LAPACK library the solver binds (liblapack.so.3) instead of linked at load.
//
// Linked at load, OpenBLAS starts its threads before main runs, one per core, and they
// spin for a while after start-up: on a loaded machine a solve of a small problem took
// twice as long. Loaded later, it starts with the thread count main has set.
#pragma once

#include <string>

#include "cli/dimacs_check.h"

namespace pbm {

// The routine, or null with the reason in `error`.
DsyevrFn load_dsyevr(std::string &error);

// Before anything loads BLAS: when the user set no thread count for it (the
// variables OpenBLAS reads), sets OpenBLAS to start with one thread and tells the
// solver that the count is still its own to raise for a large factorization; and,
// when the user set no thread timeout either, has OpenBLAS's idle workers sleep at
// once (then the solver threads factorizations from a lower order).
void start_blas_with_one_thread();

} // namespace pbm
