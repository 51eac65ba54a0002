// The solver driver behind the two entry functions sdp_solve and bmi_solve: creates
// the solve's context, wraps the caller's vectors, validates and stores the
// options, builds the problem model and runs the outer method, each under a catch
// scope, and turns every failure into the result code. No exception leaves this
// file.
#include "core/api/driver.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "base/errors.h"
#include "core/model/callbacks.h"
#include "core/outer/outer.h"
#include "linalg/blas_lapack.h"
#include "linalg/shared_state.h"

namespace pbm {

namespace {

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
    // Widened: constr + mconstr of two valid counts can still pass INT_MAX.
    const long long total = static_cast<long long>(a.constr) + a.mconstr;
    if (total > INT_MAX)
        ERR_RAISE(ERR_INDEX, "make_vectors");
    const int n = static_cast<int>(total);
    if (a.uinit && a.constr >= 0 && a.mconstr >= 0) {
        dv.u_wrap = Vec{n, n, const_cast<double *>(a.uinit)};
        dv.uinit = &dv.u_wrap;
    } else {
        dv.uinit = v_get(n);
        dv.own_u = true;
    }
}

// The binding and the OpenBLAS thread pinning held while the call runs, given
// back on every way out of the call.
struct BlasHold {
    bool held = false;
    BindingUse use;
    explicit BlasHold(BindingUse u) : use(u) {}
    int acquire(char *message, std::size_t size) {
        if (blas_acquire(message, size) != 0)
            return -1;
        held = true;
        blas_threads_hold();
        return 0;
    }
    ~BlasHold() {
        if (!held)
            return;
        blas_threads_unhold();
        blas_release(use == BINDING_RELEASE);
    }
};

// Runs one guarded step (a catch scope); returns 0 or the result code of the
// failure, after the failure's message has been printed.
template <typename Step> int guarded(SolveContext &ctx, Step step) {
    try {
        step();
        return 0;
    } catch (const SolverError &e) {
        int code = err_report(ctx.print, e);
        // An error that leaves the result code as it is (still 0 here) fails the call.
        return code > 0 ? code : 7;
    } catch (const std::bad_alloc &) {
        return err_report_number(ctx.print, ERR_MEMORY);
    } catch (...) {
        return err_report_number(ctx.print, ERR_UNKNOWN);
    }
}

// A problem whose Newton matrix or blocks are of some size; below that the pool's
// start and its hand-overs cost more than the threads gain.
bool worth_threads(const ProblemModel &M) { return M.vars >= 48 || M.max_order >= 48; }

int solve(SolveContext &ctx, const Flavor &flavor, const SolveArgs &a, BindingUse binding,
          int threads) {
    ctx.flavor = &flavor;
    PrintState &ps = ctx.print;
    ps.failure_line = flavor.failure_line;
    // Until the options are validated, text is printed under the caller's output
    // level (0 without ioptions): a silent call stays silent even when it fails early.
    ps.output_level = a.ioptions ? a.ioptions[3] : 0;

    DriverVectors dv;
    int code = guarded(ctx, [&] { make_vectors(a, dv); });
    if (code != 0)
        return code;

    ctx.al.vars = a.vars;
    ctx.al.constr = a.constr;
    ctx.al.mconstr = a.mconstr;
    options_reset(ctx, flavor.n_ioptions);

    // Without an ioptions vector the solver defaults apply (as for ioptions(1) = 0).
    if (options_validate(ctx, a.ioptions) != 0)
        return 5;
    // The setup computes the error normalizers when ioptions(1) and ioptions(11)
    // ask for the error measures, before the options are stored.
    ctx.opt.iopt(1) = a.ioptions ? a.ioptions[0] : 0;
    ctx.opt.iopt(11) = a.ioptions ? a.ioptions[10] : 0;

    BlasHold blas(binding);
    char message[200];
    if (blas.acquire(message, sizeof message) != 0) {
        if (ps.output_level >= 1) {
            print_error(ps, msg_format(ps, "\n%s\n\n", message));
            print_text(ps, msg_format(ps, "%s", flavor.failure_line));
        }
        return 7;
    }

    code = guarded(ctx, [&] {
        // Nothing is evaluated at a start point or from start values that are not
        // numbers: a NaN would pass the factorization and stall the run.
        check_finite(a.x, a.vars, "x", "init_data");
        if (a.uinit && a.constr >= 0 && a.mconstr >= 0)
            check_finite(a.uinit, (long long)a.constr + a.mconstr, "uinit", "init_data");
        init_data(ctx, a.vars, a.constr, a.mconstr, a.msizes, a.fobj, a.q_nzs, a.q_col, a.q_row,
                  a.q_val, a.ci, a.bi_dim, a.bi_idx, a.bi_val, a.ai_dim, a.ai_idx, a.ai_nzs,
                  a.ai_val, a.ai_col, a.ai_row, a.ki_dim, a.ki_idx, a.kj_idx, a.ki_nzs,
                  a.ki_val, a.ki_col, a.ki_row);
        check_variables_used(a.vars, a.constr, a.mconstr, a.q_nzs, a.q_col, a.q_row, a.bi_dim,
                             a.bi_idx, a.ai_dim, a.ai_idx, a.ai_nzs, ctx.model.has_bilinear,
                             a.ki_dim, a.ki_idx, a.kj_idx);
    });
    if (code != 0) {
        model_release(ctx.model);
        return code;
    }

    // The order from which the Newton matrix is factored in tiles (with or without a
    // pool, so that the answer does not depend on the thread count).
    if (const char *from = std::getenv("SELKAN_BLAS_THREADS_FROM")) {
        char *end = nullptr;
        const long v = std::strtol(from, &end, 10);
        if (end != from && *end == '\0' && v > 0 && v <= INT_MAX)
            ctx.dense_chol.threaded_min = (int)v;
    }

    // The solve's threads: a pool only for problems big enough to gain from it (its
    // start costs about what a few Newton steps of a tiny problem take).
    std::unique_ptr<ThreadPool> pool;
    if (threads > 1 && worth_threads(ctx.model)) {
        code = guarded(ctx, [&] { pool.reset(new ThreadPool(threads)); });
        if (code != 0) {
            model_release(ctx.model);
            return code;
        }
        ctx.pool = pool.get();
        ctx.sparse_chol.pool = ctx.pool;
        ctx.dense_chol.threads = threads;
        ctx.dense_chol.pool = ctx.pool;
    }

    if (a.cg_restart) {
        IterativeState &it = ctx.iter;
        it.restart_events = a.cg_restart->failures;
        it.restart_first_outer_only = a.cg_restart->first_outer_only;
        it.restart_min_n = a.cg_restart->min_vars;
        it.restart_max_n = a.cg_restart->max_vars;
        it.restart_on_failed_factor = a.cg_restart->failed_factor;
    }
    code = guarded(ctx, [&] {
        options_store(ctx, a.ioptions, a.foptions, ctx.model.has_bilinear);
        pbm(ctx, model_callbacks(), nullptr, dv.x, dv.uinit, ctx.opt.U0, ctx.opt.P0, a.u, a.f,
            a.iresults, a.fresults);
    });
    if (code != 0)
        pbm_cleanup(ctx);
    ctx.pool = nullptr;
    ctx.sparse_chol.pool = nullptr;
    ctx.dense_chol.pool = nullptr;
    return code;
}

} // namespace

