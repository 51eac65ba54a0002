// Option state: the effective integer and real options of the run and the
// switches derived from them.
//
// Routines:
//   options_reset(n_ioptions)          start of every call (before anything is read)
//   options_validate(ioptions)         0, or -1 after printing the two failure lines
//   options_store(ioptions, foptions, has_bilinear)   after a successful setup
//   options_store_defaults(has_bilinear)              ioptions(1) = 0 path
//
// options_validate also sets the result code 5 on failure and, on success, the
// output level in force during the problem setup (the unvalidated ioptions(4)).
// options_store with ioptions(1) = 0 (or no ioptions) is options_store_defaults;
// a null foptions stands for the gateway defaults. Both set the bilinear_flag.
// The failure line printed by a failed validation is print_state().failure_line.
//
// The output level lives in print_state().output_level and the Hessian mode in
// sparse_chol_state().hessian_mode; the store routines write them there too.
#pragma once

enum { SDP_IOPTIONS = 15, BMI_IOPTIONS = 12, N_FOPTIONS = 12 };

struct OptionState {
    int n_ioptions;        // 15 (selkan) or 12 (morvik)
    int ioptions[SDP_IOPTIONS]; // effective values; entry k (1-based) at [k-1]
    double U0, MU, MU2, PBM_EPS, P_EPS, UMIN, ALPHA, P0, PENUP, ALPHAUPD;
    double ALPHAMIN;       // absolute value
    double ALPHAMIN_raw;   // +-ALPHAMIN with the sign of foptions(11)
    double CG_TOL_DIR;
    int use_iterative;
    int hessian_source;
    int PRECTYPE;
    int dimacs_stop;
    int bilinear_flag;
};
OptionState &option_state();

// 1-based accessor of the effective ioptions: iopt(4) is the output level.
inline int &iopt(int k) { return option_state().ioptions[k - 1]; }

void options_reset(int n_ioptions);
int options_validate(const int *ioptions);
void options_store(const int *ioptions, const double *foptions, int has_bilinear);
void options_store_defaults(int has_bilinear);
