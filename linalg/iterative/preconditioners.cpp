// Diagonal, symmetric Gauss-Seidel and frozen Cholesky preconditioners on the
// Newton matrix.
#include <cstring>

#include "base/kernel_clones.h"
#include "base/thread_pool.h"
#include "linalg/blas_lapack.h"
#include "linalg/iterative/iterative.h"
#include "linalg/lane_kernels.h"

namespace pbm {

namespace {

const double TINY = 1e-50;

} // namespace

void diag_apply(const Mat *H, const NgPeyton *R, const Vec *r, Vec *z) {
    const int n = r->dim;
    for (int i = 0; i < n; i++) {
        const double h = H ? H->rows[i][i] : R->anz[R->diag[i]];
        z->values[i] = h > TINY ? r->values[i] / h : r->values[i];
    }
}

void diag_vector_apply(const Vec *d, const Vec *r, Vec *z) {
    for (int i = 0; i < r->dim; i++)
        z->values[i] = r->values[i] / d->values[i];
}

void sgs_apply(const Mat *H, const NgPeyton *R, const Vec *r, Vec *z) {
    const int n = r->dim;
    if (n == 0)
        return;
    if (H) {
        // The kernels see the container transposed: their lower triangle is the
        // container's upper one, i.e. D + L of the symmetric matrix. The first solve
        // gives (D + L)^-1 r, the second (D + U)^-1 of its product with D.
        const int one = 1;
        dcopy(&n, r->values, &one, z->values, &one);
        dtrsv("L", "N", "N", &n, H->base, &n, z->values, &one);
        for (int i = 0; i < n; i++)
            z->values[i] *= H->rows[i][i];
        dtrsv("L", "T", "N", &n, H->base, &n, z->values, &one);
        return;
    }
    // Sparse: rows sorted by column, so the entries before the diagonal position are
    // the strict lower part. Forward (D + L) s = r into z, then backward
    // (D + U) z = D s in place (z_i = s_i - sum_{k>i} a_ik z_k / a_ii).
    double *s = z->values;
    for (int j = 0; j < n; j++) {
        double sum = r->values[j];
        for (int p = R->xadj[j] - 1; p < R->diag[j]; p++)
            sum -= R->anz[p] * s[R->adj[p] - 1];
        s[j] = sum / R->anz[R->diag[j]];
    }
    for (int i = n - 1; i >= 0; i--) {
        double sum = 0.0;
        for (int p = R->diag[i] + 1; p < R->xadj[i + 1] - 1; p++)
            sum += R->anz[p] * s[R->adj[p] - 1];
        s[i] -= sum / R->anz[R->diag[i]];
    }
}

namespace {

// The frozen factor's solves in blocks of FROZEN_BLOCK columns. Each block's
// products with the part of the factor outside it are split among the pool's
// threads: in the forward sweep by FROZEN_COLUMNS columns of the block, each a dot
// product down a whole column; in the backward sweep into one run of rows per
// thread, each updated by the block's columns in order. The factor is read in long
// contiguous runs (as BLAS's own triangular solves read it). Every entry's sums run
// in an order fixed by FROZEN_BLOCK alone, so the result is the same for every number
// of threads.
const int FROZEN_BLOCK = 128;
const int FROZEN_COLUMNS = 8;

// Four doubles side by side (GCC's and clang's vector extension): lane q of a sum
// below holds the terms i = q mod 4, whatever instructions the processor has.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));

// l += (a[0..3]) * (b[0..3]), entry by entry (no fused multiply-add: the file is
// compiled without contraction).
#define LANES_ADD_PRODUCT(l, a, b)                                                       \
    do {                                                                                 \
        Lanes a_, b_;                                                                    \
        std::memcpy(&a_, (a), sizeof a_);                                                \
        std::memcpy(&b_, (b), sizeof b_);                                                \
        (l) += a_ * b_;                                                                  \
    } while (0)

inline double lane_sum(const Lanes &l) { return (l[0] + l[1]) + (l[2] + l[3]); }

// out[c] = sum_i a_c[i] b[i] over i < n for the four columns a_0 .. a_3, each in four
// lanes as lane_dot sums one column (so either gives the same result for a column):
// the columns share the loads of b, and their four sums do not wait for each other.
KERNEL_CLONES void dot4(const double *const a[4], const double *__restrict b, int n, double out[4]) {
    const double *__restrict a0 = a[0], *__restrict a1 = a[1], *__restrict a2 = a[2],
                             *__restrict a3 = a[3];
    Lanes l0 = {0, 0, 0, 0}, l1 = l0, l2 = l0, l3 = l0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        LANES_ADD_PRODUCT(l0, a0 + i, b + i);
        LANES_ADD_PRODUCT(l1, a1 + i, b + i);
        LANES_ADD_PRODUCT(l2, a2 + i, b + i);
        LANES_ADD_PRODUCT(l3, a3 + i, b + i);
    }
    for (; i < n; i++) {
        l0[0] += a0[i] * b[i];
        l1[0] += a1[i] * b[i];
        l2[0] += a2[i] * b[i];
        l3[0] += a3[i] * b[i];
    }
    out[0] = lane_sum(l0);
    out[1] = lane_sum(l1);
    out[2] = lane_sum(l2);
    out[3] = lane_sum(l3);
}

// y_i = (((y_i - s_0 a_0[i]) - s_1 a_1[i]) - s_2 a_2[i]) - s_3 a_3[i] for i < n: four
// column updates in one pass over y, each entry's the same as four passes.
KERNEL_CLONES void minus_axpy4(double *__restrict y, const double s[4], const double *const a[4],
                               int n) {
    const double *__restrict a0 = a[0], *__restrict a1 = a[1], *__restrict a2 = a[2],
                             *__restrict a3 = a[3];
    const double s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
    for (int i = 0; i < n; i++)
        y[i] = (((y[i] - s0 * a0[i]) - s1 * a1[i]) - s2 * a2[i]) - s3 * a3[i];
}

// y_k -= U(0 .. len, k)' y(0 .. len) for the columns k0 .. k1-1, four at a time (a
// short group repeats its first column and drops the extra results).
void forward_columns(const double *U, size_t ld, double *y, int len, int k0, int k1) {
    for (int k = k0; k < k1; k += 4) {
        const double *cols[4];
        for (int c = 0; c < 4; c++)
            cols[c] = U + (size_t)(k + c < k1 ? k + c : k) * ld;
        double out[4];
        dot4(cols, y, len, out);
        for (int c = 0; c < 4 && k + c < k1; c++)
            y[k + c] -= out[c];
    }
}

// y(i0 .. i0+len) -= U(i0 .. i0+len, J) z(J) for the columns J = j0 .. j1-1 in order.
void backward_rows(const double *U, size_t ld, double *y, int i0, int len, int j0, int j1) {
    int j = j0;
    for (; j + 4 <= j1; j += 4) {
        const double *cols[4] = {U + (size_t)j * ld + i0, U + (size_t)(j + 1) * ld + i0,
                                 U + (size_t)(j + 2) * ld + i0, U + (size_t)(j + 3) * ld + i0};
        const double s[4] = {y[j], y[j + 1], y[j + 2], y[j + 3]};
        minus_axpy4(y + i0, s, cols, len);
    }
    for (; j < j1; j++)
        lane_axpy(y + i0, -y[j], U + (size_t)j * ld + i0, len);
}

} // namespace

