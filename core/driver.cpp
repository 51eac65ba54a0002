// The solver driver behind the two entry functions sdp_solve and bmi_solve: wraps
// the caller's vectors, resets the run state, validates and stores the options,
// builds the problem model and runs the outer method, each under a catch scope,
// and turns every failure into the result code. No exception leaves this file.
#include <new>

#include "core/callbacks.h"
#include "core/flavor.h"
#include "core/options.h"
#include "core/outer.h"
#include "core/problem_model.h"
#include "core/run_state.h"
#include "linalg/dense_kernels.h"
#include "linalg/errors.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"
#include "morvik.h"
#include "selkan.h"

#define SOLVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The arguments of either entry function; sdp_solve leaves the quadratic and
// bilinear groups empty.
struct SolveArgs {
    int vars, constr, mconstr;
    const int *msizes;
    double *f, *x;
    const double *uinit;
    double *u;
    const double *fobj;
    int q_nzs;
    const int *q_col, *q_row;
    const double *q_val;
    const double *ci;
    const int *bi_dim, *bi_idx;
    const double *bi_val;
    const int *ai_dim, *ai_idx, *ai_nzs;
    const double *ai_val;
    const int *ai_col, *ai_row;
    const int *ki_dim, *ki_idx, *kj_idx, *ki_nzs;
    const double *ki_val;
    const int *ki_col, *ki_row;
    const int *ioptions;
    const double *foptions;
    int *iresults;
    double *fresults;
    int *info;
};

// The driver's two vectors: wrappers of the caller's arrays (released as records
// only) or vectors of its own (released with their storage).
struct DriverVectors {
    Vec x_wrap{0, 0, nullptr}, u_wrap{0, 0, nullptr};
    Vec *x = nullptr, *uinit = nullptr;
    bool own_x = false, own_u = false;

    ~DriverVectors() {
        if (own_x)
            v_free(x);
        if (own_u)
            v_free(uinit);
    }
};

void make_vectors(const SolveArgs &a, DriverVectors &dv) {
    if (a.x && a.vars >= 0) {
        dv.x_wrap = Vec{a.vars, a.vars, a.x};
        dv.x = &dv.x_wrap;
    } else {
        dv.x = v_get(a.vars); // raises 6 for a negative size
        dv.own_x = true;
    }
    int n = a.constr + a.mconstr;
    if (a.uinit && a.constr >= 0 && a.mconstr >= 0) {
        dv.u_wrap = Vec{n, n, const_cast<double *>(a.uinit)};
        dv.uinit = &dv.u_wrap;
    } else {
        dv.uinit = v_get(n);
        dv.own_u = true;
    }
}

struct BlasThreads {
    int previous = blas_threads_pin();
    ~BlasThreads() { blas_threads_restore(previous); }
};

// Failures that do not come through err_raise (the standard library running out of
// memory, for example) print like a raised error and take its result code.
int report_foreign_failure(int number) {
    if (print_state().output_level >= 1) {
        print_error(msg_format("\n%s\n\n", err_message(number)));
        print_text(msg_format("%s", print_state().failure_line));
    }
    return err_result_code(number);
}

int caught_code() {
    int code = error_state().result_code;
    return code != 0 ? code : 7;
}

// Runs one guarded step; returns 0 or the result code of the failure.
template <typename Step> int guarded(Step step) {
    int previous = err_set_mode(ERR_MODE_JUMP);
    int code = 0;
    try {
        step();
    } catch (const SolverError &) {
        code = caught_code();
    } catch (const std::bad_alloc &) {
        code = report_foreign_failure(13);
    } catch (...) {
        code = report_foreign_failure(0);
    }
    err_set_mode(previous);
    return code;
}

