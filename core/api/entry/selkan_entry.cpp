// The exported functions of libselkan.so: the SDP entry function and the output
// setter of the C interface.
#include "core/api/driver.h"
#include "selkan.h"

// Without C linkage the names would be mangled and a C caller could not resolve them.
#define SOLVER_EXPORT extern "C" __attribute__((visibility("default")))

// Takes no quadratic or bilinear arrays, so every argument goes through sdp_solve_args. Reordering
// parameters breaks existing callers without a link error.
SOLVER_EXPORT int sdp_solve(int vars, int constr, int mconstr, const int *msizes, double *f,
                            double *x, const double *uinit, double *u, const double *fobj,
                            const double *ci, const int *bi_dim, const int *bi_idx,
                            const double *bi_val, const int *ai_dim, const int *ai_idx,
                            const int *ai_nzs, const double *ai_val, const int *ai_col,
                            const int *ai_row, const int *ioptions, const double *foptions,
                            int *iresults, double *fresults, int *info) {
    // Can be const, unlike in bmi_solve, because nothing is added after the shared arguments are
    // packed.
    const pbm::SolveArgs a =
        pbm::sdp_solve_args(vars, constr, mconstr, msizes, f, x, uinit, u, fobj, ci, bi_dim,
                            bi_idx, bi_val, ai_dim, ai_idx, ai_nzs, ai_val, ai_col, ai_row,
                            ioptions, foptions, iresults, fresults, info);
    // The flavor is what tells the shared driver which of the two solvers is calling; its int
    // result is returned unchanged.
    return pbm::solve_call(pbm::sdp_flavor(), a, pbm::host_output());
}

// The sink and its ctx are passed on as given; ctx is not read here.
SOLVER_EXPORT void selkan_set_output(int output_switch, selkan_print_fn sink, void *ctx) {
    pbm::set_host_output(output_switch, sink, ctx);
}
