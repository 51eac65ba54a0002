/* The BMI solver from C, for the installation tests:
 *
 *   minimize    x0 + x1
 *   subject to  1 - x0 x1 <= 0   (a 1x1 bilinear matrix inequality)
 *               x0 >= 0, x1 >= 0
 *
 * Answer: x = (1, 1), f = 2. Prints the result in the format of sdp_example.
 */
#include <stdio.h>

#include "morvik.h"

int main(void) {
    int msizes[] = {1};
    double fobj[] = {1.0, 1.0};
    /* -x0 <= 0 and -x1 <= 0 */
    double ci[] = {0.0, 0.0};
    int bi_dim[] = {1, 1}, bi_idx[] = {0, 1};
    double bi_val[] = {-1.0, -1.0};
    /* A_0 = 1 and the bilinear term x0 x1 K with K = -1 (variables 1-based). */
    int ai_dim[] = {1}, ai_idx[] = {0}, ai_nzs[] = {1}, ai_col[] = {0}, ai_row[] = {0};
    double ai_val[] = {1.0};
    int ki_dim[] = {1}, ki_idx[] = {1}, kj_idx[] = {2}, ki_nzs[] = {1}, ki_col[] = {0},
        ki_row[] = {0};
    double ki_val[] = {-1.0};
    int ioptions[12] = {1, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    double foptions[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};
    double x[2] = {2.0, 2.0}, u[3], f = 0.0, fresults[5];
    int iresults[4], info = -1;

    int status = bmi_solve(2, 2, 1, msizes, &f, x, NULL, u, fobj, 0, NULL, NULL, NULL, ci,
                           bi_dim, bi_idx, bi_val, ai_dim, ai_idx, ai_nzs, ai_val, ai_col,
                           ai_row, ki_dim, ki_idx, kj_idx, ki_nzs, ki_val, ki_col, ki_row,
                           ioptions, foptions, iresults, fresults, &info);
    printf("status %d, result code %d\n", status, info);
    if (status != 0 || info != 0) return 1;
    printf("f = %.8f\n", f);
    printf("x = %.8f %.8f\n", x[0], x[1]);
    return 0;
}
