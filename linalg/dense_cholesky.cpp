// Dense Cholesky operations on the Newton matrix, through the BLAS/LAPACK wrappers.
#include "linalg/dense_cholesky.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "linalg/blas_lapack.h"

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
// dpotrf at 2401 and 10 % at 800).
int factor_tile(int n) { return n >= 2000 ? 192 : 128; }

// dpotrf("U") of the order-n matrix a (column-major, leading dimension n) by square
// tiles, on the pool when there is one: for each diagonal tile k, its factor (dpotrf on the tile), the
// tiles right of it solved with it (dtrsm, one piece each), and every tile (I, J),
// k < I <= J, less the product of tiles (k, I) and (k, J) (dgemm, one piece each; a
// diagonal tile takes the product in the worker's scratch and subtracts its upper
// triangle, so that its strict lower one, the caller's strict upper triangle of H,
// keeps the input). Every call has the same shape whatever the number of threads, so
// the factor does not depend on it. info as dpotrf's: the order of the first leading
// minor that is not positive definite, the tiles after it left as they are.
void tiled_potrf(DenseCholState &s, int n, double *a, int *info) {
    const int nb = factor_tile(n);
    const int T = (n + nb - 1) / nb;
    ThreadPool *pool = s.pool;
    const size_t scratch = (size_t)nb * nb;
    const size_t workers = pool ? (size_t)pool->size() : 1;
    if (s.tile_scratch.size() < scratch * workers) s.tile_scratch.resize(scratch * workers);
    const double one = 1.0, minus_one = -1.0, zero = 0.0;
    auto at = [&](int r0, int c0) { return a + (size_t)c0 * n + r0; };
    std::vector<int> pair_i, pair_j;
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
        pair_i.clear();
        pair_j.clear();
        for (int jj = 0; jj < J; ++jj)
            for (int ii = 0; ii <= jj; ++ii) pair_i.push_back(ii), pair_j.push_back(jj);
        const int pairs = (int)pair_i.size();
        parallel_for(pool, pairs, [&](int p, int worker) {
            const int i0 = (k + 1 + pair_i[p]) * nb, in = std::min(nb, n - i0);
            const int j0 = (k + 1 + pair_j[p]) * nb, jn = std::min(nb, n - j0);
            if (i0 != j0) {
                dgemm("T", "N", &in, &jn, &kn, &minus_one, at(k0, i0), &n, at(k0, j0), &n, &one,
                      at(i0, j0), &n);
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
    if (n > 0) {
        const int one = 1;
        int info = 0;
        dpotrs("U", &n, &one, H->base, &n, s.rhs, &n, &info);
    }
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
    if (n > 0) {
        const int one = 1;
        int info = 0;
        dpotrs("U", &n, &one, H->base, &n, x->values, &n, &info);
    }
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
