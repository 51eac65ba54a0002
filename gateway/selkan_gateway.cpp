// The selkan plug-in: Octave entry point of the linear SDP solver.
//
//   [x, info, f, u, iresults, fresults] = selkan(c, A, b, x0, blocks, ioptions, foptions, out)
//   [x, info, f, u, iresults, fresults] = selkan(p, out)
//
// The gateway only converts: it checks and flattens the host arrays, creates the
// outputs, runs the solver and copies the result code, f and the counts back. The
// frame is the one both plug-ins share (gateway_common.h); this file holds the
// readers of selkan's two calling forms.
#include "gateway/gateway_common.h"
#include "gateway/host_matrix.h"

namespace pbm {

namespace {

void read_separate(HostCall &call, const mxArray *prhs[], ProblemArrays &pa) {
    read_options(call, prhs[5], prhs[6], pa.ioptions, pa.foptions);
    const Objective obj = read_objective(call, prhs[0]);
    pa.vars = obj.vars;
    pa.fobj = obj.fobj;
    const LinearConstraints lc = read_linear_constraints(call, prhs[1], prhs[2]);
    if (lc.columns > 0 && lc.columns != pa.vars)
        host_fail(call, "Dimensions of linear constraint matrix A do not match the dimensions c.");
    pa.take_linear(lc);
    pa.take_blocks(read_constraint_blocks(call, prhs[4]));
}

void read_structure(HostCall &call, const mxArray *P, ProblemArrays &pa) {
    read_struct_sizes(call, P, pa);
    read_struct_matrices(call, P, pa);
    read_struct_objective(call, P, pa);
    read_struct_linear(call, P, pa);
    read_option_fields(call, P, pa.ioptions, pa.foptions);
}

const GatewayInfo kSelkan = {"SELKAN mex: Error: ", "SELKAN mex: Error", 15, 8, 3,
                             &sdp_flavor(), read_separate, read_structure};

} // namespace

} // namespace pbm

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray *plhs[],
                                                                   int nrhs,
                                                                   const mxArray *prhs[]) {
    pbm::gateway_main(pbm::kSelkan, nlhs, plhs, nrhs, prhs);
}
