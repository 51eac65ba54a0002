// Option handling: validation of ioptions, storing of the effective values with the
// derived switches, and the clamping of foptions with its warnings.
#include "core/model/options.h"

#include <cmath>

#include "core/model/model_context.h"

namespace pbm {

namespace {

// Admitted range of each ioptions entry (1-based entry k at index k-1). Entries 2
// and 3 are iteration limits without an upper bound.
struct IntRange {
    int low, high;
};
const int no_limit = 0x7fffffff;
const IntRange ioption_ranges[SDP_IOPTIONS] = {
    {0, 1},        // 1  use the given values
    {0, no_limit}, // 2  outer iteration limit
    {0, no_limit}, // 3  inner iteration limit
    {0, 3},        // 4  output level
    {0, 2},        // 5  hessian_mode
    {0, 1},        // 6  line search
    {0, 1},        // 7  write x.dat
    {0, 1},        // 8  write u.dat
    {0, 3},        // 9  Newton-system solver
    {0, 4},        // 10 preconditioner
    {0, 1},        // 11 DIMACS stopping
    {0, 1},        // 12 trust region
    {0, 2},        // 13 direct_restart
    {0, 1},        // 14 automatic multiplier scaling
    {0, 1},        // 15 reduced inner limit after success
};

// One foptions entry: where it is stored, its limits, replacements and warnings.
// The warnings are formats that receive the stored value; most ignore it.
struct RealOption {
    double OptionState::*field;
    double low, low_value;
    const char *low_warning;
    bool has_high;
    double high, high_value;
    const char *high_warning;
};

// PENUP: a value below 1e-10 means "automatic" (0.0); ALPHAMIN is tested by its
// absolute value. Both are handled beside the table's general rule.
const RealOption real_options[N_FOPTIONS] = {
    {&OptionState::U0, 1e-4, 1e-4, "\nWarning: foptions(1) replaced by U0 = 1.0E-4.\n", true,
     1e7, 1e7, "\nWarning: foptions(1) replaced by U0 = 1.0E7.\n"},
    {&OptionState::MU, 1e-3, 1e-3, "\nWarning: foptions(2) replaced by MU = 1.0E-3.\n", true,
     0.999, 0.999, "\nWarning: foptions(2) replaced by MU = 0.999.\n"},
    // Above 2.0 MU2 becomes 0.999, the value its warning names.
    {&OptionState::MU2, 1e-3, 1e-3, "\nWarning: foptions(3) replaced by MU2 = 1.0E-3.\n", true,
     2.0, 0.999, "\nWarning: foptions(3) replaced by MU2 = 0.999.\n"},
    {&OptionState::PBM_EPS, 1e-10, 1e-10,
     "\nWarning: foptions(4) replaced by PBM_EPS = 1.0E-10.\n", false, 0, 0, nullptr},
    {&OptionState::P_EPS, 1e-10, 1e-10, "\nWarning: foptions(5) replaced by P_EPS = 1.0E-10.\n",
     true, 1e-2, 1e-2, "\nWarning: foptions(5) replaced by P_EPS = 1.0E-2.\n"},
    {&OptionState::UMIN, 1e-16, 1e-16, "\nWarning: foptions(6) replaced by UMIN = 1.0E-16.\n",
     true, 1e-3, 1e-3, "\nWarning: foptions(6) replaced by UMIN = 1.0E-3.\n"},
    {&OptionState::ALPHA, 1e-6, 1e-6, "\nWarning: foptions(7) replaced by ALPHA = 1.0E-6.\n",
     true, 1e3, 1e3, "\nWarning: foptions(7) replaced by ALPHA = 1.0E3.\n"},
    {&OptionState::P0, 1e-10, 1e-10, "\nWarning: foptions(8) replaced by P0 = 1.0E-10.\n", true,
     1e12, 1e12, "\nWarning: foptions(8) replaced by P0 = 1.0E12.\n"},
    {&OptionState::PENUP, 1e-10, 0.0,
     "\nWarning: foptions(9) replaced by PENUP = 0 (automatic calculation will be used). \n",
     true, 1.0, 1.0, "\nWarning: foptions(9) replaced by PENUP = 1.0E0.\n"},
    {&OptionState::ALPHAUPD, 1e-3, 1e-3,
     "\nWarning: foptions(10) replaced by ALPHAUPD = 1.0E-3.\n", true, 1.0, 1.0,
     "\nWarning: foptions(10) replaced by ALPHAUPD = 1.0.\n"},
    {&OptionState::ALPHAMIN, 1e-12, 1e-12, "\nWarning: foptions(11) replaced by ALPHAMIN = %g.\n",
     true, 1e3, 1e3, "\nWarning: foptions(11) replaced by ALPHAMIN = %g.\n"},
    {&OptionState::CG_TOL_DIR, 1e-12, 1e-12,
     "\nWarning: foptions(12) replaced by CG_TOL_DIR = %g.\n", true, 1e3, 1e3,
     "\nWarning: foptions(12) replaced by CG_TOL_DIR = %g.\n"},
};

// foptions as the gateways fill them when the caller gives none.
const double gateway_foptions[N_FOPTIONS] = {1.0,  0.7, 0.1, 1e-7, 1e-6, 1e-14,
                                             0.01, 1.1, 0.0, 1.0,  1e-7, 0.05};

const int PENUP_ENTRY = 9, ALPHAMIN_ENTRY = 11;

void store_real_options(ModelContext &ctx, const double *foptions) {
    OptionState &os = ctx.opt;
    for (int k = 1; k <= N_FOPTIONS; k++) {
        const RealOption &opt = real_options[k - 1];
        double given = foptions[k - 1];
        double value = k == ALPHAMIN_ENTRY ? std::fabs(given) : given;
        // A NaN fails the lower test and takes the lower replacement.
        if (!(value >= opt.low)) {
            bool silent = k == PENUP_ENTRY && (value == 0.0 || std::isnan(value));
            value = opt.low_value;
            if (!silent)
                print_at(ctx.print, 1, opt.low_warning, value);
        } else if (opt.has_high && value > opt.high) {
            value = opt.high_value;
            print_at(ctx.print, 1, opt.high_warning, value);
        }
        os.*opt.field = value;
    }
    // The sign of foptions(11) is a request of its own (the stopping rules read
    // it); the stored magnitude is the clamped one, so no out-of-range value leaks
    // through the signed copy.
    os.ALPHAMIN_raw = std::signbit(foptions[ALPHAMIN_ENTRY - 1]) ? -os.ALPHAMIN : os.ALPHAMIN;
}

void set_output_level(ModelContext &ctx, int level) {
    ctx.opt.iopt(4) = level;
    ctx.print.output_level = level;
}

void set_hessian_mode(ModelContext &ctx, int mode) {
    ctx.opt.iopt(5) = mode;
    ctx.sparse_chol.hessian_mode = mode;
}

} // namespace

void options_reset(ModelContext &ctx, int n_ioptions) {
    OptionState &os = ctx.opt;
    os.n_ioptions = n_ioptions == BMI_IOPTIONS ? BMI_IOPTIONS : SDP_IOPTIONS;
    os.use_iterative = 0;
    os.hessian_source = 1;
    os.PRECTYPE = 0;
    os.dimacs_stop = 0;
    ctx.opt.iopt(12) = 0;
    os.P0 = 1.0;
    // The BMI solver has no entries 13 to 15; their internal counterparts stay 0.
    if (os.n_ioptions == BMI_IOPTIONS)
        ctx.opt.iopt(13) = ctx.opt.iopt(14) = ctx.opt.iopt(15) = 0;
}

int options_validate(ModelContext &ctx, const int *ioptions) {
    if (!ioptions) {
        // No vector at all: the solver defaults, with their output level.
        ctx.print.output_level = 2;
        return 0;
    }
    if (ioptions[0] != 0) {
        int n = ctx.opt.n_ioptions;
        for (int k = 0; k < n; k++) {
            if (ioptions[k] >= ioption_ranges[k].low && ioptions[k] <= ioption_ranges[k].high)
                continue;
            if (ioptions[3] >= 1 && ioptions[3] <= 3) {
                print_error(ctx.print, msg_format(ctx.print, "\nError in array 'ioptions' occured.\n"));
                const char *line = ctx.print.failure_line;
                print_text(ctx.print, msg_format(ctx.print, "%s", line ? line : "SELKAN failed.\n"));
            }
            return -1;
        }
    }
    // The problem setup prints under this level, validated or not.
    ctx.print.output_level = ioptions[3];
    return 0;
}

void options_store(ModelContext &ctx, const int *ioptions, const double *foptions,
                   int has_bilinear) {
    if (!ioptions || ioptions[0] == 0) {
        options_store_defaults(ctx, has_bilinear);
        return;
    }
    OptionState &os = ctx.opt;

    ctx.opt.iopt(2) = ioptions[1];
    ctx.opt.iopt(3) = ioptions[2];
    set_output_level(ctx, ioptions[3]);
    set_hessian_mode(ctx, ioptions[4]);
    ctx.opt.iopt(6) = ioptions[5];
    ctx.opt.iopt(7) = ioptions[6];
    ctx.opt.iopt(8) = ioptions[7];
    ctx.opt.iopt(12) = ioptions[11];
    if (os.n_ioptions == SDP_IOPTIONS) {
        ctx.opt.iopt(13) = ioptions[12];
        ctx.opt.iopt(14) = ioptions[13];
        ctx.opt.iopt(15) = ioptions[14];
    }
    // Kept for reference; their effect is the derived switches below.
    ctx.opt.iopt(9) = ioptions[8];
    ctx.opt.iopt(10) = ioptions[9];
    ctx.opt.iopt(11) = ioptions[10];

    int solver = ioptions[8];
    if (solver == 0)
        ctx.opt.iopt(13) = 0;
    if (solver == 1) {
        os.use_iterative = 1;
        os.hessian_source = 1;
        os.PRECTYPE = ioptions[9];
    }
    if (solver == 2 || solver == 3) {
        os.use_iterative = 1;
        os.hessian_source = solver == 2 ? 0 : 2;
        // Without a formed Hessian only no preconditioner or L-BFGS can work.
        if (ioptions[9] == 0 || ioptions[9] == 2) {
            os.PRECTYPE = ioptions[9];
        } else {
            print_at(ctx.print, 1, "%s",
                     "\nWarning: ioptions(10) replaced by PRECTYPE = 0 (No preconditioning).\n");
            os.PRECTYPE = 0;
        }
        if (ctx.opt.iopt(5) == 2)
            os.use_iterative = 0;
        else
            set_hessian_mode(ctx, 1);
    }
    if (ioptions[10] == 1)
        os.dimacs_stop = has_bilinear ? 0 : 1;
    if (os.PRECTYPE == 4)
        os.PRECTYPE = 5;

    store_real_options(ctx, foptions ? foptions : gateway_foptions);
    os.bilinear_flag = has_bilinear ? 1 : 0;
}

void options_store_defaults(ModelContext &ctx, int has_bilinear) {
    OptionState &os = ctx.opt;
    ctx.opt.iopt(2) = 50;
    ctx.opt.iopt(3) = 100;
    set_output_level(ctx, 2);
    set_hessian_mode(ctx, 0);
    ctx.opt.iopt(6) = ctx.opt.iopt(7) = ctx.opt.iopt(8) = 0;
    ctx.opt.iopt(9) = ctx.opt.iopt(10) = ctx.opt.iopt(11) = 0;
    // Entries without a solver default take the gateway defaults rather than
    // whatever the previous call of the process left.
    ctx.opt.iopt(13) = ctx.opt.iopt(14) = ctx.opt.iopt(15) = 0;
    os.U0 = 1.0;
    os.MU = 0.7;
    os.MU2 = 0.1;
    os.PBM_EPS = 1e-7;
    os.P_EPS = 1e-6;
    os.UMIN = 1e-14;
    os.ALPHA = 0.01;
    os.PENUP = 0.0;
    os.ALPHAUPD = 1.0;
    os.ALPHAMIN = 1e-7;
    os.ALPHAMIN_raw = 1e-7;
    os.CG_TOL_DIR = 0.05;
    os.bilinear_flag = has_bilinear ? 1 : 0;
}

} // namespace pbm
