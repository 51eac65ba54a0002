// Diagonal, symmetric Gauss-Seidel and frozen Cholesky preconditioners on the
// Newton matrix.
#include "base/thread_pool.h"
#include "linalg/blas_lapack.h"
#include "linalg/dense_cholesky.h"
#include "linalg/iterative/iterative.h"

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

void frozen_chol_apply(const Mat *F, const Vec *r, Vec *z, ThreadPool *pool) {
    // the blocked solves of the dense Cholesky module, in place in z
    dense_chol_solve_blocked(F, r->values, z->values, r->dim, pool);
}

} // namespace pbm
