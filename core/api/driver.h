// The solver driver behind the entry functions sdp_solve and bmi_solve.
//
// Routines:
//   solve_call(flavor, args, output) -> 0 or -1     one call of an entry function
//   set_host_output(switch, sink, ctx)               the C interface's output setter
//   host_output() -> HostOutput                      the setting a call starts with
//
// Every call creates its own solve context, so calls may run on several threads
// at once. What stays process-wide is the record of linalg/shared_state.h: the
// BLAS/LAPACK binding, the OpenBLAS thread pinning and the output setting of the C
// interface (which a call copies when it starts; the plug-ins pass their own).
#pragma once

#include "base/print.h"
#include "core/model/flavor.h"

namespace pbm {

// When a run that solves its Newton systems by conjugate gradients with the direct
// fallback gives them up and starts again with Cholesky: after `failures` directions
// that ran into the CG iteration limit within one inner minimization, of the first
// outer step only or of any, for min_vars < vars < max_vars. The entry functions keep
// the defaults (the fifth failure in the first outer step, 2000 < vars < 10000); the
// command line passes its own rule with its choice of the Newton solver.
// With failed_factor, a fallback whose factorization fails (a Newton matrix that the
// fallback's shift leaves indefinite) starts the run again with Cholesky too, where
// the entry functions end the call with the error "Cholesky factorization failed.".
struct CgRestartRule {
    int failures = 5;
    bool first_outer_only = true;
    int min_vars = 2000, max_vars = 10000;
    bool failed_factor = false;
};

// The arguments of either entry function; sdp_solve leaves the quadratic and
// bilinear groups empty.
struct SolveArgs {
    int vars = 0, constr = 0, mconstr = 0;
    const int *msizes = nullptr;
    double *f = nullptr, *x = nullptr;
    const double *uinit = nullptr;
    double *u = nullptr;
    const double *fobj = nullptr;
    int q_nzs = 0;
    const int *q_col = nullptr, *q_row = nullptr;
    const double *q_val = nullptr;
    const double *ci = nullptr;
    const int *bi_dim = nullptr, *bi_idx = nullptr;
    const double *bi_val = nullptr;
    const int *ai_dim = nullptr, *ai_idx = nullptr, *ai_nzs = nullptr;
    const double *ai_val = nullptr;
    const int *ai_col = nullptr, *ai_row = nullptr;
    const int *ki_dim = nullptr, *ki_idx = nullptr, *kj_idx = nullptr, *ki_nzs = nullptr;
    const double *ki_val = nullptr;
    const int *ki_col = nullptr, *ki_row = nullptr;
    const int *ioptions = nullptr;
    const double *foptions = nullptr;
    int *iresults = nullptr;
    double *fresults = nullptr;
    int *info = nullptr;
    const CgRestartRule *cg_restart = nullptr; // null: the entry functions' rule
};

// The arguments of sdp_solve, in its order, as the driver's record (no quadratic or
// bilinear terms, no restart rule of the caller's own).
SolveArgs sdp_solve_args(int vars, int constr, int mconstr, const int *msizes, double *f,
                         double *x, const double *uinit, double *u, const double *fobj,
                         const double *ci, const int *bi_dim, const int *bi_idx,
                         const double *bi_val, const int *ai_dim, const int *ai_idx,
                         const int *ai_nzs, const double *ai_val, const int *ai_col,
                         const int *ai_row, const int *ioptions, const double *foptions,
                         int *iresults, double *fresults, int *info);

// Host output of one call: switch (0 silent) and text sink (null: standard output).
struct HostOutput {
    int output_switch = 1;
    PrintSink sink = nullptr;
    void *sink_ctx = nullptr;
};

// How the call treats the BLAS/LAPACK binding when it ends: the C libraries and the
// command line keep it for the process, the plug-ins release it when no other
// call holds it.
enum BindingUse { BINDING_KEEP = 0, BINDING_RELEASE = 1 };

// One call of an entry function: validates and stores the options, builds the
// problem model and runs the outer method, each failure turned into the result
// code (written to args.info). Returns 0 on success, -1 otherwise. Nothing is
// thrown out of it. `threads` (0: solve_threads()) bounds the threads of the
// solve's pool; the answer does not depend on it.
int solve_call(const Flavor &flavor, const SolveArgs &args, const HostOutput &output,
               BindingUse binding = BINDING_KEEP, int threads = 0);

void set_host_output(int output_switch, PrintSink sink, void *sink_ctx);
HostOutput host_output();

// Threads a solve of this process may use: n >= 1 sets the count, 0 goes back to the
// default (the environment variable SELKAN_THREADS when it holds a positive count,
// otherwise every hardware thread). solve_threads() is the count in force.
void set_solve_threads(int n);
int solve_threads();

} // namespace pbm
