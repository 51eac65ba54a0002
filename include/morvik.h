/* morvik: solver for bilinear matrix inequality problems (public C interface).
 *
 *   minimize    sum_j c_j x_j + x'Qx
 *   subject to  g_i(x) = sum_t a_it x_t - b_i <= 0                    (linear)
 *               A_k(x) = A_k0 + sum_j x_j A_kj
 *                        + sum_t x_{i_t} x_{j_t} K_kt  neg. semidef.   (matrix blocks)
 *
 * The arguments are those of sdp_solve with the quadratic objective (q_*: one
 * triangle of Q, 0-based) after fobj and the bilinear terms (k*_: variable pairs
 * 1-based, matrices as upper triangles) after ai_row; ioptions has 12 entries.
 * Returns 0 on success and -1 otherwise; *info receives the result code.
 */
#ifndef MORVIK_H
#define MORVIK_H

#if defined(__GNUC__)
#define MORVIK_API __attribute__((visibility("default")))
#else
#define MORVIK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

MORVIK_API int bmi_solve(int vars, int constr, int mconstr, const int *msizes,
                         double *f, double *x, const double *uinit, double *u,
                         const double *fobj,
                         int q_nzs, const int *q_col, const int *q_row, const double *q_val,
                         const double *ci,
                         const int *bi_dim, const int *bi_idx, const double *bi_val,
                         const int *ai_dim, const int *ai_idx, const int *ai_nzs,
                         const double *ai_val, const int *ai_col, const int *ai_row,
                         const int *ki_dim, const int *ki_idx, const int *kj_idx,
                         const int *ki_nzs, const double *ki_val, const int *ki_col,
                         const int *ki_row,
                         const int *ioptions, const double *foptions,
                         int *iresults, double *fresults, int *info);

typedef void (*morvik_print_fn)(const char *text, void *ctx);

/* Host output switch (0 silent) and text sink (NULL: standard output). */
MORVIK_API void morvik_set_output(int output_switch, morvik_print_fn sink, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* MORVIK_H */
