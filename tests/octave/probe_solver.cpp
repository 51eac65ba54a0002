// Stand-in for sdp_solve and bmi_solve in the probe plug-ins (selkan_probe.mex,
// morvik_probe.mex): the real gateways linked against this file hand their
// converted arrays to Octave instead of solving. The stand-in records every
// argument in the global Octave variable `gateway_probe` and writes recognizable
// results, so that the tests can check the conversion and the copying of results
// without depending on the solver's numbers.
#include <cstring>
#include <string>
#include <vector>

#include "mex.h"
#include "linalg/dense_kernels.h"
#include "linalg/errors.h"
#include "morvik.h"
#include "selkan.h"

namespace {

struct Field {
    std::string name;
    mxArray *value;
};

struct Recorder {
    std::vector<Field> fields;

    void ints(const char *name, const int *p, long long n) {
        mxArray *a = p ? mxCreateDoubleMatrix(static_cast<mwSize>(n), 1, mxREAL)
                       : mxCreateDoubleMatrix(0, 0, mxREAL);
        if (p)
            for (long long i = 0; i < n; i++)
                mxGetPr(a)[i] = p[i];
        fields.push_back({name, a});
    }
    void doubles(const char *name, const double *p, long long n) {
        mxArray *a = p ? mxCreateDoubleMatrix(static_cast<mwSize>(n), 1, mxREAL)
                       : mxCreateDoubleMatrix(0, 0, mxREAL);
        if (p && n > 0)
            std::memcpy(mxGetPr(a), p, sizeof(double) * static_cast<size_t>(n));
        fields.push_back({name, a});
    }
    void scalar(const char *name, double v) {
        mxArray *a = mxCreateDoubleMatrix(1, 1, mxREAL);
        mxGetPr(a)[0] = v;
        fields.push_back({name, a});
    }
    void publish() {
        std::vector<const char *> names;
        for (const Field &f : fields)
            names.push_back(f.name.c_str());
        mxArray *s = mxCreateStructMatrix(1, 1, static_cast<int>(names.size()), names.data());
        for (size_t i = 0; i < fields.size(); i++)
            mxSetField(s, 0, names[i], fields[i].value);
        mexPutVariable("global", "gateway_probe", s);
        mxDestroyArray(s);
    }
};

long long sum(const int *p, long long n) {
    long long s = 0;
    for (long long i = 0; p && i < n; i++)
        s += p[i];
    return s;
}

void record_common(Recorder &r, int vars, int constr, int mconstr, const int *msizes,
                   const double *x, const double *uinit, const double *fobj, const double *ci,
                   const int *bi_dim, const int *bi_idx, const double *bi_val, const int *ai_dim,
                   const int *ai_idx, const int *ai_nzs, const double *ai_val, const int *ai_col,
                   const int *ai_row) {
    r.scalar("vars", vars);
    r.scalar("constr", constr);
    r.scalar("mconstr", mconstr);
    r.ints("msizes", msizes, mconstr);
    r.doubles("x", x, vars);
    r.scalar("uinit_null", uinit == nullptr);
    r.doubles("fobj", fobj, vars);
    r.doubles("ci", ci, constr);
    const long long nb = sum(bi_dim, constr);
    r.ints("bi_dim", bi_dim, constr);
    r.ints("bi_idx", bi_idx, nb);
    r.doubles("bi_val", bi_val, nb);
    const long long na = sum(ai_dim, mconstr);
    r.ints("ai_dim", ai_dim, mconstr);
    r.ints("ai_idx", ai_idx, na);
    r.ints("ai_nzs", ai_nzs, na);
    const long long ne = sum(ai_nzs, na);
    r.doubles("ai_val", ai_val, ne);
    r.ints("ai_col", ai_col, ne);
    r.ints("ai_row", ai_row, ne);
}

// Recognizable results: x + 1, f = 42.5, info = 3, u = 1, 2, ..., iresults = 11..14,
// fresults = 0.5, 1.5, ...; one line of text through the core's printing.
int answer(int vars, int constr, int mconstr, const int *msizes, double *f, double *x,
           double *u, int *iresults, double *fresults, int *info, Recorder &r) {
    r.scalar("u_null", u == nullptr);
    r.scalar("iresults_null", iresults == nullptr);
    r.scalar("fresults_null", fresults == nullptr);
    r.scalar("output_switch", print_state().output_switch);
    // The gateway binds BLAS/LAPACK for the call before the solver runs.
    const BlasState &bs = blas_state();
    int bound = bs.lapack_handle != nullptr;
    for (int k = 0; k < RT_COUNT; k++)
        bound = bound && bs.table[k].entry != nullptr;
    r.scalar("blas_bound", bound);
    r.publish();
    for (int i = 0; x && i < vars; i++)
        x[i] += 1.0;
    long long ulen = constr;
    for (int k = 0; k < mconstr; k++)
        ulen += static_cast<long long>(msizes[k]) * (msizes[k] + 1) / 2;
    for (long long i = 0; u && i < ulen; i++)
        u[i] = static_cast<double>(i + 1);
    for (int i = 0; iresults && i < 4; i++)
        iresults[i] = 11 + i;
    for (int i = 0; fresults && i < 5; i++)
        fresults[i] = 0.5 + i;
    *f = 42.5;
    *info = 3;
    print_text("gateway probe text\n");
    return -1;
}

} // namespace

