// What the two plug-in gateways share: the frame of a call (argument count, the
// BLAS/LAPACK binding held for the call, the output switch, the reading of either
// calling form, the output arrays, the solve and the copying of its results), the
// frame that turns a failed check into one host error raised last, and the
// readers of the problem structure.
//
// Routines:
//   gateway_main(info, nlhs, plhs, nrhs, prhs)      the whole mexFunction
//   multiplier_count(call, constr, mconstr, msizes) -> length of u
//   read_struct_*(call, P, pa)                      fields of the problem structure
//
// A plug-in supplies only what differs: its GatewayInfo with the readers of its
// two calling forms.
#pragma once

#include <cstddef>

#include "core/model/flavor.h"
#include "gateway/host_matrix.h"

namespace pbm {

struct ProblemArrays;

// What distinguishes one plug-in's gateway from the other's.
struct GatewayInfo {
    const char *prefix;      // "SELKAN mex: Error: "
    const char *bare_prefix; // "SELKAN mex: Error"
    int n_ioptions;
    int separate_count;      // number of arguments of the separate form (8 / 9)
    int start_point_arg;     // position of x0 in the separate form
    const Flavor *flavor;    // the solver the call runs
    // Everything but the start point from the separate arguments, in the order the
    // checks run; the output switch is the last argument and read before.
    void (*read_separate)(HostCall &call, const mxArray *prhs[], ProblemArrays &pa);
    // Everything but the start point from the problem structure P.
    void (*read_structure)(HostCall &call, const mxArray *P, ProblemArrays &pa);
};

// The whole entry point of a plug-in. Raises the host error (mexErrMsgTxt) last,
// from a frame that holds only plain data, once every object of the call (arrays,
// binding, outputs of a failed call) has been released.
void gateway_main(const GatewayInfo &info, int nlhs, mxArray *plhs[], int nrhs,
                  const mxArray *prhs[]);

// constr + sum of m_k(m_k+1)/2, checked to fit an int.
int multiplier_count(const HostCall &call, int constr, int mconstr, const int *msizes);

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

} // namespace pbm
