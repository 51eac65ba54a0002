// The morvik parts of the command line (see the header).
#include "cli/bmi_cli.h"

#include "morvik.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <ostream>

namespace pbm {

namespace {

// An empty vector becomes a definite null pointer, because the standard lets data() of an empty
// vector return any value, null or not.
template <class T> const T *data_or_null(const std::vector<T> &v) {
    return v.empty() ? nullptr : v.data();
}

// JSON has no spelling for NaN or infinity, so both become null. A finite value gets 17
// significant digits, enough to read back the identical double: 0.1 is written as
// 0.10000000000000001.
std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    // The loop variable must be unsigned: where plain char is signed, bytes from 0x80 up would be
    // negative, pass the test against 0x20 and be escaped as control characters.
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

// In the order of BmiCheck::violation; the measure numbers in Verdict::missed are these positions
// plus one.
const char *const kMeasureNames[2] = {"BMI", "LI"};

// Takes 1-based numbers, as classify_bmi_answer stores them, hence the k - 1: {1, 2} gives "BMI,
// LI", {2} gives "LI" and an empty list an empty string. A number other than 1 or 2 would index
// outside the table.
std::string measure_names(const std::vector<int> &measures) {
    std::string out;
    for (int k : measures) out += (out.empty() ? "" : ", ") + std::string(kMeasureNames[k - 1]);
    return out;
}

} // namespace

// Whatever x holds on entry is replaced by the start point of the problem. u is not resized here,
// so the caller must give it the length the solver needs; an empty u is passed as null. The return
// value is that of bmi_solve, while the result code arrives separately through info.
int bmi_cli_solve(const BmiProblem &p, const int *ioptions, const double *foptions,
                  std::vector<double> &x, std::vector<double> &u, double *f, int *iresults,
                  double *fresults, int *info) {
    const SdpaProblem &s = p.sdp;
    x = p.x0;
    // Variables without a start value begin at zero: with four variables and x0 = {2, 0.5} the
    // solver gets {2, 0.5, 0, 0}. Without any start values it gets the origin.
    x.resize(static_cast<size_t>(s.vars), 0.0);
    // No bilinear data is passed as null arrays, which is how bmi_solve tells "no terms".
    const bool terms = bmi_has_terms(p);
    // The arguments are matched by position only, and many neighbours share a type, so a swap
    // would still compile. Note that columns come before rows in the Q, A and K data alike.
    return bmi_solve(s.vars, s.constr, s.mconstr, data_or_null(s.msizes), f,
                     x.empty() ? nullptr : x.data(),
                     nullptr, u.empty() ? nullptr : u.data(), data_or_null(s.fobj),
                     static_cast<int>(p.q_val.size()), data_or_null(p.q_col),
                     data_or_null(p.q_row), data_or_null(p.q_val), data_or_null(s.ci),
                     data_or_null(s.bi_dim), data_or_null(s.bi_idx), data_or_null(s.bi_val),
                     data_or_null(s.ai_dim), data_or_null(s.ai_idx), data_or_null(s.ai_nzs),
                     data_or_null(s.ai_val), data_or_null(s.ai_col), data_or_null(s.ai_row),
                     terms ? p.ki_dim.data() : nullptr, terms ? p.ki_idx.data() : nullptr,
                     terms ? p.kj_idx.data() : nullptr, terms ? p.ki_nzs.data() : nullptr,
                     terms ? p.ki_val.data() : nullptr, terms ? p.ki_col.data() : nullptr,
                     terms ? p.ki_row.data() : nullptr, ioptions, foptions, iresults, fresults,
                     info);
}

// Expects a BmiCheck filled by bmi_feasibility. It may be an incomplete one: measures that could
// not be computed print as nan, and the reason follows in the last line.
void print_bmi_check(const BmiCheck &c) {
    std::printf("  check of x        BMI %9.2e   LI %9.2e   (violations / %.2e, 1 + largest "
                "constant)\n",
                c.violation[0], c.violation[1], c.scale);
    std::string where;
    char buf[120];
    // Block 0 means that no matrix block was recorded, and lmi is then -inf or NaN with nothing to
    // locate. A block whose eigenvalue came out as NaN does set lmi_block, so the line names the
    // block that spoiled the check.
    if (c.lmi_block > 0) {
        std::snprintf(buf, sizeof buf, "lambda_max(A(x)) %.3e (block %d)", c.lmi, c.lmi_block);
        where = buf;
    }
    if (c.li_block > 0) {
        std::snprintf(buf, sizeof buf, "%sg(x) %.3e (block %d, entry %d)",
                      where.empty() ? "" : ", ", c.li, c.li_block, c.li_entry);
        where += buf;
    }
    if (!where.empty()) std::printf("  largest values    %s\n", where.c_str());
    std::printf("  objective of x    %.10e  (c'x + x'Qx recomputed)\n", c.objective);
    std::printf("  DIMACS errors     not computed: defined for linear SDPs; a BMI point is "
                "checked for feasibility\n");
    if (!c.error.empty()) std::printf("  check incomplete  %s\n", c.error.c_str());
}

// The class comes with the bound that decided it. For violations {2e-5, 0} and accuracy 1e-6,
// classify_bmi_answer leaves missed = {1}, and the text reads "reduced accuracy (BMI above 1e-06;
// all <= 0.001)".
std::string bmi_verdict_text(const Verdict &v, bool has_results, double accuracy) {
    char buf[160];
    const char *name = bmi_class_name(v.cls);
    // Every enumerator needs its own case, since buf has no content until one of them fills it.
    switch (v.cls) {
    case AnswerClass::Optimal:
        std::snprintf(buf, sizeof buf, "%s (violations <= %g)", name, accuracy);
        break;
    case AnswerClass::ReducedAccuracy:
        std::snprintf(buf, sizeof buf, "%s (%s above %g; all <= %g)", name,
                      measure_names(v.missed).c_str(), accuracy, kReducedAccuracyLimit);
        break;
    case AnswerClass::Failed:
        // Without results missed is empty, so there is no measure to name. With results it lists
        // the measures above kReducedAccuracyLimit, not those above the accuracy target, hence the
        // different bound in the text.
        if (has_results)
            std::snprintf(buf, sizeof buf, "%s (%s above %g)", name,
                          measure_names(v.missed).c_str(), kReducedAccuracyLimit);
        else
            std::snprintf(buf, sizeof buf, "%s (no results)", name);
        break;
    }
    return buf;
}

// Writes the BMI measure first, then LI. Without results both are written as NaN, so the line
// keeps its two fields.
void write_bmi_check_lines(std::ostream &out, const BmiCheck &c, bool has_results) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "feasibility %.17g %.17g\n",
                  has_results ? c.violation[0] : std::nan(""),
                  has_results ? c.violation[1] : std::nan(""));
    out << buf;
}

