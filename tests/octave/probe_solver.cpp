// Stand-in for the solver driver in the probe plug-ins (selkan_probe.mex,
// morvik_probe.mex): the real gateways linked against this file hand their
// converted arrays to Octave instead of solving. The stand-in records every
// argument in the global Octave variable `gateway_probe` and writes recognizable
// results, so that the tests can check the conversion and the copying of results
// without depending on the solver's numbers.
#include <cstring>
#include <string>
#include <vector>

#include "mex.h"
#include "base/print.h"
#include "core/api/driver.h"
#include "linalg/blas_lapack.h"

namespace pbm {

namespace {

// The array belongs to the record until publish hands it to the struct.
struct Field {
    std::string name;
    mxArray *value;
};

// Fields are kept in the order they are added, which becomes the field order of the struct.
// publish is the last call on a recorder, because it frees the arrays the fields point to.
struct Recorder {
    std::vector<Field> fields;

    // A null pointer becomes a 0x0 matrix and a non-null one of length 0 becomes 0x1, so a test
    // can tell the two apart. Ints are stored as doubles.
    void ints(const char *name, const int *p, long long n) {
        mxArray *a = p ? mxCreateDoubleMatrix(static_cast<mwSize>(n), 1, mxREAL)
                       : mxCreateDoubleMatrix(0, 0, mxREAL);
        if (p)
            for (long long i = 0; i < n; i++)
                mxGetPr(a)[i] = p[i];
        fields.push_back({name, a});
    }
    // Same null rule as ints. The values are copied, so later writes to p do not reach the record.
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
        // These pointers refer to the strings inside fields, so fields must not grow until the
        // struct is filled.
        std::vector<const char *> names;
        for (const Field &f : fields)
            names.push_back(f.name.c_str());
        mxArray *s = mxCreateStructMatrix(1, 1, static_cast<int>(names.size()), names.data());
        for (size_t i = 0; i < fields.size(); i++)
            mxSetField(s, 0, names[i], fields[i].value);
        // Octave gets its own copy of the struct, so the local one is destroyed here, and the
        // field arrays go with it.
        mexPutVariable("global", "gateway_probe", s);
        mxDestroyArray(s);
    }
};

// A null array counts as 0, so the arrays whose length depends on it are recorded with length 0.
long long sum(const int *p, long long n) {
    long long s = 0;
    for (long long i = 0; p && i < n; i++)
        s += p[i];
    return s;
}

// The lengths are not passed in but follow from the counts: ai_dim = {2, 1} gives na = 3 matrices,
// and ai_nzs = {4, 1, 2} then gives ne = 7 entries. A wrongly converted count therefore also
// changes the lengths of the arrays recorded after it.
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
    // For uinit only a flag is kept, 1 when the gateway passed null.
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
int answer(const SolveArgs &a, const HostOutput &output, Recorder &r) {
    // The result arrays hold nothing to record yet, so only whether each is null is noted; the
    // loops below skip those that are.
    r.scalar("u_null", a.u == nullptr);
    r.scalar("iresults_null", a.iresults == nullptr);
    r.scalar("fresults_null", a.fresults == nullptr);
    r.scalar("output_switch", output.output_switch);
    // The gateway binds BLAS/LAPACK for the call before the solver runs.
    int bound = 1;
    // One missing entry turns the flag to 0 and it stays 0.
    for (int k = 0; k < RT_COUNT; k++)
        bound = bound && blas_entry(k) != nullptr;
    r.scalar("blas_bound", bound);
    r.publish();
    // The record already holds a copy of x, so the probe shows the values that came in and the
    // caller sees them plus one.
    for (int i = 0; a.x && i < a.vars; i++)
        a.x[i] += 1.0;
    // Same length as in a real solve: constr = 1 and one block of size 2 give 1 + 3 = 4, so u
    // becomes 1, 2, 3, 4. The cast makes the product long long before it can overflow an int.
    long long ulen = a.constr;
    for (int k = 0; k < a.mconstr; k++)
        ulen += static_cast<long long>(a.msizes[k]) * (a.msizes[k] + 1) / 2;
    for (long long i = 0; a.u && i < ulen; i++)
        a.u[i] = static_cast<double>(i + 1);
    for (int i = 0; a.iresults && i < 4; i++)
        a.iresults[i] = 11 + i;
    for (int i = 0; a.fresults && i < 5; i++)
        a.fresults[i] = 0.5 + i;
    *a.f = 42.5;
    *a.info = 3;
    // The text goes through the sink the gateway supplied, so a test can see that its output
    // arrives.
    PrintState ps;
    ps.output_switch = output.output_switch;
    ps.sink = output.sink;
    ps.sink_ctx = output.sink_ctx;
    print_text(ps, "gateway probe text\n");
    // A nonzero status, like the nonzero info above, cannot be mistaken for a variable left at 0.
    return -1;
}

} // namespace

// Takes the place of the driver's entry point. The inputs are recorded first, because answer
// publishes the record and then overwrites x. The two unnamed parameters are not recorded.
int solve_call(const Flavor &flavor, const SolveArgs &a, const HostOutput &output, BindingUse,
               int) {
    Recorder r;
    record_common(r, a.vars, a.constr, a.mconstr, a.msizes, a.x, a.uinit, a.fobj, a.ci, a.bi_dim,
                  a.bi_idx, a.bi_val, a.ai_dim, a.ai_idx, a.ai_nzs, a.ai_val, a.ai_col, a.ai_row);
    // These fields exist only in a BMI record; an SDP record lacks them altogether, rather than
    // holding them empty.
    if (flavor.is_bmi) {
        r.scalar("q_nzs", a.q_nzs);
        r.ints("q_col", a.q_col, a.q_nzs);
        r.ints("q_row", a.q_row, a.q_nzs);
        r.doubles("q_val", a.q_val, a.q_nzs);
        // Counted as for the ai arrays: ki_dim gives the number of terms, and ki_nzs the number of
        // entries in them.
        const long long nk = sum(a.ki_dim, a.mconstr);
        r.ints("ki_dim", a.ki_dim, a.mconstr);
        r.ints("ki_idx", a.ki_idx, nk);
        r.ints("kj_idx", a.kj_idx, nk);
        r.ints("ki_nzs", a.ki_nzs, nk);
        const long long ne = sum(a.ki_nzs, nk);
        r.doubles("ki_val", a.ki_val, ne);
        r.ints("ki_col", a.ki_col, ne);
        r.ints("ki_row", a.ki_row, ne);
    }
    // The length of ioptions comes from the flavor, 15 for SDP and 12 for BMI, while foptions has
    // 12 entries in both.
    r.ints("ioptions", a.ioptions, flavor.n_ioptions);
    r.doubles("foptions", a.foptions, 12);
    return answer(a, output, r);
}

// The flavors the gateways name (the real ones live with the problem model).
namespace {
// The last two values steer solve_call: the number of ioptions to record and whether the BMI
// fields are added.
const Flavor probe_sdp = {"SELKAN 2.2", "SELKAN failed.\n", "(LMI)", 15, 0};
const Flavor probe_bmi = {"MORVIK 2.1", "MORVIK failed.\n", "(BMI)", 12, 1};
} // namespace
// Both functions return references to constants of static storage, so a caller may keep them.
const Flavor &sdp_flavor() { return probe_sdp; }
const Flavor &bmi_flavor() { return probe_bmi; }

} // namespace pbm
