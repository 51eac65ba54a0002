// The context of one solve, as the problem setup and the problem callbacks see it:
// the message buffer and output level, the random source, the work records of the
// dense and sparse Cholesky operations, the flavor, the effective options and the
// problem model.
//
// A solve's context is one record created by the driver and passed down by
// reference; each layer of the core extends the one below it with its own state
// (ModelContext <- AuglagContext <- InnerContext <- SolveContext), and every routine
// takes the context of its own layer as its first parameter. Two solves with two
// contexts share nothing but the process-wide record of linalg/shared_state.h.
//
// Lifetime: the work areas grow while the solve runs and are released when the
// context is destroyed; the problem model is released by the end of the run
// (pbm_cleanup) and, should a failed setup have left one, by the destructor.
#pragma once

#include "base/print.h"
#include "base/random.h"
#include "base/thread_pool.h"
#include "core/model/flavor.h"
#include "core/model/options.h"
#include "core/model/problem_model.h"
#include "linalg/dense_cholesky.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

namespace pbm {

struct ModelContext {
    PrintState print;
    RandState rand;
    DenseCholState dense_chol;
    SparseCholeskyWork sparse_chol;
    const Flavor *flavor = &sdp_flavor();
    OptionState opt;
    ProblemModel model;
    // The solve's threads (null: the calling thread alone). The driver owns it.
    ThreadPool *pool = nullptr;

    ModelContext();
    ~ModelContext();
    ModelContext(const ModelContext &) = delete;
    ModelContext &operator=(const ModelContext &) = delete;
};

} // namespace pbm
