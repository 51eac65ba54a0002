// The exported functions of libselkan.so: the SDP entry function and the output
// setter of the C interface.
#include "core/api/driver.h"
#include "selkan.h"

#define SOLVER_EXPORT extern "C" __attribute__((visibility("default")))

// A given uinit is read as constr + mconstr values, one per matrix constraint whatever its order:
// constr = 2 and mconstr = 3 means 5 values.
SOLVER_EXPORT int sdp_solve(int vars, int constr, int mconstr, const int *msizes, double *f,
                            double *x, const double *uinit, double *u, const double *fobj,
                            const double *ci, const int *bi_dim, const int *bi_idx,
                            const double *bi_val, const int *ai_dim, const int *ai_idx,
                            const int *ai_nzs, const double *ai_val, const int *ai_col,
                            const int *ai_row, const int *ioptions, const double *foptions,
                            int *iresults, double *fresults, int *info) {
    // The quadratic and bilinear fields keep their defaults, q_nzs = 0 and null pointers, which
    // marks those groups as empty.
    pbm::SolveArgs a;
    a.vars = vars;
    a.constr = constr;
    a.mconstr = mconstr;
    a.msizes = msizes;
    a.f = f;
    a.x = x;
    a.uinit = uinit;
    a.u = u;
    a.fobj = fobj;
    a.ci = ci;
    a.bi_dim = bi_dim;
    a.bi_idx = bi_idx;
    a.bi_val = bi_val;
    a.ai_dim = ai_dim;
    a.ai_idx = ai_idx;
    a.ai_nzs = ai_nzs;
    a.ai_val = ai_val;
    a.ai_col = ai_col;
    a.ai_row = ai_row;
    a.ioptions = ioptions;
    a.foptions = foptions;
    a.iresults = iresults;
    a.fresults = fresults;
    a.info = info;
    // Returns 0 or -1; the detailed code goes to info when it is non-null, so rejected options
    // give -1 with info 5.
    return pbm::solve_call(pbm::sdp_flavor(), a, pbm::host_output());
}

// A switch of 0 silences output and a null sink selects standard output. Concurrent solves share
// the sink and ctx.
SOLVER_EXPORT void selkan_set_output(int output_switch, selkan_print_fn sink, void *ctx) {
    pbm::set_host_output(output_switch, sink, ctx);
}
