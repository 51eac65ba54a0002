// Dense Cholesky operations on the Newton matrix, through the BLAS/LAPACK wrappers.
#include "linalg/dense_cholesky.h"

#include <cmath>
#include <cstdlib>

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
}

namespace {

// H[j][i] = H[i][j] for every i < j. Done in square tiles, so that the column
// writes of the lower triangle stay within a few cache lines instead of striding
// down the whole matrix for every row.
void mirror_upper(Mat *H, int n) {
    const int tile = 32;
    for (int i0 = 0; i0 < n; i0 += tile) {
        const int i1 = i0 + tile < n ? i0 + tile : n;
        for (int j0 = i0; j0 < n; j0 += tile) {
            const int j1 = j0 + tile < n ? j0 + tile : n;
            for (int i = i0; i < i1; ++i) {
                const double *hi = H->rows[i];
                for (int j = (j0 > i + 1 ? j0 : i + 1); j < j1; ++j) H->rows[j][i] = hi[j];
            }
        }
    }
}

} // namespace

void dense_chol_factor(DenseCholState &s, Mat *H, int *info) {
    if (!H || !info) ERR_RAISE(ERR_NULL, "dense_chol_factor");
    if (H->m != H->n) ERR_RAISE(ERR_SIZES, "dense_chol_factor");
    double t0 = clock_seconds();
    const int n = H->m;
    s.saved_diag = ensure_vec(s.saved_diag, n);
    for (int i = 0; i < n; ++i) s.saved_diag->values[i] = H->rows[i][i];
    mirror_upper(H, n);
    *info = 0;
    if (n > 0) {
        BlasThreadedSection threads(n >= s.threaded_min ? s.threads : 1);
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