// Writes members of an object that the caller has opened. Each ends with a comma, so the caller
// must write at least one more member before closing the object.
void write_bmi_check_json(std::ostream &out, const BmiCheck &c, bool has_results) {
    auto value = [&](double v) { return has_results ? json_number(v) : std::string("null"); };
    out << "  \"dimacs\": null,\n";
    out << "  \"dual_objective\": null,\n";
    out << "  \"check_error\": "
        << (has_results && !c.error.empty() ? json_string(c.error) : "null") << ",\n";
    out << "  \"feasibility\": ";
    // The array keeps both places even if one measure is NaN: {NaN, 0} is written as [null, 0],
    // whereas a solve without results gives a single null.
    if (has_results)
        out << "[" << json_number(c.violation[0]) << ", " << json_number(c.violation[1]) << "],\n";
    else
        out << "null,\n";
    out << "  \"max_eigenvalue\": " << value(c.lmi) << ",\n";
    // Null here does not always mean a missing result: without linear constraints li is -inf,
    // which json_number also turns into null. The same holds for max_eigenvalue without matrix
    // blocks.
    out << "  \"max_linear\": " << value(c.li) << ",\n";
    out << "  \"constant_scale\": " << value(c.scale) << ",\n";
    out << "  \"check_objective\": " << value(c.objective) << ",\n";
}

