// Option state: the effective integer and real options of the run and the
// switches derived from them.
//
// Routines:
//   options_reset(ctx, n_ioptions)     start of every call (before anything is read)
//   options_validate(ctx, ioptions)    0, or -1 after printing the two failure lines
//   options_store(ctx, ioptions, foptions, has_bilinear)   after a successful setup
//   options_store_defaults(ctx, has_bilinear)              ioptions(1) = 0 path
//
// options_validate fails (-1, the call's result code is 5) or sets the output
// level in force during the problem setup (the unvalidated ioptions(4)).
// options_store with ioptions(1) = 0 (or no ioptions) is options_store_defaults;
// a null foptions stands for the gateway defaults. Both set the bilinear_flag.
// The failure line printed by a failed validation is the context's.
//
// The output level lives in ctx.print.output_level and the Hessian mode in
// ctx.sparse_chol.hessian_mode; the store routines write them there too.
//
// The option state is the solve's own: every entry a call can read is either
// given by the call or set by the defaults above, so nothing is inherited from an
// earlier call in the same process.
#pragma once

namespace pbm {

struct ModelContext;

enum { SDP_IOPTIONS = 15, BMI_IOPTIONS = 12, N_FOPTIONS = 12 };

struct OptionState {
    int n_ioptions = SDP_IOPTIONS;     // 15 (selkan) or 12 (morvik)
    int ioptions[SDP_IOPTIONS] = {0};  // effective values; entry k (1-based) at [k-1]
    double U0 = 0, MU = 0, MU2 = 0, PBM_EPS = 0, P_EPS = 0, UMIN = 0, ALPHA = 0, P0 = 0,
           PENUP = 0, ALPHAUPD = 0;
    double ALPHAMIN = 0;       // absolute value
    double ALPHAMIN_raw = 0;   // +-ALPHAMIN with the sign of foptions(11)
    double CG_TOL_DIR = 0;
    int use_iterative = 0;
    int hessian_source = 0;
    int PRECTYPE = 0;
    int dimacs_stop = 0;
    int bilinear_flag = 0;

    // 1-based access to the effective ioptions: iopt(4) is the output level.
    int &iopt(int k) { return ioptions[k - 1]; }
    int iopt(int k) const { return ioptions[k - 1]; }
};

void options_reset(ModelContext &ctx, int n_ioptions);
int options_validate(ModelContext &ctx, const int *ioptions);
void options_store(ModelContext &ctx, const int *ioptions, const double *foptions,
                   int has_bilinear);
void options_store_defaults(ModelContext &ctx, int has_bilinear);

} // namespace pbm
