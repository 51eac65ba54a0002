// Options: validation of ioptions, storing, derived switches, clamping of foptions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/model/model_context.h"
#include "core/model/options.h"

namespace {

using namespace pbm;

// Runs the option handling step by step (reset, validate, store) on a model context and compares
// what ends up in the context with tables of inputs and expected values. The reset fixes how many
// integer entries exist, validation rejects an integer array or takes its output level, and
// storing clamps the real values and derives the solver switches. Results are spread over ctx.opt,
// ctx.print and ctx.sparse_chol, and printed text goes through a sink into one string, so a test
// that checks text for several cases clears that string between them. Entry numbers in messages
// and in iopt() start at 1, while the arrays start at 0, so ioptions(4) is io[3].
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Appends instead of assigning, so a message that is printed in several pieces can still be
// compared as one string.
void capture_sink(const char *text, void *ctx) { *static_cast<std::string *>(ctx) += text; }

// ioptions and foptions as the gateways fill them by default.
struct Options {
    // The leading 1 makes the other entries count. The output level, io[3], is 0 here, so a test
    // that expects text has to raise it.
    int io[SDP_IOPTIONS] = {1, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // P0 is 1.1 here but 1.0 after a reset or with ioptions(1) = 0, which lets a test tell which
    // set of defaults was used.
    double fo[N_FOPTIONS] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};
};

// A fresh model-level context per test (a fresh solve), its text captured.
class OptionsTest : public ::testing::Test {
protected:
    // Declared before ctx and therefore destroyed after it, so the sink's pointer to this string
    // stays valid for the whole life of ctx.
    std::string out;
    ModelContext ctx;
    void SetUp() override {
        capture(ctx);
        // Tests that call options_validate directly rely on this reset for the entry count of the
        // 15-entry form.
        options_reset(ctx, SDP_IOPTIONS);
    }
    // Takes the context as a parameter so that a test with a second context can send both texts
    // into the same string.
    void capture(ModelContext &c) {
        c.print.output_switch = 1;
        c.print.sink = capture_sink;
        c.print.sink_ctx = &out;
    }
    // One call's option handling as the driver does it: reset, validate, store.
    int run_options(ModelContext &c, const Options &o, int n_ioptions = SDP_IOPTIONS,
                    int has_bilinear = 0) {
        // Must come first: options_validate gets no length argument and goes by the entry count
        // set here.
        options_reset(c, n_ioptions);
        if (options_validate(c, o.io) != 0)
            return -1;
        // Reached after a successful validation, so a rejected array leaves the option values as
        // the reset made them. The bilinear flag comes from the caller, not from either array.
        options_store(c, o.io, o.fo, has_bilinear);
        return 0;
    }
    int run_options(const Options &o, int n_ioptions = SDP_IOPTIONS, int has_bilinear = 0) {
        return run_options(ctx, o, n_ioptions, has_bilinear);
    }
};

// ---- validation

// A failed validation returns -1 (the driver turns it into result code 5; see
// driver_test).
TEST_F(OptionsTest, EveryEntryOutsideItsRangeFails) {
    struct Case {
        // The entry is 1-based. Each value lies one step outside the range, whose ends the next
        // test admits: entry 10 takes 0 to 4, so 5 and -1 are tried. Entries 2 and 3 have just a
        // lower case because large iteration counts are valid.
        int entry, value;
    } cases[] = {{1, 2},  {1, -1}, {2, -1}, {3, -1},  {4, -1},  {4, 4},  {5, -1}, {5, 3},
                 {6, 2},  {7, -1}, {7, 2},  {8, 2},   {9, -1},  {9, 4},  {10, 5}, {10, -1},
                 {11, 2}, {12, 2}, {13, 3}, {13, -1}, {14, 2},  {15, 2}, {15, -1}};
    for (const Case &c : cases) {
        // Starts from valid defaults for each case, so the single changed entry must be what
        // causes the failure.
        Options o;
        o.io[c.entry - 1] = c.value;
        options_reset(ctx, SDP_IOPTIONS);
        // A marker that differs from the level 0 in the array. It shows that the array's level
        // decides about printing, since level 3 in the context would let the message out, and that
        // a failed check leaves this field alone.
        ctx.print.output_level = 3;
        out.clear();
        EXPECT_EQ(options_validate(ctx, o.io), -1) << "ioptions(" << c.entry << ") = " << c.value;
        EXPECT_EQ(out, "") << "output level 0 prints nothing";
        EXPECT_EQ(ctx.print.output_level, 3) << "a failed check sets no output level";
    }
}

TEST_F(OptionsTest, LimitsAndLargeIterationCountsAreAdmitted) {
    Options o;
    // The upper end of each bounded range, with a million standing in for the two iteration counts
    // that have no upper limit here.
    int high[SDP_IOPTIONS] = {1, 1000000, 1000000, 3, 2, 1, 1, 1, 3, 4, 1, 1, 2, 1, 1};
    for (int k = 0; k < SDP_IOPTIONS; k++)
        o.io[k] = high[k];
    EXPECT_EQ(options_validate(ctx, o.io), 0);
    Options zero;
    for (int &v : zero.io)
        v = 0;
    // Entry 1 has to go back to 1, because with 0 the checks are skipped and the all-zero array
    // would pass without being looked at.
    zero.io[0] = 1;
    EXPECT_EQ(options_validate(ctx, zero.io), 0);
}

TEST_F(OptionsTest, FailurePrintsTwoLinesAtOutputLevels1To3) {
    for (int level : {1, 2, 3}) {
        Options o;
        // The level is taken from the array being checked, so the message appears although
        // validation fails and the context's own level is not set.
        o.io[3] = level;
        o.io[9] = 5;
        out.clear();
        // The caller supplies the closing line of the message; the two lines before it are the
        // same for both solvers, as the 12-entry test below shows.
        ctx.print.failure_line = "SELKAN failed.\n";
        EXPECT_EQ(options_validate(ctx, o.io), -1);
        EXPECT_EQ(out, "MORVIK Error: \nError in array 'ioptions' occured.\nSELKAN failed.\n");
    }
    // An output level that is itself out of range prints nothing.
    Options bad;
    // 7 is above the limit of 3, so this entry is itself the error and cannot serve as a print
    // level for its own message.
    bad.io[3] = 7;
    out.clear();
    EXPECT_EQ(options_validate(ctx, bad.io), -1);
    EXPECT_EQ(out, "");
}

TEST_F(OptionsTest, BmiValidatesTwelveEntriesAndNamesItself) {
    Options o;
    o.io[12] = 9; // entries 13 to 15 do not exist in morvik
    o.io[13] = -4;
    // Replaces the 15-entry count from SetUp. With that count the 9 in entry 13, whose limit is 2,
    // would be rejected.
    options_reset(ctx, BMI_IOPTIONS);
    EXPECT_EQ(options_validate(ctx, o.io), 0);

    // Entry 12 is the last one that exists in this form, so this also checks that the shorter
    // count does not stop one entry early.
    o.io[11] = 3;
    o.io[3] = 1;
    ctx.print.failure_line = "MORVIK failed.\n";
    out.clear();
    EXPECT_EQ(options_validate(ctx, o.io), -1);
    EXPECT_EQ(out, "MORVIK Error: \nError in array 'ioptions' occured.\nMORVIK failed.\n");
}

TEST_F(OptionsTest, FirstEntryZeroSkipsValidationButSetsOutputLevel) {
    Options o;
    o.io[0] = 0;
    o.io[3] = 3;
    // Would fail with ioptions(1) = 1, as the limit of entry 10 is 4.
    o.io[9] = 99;
    EXPECT_EQ(options_validate(ctx, o.io), 0);
    EXPECT_EQ(ctx.print.output_level, 3);
    o.io[3] = 17; // not validated either
    EXPECT_EQ(options_validate(ctx, o.io), 0);
    EXPECT_EQ(ctx.print.output_level, 17);
}

// ---- storing

TEST_F(OptionsTest, StoresIntegerEntriesAndWritesOutputLevelAndHessianMode) {
    Options o;
    // Entries 9 to 11 and 13 stay 0 because they feed the derived switches, which have a test of
    // their own; entry 13, for example, is cleared under the Cholesky solver.
    int given[SDP_IOPTIONS] = {1, 7, 33, 1, 2, 1, 1, 1, 0, 0, 0, 1, 0, 1, 1};
    for (int k = 0; k < SDP_IOPTIONS; k++)
        o.io[k] = given[k];
    ASSERT_EQ(run_options(o), 0);
    EXPECT_EQ(ctx.opt.iopt(2), 7);
    EXPECT_EQ(ctx.opt.iopt(3), 33);
    EXPECT_EQ(ctx.opt.iopt(4), 1);
    // The level is held in two places, ctx.opt and ctx.print, and both must agree after storing.
    // The same goes for the Hessian mode in entry 5 and ctx.sparse_chol.
    EXPECT_EQ(ctx.print.output_level, 1);
    EXPECT_EQ(ctx.opt.iopt(5), 2);
    EXPECT_EQ(ctx.sparse_chol.hessian_mode, 2);
    EXPECT_EQ(ctx.opt.iopt(6), 1);
    EXPECT_EQ(ctx.opt.iopt(7), 1);
    EXPECT_EQ(ctx.opt.iopt(8), 1);
    EXPECT_EQ(ctx.opt.iopt(12), 1);
    EXPECT_EQ(ctx.opt.iopt(14), 1);
    EXPECT_EQ(ctx.opt.iopt(15), 1);
    EXPECT_EQ(ctx.opt.bilinear_flag, 0);
    EXPECT_EQ(out, ""); // gateway defaults of foptions need no replacement
}

struct SwitchCase {
    // Inputs, named after their 1-based ioptions entries.
    int io5, io9, io10, io11, io13, has_bilinear;
    // Expected results. hessian_mode is checked in iopt(5) and in ctx.sparse_chol, direct_restart
    // in iopt(13).
    int use_iterative, hessian_source, prectype, hessian_mode, dimacs_stop, direct_restart;
    bool warning;
};

TEST_F(OptionsTest, DerivedSwitches) {
    // In the row 0, 2, 1 the iterative solver is chosen with hessian_source 0; preconditioner 1 is
    // not admitted there, so PRECTYPE becomes 0 with a warning, and Hessian mode 0 is raised to 1.
    // In the row 2, 3, 0 mode 2 is kept and use_iterative stays 0, although entry 9 asks for an
    // iterative solve.
    const SwitchCase cases[] = {
        // Cholesky solver: no iterative switches; direct_restart cleared.
        {0, 0, 3, 0, 2, 0, 0, 1, 0, 0, 0, 0, false},
        // formed Hessian: preconditioner as given, 4 becomes symmetric Gauss-Seidel (5)
        {0, 1, 1, 0, 1, 0, 1, 1, 1, 0, 0, 1, false},
        {0, 1, 4, 0, 2, 0, 1, 1, 5, 0, 0, 2, false},
        {2, 1, 3, 0, 0, 0, 1, 1, 3, 2, 0, 0, false},
        // finite differences / Hessian-vector products: only 0 and 2 admitted
        {0, 2, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, true},
        {0, 2, 2, 0, 0, 0, 1, 0, 2, 1, 0, 0, false},
        {0, 3, 4, 0, 0, 0, 1, 2, 0, 1, 0, 0, true},
        {1, 3, 0, 0, 1, 0, 1, 2, 0, 1, 0, 1, false},
        // a required sparse Hessian keeps the Cholesky solver
        {2, 3, 0, 0, 0, 0, 0, 2, 0, 2, 0, 0, false},
        // DIMACS stopping only without bilinear data
        {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, false},
        {0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, false},
    };
    // All rows share one context. The reset inside run_options keeps a switch set by one row from
    // showing up in the next.
    for (const SwitchCase &c : cases) {
        Options o;
        // A level above 0, so that the preconditioner warning can be seen where a row expects it.
        o.io[3] = 2;
        o.io[4] = c.io5;
        o.io[8] = c.io9;
        o.io[9] = c.io10;
        o.io[10] = c.io11;
        o.io[12] = c.io13;
        out.clear();
        ASSERT_EQ(run_options(o, SDP_IOPTIONS, c.has_bilinear), 0);
        const OptionState &os = ctx.opt;
        std::string where = "io5=" + std::to_string(c.io5) + " io9=" + std::to_string(c.io9) +
                            " io10=" + std::to_string(c.io10);
        EXPECT_EQ(os.use_iterative, c.use_iterative) << where;
        EXPECT_EQ(os.hessian_source, c.hessian_source) << where;
        EXPECT_EQ(os.PRECTYPE, c.prectype) << where;
        EXPECT_EQ(ctx.opt.iopt(5), c.hessian_mode) << where;
        EXPECT_EQ(ctx.sparse_chol.hessian_mode, c.hessian_mode) << where;
        EXPECT_EQ(os.dimacs_stop, c.dimacs_stop) << where;
        EXPECT_EQ(ctx.opt.iopt(13), c.direct_restart) << where;
        EXPECT_EQ(os.bilinear_flag, c.has_bilinear) << where;
        // Compares the whole text, so a row without a warning also proves that nothing else was
        // printed.
        EXPECT_EQ(out, c.warning ? "\nWarning: ioptions(10) replaced by PRECTYPE = 0 (No "
                                   "preconditioning).\n"
                                 : "")
            << where;
    }
}

// The output level controls the text alone: the unsuitable preconditioner is still replaced by 0
// when nothing may be printed.
TEST_F(OptionsTest, PrectypeWarningSilentAtOutputLevelZero) {
    Options o;
    o.io[8] = 2;
    o.io[9] = 1;
    ASSERT_EQ(run_options(o), 0);
    EXPECT_EQ(ctx.opt.PRECTYPE, 0);
    EXPECT_EQ(out, "");
}

// ---- foptions

struct RealCase {
    int entry;
    double given;
    // Compared exactly, without a tolerance, because a clamped value is the limit itself and an
    // admitted one is stored unchanged.
    double stored;
    const char *warning; // "" when none
};

// The array must follow the order of the foptions entries, as entry - 1 indexes it directly. The
// entry has to lie in 1 to N_FOPTIONS. Entry 11 gives the magnitude ALPHAMIN; the signed value is
// in ALPHAMIN_raw.
double stored_value(const OptionState &os, int entry) {
    const double values[N_FOPTIONS] = {os.U0,    os.MU,    os.MU2,      os.PBM_EPS,
                                       os.P_EPS, os.UMIN,  os.ALPHA,    os.P0,
                                       os.PENUP, os.ALPHAUPD, os.ALPHAMIN, os.CG_TOL_DIR};
    return values[entry - 1];
}

TEST_F(OptionsTest, RealOptionsClampedWithTheirWarnings) {
    // A NaN compares false with both limits, so it needs its own handling: it becomes the lower
    // limit with a warning, except for PENUP, where it silently becomes 0. MU2 has a gap: 2.5 is
    // cut to 0.999 but exactly 2.0 is kept. PENUP turns 5e-11 into 0 and cuts 2.5 to 1, and
    // ALPHAMIN is limited by magnitude, so -5e3 gives 1e3.
    const RealCase cases[] = {
        {1, 0.0, 1e-4, "\nWarning: foptions(1) replaced by U0 = 1.0E-4.\n"},
        {1, 2e7, 1e7, "\nWarning: foptions(1) replaced by U0 = 1.0E7.\n"},
        {1, 1e7, 1e7, ""},
        {1, 1e-4, 1e-4, ""},
        {1, NaN, 1e-4, "\nWarning: foptions(1) replaced by U0 = 1.0E-4.\n"},
        {2, 1e-4, 1e-3, "\nWarning: foptions(2) replaced by MU = 1.0E-3.\n"},
        {2, 1.0, 0.999, "\nWarning: foptions(2) replaced by MU = 0.999.\n"},
        {2, NaN, 1e-3, "\nWarning: foptions(2) replaced by MU = 1.0E-3.\n"},
        {3, -1.0, 1e-3, "\nWarning: foptions(3) replaced by MU2 = 1.0E-3.\n"},
        {3, 2.5, 0.999, "\nWarning: foptions(3) replaced by MU2 = 0.999.\n"},
        {3, 2.0, 2.0, ""},
        {3, NaN, 1e-3, "\nWarning: foptions(3) replaced by MU2 = 1.0E-3.\n"},
        {4, 1e-11, 1e-10, "\nWarning: foptions(4) replaced by PBM_EPS = 1.0E-10.\n"},
        {4, 1e30, 1e30, ""},
        {4, NaN, 1e-10, "\nWarning: foptions(4) replaced by PBM_EPS = 1.0E-10.\n"},
        {5, 0.0, 1e-10, "\nWarning: foptions(5) replaced by P_EPS = 1.0E-10.\n"},
        {5, 0.5, 1e-2, "\nWarning: foptions(5) replaced by P_EPS = 1.0E-2.\n"},
        {5, NaN, 1e-10, "\nWarning: foptions(5) replaced by P_EPS = 1.0E-10.\n"},
        {6, 0.0, 1e-16, "\nWarning: foptions(6) replaced by UMIN = 1.0E-16.\n"},
        {6, 1.0, 1e-3, "\nWarning: foptions(6) replaced by UMIN = 1.0E-3.\n"},
        {6, NaN, 1e-16, "\nWarning: foptions(6) replaced by UMIN = 1.0E-16.\n"},
        {7, 1e-7, 1e-6, "\nWarning: foptions(7) replaced by ALPHA = 1.0E-6.\n"},
        {7, 1e4, 1e3, "\nWarning: foptions(7) replaced by ALPHA = 1.0E3.\n"},
        {7, NaN, 1e-6, "\nWarning: foptions(7) replaced by ALPHA = 1.0E-6.\n"},
        {8, -1.0, 1e-10, "\nWarning: foptions(8) replaced by P0 = 1.0E-10.\n"},
        {8, 1e13, 1e12, "\nWarning: foptions(8) replaced by P0 = 1.0E12.\n"},
        {8, NaN, 1e-10, "\nWarning: foptions(8) replaced by P0 = 1.0E-10.\n"},
        {9, 0.0, 0.0, ""},
        {9, NaN, 0.0, ""},
        {9, -1.0, 0.0,
         "\nWarning: foptions(9) replaced by PENUP = 0 (automatic calculation will be used). \n"},
        {9, 5e-11, 0.0,
         "\nWarning: foptions(9) replaced by PENUP = 0 (automatic calculation will be used). \n"},
        {9, 2.5, 1.0, "\nWarning: foptions(9) replaced by PENUP = 1.0E0.\n"},
        {9, 0.5, 0.5, ""},
        {10, 1e-4, 1e-3, "\nWarning: foptions(10) replaced by ALPHAUPD = 1.0E-3.\n"},
        {10, 1.5, 1.0, "\nWarning: foptions(10) replaced by ALPHAUPD = 1.0.\n"},
        {10, NaN, 1e-3, "\nWarning: foptions(10) replaced by ALPHAUPD = 1.0E-3.\n"},
        {11, -1e-8, 1e-8, ""},
        {11, 5e-13, 1e-12, "\nWarning: foptions(11) replaced by ALPHAMIN = 1e-12.\n"},
        {11, -5e3, 1e3, "\nWarning: foptions(11) replaced by ALPHAMIN = 1000.\n"},
        {11, NaN, 1e-12, "\nWarning: foptions(11) replaced by ALPHAMIN = 1e-12.\n"},
        {12, 0.0, 1e-12, "\nWarning: foptions(12) replaced by CG_TOL_DIR = 1e-12.\n"},
        {12, 1e4, 1e3, "\nWarning: foptions(12) replaced by CG_TOL_DIR = 1000.\n"},
        {12, NaN, 1e-12, "\nWarning: foptions(12) replaced by CG_TOL_DIR = 1e-12.\n"},
        {12, 0.3, 0.3, ""},
    };
    // Repeats the table at level 0 to show that clamping does not depend on printing.
    for (int level : {0, 1, 3}) {
        for (const RealCase &c : cases) {
            Options o;
            o.io[3] = level;
            o.fo[c.entry - 1] = c.given;
            out.clear();
            ASSERT_EQ(run_options(o), 0);
            std::string where = "foptions(" + std::to_string(c.entry) +
                                ") = " + std::to_string(c.given) +
                                " level " + std::to_string(level);
            EXPECT_EQ(stored_value(ctx.opt, c.entry), c.stored) << where;
            EXPECT_EQ(out, level > 0 ? c.warning : "") << where;
        }
    }
}

TEST_F(OptionsTest, AlphaminKeepsItsSignBeside) {
    struct Case {
        // For -5e-13 the magnitude is raised to 1e-12 and the sign put back, giving -1e-12. NaN
        // has no usable sign and ends up positive.
        double given, magnitude, signed_value;
    } cases[] = {{-1e-8, 1e-8, -1e-8}, {1e-8, 1e-8, 1e-8}, {-5e-13, 1e-12, -1e-12},
                 {-2e3, 1e3, -1e3},    {NaN, 1e-12, 1e-12}};
    for (const Case &c : cases) {
        Options o;
        o.fo[10] = c.given;
        ASSERT_EQ(run_options(o), 0);
        EXPECT_EQ(ctx.opt.ALPHAMIN, c.magnitude) << c.given;
        EXPECT_EQ(ctx.opt.ALPHAMIN_raw, c.signed_value) << c.given;
    }
}

// The values are set in the order 7, 1, 12 while the text is expected as 1, 7, 12, so the order
// comes from the storing routine.
TEST_F(OptionsTest, WarningsComeInEntryOrder) {
    Options o;
    o.io[3] = 1;
    o.fo[6] = 0.0;  // ALPHA
    o.fo[0] = 1e9;  // U0
    o.fo[11] = 0.0; // CG_TOL_DIR
    ASSERT_EQ(run_options(o), 0);
    EXPECT_EQ(out, "\nWarning: foptions(1) replaced by U0 = 1.0E7.\n"
                   "\nWarning: foptions(7) replaced by ALPHA = 1.0E-6.\n"
                   "\nWarning: foptions(12) replaced by CG_TOL_DIR = 1e-12.\n");
}

TEST_F(OptionsTest, NullFoptionsMeansGatewayDefaults) {
    Options o;
    o.io[3] = 2;
    // The steps are written out because run_options passes the real array of its Options and
    // cannot pass null.
    options_reset(ctx, SDP_IOPTIONS);
    ASSERT_EQ(options_validate(ctx, o.io), 0);
    options_store(ctx, o.io, nullptr, 0);
    // 1.1 and not the 1.0 of the ioptions(1) = 0 path: a null array with ioptions(1) = 1 counts as
    // the gateway's defaults.
    EXPECT_EQ(ctx.opt.P0, 1.1);
    EXPECT_EQ(ctx.opt.CG_TOL_DIR, 0.05);
    EXPECT_EQ(out, "");
}

// ---- reset and the ioptions(1) = 0 path

TEST_F(OptionsTest, ResetAtTheStartOfEveryCall) {
    Options o;
    // Together with the next entries this moves each switch checked below away from its reset
    // value: iterative solver on, hessian_source 2, PRECTYPE 2, DIMACS stopping on.
    o.io[8] = 3;
    o.io[9] = 2;
    o.io[10] = 1;
    o.io[11] = 1;
    o.fo[7] = 5.0;
    o.fo[9] = 0.5;
    ASSERT_EQ(run_options(o), 0);
    options_reset(ctx, SDP_IOPTIONS);
    const OptionState &os = ctx.opt;
    EXPECT_EQ(os.use_iterative, 0);
    EXPECT_EQ(os.hessian_source, 1);
    EXPECT_EQ(os.PRECTYPE, 0);
    EXPECT_EQ(os.dimacs_stop, 0);
    EXPECT_EQ(ctx.opt.iopt(12), 0);
    EXPECT_EQ(os.P0, 1.0);
    EXPECT_EQ(os.ALPHAUPD, 0.5); // not reset: the next store decides
    EXPECT_EQ(os.n_ioptions, SDP_IOPTIONS);
}

// ioptions(1) = 0 in a fresh context gives the documented defaults; another
// context that stored unusual values beside it neither leaks them into the fresh
// one nor loses them.
TEST_F(OptionsTest, FirstEntryZeroTakesDefaults) {
    // One solve with unusual values ...
    Options first;
    // Nearly every entry differs from the defaults, so a value leaking into the other context
    // would show.
    int io[SDP_IOPTIONS] = {1, 3, 4, 1, 2, 1, 1, 1, 1, 2, 1, 1, 2, 1, 1};
    for (int k = 0; k < SDP_IOPTIONS; k++)
        first.io[k] = io[k];
    // All of these lie within their limits and are stored as given. The negative entry 11 is kept
    // as magnitude 1e-3 plus the signed value.
    double fo[N_FOPTIONS] = {5, 0.5, 0.5, 1e-3, 1e-3, 1e-4, 0.5, 10, 0.5, 0.5, -1e-3, 0.2};
    for (int k = 0; k < N_FOPTIONS; k++)
        first.fo[k] = fo[k];
    ASSERT_EQ(run_options(first), 0);

    // ... and another, fresh one with ioptions(1) = 0: every other entry, valid or
    // not, is ignored.
    ModelContext second;
    capture(second);
    Options o;
    o.io[0] = 0;
    o.io[3] = 0;
    o.io[9] = 42;
    // If one of these were read, it would be replaced by a limit or by 0 and miss the expected
    // defaults below.
    for (double &v : o.fo)
        v = NaN;
    out.clear();
    ASSERT_EQ(run_options(second, o, SDP_IOPTIONS, 1), 0);
    const OptionState &os = second.opt;
    EXPECT_EQ(os.iopt(2), 50);
    EXPECT_EQ(os.iopt(3), 100);
    EXPECT_EQ(os.iopt(4), 2);
    // Validation copies the 0 from entry 4 into this field even when it skips the checks; storing
    // then has to overwrite it with the default 2.
    EXPECT_EQ(second.print.output_level, 2);
    EXPECT_EQ(os.iopt(5), 0);
    EXPECT_EQ(second.sparse_chol.hessian_mode, 0);
    EXPECT_EQ(os.iopt(6), 0);
    EXPECT_EQ(os.iopt(7), 0);
    EXPECT_EQ(os.iopt(8), 0);
    EXPECT_EQ(os.iopt(12), 0);
    EXPECT_EQ(os.iopt(13), 0);
    EXPECT_EQ(os.iopt(14), 0);
    EXPECT_EQ(os.iopt(15), 0);
    EXPECT_EQ(os.use_iterative, 0);
    EXPECT_EQ(os.hessian_source, 1);
    EXPECT_EQ(os.PRECTYPE, 0);
    EXPECT_EQ(os.dimacs_stop, 0);
    EXPECT_EQ(os.U0, 1.0);
    EXPECT_EQ(os.MU, 0.7);
    EXPECT_EQ(os.MU2, 0.1);
    EXPECT_EQ(os.PBM_EPS, 1e-7);
    EXPECT_EQ(os.P_EPS, 1e-6);
    EXPECT_EQ(os.UMIN, 1e-14);
    EXPECT_EQ(os.ALPHA, 0.01);
    EXPECT_EQ(os.P0, 1.0);
    EXPECT_EQ(os.PENUP, 0.0);
    EXPECT_EQ(os.ALPHAUPD, 1.0);
    EXPECT_EQ(os.ALPHAMIN, 1e-7);
    EXPECT_EQ(os.ALPHAMIN_raw, 1e-7);
    EXPECT_EQ(os.CG_TOL_DIR, 0.05);
    // The bilinear flag is an argument and describes the problem, so it is kept although the
    // option arrays are ignored.
    EXPECT_EQ(os.bilinear_flag, 1);
    EXPECT_EQ(out, "");

    // The first solve still has its own values.
    const OptionState &mine = ctx.opt;
    // Entries 9, 10 and 11 are left out here and checked through the switches derived from them.
    for (int k : {2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15})
        EXPECT_EQ(mine.iopt(k), io[k - 1]) << "ioptions(" << k << ")";
    EXPECT_EQ(ctx.print.output_level, 1);
    EXPECT_EQ(ctx.sparse_chol.hessian_mode, 2);
    EXPECT_EQ(mine.use_iterative, 1);
    EXPECT_EQ(mine.PRECTYPE, 2);
    EXPECT_EQ(mine.dimacs_stop, 1);
    // Entry 11 was given as -1e-3, and stored_value returns its magnitude, hence the special case.
    for (int k = 1; k <= N_FOPTIONS; k++)
        EXPECT_EQ(stored_value(mine, k), k == 11 ? 1e-3 : fo[k - 1]) << "foptions(" << k << ")";
    EXPECT_EQ(mine.ALPHAMIN_raw, -1e-3);
    EXPECT_EQ(mine.bilinear_flag, 0);
}

TEST_F(OptionsTest, BmiHasNoEntries13To15) {
    Options selkan_call;
    // Selects the iterative solver, as the Cholesky solver would clear entry 13 and there would be
    // nothing left over for the second call to remove.
    selkan_call.io[8] = 1;
    selkan_call.io[12] = 2;
    selkan_call.io[13] = 1;
    selkan_call.io[14] = 1;
    ASSERT_EQ(run_options(selkan_call), 0);
    EXPECT_EQ(ctx.opt.iopt(13), 2);

    Options morvik_call;
    // Iterative again, so the zero in entry 13 below follows from the shorter entry count and not
    // from the Cholesky rule.
    morvik_call.io[8] = 1;
    morvik_call.io[12] = 2; // beyond the 12 entries: never read
    morvik_call.io[13] = 1;
    morvik_call.io[14] = 1;
    ASSERT_EQ(run_options(morvik_call, BMI_IOPTIONS, 1), 0);
    EXPECT_EQ(ctx.opt.n_ioptions, BMI_IOPTIONS);
    EXPECT_EQ(ctx.opt.iopt(13), 0);
    EXPECT_EQ(ctx.opt.iopt(14), 0);
    EXPECT_EQ(ctx.opt.iopt(15), 0);
    EXPECT_EQ(ctx.opt.bilinear_flag, 1);
}

// A null integer array passes validation and is stored as if ioptions(1) were 0: 50 iterations and
// output level 2.
TEST_F(OptionsTest, NullIoptionsMeansSolverDefaults) {
    options_reset(ctx, SDP_IOPTIONS);
    EXPECT_EQ(options_validate(ctx, nullptr), 0);
    options_store(ctx, nullptr, nullptr, 0);
    EXPECT_EQ(ctx.opt.iopt(2), 50);
    EXPECT_EQ(ctx.print.output_level, 2);
}

} // namespace
