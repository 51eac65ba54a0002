// Shared frame of the two plug-in gateways.
#include "gateway/gateway_common.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/api/driver.h"
#include "linalg/blas_lapack.h"

namespace pbm {

namespace {

// Binds the BLAS/LAPACK routine table for the call and releases it when the call
// ends, normally or through a failed check (unless another call still holds it).
// A failed binding ends the call with the binding's own message ("Could not open
// libmwlapack", ...).
class BlasBinding {
public:
    BlasBinding() {
        char message[200];
        if (blas_acquire(message, sizeof message) != 0)
            host_fail_raw(message);
    }
    ~BlasBinding() { blas_release(true); }
    BlasBinding(const BlasBinding &) = delete;
    BlasBinding &operator=(const BlasBinding &) = delete;
};

// Destroys the output arrays the call created unless the call got through to the
// end (dismiss), so that a failed check returns nothing.
class OutputGuard {
public:
    explicit OutputGuard(mxArray **plhs) : plhs_(plhs) {}
    ~OutputGuard() {
        for (int i = 0; i < created_; i++) {
            if (plhs_[i]) {
                mxDestroyArray(plhs_[i]);
                plhs_[i] = nullptr;
            }
        }
    }
    mxArray **plhs() const { return plhs_; }
    void created(int slots) { created_ = slots; } // plhs[0 .. slots-1] are ours
    void dismiss() { created_ = 0; }
    OutputGuard(const OutputGuard &) = delete;
    OutputGuard &operator=(const OutputGuard &) = delete;

private:
    mxArray **plhs_;
    int created_ = 0;
};

// The arrays handed to the solver for its results; null when not requested.
struct SolverOutputs {
    double *x = nullptr;
    double *u = nullptr;
    double *fresults = nullptr;
    int iresults[4] = {0, 0, 0, 0};
    bool want_iresults = false;
    int *iresults_arg() { return want_iresults ? iresults : nullptr; }
};

// The core's text goes to the Octave command window.
void mex_sink(const char *text, void *) { mexPrintf("%s", text); }

mxArray *create_column(const HostCall &call, long long rows) {
    mxArray *a = mxCreateDoubleMatrix(static_cast<mwSize>(rows), 1, mxREAL);
    if (!a)
        host_fail(call, "Could not create an output array of %lld values.", rows);
    return a;
}

// plhs[0], vars x 1 (created in every call).
double *create_point_output(const HostCall &call, OutputGuard &guard, int vars) {
    mxArray **plhs = guard.plhs();
    plhs[0] = create_column(call, vars);
    guard.created(1);
    return mxGetPr(plhs[0]);
}

// plhs[1] .. plhs[5] as far as nlhs asks; u of length ulen, iresults 4, fresults 5.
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

// Creates the result outputs, solves, and copies the result code, f and the counts.
void solve(const GatewayInfo &info, HostCall &call, OutputGuard &guard, int nlhs,
           const ProblemArrays &pa, double *x, int output_switch) {
    SolverOutputs out;
    create_result_outputs(call, guard, nlhs,
                          multiplier_count(call, pa.constr, pa.mconstr, pa.msizes), out);
    double f = 0.0;
    int code = 0;
    SolveArgs a;
    a.vars = pa.vars;
    a.constr = pa.constr;
    a.mconstr = pa.mconstr;
    a.msizes = pa.msizes;
    a.f = &f;
    a.x = x;
    a.u = out.u;
    a.fobj = pa.fobj;
    a.q_nzs = pa.q_nzs;
    a.q_col = pa.q_col;
    a.q_row = pa.q_row;
    a.q_val = pa.q_val;
    a.ci = pa.ci;
    a.bi_dim = pa.bi_dim;
    a.bi_idx = pa.bi_idx;
    a.bi_val = pa.bi_val;
    a.ai_dim = pa.ai_dim;
    a.ai_idx = pa.ai_idx;
    a.ai_nzs = pa.ai_nzs;
    a.ai_val = pa.ai_val;
    a.ai_col = pa.ai_col;
    a.ai_row = pa.ai_row;
    a.ki_dim = pa.ki_dim;
    a.ki_idx = pa.ki_idx;
    a.kj_idx = pa.kj_idx;
    a.ki_nzs = pa.ki_nzs;
    a.ki_val = pa.ki_val;
    a.ki_col = pa.ki_col;
    a.ki_row = pa.ki_row;
    a.ioptions = pa.ioptions;
    a.foptions = pa.foptions;
    a.iresults = out.iresults_arg();
    a.fresults = out.fresults;
    a.info = &code;
    HostOutput host;
    host.output_switch = output_switch;
    host.sink = mex_sink;
    // The status is not looked at: the result code says everything.
    solve_call(*info.flavor, a, host, BINDING_RELEASE);
    write_results(nlhs, guard.plhs(), code, f, out);
    guard.dismiss();
}

void gateway_body(const GatewayInfo &info, HostCall &call, int nlhs, mxArray *plhs[],
                  int nrhs, const mxArray *prhs[]) {
    const bool structure = nrhs == 2 && mxIsStruct(prhs[0]);
    if (nrhs != info.separate_count && !structure)
        host_fail(call, "Needs %i or 2 parameters", info.separate_count);
    BlasBinding binding;
    ProblemArrays pa;
    int output_switch;
    if (nrhs == 2) {
        output_switch = read_output_switch(prhs[1]);
        const mxArray *P = prhs[0];
        if (!mxIsStruct(P))
            host_fail(call, "First argument: the p-struct, is not a structure");
        info.read_structure(call, P, pa);
    } else {
        output_switch = read_output_switch(prhs[info.separate_count - 1]);
        info.read_separate(call, prhs, pa);
    }
    OutputGuard guard(plhs);
    double *x = create_point_output(call, guard, pa.vars);
    if (nrhs == 2)
        copy_double_field(call, prhs[0], "x0", pa.vars, x);
    else
        read_start_point(call, prhs[info.start_point_arg], x, pa.vars);
    solve(info, call, guard, nlhs, pa, x, output_switch);
}

// Runs the call with a fresh HostCall. Returns 0 on success; 1 with the host error
// text in `message` when a check failed or anything was thrown. Every object of
// the call is destroyed (arrays freed, binding released) before it returns, so
// the caller can raise the host error at once.
int run_gateway(const GatewayInfo &info, int nlhs, mxArray *plhs[], int nrhs,
                const mxArray *prhs[], char *message, std::size_t size) noexcept {
    message[0] = '\0';
    try {
        HostCall call(info.prefix, info.bare_prefix, info.n_ioptions);
        gateway_body(info, call, nlhs, plhs, nrhs, prhs);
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

} // namespace

void gateway_main(const GatewayInfo &info, int nlhs, mxArray *plhs[], int nrhs,
                  const mxArray *prhs[]) {
    // Only plain data lives in this frame: the host error may leave it without
    // running destructors, and everything of the call is already released.
    char message[1024];
    if (run_gateway(info, nlhs, plhs, nrhs, prhs, message, sizeof message) != 0)
        mexErrMsgTxt(message);
}

int multiplier_count(const HostCall &call, int constr, int mconstr, const int *msizes) {
    long long n = constr;
    for (int k = 0; k < mconstr; k++) {
        const long long m = msizes[k];
        n += m * (m + 1) / 2;
    }
    return count_to_int(call, n, "Number of multipliers");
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

} // namespace pbm
