// Shared frame of the two plug-in gateways.
#include "gateway/gateway_common.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "linalg/dense_kernels.h"
#include "linalg/errors.h"

BlasBinding::BlasBinding() {
    if (bind_blas_lapack() != 0) {
        const std::string text = blas_state().error;
        // Whatever the failed binding left loaded goes back before the call ends.
        release_blas_lapack();
        host_fail_raw(text.c_str());
    }
    threads_ = blas_threads_pin();
}

BlasBinding::~BlasBinding() {
    blas_threads_restore(threads_);
    release_blas_lapack();
}

OutputGuard::~OutputGuard() {
    for (int i = 0; i < created_; i++) {
        if (plhs_[i]) {
            mxDestroyArray(plhs_[i]);
            plhs_[i] = nullptr;
        }
    }
}

int run_gateway(const GatewayInfo &info, GatewayBody body, int nlhs, mxArray *plhs[], int nrhs,
                const mxArray *prhs[], char *message, std::size_t size) noexcept {
    message[0] = '\0';
    try {
        HostCall call(info.prefix, info.bare_prefix, info.n_ioptions);
        body(call, nlhs, plhs, nrhs, prhs);
        return 0;
    } catch (const HostError &e) {
        std::snprintf(message, size, "%s", e.what());
    } catch (const std::bad_alloc &) {
        std::snprintf(message, size, "%sCould not allocate memory.", info.prefix);
    } catch (const std::exception &e) {
        std::snprintf(message, size, "%sUnexpected failure: %s", info.prefix, e.what());
    } catch (...) {
        // Also what the host throws from inside one of its functions.
        std::snprintf(message, size, "%sUnexpected failure.", info.prefix);
    }
    return 1;
}

namespace {

void mex_sink(const char *text, void *) { mexPrintf("%s", text); }

mxArray *create_column(const HostCall &call, long long rows) {
    mxArray *a = mxCreateDoubleMatrix(static_cast<mwSize>(rows), 1, mxREAL);
    if (!a)
        host_fail(call, "Could not create an output array of %lld values.", rows);
    return a;
}

} // namespace

void install_host_sink() {
    PrintState &ps = print_state();
    ps.sink = mex_sink;
    ps.sink_ctx = nullptr;
}

int multiplier_count(const HostCall &call, int constr, int mconstr, const int *msizes) {
    long long n = constr;
    for (int k = 0; k < mconstr; k++) {
        const long long m = msizes[k];
        n += m * (m + 1) / 2;
    }
    return count_to_int(call, n, "Number of multipliers");
}

double *create_point_output(const HostCall &call, OutputGuard &guard, int vars) {
    mxArray **plhs = guard.plhs();
    plhs[0] = create_column(call, vars);
    guard.created(1);
    return mxGetPr(plhs[0]);
}

void create_result_outputs(const HostCall &call, OutputGuard &guard, int nlhs, int ulen,
                           SolverOutputs &out) {
    mxArray **plhs = guard.plhs();
    const long long rows[6] = {0, 1, 1, ulen, 4, 5};
    for (int i = 1; i < std::min(nlhs, 6); i++) {
        plhs[i] = create_column(call, rows[i]);
        guard.created(i + 1);
    }
    if (nlhs > 3 && ulen > 0)
        out.u = mxGetPr(plhs[3]);
    out.want_iresults = nlhs > 4;
    if (nlhs > 5)
        out.fresults = mxGetPr(plhs[5]);
}

void write_results(int nlhs, mxArray *plhs[], int info, double f, const SolverOutputs &out) {
    if (nlhs > 1)
        mxGetPr(plhs[1])[0] = info;
    if (nlhs > 2)
        mxGetPr(plhs[2])[0] = f;
    if (nlhs > 4) {
        double *ir = mxGetPr(plhs[4]);
        for (int i = 0; i < 4; i++)
            ir[i] = out.iresults[i];
    }
}

void ProblemArrays::take_blocks(const BlockData &bd) {
    mconstr = bd.mconstr;
    msizes = bd.msizes;
    ai_dim = bd.ai_dim;
    ai_idx = bd.ai_idx;
    ai_nzs = bd.ai_nzs;
    ai_val = bd.ai_val;
    ai_col = bd.ai_col;
    ai_row = bd.ai_row;
    ki_dim = bd.ki_dim;
    ki_idx = bd.ki_idx;
    kj_idx = bd.kj_idx;
    ki_nzs = bd.ki_nzs;
    ki_val = bd.ki_val;
    ki_col = bd.ki_col;
    ki_row = bd.ki_row;
}