SolveArgs sdp_solve_args(int vars, int constr, int mconstr, const int *msizes, double *f,
                         double *x, const double *uinit, double *u, const double *fobj,
                         const double *ci, const int *bi_dim, const int *bi_idx,
                         const double *bi_val, const int *ai_dim, const int *ai_idx,
                         const int *ai_nzs, const double *ai_val, const int *ai_col,
                         const int *ai_row, const int *ioptions, const double *foptions,
                         int *iresults, double *fresults, int *info) {
    SolveArgs a;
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
    return a;
}

int solve_call(const Flavor &flavor, const SolveArgs &args, const HostOutput &output,
               BindingUse binding, int threads) {
    int code;
    try {
        std::unique_ptr<SolveContext> ctx(new SolveContext());
        ctx->print.output_switch = output.output_switch;
        ctx->print.sink = output.sink;
        ctx->print.sink_ctx = output.sink_ctx;
        code = solve(*ctx, flavor, args, binding, threads > 0 ? threads : solve_threads());
    } catch (const std::bad_alloc &) {
        code = 6; // not even the context could be made
    } catch (...) {
        // Nothing may leave the C interface; solve() guards its steps, so this is
        // the last line of defence only.
        code = 7;
    }
    if (args.info)
        *args.info = code;
    return code == 0 ? 0 : -1;
}

void set_host_output(int output_switch, PrintSink sink, void *sink_ctx) {
    SharedState &s = shared_state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.output_switch = output_switch;
    s.sink = sink;
    s.sink_ctx = sink_ctx;
}

HostOutput host_output() {
    SharedState &s = shared_state();
    std::lock_guard<std::mutex> hold(s.lock);
    HostOutput out;
    out.output_switch = s.output_switch;
    out.sink = s.sink;
    out.sink_ctx = s.sink_ctx;
    return out;
}

void set_solve_threads(int n) {
    SharedState &s = shared_state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.threads = n > 0 ? n : 0;
}

int solve_threads() {
    SharedState &s = shared_state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.threads > 0)
        return s.threads;
    if (const char *env = std::getenv("SELKAN_THREADS")) {
        char *end = nullptr;
        long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n > 0 && n <= 1024)
            return static_cast<int>(n);
    }
    return hardware_threads();
}

} // namespace pbm
