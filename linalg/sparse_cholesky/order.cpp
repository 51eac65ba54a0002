// Order: ordering and symbolic factorization of one symmetric structure, and the
// density test that chooses sparse or dense treatment.
//
// The stages share one integer work array that is reallocated between them
// (4n for the ordering, 7n+3 for the symbolic initialization and the supernode
// amalgamation, nsuper+2n+1 for the symbolic factorization). The density test
// comes before the factor storage is allocated, so that a rejected probe costs no
// factor storage.
#include "base/clock.h"
#include "base/errors.h"
#include "base/print.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"
#include "linalg/sparse_cholesky/stages.h"

namespace pbm {

namespace {

const int kMmdDelta = 0;
const int kMmdMaxint = 32767;

// Temporaries of one Order call, released on every way out (also when an error
// leaves the routine).
struct OrderTemps {
    NgPeyton *record = nullptr;
    int *work = nullptr;
    int *off_xadj = nullptr;
    int *off_adj = nullptr;
    int *colcnt = nullptr;

    void release_arrays() {
        chol_free(work);
        chol_free(off_xadj);
        chol_free(off_adj);
        chol_free(colcnt);
        work = off_xadj = off_adj = colcnt = nullptr;
    }
    ~OrderTemps() {
        release_arrays();
        ngpeyton_free(record);
    }
};

[[noreturn]] void fail(OrderTemps &t, int number) {
    t.release_arrays();
    ngpeyton_free(t.record);
    t.record = nullptr;
    ERR_RAISE(number, "sparse cholesky");
}

} // namespace

NgPeyton *Order(SparseCholeskyWork &st, const SparseMat *A, int probe) {
    if (A == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    double t0 = clock_seconds();
    int n = A->n;
    long long nnz_total = 0;
    for (int i = 0; i < A->m; i++) nnz_total += A->rows[i].len;
    if (nnz_total == 0) {
        st.hessian_mode = 1;
        return nullptr;
    }
    // The structure must be square; a row beyond n would have no diagonal.
    if (A->m != n) ERR_RAISE(ERR_SIZES, "sparse cholesky");
    if (nnz_total > 2147483647LL) ERR_RAISE(ERR_MEMORY, "sparse cholesky");
    int nnz = static_cast<int>(nnz_total);
    // The package prints only for the Newton matrix and only when it has a printer.
    const int level = st.print ? st.print->output_level : 0;
    if (level > 2 && !probe) print_fmt(*st.print, "\nnumber of non zeroes: %d, ", nnz);

    OrderTemps t;
    t.record = ngpeyton_new(n, nnz);
    NgPeyton *r = t.record;
    int m = nnz - n; // off-diagonal entries when every row holds its diagonal
    int work_size = 4 * n;
    t.work = chol_calloc_ints(work_size, "work in Order()");
    t.off_xadj = chol_calloc_ints(n + 1, "xadj in Order()");
    t.off_adj = chol_calloc_ints(m > 0 ? m : 1, "adj in Order()");

    // Full structure (with diagonal) into the record, off-diagonal copy aside.
    int e = 1; // 1-based position in the full list
    int d = 0; // diagonal entries seen so far
    for (int i = 0; i < n; i++) {
        const SparseRow &row = A->rows[i];
        r->xadj[i] = e;
        t.off_xadj[i] = e - d;
        if (row.len == 0) fail(t, 9);
        bool has_diag = false;
        for (int k = 0; k < row.len; k++, e++) {
            int c = row.entries[k].col;
            if (c < 0 || c >= n) fail(t, 3);
            if (k > 0 && c <= row.entries[k - 1].col) fail(t, 11); // unsorted or repeated
            r->adj[e - 1] = c + 1;
            if (c == i) {
                if (has_diag) fail(t, 11); // a second diagonal entry
                has_diag = true;
                r->diag[i] = e - 1;
                d++;
            } else {
                if (e - d - 1 >= m) fail(t, 11); // rows without their diagonal
                t.off_adj[e - d - 1] = c + 1;
            }
        }
        if (!has_diag) fail(t, 11);
    }
    r->xadj[n] = e;
    t.off_xadj[n] = e - d;

    // The ordering destroys its input: it works on copies in xlindx/lindx.
    r->lindx = chol_calloc_ints(m > 0 ? m : 1, "NgPeyton->lindx");
    for (int i = 0; i <= n; i++) r->xlindx[i] = t.off_xadj[i];
    for (int p = 0; p < m; p++) r->lindx[p] = t.off_adj[p];

    if (mmd_order(n, r->xlindx, r->lindx, kMmdDelta, kMmdMaxint, r->perm, r->invp, &r->nsub,
                  t.work, work_size) != 0)
        fail(t, 10);

    work_size = 7 * n + 3;
    t.work = static_cast<int *>(chol_realloc(t.work, sizeof(int) * work_size, "work"));
    t.colcnt = chol_calloc_ints(n, "colcnt");
    if (symbolic_init(n, t.off_xadj, t.off_adj, r->perm, r->invp, t.colcnt, &r->nnzl,
                      &r->nsuper, r->xsuper, r->snode, &r->nsub, t.work, work_size) != 0)
        fail(t, 11);

    // Fraction of nonzeros in L + L^T.
    double density = (2.0 * r->nnzl - n) / n / n;
    if (probe) {
        if (level > 3) print_fmt(*st.print, " %8.5f", density);
        if (density > 0.3) {
            t.release_arrays();
            ngpeyton_free(t.record);
            t.record = nullptr;
            st.sparse_chol_time += clock_seconds() - t0;
            return nullptr;
        }
    } else {
        if (level > 2) print_fmt(*st.print, "cholesky factor will have density %8.5f", density);
        if (st.hessian_mode < 2 && density > 0.5)
            st.hessian_mode = 1;
        else
            st.hessian_mode = 0;
    }

    // Amalgamation after the density test: the test counts the true fill, not the
    // explicit zeros of merged supernodes. The elimination tree is still in the
    // first n entries of the work array.
    if (relax_supernodes(n, t.work, st.relax, t.colcnt, &r->nnzl, &r->nsuper, r->xsuper,
                         r->snode, &r->nsub, t.work + n, work_size - n) != 0)
        fail(t, 11);

    r->lnz = chol_calloc_doubles(r->nnzl, "LNZ");
    r->lindx = static_cast<int *>(
        chol_realloc(r->lindx, sizeof(int) * (r->nnzl > 0 ? r->nnzl : 1), "LINDX"));
    work_size = r->nsuper + 2 * n + 1;
    t.work = static_cast<int *>(chol_realloc(t.work, sizeof(int) * work_size, "work"));
    if (symbolic_factor(n, t.off_xadj, t.off_adj, r->perm, r->invp, t.colcnt, r->nsuper,
                        r->xsuper, r->snode, r->nsub, r->xlindx, r->lindx, r->xlnz, t.work,
                        work_size) != 0)
        fail(t, 11);

    t.release_arrays();
    t.record = nullptr; // handed to the caller
    st.sparse_chol_time += clock_seconds() - t0;
    return r;
}

} // namespace pbm
