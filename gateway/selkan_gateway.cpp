// The selkan plug-in: Octave entry point of the linear SDP solver.
//
//   [x, info, f, u, iresults, fresults] = selkan(c, A, b, x0, blocks, ioptions, foptions, out)
//   [x, info, f, u, iresults, fresults] = selkan(p, out)
//
// The gateway only converts: it checks and flattens the host arrays, creates the
// outputs, calls sdp_solve and copies the result code, f and the counts back.
#include "gateway/gateway_common.h"
#include "gateway/host_matrix.h"
#include "selkan.h"

namespace {

const GatewayInfo kSelkan = {"SELKAN mex: Error: ", "SELKAN mex: Error", 15};

void solve(HostCall &call, OutputGuard &guard, int nlhs, ProblemArrays &pa, double *x) {
    SolverOutputs out;
    create_result_outputs(call, guard, nlhs, multiplier_count(call, pa.constr, pa.mconstr, pa.msizes),
                          out);
    double f = 0.0;
    int info = 0;
    // The status is not looked at: the result code says everything.
    sdp_solve(pa.vars, pa.constr, pa.mconstr, pa.msizes, &f, x, nullptr, out.u, pa.fobj, pa.ci,
              pa.bi_dim, pa.bi_idx, pa.bi_val, pa.ai_dim, pa.ai_idx, pa.ai_nzs, pa.ai_val,
              pa.ai_col, pa.ai_row, pa.ioptions, pa.foptions, out.iresults_arg(), out.fresults,
              &info);
    write_results(nlhs, guard.plhs(), info, f, out);
    guard.dismiss();
}

void separate_form(HostCall &call, int nlhs, mxArray *plhs[], const mxArray *prhs[]) {
    ProblemArrays pa;
    read_output_switch(prhs[7]);
    read_options(call, prhs[5], prhs[6], pa.ioptions, pa.foptions);
    const Objective obj = read_objective(call, prhs[0]);
    pa.vars = obj.vars;
    pa.fobj = obj.fobj;
    const LinearConstraints lc = read_linear_constraints(call, prhs[1], prhs[2]);
    if (lc.columns > 0 && lc.columns != pa.vars)
        host_fail(call, "Dimensions of linear constraint matrix A do not match the dimensions c.");
    pa.take_linear(lc);
    pa.take_blocks(read_constraint_blocks(call, prhs[4]));
    OutputGuard guard(plhs);
    double *x = create_point_output(call, guard, pa.vars);
    read_start_point(call, prhs[3], x, pa.vars);
    solve(call, guard, nlhs, pa, x);
}

void structure_form(HostCall &call, int nlhs, mxArray *plhs[], const mxArray *prhs[]) {
    ProblemArrays pa;
    read_output_switch(prhs[1]);
    const mxArray *P = prhs[0];
    if (!mxIsStruct(P))
        host_fail(call, "First argument: the p-struct, is not a structure");
    read_struct_sizes(call, P, pa);
    read_struct_matrices(call, P, pa);
    read_struct_objective(call, P, pa);
    read_struct_linear(call, P, pa);
    read_option_fields(call, P, pa.ioptions, pa.foptions);
    OutputGuard guard(plhs);
    double *x = create_point_output(call, guard, pa.vars);
    copy_double_field(call, P, "x0", pa.vars, x);
    solve(call, guard, nlhs, pa, x);
}

void selkan_body(HostCall &call, int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
    if (nrhs != 8 && (nrhs != 2 || !mxIsStruct(prhs[0])))
        host_fail(call, "Needs %i or 2 parameters", 8);
    BlasBinding binding;
    install_host_sink();
    if (nrhs == 2)
        structure_form(call, nlhs, plhs, prhs);
    else
        separate_form(call, nlhs, plhs, prhs);
}

} // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray *plhs[],
                                                                   int nrhs,
                                                                   const mxArray *prhs[]) {
    // Only plain data lives in this frame: the host error may leave it without
    // running destructors, and everything of the call is already released.
    char message[1024];
    if (run_gateway(kSelkan, selkan_body, nlhs, plhs, nrhs, prhs, message, sizeof message) != 0)
        mexErrMsgTxt(message);
}