extern "C" int sdp_solve(int vars, int constr, int mconstr, const int *msizes, double *f,
                         double *x, const double *uinit, double *u, const double *fobj,
                         const double *ci, const int *bi_dim, const int *bi_idx,
                         const double *bi_val, const int *ai_dim, const int *ai_idx,
                         const int *ai_nzs, const double *ai_val, const int *ai_col,
                         const int *ai_row, const int *ioptions, const double *foptions,
                         int *iresults, double *fresults, int *info) {
    Recorder r;
    record_common(r, vars, constr, mconstr, msizes, x, uinit, fobj, ci, bi_dim, bi_idx, bi_val,
                  ai_dim, ai_idx, ai_nzs, ai_val, ai_col, ai_row);
    r.ints("ioptions", ioptions, 15);
    r.doubles("foptions", foptions, 12);
    return answer(vars, constr, mconstr, msizes, f, x, u, iresults, fresults, info, r);
}

extern "C" int bmi_solve(int vars, int constr, int mconstr, const int *msizes, double *f,
                         double *x, const double *uinit, double *u, const double *fobj,
                         int q_nzs, const int *q_col, const int *q_row, const double *q_val,
                         const double *ci, const int *bi_dim, const int *bi_idx,
                         const double *bi_val, const int *ai_dim, const int *ai_idx,
                         const int *ai_nzs, const double *ai_val, const int *ai_col,
                         const int *ai_row, const int *ki_dim, const int *ki_idx,
                         const int *kj_idx, const int *ki_nzs, const double *ki_val,
                         const int *ki_col, const int *ki_row, const int *ioptions,
                         const double *foptions, int *iresults, double *fresults, int *info) {
    Recorder r;
    record_common(r, vars, constr, mconstr, msizes, x, uinit, fobj, ci, bi_dim, bi_idx, bi_val,
                  ai_dim, ai_idx, ai_nzs, ai_val, ai_col, ai_row);
    r.scalar("q_nzs", q_nzs);
    r.ints("q_col", q_col, q_nzs);
    r.ints("q_row", q_row, q_nzs);
    r.doubles("q_val", q_val, q_nzs);
    const long long nk = sum(ki_dim, mconstr);
    r.ints("ki_dim", ki_dim, mconstr);
    r.ints("ki_idx", ki_idx, nk);
    r.ints("kj_idx", kj_idx, nk);
    r.ints("ki_nzs", ki_nzs, nk);
    const long long ne = sum(ki_nzs, nk);
    r.doubles("ki_val", ki_val, ne);
    r.ints("ki_col", ki_col, ne);
    r.ints("ki_row", ki_row, ne);
    r.ints("ioptions", ioptions, 12);
    r.doubles("foptions", foptions, 12);
    return answer(vars, constr, mconstr, msizes, f, x, u, iresults, fresults, info, r);
}
