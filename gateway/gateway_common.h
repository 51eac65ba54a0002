// What the two plug-in gateways share: the frame that turns a failed check into
// one host error raised last, the BLAS/LAPACK binding held for one call, the text
// sink, and the output arrays.
//
// Routines:
//   run_gateway(call_info, body, nlhs, plhs, nrhs, prhs, message, size) -> 0 / 1
//   install_host_sink()
//   multiplier_count(call, constr, mconstr, msizes) -> length of u
//   create_point_output(call, guard, vars) -> x values
//   create_result_outputs(call, guard, nlhs, ulen, out)
//   write_results(nlhs, plhs, info, f, out)
#pragma once

#include <cstddef>

#include "gateway/host_matrix.h"

// Binds the BLAS/LAPACK routine table for the call and releases it when the call
// ends, normally or through a failed check. A failed binding ends the call with
// the binding's own message ("Could not open libmwlapack", ...).
class BlasBinding {
public:
    BlasBinding();
    ~BlasBinding();
    BlasBinding(const BlasBinding &) = delete;
    BlasBinding &operator=(const BlasBinding &) = delete;

private:
    int threads_ = 0; // BLAS thread count to restore at the end of the call
};

// Destroys the output arrays the call created unless the call got through to the
// end (dismiss), so that a failed check returns nothing.
class OutputGuard {
public:
    explicit OutputGuard(mxArray **plhs) : plhs_(plhs) {}
    ~OutputGuard();
    mxArray **plhs() const { return plhs_; }
    void created(int slots) { created_ = slots; } // plhs[0 .. slots-1] are ours
    void dismiss() { created_ = 0; }
    OutputGuard(const OutputGuard &) = delete;
    OutputGuard &operator=(const OutputGuard &) = delete;

private:
    mxArray **plhs_;
    int created_ = 0;
};

// The arrays handed to the solver for its results; null when not requested.
struct SolverOutputs {
    double *x = nullptr;
    double *u = nullptr;
    double *fresults = nullptr;
    int iresults[4] = {0, 0, 0, 0};
    bool want_iresults = false;
    int *iresults_arg() { return want_iresults ? iresults : nullptr; }
};

struct GatewayInfo {
    const char *prefix;      // "SELKAN mex: Error: "
    const char *bare_prefix; // "SELKAN mex: Error"
    int n_ioptions;
};

typedef void (*GatewayBody)(HostCall &call, int nlhs, mxArray *plhs[], int nrhs,
                            const mxArray *prhs[]);

// Runs `body` with a fresh HostCall. Returns 0 on success; 1 with the host error
// text in `message` when a check failed or anything was thrown. Every object of
// the call is destroyed (arrays freed, binding released) before it returns, so
// the caller can raise the host error at once.
int run_gateway(const GatewayInfo &info, GatewayBody body, int nlhs, mxArray *plhs[], int nrhs,
                const mxArray *prhs[], char *message, std::size_t size) noexcept;

// Routes the core's text to the Octave command window (mexPrintf).
void install_host_sink();

// constr + sum of m_k(m_k+1)/2, checked to fit an int.
int multiplier_count(const HostCall &call, int constr, int mconstr, const int *msizes);

// plhs[0], vars x 1 (created in every call).
double *create_point_output(const HostCall &call, OutputGuard &guard, int vars);
// plhs[1] .. plhs[5] as far as nlhs asks; u of length ulen, iresults 4, fresults 5.
void create_result_outputs(const HostCall &call, OutputGuard &guard, int nlhs, int ulen,
                           SolverOutputs &out);
void write_results(int nlhs, mxArray *plhs[], int info, double f, const SolverOutputs &out);

// The flat problem arrays of one call, as the entry functions take them; the
// quadratic and bilinear groups stay empty for selkan. The option vectors start
// as the defaults, fresh in every call.
struct ProblemArrays {
    int vars = 0, constr = 0, mconstr = 0;
    const int *msizes = nullptr;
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
    int ioptions[15] = {1, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    double foptions[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};

    void take_blocks(const BlockData &bd);
    void take_linear(const LinearConstraints &lc);
};

// Readers of the problem structure P (structure form), in the order the gateways
// call them; integer fields become arrays owned by the call.
void read_struct_sizes(HostCall &call, const mxArray *P, ProblemArrays &pa);      // vars, constr, mconstr
void read_struct_matrices(HostCall &call, const mxArray *P, ProblemArrays &pa);   // msizes, ai_*
void read_struct_bilinear(HostCall &call, const mxArray *P, ProblemArrays &pa);   // ki_*, kj_idx
void read_struct_objective(HostCall &call, const mxArray *P, ProblemArrays &pa);  // fobj
void read_struct_quadratic(HostCall &call, const mxArray *P, ProblemArrays &pa);  // q_* (optional)
void read_struct_linear(HostCall &call, const mxArray *P, ProblemArrays &pa);     // bi_*, ci
