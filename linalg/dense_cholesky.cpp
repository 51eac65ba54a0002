// Dense Cholesky operations on the Newton matrix, through the BLAS/LAPACK wrappers.
#include "linalg/dense_cholesky.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/kernel_clones.h"
#include "linalg/blas_lapack.h"
#include "linalg/lane_kernels.h"

namespace pbm {

namespace {

// Makes `v` exist with dimension n, keeping the record when it can grow in place.
Vec *ensure_vec(Vec *v, int n) {
    if (!v) return v_get(n);
    Vec *r = v_resize(v, n);
    if (r != v) v_free(v);
    return r;
}

} // namespace

namespace {

// The blocked solves with the factor in blocks of FROZEN_BLOCK columns. Each block's
// products with the part of the factor outside it are split among the pool's
// threads: in the forward sweep by FROZEN_COLUMNS columns of the block, each a dot
// product down a whole column; in the backward sweep into one run of rows per
// thread, each updated by the block's columns in order. The factor is read in long
// contiguous runs (as BLAS's own triangular solves read it). Every entry's sums run
// in an order fixed by FROZEN_BLOCK alone, so the result is the same for every number
// of threads.
const int FROZEN_BLOCK = 128;
const int FROZEN_COLUMNS = 8;

// Lane q of a sum below (Lanes4, linalg/lane_kernels.h) holds the terms i = q mod 4,
// whatever instructions the processor has.
inline double lane_sum(const Lanes4 &l) { return (l[0] + l[1]) + (l[2] + l[3]); }

// out[c] = sum_i a_c[i] b[i] over i < n for the four columns a_0 .. a_3, each in four
// lanes as lane_dot sums one column (so either gives the same result for a column):
// the columns share the loads of b, and their four sums do not wait for each other.
KERNEL_CLONES void dot4(const double *const a[4], const double *__restrict b, int n, double out[4]) {
    const double *__restrict a0 = a[0], *__restrict a1 = a[1], *__restrict a2 = a[2],
                             *__restrict a3 = a[3];
    Lanes4 l0 = {0, 0, 0, 0}, l1 = l0, l2 = l0, l3 = l0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        acc_add_product4(l0, a0 + i, b + i);
        acc_add_product4(l1, a1 + i, b + i);
        acc_add_product4(l2, a2 + i, b + i);
        acc_add_product4(l3, a3 + i, b + i);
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

void dense_chol_solve_blocked(const Mat *F, const double *r, double *z, int n, ThreadPool *pool) {
    if (n == 0)
        return;
    // The kernels' view of the container: its upper triangle is U with H = U'U
    // (dpotrf("U")), column j of U at base + j n with its rows 0 .. j. U'U z = r is
    // solved as U'y = r (forward) and U z = y (backward), in place in z. Both sweeps
    // read the factor once; with a factor of some size they are bound by memory,
    // which the pool's threads share out.
    const double *U = F->base;
    const size_t ld = (size_t)n;
    double *y = z;
    if (y != r)
        for (int i = 0; i < n; i++)
            y[i] = r[i];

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


void dense_chol_release_saved(DenseCholState &s) {
    v_free(s.saved_diag);
    s.saved_diag = nullptr;
}

void dense_chol_release_work(DenseCholState &s) {
    dense_chol_release_saved(s);
    v_free(s.direction);
    v_free(s.forward);
    v_free(s.null_vector);
    std::free(s.rhs);
    s.direction = s.forward = s.null_vector = nullptr;
    s.rhs = nullptr;
    s.rhs_capacity = 0;
    std::vector<double>().swap(s.tile_scratch);
}

namespace {

// H[j][i] = H[i][j] for every i < j. Done in square tiles, so that the column
// writes of the lower triangle stay within a few cache lines instead of striding
// down the whole matrix for every row.
// A band of tile rows is a piece of its own on the pool when there is one (the copy
// of a large matrix is bound by memory: order 2401 took 5 ms on one thread).
void mirror_upper(Mat *H, int n, ThreadPool *pool) {
    const int tile = 32;
    const int bands = (n + tile - 1) / tile;
    parallel_for(pool, bands, [&](int band, int) {
        const int i0 = band * tile;
        const int i1 = i0 + tile < n ? i0 + tile : n;
        for (int j0 = i0; j0 < n; j0 += tile) {
            const int j1 = j0 + tile < n ? j0 + tile : n;
            for (int i = i0; i < i1; ++i) {
                const double *hi = H->rows[i];
                for (int j = (j0 > i + 1 ? j0 : i + 1); j < j1; ++j) H->rows[j][i] = hi[j];
            }
        }
    }, 0.5 * (double)n * n);
}

} // namespace

// Tile order of the factorization: 128, and 192 from order 2000 (fastest on this
// machine's 15 cores at orders 1200 and 2401; with 8 or 15 threads as fast as threaded
// OpenBLAS, which at 2401 took 20 ms alone but 34 ms inside a solve, where its workers
// and the pool's take turns on the same cores; on one thread 5 % slower than a single
// dpotrf at 2401 and 7 % at 1000).
int factor_tile(int n) { return n >= 2000 ? 192 : 128; }

// dpotrf("U") of the order-n matrix a (column-major, leading dimension n) by square
// tiles, on the pool when there is one: for each diagonal tile k, its factor (dpotrf
// on the tile), the tiles right of it solved with it (dtrsm, one piece each), and every
// tile (I, J), k < I <= J, less the product of tiles (k, I) and (k, J) (dgemm, one
// piece each; a diagonal tile updates its upper triangle alone, by dsyrk, or without
// it by taking the product in the worker's scratch and subtracting its upper
// triangle, so that its strict lower one, the caller's strict upper triangle of H,
// keeps the input; dsyrk halves the tile's products and saves the pass: a fifth of
// the factorization on one thread at orders 1000 to 2400). Every call has the same
// shape whatever the number of threads, so the factor does not depend on it. info as
// dpotrf's: the order of the first leading minor that is not positive definite, the
// tiles after it left as they are.
void tiled_potrf(DenseCholState &s, int n, double *a, int *info) {
    const int nb = factor_tile(n);
    const int T = (n + nb - 1) / nb;
    ThreadPool *pool = s.pool;
    const size_t scratch = (size_t)nb * nb;
    const size_t workers = pool ? (size_t)pool->size() : 1;
    const bool syrk = s.tile_syrk && dsyrk_bound();
    if (!syrk && s.tile_scratch.size() < scratch * workers)
        s.tile_scratch.resize(scratch * workers);
    const double one = 1.0, minus_one = -1.0, zero = 0.0;
    auto at = [&](int r0, int c0) { return a + (size_t)c0 * n + r0; };
    *info = 0;
    for (int k = 0; k < T; ++k) {
        const int k0 = k * nb, kn = std::min(nb, n - k0);
        int tinfo = 0;
        dpotrf("U", &kn, at(k0, k0), &n, &tinfo);
        if (tinfo != 0) {
            *info = tinfo > 0 ? k0 + tinfo : tinfo;
            return;
        }
        const int J = T - k - 1;
        if (J == 0) break;
        const double tile_work = 2.0 * nb * nb * (double)kn;
        parallel_for(pool, J, [&](int jj, int) {
            const int j0 = (k + 1 + jj) * nb, jn = std::min(nb, n - j0);
            dtrsm("L", "U", "T", "N", &kn, &jn, &one, at(k0, k0), &n, at(k0, j0), &n);
        }, tile_work * J);
        // piece p is the tile pair (ii, jj), ii <= jj, numbered column after column
        const int pairs = J * (J + 1) / 2;
        parallel_for(pool, pairs, [&](int p, int worker) {
            int jj = 0;
            while ((jj + 1) * (jj + 2) / 2 <= p) ++jj;
            const int ii = p - jj * (jj + 1) / 2;
            const int i0 = (k + 1 + ii) * nb, in = std::min(nb, n - i0);
            const int j0 = (k + 1 + jj) * nb, jn = std::min(nb, n - j0);
            if (i0 != j0) {
                dgemm("T", "N", &in, &jn, &kn, &minus_one, at(k0, i0), &n, at(k0, j0), &n, &one,
                      at(i0, j0), &n);
                return;
            }
            if (syrk) {
                // the upper triangle alone, in place (the lower one is the matrix the
                // restore needs); the same sums, element by element, as the product
                dsyrk("U", "T", &in, &kn, &minus_one, at(k0, i0), &n, &one, at(i0, i0), &n);
                return;
            }
            double *w = s.tile_scratch.data() + scratch * worker;
            dgemm("T", "N", &in, &in, &kn, &one, at(k0, i0), &n, at(k0, i0), &n, &zero, w, &in);
            for (int c = 0; c < in; ++c) {
                double *col = at(i0, i0 + c);
                const double *wc = w + (size_t)c * in;
                for (int r = 0; r <= c; ++r) col[r] -= wc[r];
            }
        }, tile_work * pairs);
    }
}

void dense_chol_factor(DenseCholState &s, Mat *H, int *info) {
    if (!H || !info) ERR_RAISE(ERR_NULL, "dense_chol_factor");
    if (H->m != H->n) ERR_RAISE(ERR_SIZES, "dense_chol_factor");
    double t0 = clock_seconds();
    const int n = H->m;
    s.saved_diag = ensure_vec(s.saved_diag, n);
    for (int i = 0; i < n; ++i) s.saved_diag->values[i] = H->rows[i][i];
    const bool tiled = n > 0 && n >= s.threaded_min;
    mirror_upper(H, n, tiled ? s.pool : nullptr);
    *info = 0;
    if (tiled) {
        tiled_potrf(s, n, H->base, info);
    } else if (n > 0) {
        dpotrf("U", &n, H->base, &n, info);
    }
    s.dense_chol_time += clock_seconds() - t0;
}

void dense_chol_restore(DenseCholState &s, Mat *H) {
    if (!H) ERR_RAISE(ERR_NULL, "dense_chol_restore");
    if (!s.saved_diag || s.saved_diag->dim != H->m) ERR_RAISE(ERR_SIZES, "dense_chol_restore");
    for (int i = 0; i < H->m; ++i) H->rows[i][i] = s.saved_diag->values[i];
}

namespace {

// v <- H^-1 v with the factor in H. From the tiled order on by the blocked solves, on
// the pool when there is one (dpotrs reads a factor of order 2401 twice on one thread,
// 4 ms a step); below it by dpotrs, whose INFO is not examined.
void solve_in_place(const DenseCholState &s, const Mat *H, double *v, int n) {
    if (n == 0) return;
    if (n >= s.threaded_min) {
        dense_chol_solve_blocked(H, v, v, n, s.pool);
        return;
    }
    const int one = 1;
    int info = 0;
    dpotrs("U", &n, &one, H->base, &n, v, &n, &info);
}

} // namespace

Vec *dense_chol_direction(DenseCholState &s, const Vec *g, const Mat *H) {
    if (!g || !H) ERR_RAISE(ERR_NULL, "dense_chol_direction");
    if (g->dim != H->m) ERR_RAISE(ERR_SIZES, "dense_chol_direction");
    double t0 = clock_seconds();
    const int n = g->dim;
    if (s.rhs_capacity < n) {
        void *p = std::realloc(s.rhs, sizeof(double) * static_cast<size_t>(n));
        // Reported like the other allocations of the sparse Cholesky memory layer.
        if (!p) ERR_RAISE(ERR_MEMORY, "sparse cholesky");
        s.rhs = static_cast<double *>(p);
        s.rhs_capacity = n;
    }
    s.direction = ensure_vec(s.direction, n);
    for (int i = 0; i < n; ++i) s.rhs[i] = -g->values[i];
    solve_in_place(s, H, s.rhs, n);
    for (int i = 0; i < n; ++i) s.direction->values[i] = s.rhs[i];
    s.dense_chol_time += clock_seconds() - t0;
    return s.direction;
}

void dense_chol_solve(DenseCholState &s, const Vec *b, Vec *x, const Mat *H) {
    if (!b || !x || !H) ERR_RAISE(ERR_NULL, "dense_chol_solve");
    if (b->dim != H->m || x->max_dim < b->dim) ERR_RAISE(ERR_SIZES, "dense_chol_solve");
    double t0 = clock_seconds();
    const int n = b->dim;
    for (int i = 0; i < n; ++i) x->values[i] = b->values[i];
    solve_in_place(s, H, x->values, n);
    s.dense_chol_time += clock_seconds() - t0;
}

Vec *dense_chol_forward(DenseCholState &s, const Vec *b, const Mat *H) {
    if (!b || !H) ERR_RAISE(ERR_NULL, "dense_chol_forward");
    if (b->dim != H->m) ERR_RAISE(ERR_SIZES, "dense_chol_forward");
    const int n = b->dim;
    // Always exactly n entries: a longer vector left by a larger problem would
    // carry stale entries into the caller's norms and products.
    s.forward = ensure_vec(s.forward, n);
    for (int i = 0; i < n; ++i) s.forward->values[i] = b->values[i];
    if (n > 0) {
        const int one = 1;
        const double alpha = 1.0;
        dtrsm("L", "U", "T", "N", &n, &one, &alpha, H->base, &n, s.forward->values, &n);
    }
    return s.forward;
}

Vec *dense_chol_null_vector(DenseCholState &s, const Mat *H) {
    if (!H) ERR_RAISE(ERR_NULL, "dense_chol_null_vector");
    const int n = H->m;
    s.null_vector = ensure_vec(s.null_vector, n);
    double *w = s.null_vector->values;
    // Forward solve L*w = e with e_i = +-1 chosen so that w grows (LINPACK
    // condition-estimator sign choice); ties take +1.
    for (int i = 0; i < n; ++i) {
        const double *Li = H->rows[i];
        double sum = 0.0;
        for (int j = 0; j < i; ++j) sum += w[j] * Li[j];
        double p = 1.0 - sum;
        double q = -1.0 - sum;
        double e = std::fabs(q) > std::fabs(p) ? q : p;
        w[i] = e / Li[i];
    }
    if (n > 0) {
        const int one = 1;
        const double alpha = 1.0;
        dtrsm("L", "U", "N", "N", &n, &one, &alpha, H->base, &n, w, &n);
        double norm = 0.0;
        for (int i = 0; i < n; ++i) norm += w[i] * w[i];
        norm = std::sqrt(norm);
        const double scale = 1.0 / norm;
        for (int i = 0; i < n; ++i) w[i] *= scale;
    }
    return s.null_vector;
}

} // namespace pbm