int solve(const Flavor &flavor, const SolveArgs &a) {
    error_state().result_code = 0;
    PrintState &ps = print_state();
    ps.failure_line = flavor.failure_line;
    // Until the options are validated, text is printed under the caller's output
    // level (0 without ioptions): a silent call stays silent even when it fails early.
    ps.output_level = a.ioptions ? a.ioptions[3] : 0;

    DriverVectors dv;
    int code = guarded([&] { make_vectors(a, dv); });
    if (code != 0)
        return code;

    run_state_reset(&flavor, a.vars, a.constr, a.mconstr);
    options_reset(flavor.n_ioptions);
    dense_chol_reset();
    sparse_chol_reset();
    model_clear();

    // Without an ioptions vector the solver defaults apply (as for ioptions(1) = 0).
    if (options_validate(a.ioptions) != 0)
        return 5;
    // The setup computes the error normalizers when ioptions(1) and ioptions(11)
    // ask for the error measures, before the options are stored.
    iopt(1) = a.ioptions ? a.ioptions[0] : 0;
    iopt(11) = a.ioptions ? a.ioptions[10] : 0;

    if (ensure_blas_lapack() != 0) {
        if (ps.output_level >= 1) {
            print_error(msg_format("\n%s\n\n", blas_state().error));
            print_text(msg_format("%s", flavor.failure_line));
        }
        return 7;
    }
    // One BLAS thread while the run lasts (see blas_threads_pin), restored on every
    // way out of this function.
    BlasThreads threads;

    code = guarded([&] {
        init_data(a.vars, a.constr, a.mconstr, a.msizes, a.fobj, a.q_nzs, a.q_col, a.q_row,
                  a.q_val, a.ci, a.bi_dim, a.bi_idx, a.bi_val, a.ai_dim, a.ai_idx, a.ai_nzs,
                  a.ai_val, a.ai_col, a.ai_row, a.ki_dim, a.ki_idx, a.kj_idx, a.ki_nzs,
                  a.ki_val, a.ki_col, a.ki_row);
    });
    if (code != 0) {
        // The partly built model would otherwise be dropped by the next call.
        model_release();
        return code;
    }

    code = guarded([&] {
        options_store(a.ioptions, a.foptions, model().has_bilinear);
        const OptionState &o = option_state();
        pbm(model_callbacks(), nullptr, dv.x, dv.uinit, o.U0, o.P0, a.u, a.f, a.iresults,
            a.fresults);
    });
    if (code != 0)
        pbm_cleanup();
    return code;
}

int entry(const Flavor &flavor, const SolveArgs &a) {
    int code;
    try {
        code = solve(flavor, a);
    } catch (...) {
        // Nothing may leave the C interface; solve() guards its steps, so this is
        // the last line of defence only.
        code = 7;
    }
    if (a.info)
        *a.info = code;
    return code == 0 ? 0 : -1;
}

} // namespace

SOLVER_EXPORT int sdp_solve(int vars, int constr, int mconstr, const int *msizes, double *f,
                            double *x, const double *uinit, double *u, const double *fobj,
                            const double *ci, const int *bi_dim, const int *bi_idx,
                            const double *bi_val, const int *ai_dim, const int *ai_idx,
                            const int *ai_nzs, const double *ai_val, const int *ai_col,
                            const int *ai_row, const int *ioptions, const double *foptions,
                            int *iresults, double *fresults, int *info) {
    SolveArgs a{vars,    constr,  mconstr, msizes,  f,       x,        uinit,    u,
                fobj,    0,       nullptr, nullptr, nullptr, ci,       bi_dim,   bi_idx,
                bi_val,  ai_dim,  ai_idx,  ai_nzs,  ai_val,  ai_col,   ai_row,   nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  ioptions, foptions,
                iresults, fresults, info};
    return entry(sdp_flavor(), a);
}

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
    SolveArgs a{vars,   constr, mconstr, msizes, f,      x,      uinit,    u,
                fobj,   q_nzs,  q_col,   q_row,  q_val,  ci,     bi_dim,   bi_idx,
                bi_val, ai_dim, ai_idx,  ai_nzs, ai_val, ai_col, ai_row,   ki_dim,
                ki_idx, kj_idx, ki_nzs,  ki_val, ki_col, ki_row, ioptions, foptions,
                iresults, fresults, info};
    return entry(bmi_flavor(), a);
}

SOLVER_EXPORT void selkan_set_output(int output_switch, selkan_print_fn sink, void *ctx) {
    PrintState &ps = print_state();
    ps.output_switch = output_switch;
    ps.sink = sink;
    ps.sink_ctx = ctx;
}

SOLVER_EXPORT void morvik_set_output(int output_switch, morvik_print_fn sink, void *ctx) {
    PrintState &ps = print_state();
    ps.output_switch = output_switch;
    ps.sink = sink;
    ps.sink_ctx = ctx;
}
