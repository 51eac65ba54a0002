/* selkan: solver for linear semidefinite programs (public C interface).
 *
 *   minimize    sum_j c_j x_j
 *   subject to  g_i(x) = sum_t a_it x_t - b_i <= 0          (constr linear constraints)
 *               A_k(x) = A_k0 + sum_j x_j A_kj  neg. semidef. (mconstr matrix blocks)
 *
 * Arguments in order: problem sizes, results and start values, objective, linear
 * constraints (coordinate form), matrix constraints (upper triangles, coordinate
 * form), the option vectors (ioptions: 15 entries, foptions: 12), and the optional
 * result arrays iresults[4] and fresults[5]. Returns 0 on success and -1 otherwise;
 * *info receives the result code (0 success, 1 to 4 finished with a warning and
 * results written, 5 invalid ioptions, 6 out of memory, 7 other error).
 */
#ifndef SELKAN_H
#define SELKAN_H

#if defined(__GNUC__)
#define SELKAN_API __attribute__((visibility("default")))
#else
#define SELKAN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

SELKAN_API int sdp_solve(int vars, int constr, int mconstr, const int *msizes,
                         double *f, double *x, const double *uinit, double *u,
                         const double *fobj, const double *ci,
                         const int *bi_dim, const int *bi_idx, const double *bi_val,
                         const int *ai_dim, const int *ai_idx, const int *ai_nzs,
                         const double *ai_val, const int *ai_col, const int *ai_row,
                         const int *ioptions, const double *foptions,
                         int *iresults, double *fresults, int *info);

typedef void (*selkan_print_fn)(const char *text, void *ctx);

/* Host output switch (0 silent) and text sink (NULL: standard output). */
SELKAN_API void selkan_set_output(int output_switch, selkan_print_fn sink, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* SELKAN_H */
