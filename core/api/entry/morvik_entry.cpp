// The exported functions of libmorvik.so: the BMI entry function and the output
// setter of the C interface.
#include "core/api/driver.h"
#include "morvik.h"

// C linkage keeps the exported names unmangled, so a C caller can link to them; default visibility
// keeps them exported even when the library is built with hidden symbols.
#define SOLVER_EXPORT extern "C" __attribute__((visibility("default")))

// The C symbol carries no parameter types, so a caller built against another argument order still
// links and passes the wrong arrays. Keep the order in step with morvik.h.
SOLVER_EXPORT int bmi_solve(int vars, int constr, int mconstr, const int *msizes, double *f,
                            double *x, const double *uinit, double *u, const double *fobj,
                            int q_nzs, const int *q_col, const int *q_row, const double *q_val,
                            const double *ci, const int *bi_dim, const int *bi_idx,
                            const double *bi_val, const int *ai_dim, const int *ai_idx,
                            const int *ai_nzs, const double *ai_val, const int *ai_col,
                            const int *ai_row, const int *ki_dim, const int *ki_idx,
                            const int *kj_idx, const int *ki_nzs, const double *ki_val,
                            const int *ki_col, const int *ki_row, const int *ioptions,
                            const double *foptions, int *iresults, double *fresults,
                            int *info) {
    // the arguments it shares with sdp_solve, then the quadratic and bilinear terms
    pbm::SolveArgs a =
        pbm::sdp_solve_args(vars, constr, mconstr, msizes, f, x, uinit, u, fobj, ci, bi_dim,
                            bi_idx, bi_val, ai_dim, ai_idx, ai_nzs, ai_val, ai_col, ai_row,
                            ioptions, foptions, iresults, fresults, info);
    // sdp_solve_args does not receive these eleven arguments, so they must be filled in before
    // solve_call reads the struct. Many share the type const int *, so the compiler would not
    // catch two of them swapped.
    a.q_nzs = q_nzs;
    a.q_col = q_col;
    a.q_row = q_row;
    a.q_val = q_val;
    a.ki_dim = ki_dim;
    a.ki_idx = ki_idx;
    a.kj_idx = kj_idx;
    a.ki_nzs = ki_nzs;
    a.ki_val = ki_val;
    a.ki_col = ki_col;
    a.ki_row = ki_row;
    // The C signature has no output parameter; host_output() supplies it at each call.
    return pbm::solve_call(pbm::bmi_flavor(), a, pbm::host_output());
}

SOLVER_EXPORT void morvik_set_output(int output_switch, morvik_print_fn sink, void *ctx) {
    pbm::set_host_output(output_switch, sink, ctx);
}
