/* Calling the SDP solver from C.
 *
 *   minimize    x0 + x1
 *   subject to  [x0 1; 1 x1] positive semidefinite   (one 2x2 matrix block)
 *               x0 >= 2                              (one linear constraint)
 *
 * The solver's form is A(x) = A_0 + x0 A_1 + x1 A_2 negative semidefinite and
 * g(x) = sum_t a_t x_t - b <= 0, so the block is written with the signs turned:
 * A_0 = [0 -1; -1 0], A_1 = -E_11, A_2 = -E_22, and x0 >= 2 is -x0 - (-2) <= 0.
 * Answer: x = (2, 0.5), f = 2.5, multiplier 0.75 of the linear constraint and
 * U = [0.25 -0.5; -0.5 1] of the block.
 *
 * Build and run from the repository root after the build:
 *   cc -Iinclude examples/sdp_example.c -Lbuild/lib -lselkan -Wl,-rpath,$PWD/build/lib \
 *      -o sdp_example && ./sdp_example
 */
#include <stdio.h>

#include "selkan.h"

int main(void) {
    int vars = 2, constr = 1, mconstr = 1;
    int msizes[] = {2};
    double fobj[] = {1.0, 1.0};

    /* Linear constraint 0: coefficient -1 on x0, right-hand side -2. */
    double ci[] = {-2.0};
    int bi_dim[] = {1};
    int bi_idx[] = {0}; /* 0-based variable index */
    double bi_val[] = {-1.0};

    /* Block 0 stores three matrices: A_0 (index 0), A_1 (index 1, times x0) and
     * A_2 (index 2, times x1), one entry each, upper triangle, 0-based row <= column. */
    int ai_dim[] = {3};
    int ai_idx[] = {0, 1, 2};
    int ai_nzs[] = {1, 1, 1};
    double ai_val[] = {-1.0, -1.0, -1.0};
    int ai_row[] = {0, 0, 1};
    int ai_col[] = {1, 0, 1};

    /* Options: use the given values (1), 50 outer and 100 inner iterations, output
     * level 0; the rest off. Real options: the usual defaults. */
    int ioptions[15] = {1, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    double foptions[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};

    double x[2] = {0.0, 0.0}; /* starting point in, solution out */
    double u[1 + 3];          /* constr + 2*3/2 multipliers */
    double f = 0.0;
    int iresults[4];
    double fresults[5];
    int info = -1;

    int status = sdp_solve(vars, constr, mconstr, msizes, &f, x, NULL, u, fobj, ci, bi_dim,
                           bi_idx, bi_val, ai_dim, ai_idx, ai_nzs, ai_val, ai_col, ai_row,
                           ioptions, foptions, iresults, fresults, &info);

    printf("status %d, result code %d\n", status, info);
    if (status != 0 || info != 0) return 1;
    printf("f = %.8f\n", f);
    printf("x = %.8f %.8f\n", x[0], x[1]);
    printf("u = %.8f (linear); U = [%.8f %.8f; %.8f %.8f]\n", u[0], u[1], u[2], u[2], u[3]);
    printf("outer %d, Newton %d, feasibility %.2e\n", iresults[0], iresults[1],
           fresults[1] > fresults[2] ? fresults[1] : fresults[2]);
    return 0;
}
