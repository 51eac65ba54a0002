// Solves with the supernodal factor P*A*P^T = L*L^T: forward L*y = c column by
// column over the supernodes, backward L^T*x = y, and the forms built on them.
// The solves with many right-hand sides run them in blocks of kBlock columns.
// Indices: containers are 0-based; the record's contents are 1-based.
#include <cmath>

#include "base/clock.h"
#include "base/errors.h"
#include "base/kernel_clones.h"
#include "base/print.h"
#include "base/thread_pool.h"
#include "linalg/lane_kernels.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

namespace pbm {

namespace {

void check_record(const NgPeyton *r) {
    if (r == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
}

double *temp_rhs(SparseCholeskyWork &st, int n) {
    if (st.temp_rhs_size < n) {
        st.temp_rhs = static_cast<double *>(
            chol_realloc(st.temp_rhs, sizeof(double) * (n > 0 ? n : 1), "TempRHS in Solve()"));
        st.temp_rhs_size = n;
    }
    return st.temp_rhs;
}

// Module result vector of length n (a vector created empty cannot grow in place).
Vec *module_vec(Vec *&v, int n) {
    if (v != nullptr && v->max_dim == 0 && n > 0) {
        v_free(v);
        v = nullptr;
    }
    v = v_resize(v, n);
    return v;
}

// x (0-based, permuted order) <- L^{-1} x
void forward_solve(const NgPeyton *r, double *x) {
    for (int s = 1; s <= r->nsuper; s++) {
        int fst = r->xsuper[s - 1], lst = r->xsuper[s] - 1;
        int len = r->xlindx[s] - r->xlindx[s - 1];
        const int *sub = r->lindx + r->xlindx[s - 1] - 1;
        for (int j = fst; j <= lst; j++) {
            int c = j - fst;
            const double *col = r->lnz + r->xlnz[j - 1] - 1;
            double xj = x[j - 1] / col[0];
            x[j - 1] = xj;
            if (xj == 0.0) continue;
            for (int k = 1; k < len - c; k++) x[sub[c + k] - 1] -= col[k] * xj;
        }
    }
}

// x <- L^{-T} x
void backward_solve(const NgPeyton *r, double *x) {
    for (int s = r->nsuper; s >= 1; s--) {
        int fst = r->xsuper[s - 1], lst = r->xsuper[s] - 1;
        int len = r->xlindx[s] - r->xlindx[s - 1];
        const int *sub = r->lindx + r->xlindx[s - 1] - 1;
        for (int j = lst; j >= fst; j--) {
            int c = j - fst;
            const double *col = r->lnz + r->xlnz[j - 1] - 1;
            double sum = x[j - 1];
            for (int k = 1; k < len - c; k++) sum -= col[k] * x[sub[c + k] - 1];
            x[j - 1] = sum / col[0];
        }
    }
}

void full_solve(const NgPeyton *r, double *x) {
    forward_solve(r, x);
    backward_solve(r, x);
}

// ---- several right-hand sides at once
// The multi-column solves run blocks of kBlock columns per pass over L: the block
// holds row k of its columns side by side at x[k*kBlock .. k*kBlock+kBlock-1], and
// every update of a row runs over the block's columns in one vectorized loop. Each
// column goes through the operations of forward_solve / backward_solve in the same
// order (forward_solve skips a zero multiplier, which changes at most the sign of a
// zero), so the results are those of the one-column solve and do not depend on the
// pool that runs the blocks. Lanes beyond the used columns are zero and never read.
// With one thread, blocks of 32 columns measured fastest on mcp500-1, maxG11 and
// maxG32 (16, 64 and 128 within 10 % or slower). dtrsm and dgemm on the wide
// supernodes gained 10 % on maxG32 with one thread, but OpenBLAS called from every
// thread of the pool at once spent ten times the CPU time in its own locking (maxG11
// on 15 threads: 1.1 s against 0.66 with these loops alone).
constexpr int kBlock = 32;

// The sweeps are the solves' bulk; compiled for AVX2 too they take a fifth less time
// on mcp500-1, and as nothing is fused (-ffp-contract=off) every lane keeps its
// operations. A block's row of kBlock lanes is eight named vectors of four: the
// compiler keeps a row in registers and runs the lanes side by side, where plain lane
// loops had it gather the column's entries across the supernode instead (and an array
// of vectors went to the stack). A last block of fewer columns has its other lanes
// zero (for_each_block), which stay zero and are never read. The vector helpers
// (linalg/lane_kernels.h) are inlined into the clones of the sweeps.
static_assert(kBlock == 32, "the sweeps hold a row as eight vectors of four");

// True when the given rows of the block are still zero (they send nothing: most of the
// early ones for columns of I); a row's 32 lanes compared as eight vectors at once, a
// -0.0 counting as zero and a NaN as nonzero.
inline __attribute__((always_inline)) bool rows_zero(const double *x, int rows) {
    typedef long long Mask4 __attribute__((vector_size(4 * sizeof(long long))));
    const Lanes4 zero = {0.0, 0.0, 0.0, 0.0};
    for (int i = 0; i < rows; i++) {
        const double *p = x + static_cast<size_t>(i) * kBlock;
        Mask4 any = {0, 0, 0, 0};
        for (int g = 0; g < kBlock; g += 4) {
            Lanes4 v;
            load4(v, p + g);
            any |= v != zero;
        }
        if (any[0] | any[1] | any[2] | any[3]) return false;
    }
    return true;
}

// x <- L^{-1} x for the block x.
KERNEL_CLONES
void forward_block(const NgPeyton *r, double *x) {
    for (int s = 1; s <= r->nsuper; s++) {
        const int fst = r->xsuper[s - 1], lst = r->xsuper[s] - 1;
        const int len = r->xlindx[s] - r->xlindx[s - 1];
        const int *sub = r->lindx + r->xlindx[s - 1] - 1;
        if (rows_zero(x + static_cast<size_t>(fst - 1) * kBlock, lst - fst + 1)) continue;
        for (int j = fst; j <= lst; j++) {
            const int c = j - fst;
            const double *col = r->lnz + r->xlnz[j - 1] - 1;
            double *xj = x + static_cast<size_t>(j - 1) * kBlock;
            const double d = col[0];
            Lanes4 v0, v1, v2, v3, v4, v5, v6, v7;
            load4(v0, xj), load4(v1, xj + 4), load4(v2, xj + 8), load4(v3, xj + 12);
            load4(v4, xj + 16), load4(v5, xj + 20), load4(v6, xj + 24), load4(v7, xj + 28);
            v0 /= d, v1 /= d, v2 /= d, v3 /= d, v4 /= d, v5 /= d, v6 /= d, v7 /= d;
            store4(xj, v0), store4(xj + 4, v1), store4(xj + 8, v2), store4(xj + 12, v3);
            store4(xj + 16, v4), store4(xj + 20, v5), store4(xj + 24, v6), store4(xj + 28, v7);
            for (int k = 1; k < len - c; k++) {
                const double l = col[k];
                double *xi = x + static_cast<size_t>(sub[c + k] - 1) * kBlock;
                sub_scaled4(xi, l, v0), sub_scaled4(xi + 4, l, v1);
                sub_scaled4(xi + 8, l, v2), sub_scaled4(xi + 12, l, v3);
                sub_scaled4(xi + 16, l, v4), sub_scaled4(xi + 20, l, v5);
                sub_scaled4(xi + 24, l, v6), sub_scaled4(xi + 28, l, v7);
            }
        }
    }
}

// x <- L^{-T} x for the block x.
KERNEL_CLONES
void backward_block(const NgPeyton *r, double *x) {
    for (int s = r->nsuper; s >= 1; s--) {
        const int fst = r->xsuper[s - 1], lst = r->xsuper[s] - 1;
        const int len = r->xlindx[s] - r->xlindx[s - 1];
        const int *sub = r->lindx + r->xlindx[s - 1] - 1;
        for (int j = lst; j >= fst; j--) {
            const int c = j - fst;
            const double *col = r->lnz + r->xlnz[j - 1] - 1;
            double *xj = x + static_cast<size_t>(j - 1) * kBlock;
            Lanes4 s0, s1, s2, s3, s4, s5, s6, s7;
            load4(s0, xj), load4(s1, xj + 4), load4(s2, xj + 8), load4(s3, xj + 12);
            load4(s4, xj + 16), load4(s5, xj + 20), load4(s6, xj + 24), load4(s7, xj + 28);
            for (int k = 1; k < len - c; k++) {
                const double l = col[k];
                const double *xi = x + static_cast<size_t>(sub[c + k] - 1) * kBlock;
                acc_sub_scaled4(s0, l, xi), acc_sub_scaled4(s1, l, xi + 4);
                acc_sub_scaled4(s2, l, xi + 8), acc_sub_scaled4(s3, l, xi + 12);
                acc_sub_scaled4(s4, l, xi + 16), acc_sub_scaled4(s5, l, xi + 20);
                acc_sub_scaled4(s6, l, xi + 24), acc_sub_scaled4(s7, l, xi + 28);
            }
            const double d = col[0];
            s0 /= d, s1 /= d, s2 /= d, s3 /= d, s4 /= d, s5 /= d, s6 /= d, s7 /= d;
            store4(xj, s0), store4(xj + 4, s1), store4(xj + 8, s2), store4(xj + 12, s3);
            store4(xj + 16, s4), store4(xj + 20, s5), store4(xj + 24, s6), store4(xj + 28, s7);
        }
    }
}

void full_block(const NgPeyton *r, double *x) {
    forward_block(r, x);
    backward_block(r, x);
}

void add_time(SparseCholeskyWork &st, double t0) { st.sparse_chol_time += clock_seconds() - t0; }

// body(x, i0, used) for the blocks of columns 0 .. ncols-1 of a solve with the factor
// r, on the pool of st (x: the block scratch of the thread that runs it). The
// scratch of every thread the loop can use is sized before it starts.
template <typename Body>
void for_each_block(SparseCholeskyWork &st, const NgPeyton *r, int ncols, const Body &body) {
    const int n = r->neqns;
    const int blocks = (ncols + kBlock - 1) / kBlock;
    // a forward and a backward pass over L per column
    const double work = 4.0 * static_cast<double>(r->nnzl) * ncols;
    const int threads = loop_threads(st.pool, work);
    // the TempRHS block, grown to one block of n rows per thread
    const size_t per = static_cast<size_t>(n) * kBlock;
    double *scratch = temp_rhs(st, n * kBlock * threads);
    parallel_for(st.pool, blocks, [&](int block, int worker) {
        const int i0 = block * kBlock;
        const int used = ncols - i0 < kBlock ? ncols - i0 : kBlock;
        double *x = scratch + static_cast<size_t>(worker) * per;
        // the lanes a short last block does not use: zero, so that the sweeps run whole
        // blocks and skip the same rows as for the used lanes alone
        if (used < kBlock)
            for (size_t e = 0; e < per; e++) x[e] = 0.0;
        body(x, i0, used);
    }, work);
}

// Columns i0 .. i0+used-1 of the full matrix B, rows permuted, into the block x.
void gather_full_block(const NgPeyton *r, const Mat *B, int i0, int used, double *x) {
    int n = r->neqns;
    for (int k = 0; k < n; k++) {
        const double *b = B->rows[r->perm[k] - 1] + i0;
        double *xr = x + static_cast<size_t>(k) * kBlock;
        for (int q = 0; q < used; q++) xr[q] = b[q];
    }
}

// The solved block x, rows back in input order, into columns i0 .. i0+used-1 of X.
void scatter_full_block(const NgPeyton *r, const double *x, Mat *X, int i0, int used) {
    int n = r->neqns;
    for (int j = 0; j < n; j++) {
        const double *xr = x + static_cast<size_t>(r->invp[j] - 1) * kBlock;
        double *out = X->rows[j] + i0;
        for (int q = 0; q < used; q++) out[q] = xr[q];
    }
}

// dst[k][t] = src[t][k] * scale for k, t < 4: a 4 x 4 transposition in registers (the
// same products as one entry at a time; a scale of 1 copies).
inline __attribute__((always_inline)) void transpose4(const double *const *src,
                                                      double *const *dst, double scale) {
    typedef long long Index4 __attribute__((vector_size(4 * sizeof(long long))));
    Lanes4 r0, r1, r2, r3;
    load4(r0, src[0]), load4(r1, src[1]), load4(r2, src[2]), load4(r3, src[3]);
    const Index4 lo = {0, 4, 1, 5}, hi = {2, 6, 3, 7}, first = {0, 1, 4, 5}, second = {2, 3, 6, 7};
    const Lanes4 t0 = __builtin_shuffle(r0, r1, lo), t1 = __builtin_shuffle(r0, r1, hi);
    const Lanes4 t2 = __builtin_shuffle(r2, r3, lo), t3 = __builtin_shuffle(r2, r3, hi);
    Lanes4 c0 = __builtin_shuffle(t0, t2, first), c1 = __builtin_shuffle(t0, t2, second);
    Lanes4 c2 = __builtin_shuffle(t1, t3, first), c3 = __builtin_shuffle(t1, t3, second);
    c0 *= scale, c1 *= scale, c2 *= scale, c3 *= scale;
    store4(dst[0], c0), store4(dst[1], c1), store4(dst[2], c2), store4(dst[3], c3);
}

// The 8 x 4 piece of a block at rows xr[0..7], lanes q .. q+3, times scale, into the runs
// out[q .. q+3] from entry j (two transpositions: each run gets a whole cache line).
inline __attribute__((always_inline)) void rows_to_runs8(const double *const *xr, int q,
                                                         double *const *out, int j, double scale) {
    const double *s0[4] = {xr[0] + q, xr[1] + q, xr[2] + q, xr[3] + q};
    const double *s1[4] = {xr[4] + q, xr[5] + q, xr[6] + q, xr[7] + q};
    double *d0[4] = {out[q] + j, out[q + 1] + j, out[q + 2] + j, out[q + 3] + j};
    double *d1[4] = {d0[0] + 4, d0[1] + 4, d0[2] + 4, d0[3] + 4};
    transpose4(s0, d0, scale);
    transpose4(s1, d1, scale);
}

// The reverse: the runs col[0..3] (eight entries from each) into rows xr[0..7] of the
// block, lanes q .. q+3.
inline __attribute__((always_inline)) void runs_to_rows8(const double *const *col,
                                                         double *const *xr, int q) {
    const double *s0[4] = {col[0], col[1], col[2], col[3]};
    const double *s1[4] = {col[0] + 4, col[1] + 4, col[2] + 4, col[3] + 4};
    double *d0[4] = {xr[0] + q, xr[1] + q, xr[2] + q, xr[3] + q};
    double *d1[4] = {xr[4] + q, xr[5] + q, xr[6] + q, xr[7] + q};
    transpose4(s0, d0, 1.0);
    transpose4(s1, d1, 1.0);
}

// Lane q < used of the solved block x, rows back in input order and times scale, into
// out[q][0 .. len_q-1] with len_q = min(n, len0 + q): out[q][j] = row invp[j] of x, lane
// q, times scale (a scale of 1 leaves every value as it is). Eight rows of the block at a
// time, transposed four lanes at a time where all four lanes reach past them, one entry
// at a time elsewhere: the reads stay within eight lines and each write is a run of
// eight, a whole cache line. (One entry at a time everywhere, this was a tenth of
// maxG32's run with the conjugate gradients.)
KERNEL_CLONES
void lanes_to_runs(const NgPeyton *r, const double *x, int used, double *const *out, int len0,
                   double scale) {
    const int n = r->neqns;
    for (int j0 = 0; j0 < n; j0 += 8) {
        const int cnt = n - j0 < 8 ? n - j0 : 8;
        const double *xr[8];
        for (int t = 0; t < cnt; t++) xr[t] = x + static_cast<size_t>(r->invp[j0 + t] - 1) * kBlock;
        // lane q one entry at a time, as far as its run reaches into these rows
        auto one_lane = [&](int q) {
            const int len = len0 + q < n ? len0 + q : n;
            const int lim = len - j0 < cnt ? len - j0 : cnt;
            double *o = out[q] + j0;
            for (int t = 0; t < lim; t++) o[t] = xr[t][q] * scale;
        };
        int q = 0;
        if (cnt == 8) {
            // lanes whose runs hold all eight rows: len0 + q >= j0 + 8
            const int q0 = j0 + 8 - len0 > 0 ? j0 + 8 - len0 : 0;
            for (; q < q0 && q < used; q++) one_lane(q);
            for (; q + 4 <= used; q += 4) rows_to_runs8(xr, q, out, j0, scale);
        }
        for (; q < used; q++) one_lane(q);
    }
}

// Columns i0 .. i0+used-1 of the packed symmetric B, rows permuted, into the block x.
// Column c of the packed B is the stored column c above the diagonal and the stored
// row c below it; both are read in storage order.
KERNEL_CLONES
void packed_columns_to_block(const NgPeyton *r, const Mat *B, int i0, int used, double *x) {
    const int n = r->neqns;
    const int i1 = i0 + used;
    for (int p = i0; p < n; p++) {
        const double *row = B->base + packed_pos(i0, p);
        double *xr = x + static_cast<size_t>(r->invp[p] - 1) * kBlock;
        const int end = p + 1 < i1 ? p + 1 - i0 : used;
        for (int q = 0; q < end; q++) xr[q] = row[q];
    }
    // the entries p < i0 + q of column q, eight rows of the block at a time, transposed
    // four lanes at a time where all four columns hold the eight entries
    for (int p0 = 0; p0 < i1 - 1; p0 += 8) {
        const int cnt = i1 - 1 - p0 < 8 ? i1 - 1 - p0 : 8;
        double *xr[8];
        for (int t = 0; t < cnt; t++) xr[t] = x + static_cast<size_t>(r->invp[p0 + t] - 1) * kBlock;
        // the entries from p0 of column i0 + q (those above its diagonal)
        auto column = [&](int q) { return B->base + packed_pos(0, i0 + q) + p0; };
        // lane q one entry at a time
        auto one_lane = [&](int q) {
            const double *col = column(q);
            const int lim = i0 + q - p0 < cnt ? i0 + q - p0 : cnt;
            for (int t = 0; t < lim; t++) xr[t][q] = col[t];
        };
        int q = 0;
        if (cnt == 8) {
            // columns with eight entries from p0 on: i0 + q - p0 >= 8
            const int q0 = p0 + 8 - i0 > 0 ? p0 + 8 - i0 : 0;
            for (; q < q0 && q < used; q++) one_lane(q);
            for (; q + 4 <= used; q += 4) {
                const double *cols[4] = {column(q), column(q + 1), column(q + 2), column(q + 3)};
                runs_to_rows8(cols, xr, q);
            }
        }
        for (; q < used; q++) one_lane(q);
    }
}

} // namespace

Vec *SolveDirection(SparseCholeskyWork &st, const Vec *g, NgPeyton *r) {
    check_record(r);
    if (g == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    int n = r->neqns;
    if (g->dim < n) ERR_RAISE(ERR_SIZES, "sparse cholesky");
    double t0 = clock_seconds();
    double *temp = temp_rhs(st, n);
    for (int k = 0; k < n; k++) temp[k] = -g->values[r->perm[k] - 1];
    full_solve(r, temp);
    Vec *d = module_vec(st.direction, n);
    for (int i = 0; i < n; i++) d->values[i] = temp[r->invp[i] - 1];
    add_time(st, t0);
    return d;
}

void SolveInverse(SparseCholeskyWork &st, NgPeyton *r, Mat *X) {
    check_record(r);
    if (X == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    int n = r->neqns;
    if (X->m < n || X->n < n) ERR_RAISE(ERR_SIZES, "sparse cholesky");
    double t0 = clock_seconds();
    // The blocks take the unit vectors in the factor's order: block rows before the
    // first of them stay zero, and the forward pass skips their supernodes. The solve
    // with e_(perm[k]) is stored as row perm[k] of the (symmetric) inverse: a piece of
    // the pool then writes whole rows of its own, where writing it as a column put the
    // pieces' values side by side in every cache line of X (on 15 threads mcp250-1's
    // Hessian took 0.56 ms this way against 0.40 ms by rows).
    for_each_block(st, r, n, [&](double *x, int i0, int used) {
        for (int k = 0; k < n; k++) {
            double *xr = x + static_cast<size_t>(k) * kBlock;
            for (int q = 0; q < used; q++) xr[q] = 0.0;
        }
        for (int q = 0; q < used; q++) x[static_cast<size_t>(i0 + q) * kBlock + q] = 1.0;
        full_block(r, x);
        double *rows[kBlock] = {};
        for (int q = 0; q < used; q++) rows[q] = X->rows[r->perm[i0 + q] - 1];
        lanes_to_runs(r, x, used, rows, n, 1.0);
    });
    add_time(st, t0);
}

Mat *SolvePackedResult(SparseCholeskyWork &st, NgPeyton *r, const Mat *B, Mat *X) {
    check_record(r);
    if (B == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    int n = r->neqns;
    if (B->m < n) ERR_RAISE(ERR_SIZES, "sparse cholesky");
    if (X == nullptr) X = m_get_packed(n);
    if (X->max_size < n * (n + 1) / 2) ERR_RAISE(ERR_SIZES, "sparse cholesky");
    double t0 = clock_seconds();
    int ncols = B->n < n ? B->n : n;
    for_each_block(st, r, ncols, [&](double *x, int i0, int used) {
        gather_full_block(r, B, i0, used, x);
        full_block(r, x);
        // The packed entry (i, j) holds the solve of the later of the columns i and j
        // that are solved (as when the columns overwrite the shared entries in
        // increasing order), so column c writes the entries (c, j) with j <= c, and
        // those with j beyond the solved columns: every entry has one writer wherever
        // the blocks run.
        // entries (c, j <= c) lie in a run from packed_pos(c, 0)
        double *runs[kBlock] = {};
        for (int q = 0; q < used; q++) runs[q] = X->base + packed_pos(i0 + q, 0);
        lanes_to_runs(r, x, used, runs, i0 + 1, 1.0);
        for (int q = 0; q < used; q++) {
            const int c = i0 + q;
            const double *xq = x + q;
            for (int j = ncols; j < n; j++)
                X->base[packed_pos(c, j)] = xq[static_cast<size_t>(r->invp[j] - 1) * kBlock];
        }
    });
    add_time(st, t0);
    return X;
}

Mat *SolvePackedRhs(SparseCholeskyWork &st, NgPeyton *r, const Mat *B, Mat *X) {
    return SolvePackedRhsScaled(st, r, B, 1.0, X);
}

Mat *SolvePackedRhsScaled(SparseCholeskyWork &st, NgPeyton *r, const Mat *B, double scale, Mat *X) {
    check_record(r);
    if (B == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    int n = r->neqns;
    if (B->max_size < n * (n + 1) / 2) ERR_RAISE(ERR_SIZES, "sparse cholesky");
    if (X == nullptr) X = m_get(n, n);
    if (X->m < n || X->n < n) ERR_RAISE(ERR_SIZES, "sparse cholesky");
    double t0 = clock_seconds();
    for_each_block(st, r, n, [&](double *x, int i0, int used) {
        packed_columns_to_block(r, B, i0, used, x);
        full_block(r, x);
        lanes_to_runs(r, x, used, X->rows + i0, n, scale);
    });
    add_time(st, t0);
    return X;
}

Mat *SolveMatrix(SparseCholeskyWork &st, NgPeyton *r, const Mat *B, Mat *X) {
    check_record(r);
    if (B == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    int n = r->neqns;
    if (B->m < n) ERR_RAISE(ERR_SIZES, "sparse cholesky");
    int m = B->n;
    if (X == nullptr) X = m_get(n, m);
    if (X->m < n || X->n < m) ERR_RAISE(ERR_SIZES, "sparse cholesky");
    double t0 = clock_seconds();
    for_each_block(st, r, m, [&](double *x, int i0, int used) {
        gather_full_block(r, B, i0, used, x);
        full_block(r, x);
        scatter_full_block(r, x, X, i0, used);
    });
    add_time(st, t0);
    return X;
}

void SolveRow(SparseCholeskyWork &st, NgPeyton *r, const Vec *b, Mat *X, int row) {
    check_record(r);
    if (b == nullptr || X == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    int n = r->neqns;
    if (b->dim < n || X->n < n) ERR_RAISE(ERR_SIZES, "sparse cholesky");
    if (row < 0 || row >= X->m) ERR_RAISE(ERR_INDEX, "sparse cholesky");
    double t0 = clock_seconds();
    double *temp = temp_rhs(st, n);
    for (int k = 0; k < n; k++) temp[k] = b->values[r->perm[k] - 1];
    full_solve(r, temp);
    for (int i = 0; i < n; i++) X->rows[row][i] = temp[r->invp[i] - 1];
    add_time(st, t0);
}

Vec *SolveForward(SparseCholeskyWork &st, const Vec *b, NgPeyton *r) {
    check_record(r);
    if (b == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    int n = r->neqns;
    if (b->dim < n) ERR_RAISE(ERR_SIZES, "sparse cholesky");
    double *temp = temp_rhs(st, n);
    for (int k = 0; k < n; k++) temp[k] = b->values[r->perm[k] - 1];
    forward_solve(r, temp);
    Vec *w = module_vec(st.forward, n);
    for (int i = 0; i < n; i++) w->values[i] = temp[r->invp[i] - 1];
    return w;
}

Vec *NullVector(SparseCholeskyWork &st, NgPeyton *r) {
    check_record(r);
    int n = r->neqns;
    double *w = temp_rhs(st, n);
    // Forward sweep L*w = e with each e_i = +1 or -1 chosen so that w grows (the
    // sign choice of the LINPACK condition estimator); w[] holds the running sums
    // s_i = sum_{k<i} L(i,k) w_k until column i is reached.
    for (int i = 0; i < n; i++) w[i] = 0.0;
    for (int s = 1; s <= r->nsuper; s++) {
        int fst = r->xsuper[s - 1], lst = r->xsuper[s] - 1;
        int len = r->xlindx[s] - r->xlindx[s - 1];
        const int *sub = r->lindx + r->xlindx[s - 1] - 1;
        for (int j = fst; j <= lst; j++) {
            int c = j - fst;
            const double *col = r->lnz + r->xlnz[j - 1] - 1;
            double sum = w[j - 1];
            double p = 1.0 - sum, q = -1.0 - sum;
            double e = std::fabs(q) > std::fabs(p) ? q : p;
            double wj = e / col[0];
            w[j - 1] = wj;
            for (int k = 1; k < len - c; k++) w[sub[c + k] - 1] += col[k] * wj;
        }
    }
    backward_solve(r, w);
    double norm = 0.0;
    for (int i = 0; i < n; i++) norm += w[i] * w[i];
    norm = std::sqrt(norm);
    double scale = norm > 0.0 ? 1.0 / norm : 1.0;
    Vec *z = module_vec(st.null_vector, n);
    for (int i = 0; i < n; i++) z->values[i] = w[r->invp[i] - 1] * scale;
    return z;
}

double PivotShift(SparseCholeskyWork &st, NgPeyton *r, int k) {
    check_record(r);
    int n = r->neqns;
    if (k < 1 || k > n) return 0.0;
    Vec *wv = module_vec(st.pivot_w, n);
    double *w = wv->values; // w[i-1] is entry i, permuted order
    for (int i = 0; i < n; i++) w[i] = 0.0;
    w[k - 1] = 1.0;
    double a = -r->anz[r->diag[r->perm[k - 1] - 1]];
    if (k == 1) return a;
    double b = 1.0;
    for (int i = k - 1; i >= 1; i--) {
        int s = r->snode[i - 1];
        int c = i - r->xsuper[s - 1];
        int len = r->xlindx[s] - r->xlindx[s - 1];
        const int *sub = r->lindx + r->xlindx[s - 1] - 1;
        const double *col = r->lnz + r->xlnz[i - 1] - 1;
        double sum = 0.0;
        for (int t = 1; t < len - c; t++) {
            int row = sub[c + t];
            if (row > k) break; // subscripts increase
            sum -= col[t] * w[row - 1];
            if (row == k) a += col[t] * col[t];
        }
        w[i - 1] = sum / col[0];
        b += w[i - 1] * w[i - 1];
    }
    return a / b;
}

} // namespace pbm
