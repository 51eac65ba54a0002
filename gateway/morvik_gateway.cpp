// The morvik plug-in: Octave entry point of the BMI solver.
//
//   [x, info, f, u, iresults, fresults] = morvik(F, c, A, b, x0, blocks, ioptions, foptions, out)
//   [x, info, f, u, iresults, fresults] = morvik(p, out)
//
// Same frame as selkan (gateway_common.h); the objective may have the quadratic
// part x'Fx and the constraint elements may carry bilinear terms (fields K and
// Kidx).
#include "gateway/gateway_common.h"
#include "gateway/host_matrix.h"

namespace pbm {

namespace {

void read_separate(HostCall &call, const mxArray *prhs[], ProblemArrays &pa) {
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
}

void read_structure(HostCall &call, const mxArray *P, ProblemArrays &pa) {
    read_struct_sizes(call, P, pa);
    read_struct_matrices(call, P, pa);
    read_struct_bilinear(call, P, pa);
    read_struct_objective(call, P, pa);
    read_struct_quadratic(call, P, pa);
    read_struct_linear(call, P, pa);
    read_option_fields(call, P, pa.ioptions, pa.foptions);
}

const GatewayInfo kMorvik = {"MORVIK mex: Error: ", "MORVIK mex: Error", 12, 9, 4,
                             &bmi_flavor(), read_separate, read_structure};

} // namespace

} // namespace pbm

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray *plhs[],
                                                                   int nrhs,
                                                                   const mxArray *prhs[]) {
    pbm::gateway_main(pbm::kMorvik, nlhs, plhs, nrhs, prhs);
}