// Ends with the heading of the option list, so the options must be printed next and
// print_bmi_help_tail after them. The text serves as the printf format itself, so a percent sign
// in it would have to be doubled. The 1e-3 is typed out and has to follow kReducedAccuracyLimit.
void print_bmi_help_head() {
    std::printf(
        "Usage: morvik [options] problem.dat-b [solution-file]\n"
        "\n"
        "Solves the bilinear matrix inequality problem of a .dat-b file: the sparse SDPA\n"
        "format followed by optional sections \"bilinear\" (lines i j blkno r c value),\n"
        "\"quadratic\" (lines r c value) and \"start\" (lines j value). SDPA files are read as\n"
        "problems without them (dense format for names ending in \".dat\"); \"-\" reads\n"
        "standard input.\n"
        "  minimize c'x + x'Qx  subject to\n"
        "  sum_j x_j F_j + sum_{i<=j} x_i x_j F_ij - F_0 positive semidefinite.\n"
        "Prints the solver's report and a summary. The solution file, when named, holds\n"
        "the result, the objective, x and the multipliers (the dual matrix Y per block).\n"
        "\n"
        "The returned point is checked independently for feasibility; the DIMACS error\n"
        "measures belong to linear SDPs, and no certificate of optimality exists for a BMI\n"
        "point. With s = 1 + the largest absolute constant of the data:\n"
        "  BMI = max(0, largest eigenvalue of -F(x) over the dense blocks) / s\n"
        "  LI  = max(0, largest violation of the diagonal-block inequalities) / s\n"
        "The point is \"feasible\" when both are at most --accuracy, \"reduced accuracy\"\n"
        "when both are at most 1e-3, and \"failed\" otherwise or when the solver returned\n"
        "no results (result codes 5 to 7).\n"
        "\n"
        "Options (later ones override earlier ones; --name=value also works):\n");
}

// Replaces the help of three options by wording for BMI problems and hands back the given text for
// the others. The result is either a string literal or the caller's own pointer, so nothing has to
// be freed.
const char *bmi_option_help(const char *name, const char *help) {
    // The copy makes the comparisons below compare characters; == on two char pointers would
    // compare addresses.
    const std::string n = name;
    if (n == "ioptions")
        return "the raw integer option vector, up to 12 comma-separated entries starting with "
               "ioptions(1); entries not given keep their value. Passed to the solver unchecked";
    if (n == "json")
        return "also write the result code, iresults, fresults, x, the multipliers, the "
               "feasibility measures of the check and the class of the point as JSON";
    if (n == "accuracy")
        return "the point is feasible when both violations of the check are at most X, of "
               "reduced accuracy when they are at most 1e-3";
    return help;
}

// The status table has to agree with the code that sets the exit status. As described, a nonzero r
// decides the status even when the point is feasible: r = 4 gives 14, while r = 0 gives 0, 20 or
// 10 depending on the class.
void print_bmi_help_tail() {
    std::printf(
        "\n"
        "Solution file format (text; lines starting with '#' are comments):\n"
        "  result <code> <meaning>\n"
        "  objective <f>\n"
        "  x <n>                   followed by n lines, one value of x_1 ... x_n each\n"
        "  multipliers <count>     followed by count lines \"<block> <i> <j> <value>\":\n"
        "                          the upper triangle (i <= j) of Y per SDPA block, 1-based;\n"
        "                          diagonal blocks list their diagonal entries\n"
        "  accuracy <target>       the --accuracy of the check\n"
        "  feasibility <BMI> <LI>  the two measures of the check (nan without results)\n"
        "  class <class>           feasible, reduced accuracy or failed\n"
        "\n"
        "Exit status (r is the solver's result code: 0 success, 1 Cholesky failure,\n"
        "2 no progress, 3 line search failed, 4 iteration limit, 5 invalid ioptions,\n"
        "6 out of memory, 7 solver error). Nothing certifies a BMI point but the solver's\n"
        "own stopping tests, so only a success is confirmed:\n"
        "  0        r = 0 and the point is feasible\n"
        "  20       r = 0 and the point is of reduced accuracy\n"
        "  10 + r   otherwise: the point failed the check (10), the solver stopped early\n"
        "           (11 to 14) or returned no point (15 to 17)\n"
        "  64       bad command line\n"
        "  65       malformed problem file\n"
        "  66       problem file cannot be opened\n"
        "  70       internal error\n"
        "  73       output file cannot be created\n"
        "  74       output file could not be written\n");
}

} // namespace pbm