void frozen_chol_apply(const Mat *F, const Vec *r, Vec *z, ThreadPool *pool) {
    const int n = r->dim;
    if (n == 0)
        return;
    // The kernels' view of the container: its upper triangle is U with H = U'U
    // (dpotrf("U")), column j of U at base + j n with its rows 0 .. j. U'U z = r is
    // solved as U'y = r (forward) and U z = y (backward), in place in z. Both sweeps
    // read the factor once; with a factor of some size they are bound by memory,
    // which the pool's threads share out.
    const double *U = F->base;
    const size_t ld = (size_t)n;
    double *y = z->values;
    for (int i = 0; i < n; i++)
        y[i] = r->values[i];

    // Forward: for each block J, y_k -= U(0 .. j0, k)' y(0 .. j0) for its columns k,
    // then the block's own triangle.
    for (int j0 = 0; j0 < n; j0 += FROZEN_BLOCK) {
        const int j1 = j0 + FROZEN_BLOCK < n ? j0 + FROZEN_BLOCK : n;
        if (j0 > 0) {
            const int pieces = (j1 - j0 + FROZEN_COLUMNS - 1) / FROZEN_COLUMNS;
            parallel_for(pool, pieces, [&](int q, int) {
                const int k0 = j0 + q * FROZEN_COLUMNS;
                const int k1 = k0 + FROZEN_COLUMNS < j1 ? k0 + FROZEN_COLUMNS : j1;
                forward_columns(U, ld, y, j0, k0, k1);
            }, 2.0 * j0 * (j1 - j0));
        }
        for (int j = j0; j < j1; j++) {
            const double *col = U + (size_t)j * ld;
            y[j] = (y[j] - lane_dot(col + j0, y + j0, j - j0)) / col[j];
        }
    }

    // Backward: for each block J from the last, its own triangle, then
    // y(0 .. j0) -= U(0 .. j0, J) z(J).
    const int last = ((n - 1) / FROZEN_BLOCK) * FROZEN_BLOCK;
    for (int j0 = last; j0 >= 0; j0 -= FROZEN_BLOCK) {
        const int j1 = j0 + FROZEN_BLOCK < n ? j0 + FROZEN_BLOCK : n;
        for (int j = j1 - 1; j >= j0; j--) {
            const double *col = U + (size_t)j * ld;
            y[j] /= col[j];
            lane_axpy(y + j0, -y[j], col + j0, j - j0);
        }
        if (j0 == 0)
            break;
        // Every y_i takes the block's columns in the same order whichever piece holds
        // row i, so the rows are split into as many runs as the loop has threads:
        // the longer each column's run, the faster memory delivers it.
        const double work = 2.0 * j0 * (j1 - j0);
        const int pieces = loop_threads(pool, work);
        const int rows = (j0 + pieces - 1) / pieces;
        parallel_for(pool, pieces, [&](int q, int) {
            const int i0 = q * rows;
            const int len = i0 + rows < j0 ? rows : j0 - i0;
            if (len > 0)
                backward_rows(U, ld, y, i0, len, j0, j1);
        }, work);
    }
}

} // namespace pbm
