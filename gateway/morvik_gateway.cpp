// The morvik plug-in: Octave entry point of the BMI solver.
//
//   [x, info, f, u, iresults, fresults] = morvik(F, c, A, b, x0, blocks, ioptions, foptions, out)
//   [x, info, f, u, iresults, fresults] = morvik(p, out)
//
// Same frame as selkan; the objective may have the quadratic part x'Fx and the
// constraint elements may carry bilinear terms (fields K and Kidx).
#include "gateway/gateway_common.h"
#include "gateway/host_matrix.h"
#include "morvik.h"

namespace {

const GatewayInfo kMorvik = {"MORVIK mex: Error: ", "MORVIK mex: Error", 12};

void solve(HostCall &call, OutputGuard &guard, int nlhs, ProblemArrays &pa, double *x) {
    SolverOutputs out;
    create_result_outputs(call, guard, nlhs, multiplier_count(call, pa.constr, pa.mconstr, pa.msizes),
                          out);
    double f = 0.0;
    int info = 0;
    bmi_solve(pa.vars, pa.constr, pa.mconstr, pa.msizes, &f, x, nullptr, out.u, pa.fobj,
              pa.q_nzs, pa.q_col, pa.q_row, pa.q_val, pa.ci, pa.bi_dim, pa.bi_idx, pa.bi_val,
              pa.ai_dim, pa.ai_idx, pa.ai_nzs, pa.ai_val, pa.ai_col, pa.ai_row, pa.ki_dim,
              pa.ki_idx, pa.kj_idx, pa.ki_nzs, pa.ki_val, pa.ki_col, pa.ki_row, pa.ioptions,
              pa.foptions, out.iresults_arg(), out.fresults, &info);
    write_results(nlhs, guard.plhs(), info, f, out);
    guard.dismiss();
}

void separate_form(HostCall &call, int nlhs, mxArray *plhs[], const mxArray *prhs[]) {
    ProblemArrays pa;
    read_output_switch(prhs[8]);
    read_options(call, prhs[6], prhs[7], pa.ioptions, pa.foptions);
    const Objective obj = read_quadratic_objective(call, prhs[0], prhs[1]);
    pa.vars = obj.vars;
    pa.fobj = obj.fobj;
    pa.q_nzs = obj.q_nzs;
    pa.q_col = obj.q_col;
    pa.q_row = obj.q_row;
    pa.q_val = obj.q_val;
    const LinearConstraints lc = read_linear_constraints(call, prhs[2], prhs[3]);
    if (lc.columns > 0 && lc.columns != pa.vars)
        host_fail(call, "Dimensions of linear constraint matrix A do not match the dimensions of F "
                        "and c.");
    pa.take_linear(lc);
    pa.take_blocks(read_bmi_constraint_blocks(call, prhs[5]));
    OutputGuard guard(plhs);
    double *x = create_point_output(call, guard, pa.vars);
    read_start_point(call, prhs[4], x, pa.vars);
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
    read_struct_bilinear(call, P, pa);
    read_struct_objective(call, P, pa);
    read_struct_quadratic(call, P, pa);
    read_struct_linear(call, P, pa);
    read_option_fields(call, P, pa.ioptions, pa.foptions);
    OutputGuard guard(plhs);
    double *x = create_point_output(call, guard, pa.vars);
    copy_double_field(call, P, "x0", pa.vars, x);
    solve(call, guard, nlhs, pa, x);
}

void morvik_body(HostCall &call, int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
    if (nrhs != 9 && (nrhs != 2 || !mxIsStruct(prhs[0])))
        host_fail(call, "Needs %i or 2 parameters", 9);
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
    if (run_gateway(kMorvik, morvik_body, nlhs, plhs, nrhs, prhs, message, sizeof message) != 0)
        mexErrMsgTxt(message);
}