void ProblemArrays::take_linear(const LinearConstraints &lc) {
    constr = lc.constr;
    ci = lc.ci;
    bi_dim = lc.bi_dim;
    bi_idx = lc.bi_idx;
    bi_val = lc.bi_val;
}

void read_struct_sizes(HostCall &call, const mxArray *P, ProblemArrays &pa) {
    pa.vars = get_int_scalar(call, P, "vars");
    pa.constr = get_int_scalar(call, P, "constr");
    pa.mconstr = get_int_scalar(call, P, "mconstr");
}

void read_struct_matrices(HostCall &call, const mxArray *P, ProblemArrays &pa) {
    if (pa.mconstr <= 0)
        return;
    int *p;
    get_int_field(call, P, "msizes", pa.mconstr, &p, true);
    pa.msizes = p;
    const long long matrices = get_int_field(call, P, "ai_dim", pa.mconstr, &p, true);
    pa.ai_dim = p;
    if (matrices <= 0)
        return;
    get_int_field(call, P, "ai_idx", matrices, &p, false);
    pa.ai_idx = p;
    check_block_indices(call, pa.mconstr, pa.ai_dim, pa.ai_idx, nullptr, "ai_idx", "block");
    const long long entries = get_int_field(call, P, "ai_nzs", matrices, &p, true);
    pa.ai_nzs = p;
    if (entries <= 0)
        return;
    pa.ai_val = get_double_field(call, P, "ai_val", entries);
    get_int_field(call, P, "ai_col", entries, &p, false);
    pa.ai_col = p;
    get_int_field(call, P, "ai_row", entries, &p, false);
    pa.ai_row = p;
}

void read_struct_bilinear(HostCall &call, const mxArray *P, ProblemArrays &pa) {
    if (pa.mconstr <= 0)
        return;
    int *p;
    const long long terms = get_int_field(call, P, "ki_dim", pa.mconstr, &p, true);
    pa.ki_dim = p;
    if (terms <= 0)
        return;
    get_int_field(call, P, "ki_idx", terms, &p, false);
    pa.ki_idx = p;
    get_int_field(call, P, "kj_idx", terms, &p, false);
    pa.kj_idx = p;
    check_block_indices(call, pa.mconstr, pa.ki_dim, pa.ki_idx, pa.kj_idx, "ki_idx/kj_idx",
                        "block");
    const long long entries = get_int_field(call, P, "ki_nzs", terms, &p, true);
    pa.ki_nzs = p;
    if (entries <= 0)
        return;
    pa.ki_val = get_double_field(call, P, "ki_val", entries);
    get_int_field(call, P, "ki_col", entries, &p, false);
    pa.ki_col = p;
    get_int_field(call, P, "ki_row", entries, &p, false);
    pa.ki_row = p;
}

void read_struct_objective(HostCall &call, const mxArray *P, ProblemArrays &pa) {
    pa.fobj = get_double_field(call, P, "fobj", pa.vars);
}

void read_struct_quadratic(HostCall &call, const mxArray *P, ProblemArrays &pa) {
    if (!mxGetField(P, 0, "q_nzs"))
        return;
    pa.q_nzs = get_int_scalar(call, P, "q_nzs");
    if (pa.q_nzs <= 0)
        return;
    int *p;
    get_int_field(call, P, "q_col", pa.q_nzs, &p, false);
    pa.q_col = p;
    get_int_field(call, P, "q_row", pa.q_nzs, &p, false);
    pa.q_row = p;
    pa.q_val = get_double_field(call, P, "q_val", pa.q_nzs);
}

void read_struct_linear(HostCall &call, const mxArray *P, ProblemArrays &pa) {
    if (pa.constr <= 0)
        return;
    int *p;
    const long long coefficients = get_int_field(call, P, "bi_dim", pa.constr, &p, true);
    pa.bi_dim = p;
    if (coefficients > 0) {
        get_int_field(call, P, "bi_idx", coefficients, &p, false);
        pa.bi_idx = p;
        // The solver would silently mis-solve a variable listed twice in one row.
        check_block_indices(call, pa.constr, pa.bi_dim, pa.bi_idx, nullptr, "bi_idx",
                            "constraint");
        pa.bi_val = get_double_field(call, P, "bi_val", coefficients);
    }
    pa.ci = get_double_field(call, P, "ci", pa.constr);
}
