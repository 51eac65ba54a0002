// Operations on the input values of a record (anz, in the order of adj) and
// products with the Newton matrix in either storage.
#include "base/clock.h"
#include "base/errors.h"
#include "base/kernel_clones.h"
#include "base/print.h"
#include "base/thread_pool.h"
#include "linalg/lane_kernels.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

namespace pbm {

namespace {

// Position (0-based, in adj/anz) of column col (1-based) in input row i (0-based),
// or -1. The row's columns increase.
int find_entry(const NgPeyton *r, int i, int col) {
    // xadj is 1-based and adj is addressed from 0, so both bounds shift and hi is inclusive: row
    // starts 4 and 7 give lo = 3, hi = 5, three entries. An empty row gives hi < lo and falls
    // through to -1.
    int lo = r->xadj[i] - 1, hi = r->xadj[i + 1] - 2;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = r->adj[mid];
        if (c == col) return mid;
        if (c < col)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

Vec *cleared_vec(Vec *y, int n) {
    // v_resize replaces a vector created empty by a new one (the old record stays
    // the caller's).
    y = v_resize(y, n);
    // The products add into y with +=, so old contents must be gone first.
    v_zero(y);
    return y;
}

} // namespace

void clear_values(NgPeyton *r) {
    if (r == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    for (int p = 0; p < r->nnz; p++) r->anz[p] = 0.0;
}

// Changes anz only; lnz keeps the earlier values until EnterNumbers and Factor run again.
void scale_values(double s, NgPeyton *r) {
    if (r == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    for (int p = 0; p < r->nnz; p++) r->anz[p] *= s;
}

// i and j are 0-based, hence the + 1 in the lookups. Returns the anz position of the mirrored
// entry (j, i), or -1 for an index outside the matrix or an entry not in the structure.
int add_symmetric_entry(NgPeyton *r, int i, int j, double x) {
    if (r == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    if (i < 0 || j < 0 || i >= r->neqns || j >= r->neqns) return -1;
    int p = find_entry(r, i, j + 1);
    if (p < 0) return -1;
    r->anz[p] += x;
    // A diagonal entry is its own mirror; going on would add x twice.
    if (i == j) return p;
    int q = find_entry(r, j, i + 1);
    if (q >= 0) r->anz[q] += x;
    return q;
}

// anz holds both triangles, so a plain row sweep gives the full product. y is cleared before v is
// read, so the two must be different vectors.
Vec *sparse_mat_vec(const Vec *v, Vec *y, const NgPeyton *r) {
    if (v == nullptr || r == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    int n = r->neqns;
    if (v->dim < n) ERR_RAISE(ERR_SIZES, "sparse cholesky");
    y = cleared_vec(y, n);
    for (int row = 0; row < n; row++) {
        double sum = 0.0;
        for (int p = r->xadj[row] - 1; p < r->xadj[row + 1] - 1; p++)
            sum += r->anz[p] * v->values[r->adj[p] - 1];
        y->values[row] += sum;
    }
    return y;
}

double sparse_quad_form(SparseCholeskyWork &st, const Vec *v, const NgPeyton *r) {
    // The result is stored back because resizing may return a different vector. Null and size
    // checks happen inside this call, before v is read below.
    st.quad_y = sparse_mat_vec(v, st.quad_y, r);
    double sum = 0.0;
    for (int i = 0; i < r->neqns; i++) sum += v->values[i] * st.quad_y->values[i];
    return sum;
}

// Reads one triangle of H: the upper when t is 1, otherwise the lower. Each off-diagonal h serves
// twice, for out[k] and, through acc, for out[i]. With diagonal 2, 3, off-diagonal 1 and x = (1,
// 2), row 0 gives out = (4, 1) and row 1 adds 6, giving (4, 7).
Vec *dense_sym_mat_vec(const Vec *v, Vec *y, const Mat *H, int t) {
    if (v == nullptr || H == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    int n = H->m;
    if (v->dim < n || H->n < n) ERR_RAISE(ERR_SIZES, "sparse cholesky");
    y = cleared_vec(y, n);
    const double *x = v->values;
    double *out = y->values;
    for (int i = 0; i < n; i++) {
        const double *hi = H->rows[i];
        // Must add, since earlier rows have already put their share into out[i].
        out[i] += hi[i] * x[i];
        double acc = 0.0;
        if (t == 1) {
            for (int k = i + 1; k < n; k++) {
                double h = hi[k];
                out[k] += h * x[i];
                acc += h * x[k];
            }
        } else {
            for (int k = i + 1; k < n; k++) {
                double h = H->rows[k][i];
                out[k] += h * x[i];
                acc += h * x[k];
            }
        }
        out[i] += acc;
    }
    return y;
}

double dense_quad_form(SparseCholeskyWork &st, const Vec *v, const Mat *H, int t) {
    st.dense_quad_y = dense_sym_mat_vec(v, st.dense_quad_y, H, t);
    double sum = 0.0;
    for (int i = 0; i < H->m; i++) sum += v->values[i] * st.dense_quad_y->values[i];
    return sum;
}

namespace {

// The conjugate gradients on a formed dense Newton matrix spend most of their time in
// this product, which reads the upper triangle once, row by row, as dense_sym_mat_vec
// does (one thread streams it at what the memory delivers). For the pool the rows are
// cut into blocks of kRowBlock: a block adds x_i H(i, k) for its rows i and the
// columns k > i into a column sum of its own, and gives y_i the dot product of row i
// right of the diagonal with x, summed in sixteen lanes; y_k then gets the column sums
// of the blocks above it in block order and its diagonal term. Which block runs where
// changes nothing. (Strips of columns instead read the triangle in pieces of 1 KB a
// row apart: at order 6910 a product took 44 ms on one thread against 25 ms by rows.)
constexpr int kRowBlock = 128;

// Rows [r0, r1) of the upper triangle of H: col[k] (k > r0) accumulates x_i H(i, k)
// over the rows i < k in increasing order; out[i] gets the sum right of the diagonal.
KERNEL_CLONES
void product_rows(const Mat *H, const double *x, double *out, double *col, int n, int r0, int r1) {
    for (int k = r0 + 1; k < n; k++) col[k] = 0.0;
    for (int i = r0; i < r1; i++) {
        const int k0 = i + 1;
        const double *h = H->rows[i] + k0;
        const double *xk = x + k0;
        double *o = col + k0;
        const int len = n - k0;
        const double xi = x[i];
        Lanes4 a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
        int k = 0;
        for (; k + 16 <= len; k += 16) {
            Lanes4 h0, h1, h2, h3, y0, y1, y2, y3;
            load4(h0, h + k), load4(h1, h + k + 4), load4(h2, h + k + 8), load4(h3, h + k + 12);
            load4(y0, o + k), load4(y1, o + k + 4), load4(y2, o + k + 8), load4(y3, o + k + 12);
            y0 += xi * h0, y1 += xi * h1, y2 += xi * h2, y3 += xi * h3;
            store4(o + k, y0), store4(o + k + 4, y1), store4(o + k + 8, y2), store4(o + k + 12, y3);
            acc_add_product4(a0, h + k, xk + k), acc_add_product4(a1, h + k + 4, xk + k + 4);
            acc_add_product4(a2, h + k + 8, xk + k + 8), acc_add_product4(a3, h + k + 12, xk + k + 12);
        }
        double rest = 0.0;
        for (; k < len; k++) {
            o[k] += xi * h[k];
            rest += h[k] * xk[k];
        }
        const Lanes4 a = (a0 + a1) + (a2 + a3);
        out[i] = ((a[0] + a[1]) + (a[2] + a[3])) + rest;
    }
}

Vec *dense_upper_product(SparseCholeskyWork &st, ThreadPool *pool, const Vec *v, Vec *y,
                         const Mat *H) {
    if (v == nullptr || H == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    const int n = H->m;
    if (v->dim < n || H->n < n) ERR_RAISE(ERR_SIZES, "sparse cholesky");
    y = v_resize(y, n);
    const int blocks = (n + kRowBlock - 1) / kRowBlock;
    const size_t need = static_cast<size_t>(blocks) * (n > 0 ? n : 1);
    if (static_cast<size_t>(st.product_parts_size) < need) {
        st.product_parts = static_cast<double *>(
            chol_realloc(st.product_parts, sizeof(double) * need, "product parts"));
        st.product_parts_size = static_cast<int>(need);
    }
    const double *x = v->values;
    double *out = y->values;
    double *cols = st.product_parts;
    // the first blocks carry the longest rows: handed out first
    parallel_for(pool, blocks, [&](int b, int) {
        const int r0 = b * kRowBlock;
        const int r1 = r0 + kRowBlock < n ? r0 + kRowBlock : n;
        product_rows(H, x, out, cols + static_cast<size_t>(b) * n, n, r0, r1);
    }, static_cast<double>(n) * n);
    for (int k = 0; k < n; k++) {
        // the blocks with a row above k: up to the one holding row k - 1
        double colsum = 0.0;
        if (k > 0)
            for (int b = 0; b <= (k - 1) / kRowBlock; b++) colsum += cols[static_cast<size_t>(b) * n + k];
        out[k] = (colsum + H->rows[k][k] * x[k]) + out[k];
    }
    return y;
}

} // namespace

Vec *hessian_mat_vec(SparseCholeskyWork &st, ThreadPool *pool, const Vec *v, Vec *y,
                     const void *newton_matrix, int dense) {
    if (dense) return dense_upper_product(st, pool, v, y, static_cast<const Mat *>(newton_matrix));
    return sparse_mat_vec(v, y, static_cast<const NgPeyton *>(newton_matrix));
}

} // namespace pbm
