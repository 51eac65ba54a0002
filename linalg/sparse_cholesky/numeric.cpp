// Numeric phase: EnterNumbers (values into the factor's supernodal layout) and
// Factor (left-looking supernodal block Cholesky after Ng and Peyton, with the
// supernodes cut into column blocks that fit the cache, and this program's pivot
// rule).
//
// Storage of L: supernode s covers columns fst..lst and owns the row subscripts
// sub[0..len-1] = lindx[xlindx[s]-1 ...] (its own columns first). Column fst+c
// starts at lnz[xlnz[fst+c]-1] with its diagonal and holds the rows sub[c..len-1],
// so a supernode is a trapezoid and element (sub[r], fst+c) sits at offset r-c of
// its column.
//
// Dense kernels: with the BLAS routine table bound (dense_kernels.h) and
// use_blas set, supernodes of at least kFrontMinCols columns are copied into a
// rectangular front and factored with dgemm/dtrsm in blocks of kFrontBlock
// columns, and the updates they send later go through dgemm from a rectangular
// copy of their rows below the diagonal block (in column blocks that skip most of
// the part above the target's diagonal). Everything else, and everything
// without BLAS, runs on the package's own loops unrolled to depth 8, with the
// supernodes cut into blocks that fit a 256 KB cache.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "linalg/blas_lapack.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/kernel_clones.h"
#include "base/print.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

namespace pbm {

// The unrolled update kernels are also compiled for AVX2/FMA (KERNEL_CLONES).

namespace {

const int kCacheKilobytes = 256;
const double kPivotTolerance = 1e-32;
const double kPivotReplacement = 1e32;

// With the BLAS routine table bound, supernodes at least this wide are factored in
// a rectangular copy ("front") so that dgemm and dtrsm can work on them, and
// updates from wide sources of at least this many flops (times 1/2) go to dgemm;
// everything smaller stays with the unrolled loops below, which have no call and
// packing overhead.
const int kFrontMinCols = 8;
const double kGemmMinWork = 4096.0;
// Sources of at most this many columns update their target directly (fused with
// the indexed assembly); wider ones go through dgemm or the temporary.
const int kDirectMaxCols = 8;
// With fewer target columns than this, dgemm's own packing of the source panel
// costs more than the loops it replaces.
const int kGemmMinRows = 4;
const int kFrontBlock = 96; // columns per dgemm/dtrsm block of a front
// dgemm updates of more target columns than this are cut into column blocks of
// this width, each computed from its diagonal down: the part above the diagonal
// (up to half the flops when the source's rows all lie in the target) is skipped.
const int kTriBlock = 256;

// Wide supernodes keep a rectangular copy of their rows below the diagonal block
// (their "panel") for the dgemm updates they send; they are factored in a front.
bool has_panel(int w) { return w >= kFrontMinCols && w > kDirectMaxCols; }

// An update of m rows, q of them inside the target, from a source of wK columns
// goes to dgemm (from the source's panel copy).
bool gemm_update(bool blas, int wK, int m, int q) {
    return blas && has_panel(wK) && q >= kGemmMinRows &&
           static_cast<double>(m) * q * wK >= kGemmMinWork;
}

// The target is factored in a rectangular front.
bool front_supernode(bool blas, int w) { return blas && w >= kFrontMinCols; }

void grow_ints(int *&a, int &size, int needed, const char *name) {
    if (size >= needed) return;
    a = static_cast<int *>(chol_realloc(a, sizeof(int) * (needed > 0 ? needed : 1), name));
    size = needed;
}

void grow_doubles(double *&a, int &size, long long needed, const char *name) {
    if (size >= needed) return;
    if (needed > 2147483647LL) ERR_RAISE(ERR_MEMORY, "sparse cholesky");
    a = static_cast<double *>(
        chol_realloc(a, sizeof(double) * static_cast<size_t>(needed > 0 ? needed : 1), name));
    size = static_cast<int>(needed);
}

// Cache capacity in doubles: 1024/8 doubles per kilobyte, 90 percent of the cache.
int cache_doubles(int kilobytes) { return static_cast<int>(kilobytes * 115.2); }

struct FactorSizes {
    long long tmp;   // temporary update matrix (rows from the target down x rows in it)
    long long panels; // rectangular copies of the wide supernodes' panels
    long long front; // rectangular copy of a wide supernode
};

// Column blocks of every supernode (consecutive block widths, in column order) and
// the sizes of the temporary storage. Returns the number of blocks.
int cache_split(const NgPeyton *r, int cache, bool blas, int *split, FactorSizes *sizes) {
    int nblocks = 0;
    FactorSizes sz = {1, 1, 1};
    sz.panels = 0;
    for (int s = 1; s <= r->nsuper; s++) {
        int fst = r->xsuper[s - 1], lst = r->xsuper[s] - 1;
        int len = r->xlindx[s] - r->xlindx[s - 1];
        int w = lst - fst + 1;
        int height = len; // length of the next column
        int col = fst;
        while (col <= lst) {
            int ncols, used;
            if (col < lst) {
                ncols = 2;
                used = height + (height - 1);
                height -= 2;
            } else {
                ncols = 1;
                used = height;
                height -= 1;
            }
            while (col + ncols <= lst && used + height <= cache) {
                used += height;
                height--;
                ncols++;
            }
            split[nblocks++] = ncols;
            col += ncols;
        }
        if (front_supernode(blas, w))
            sz.front = std::max(sz.front, static_cast<long long>(len) * w);
        if (blas && has_panel(w)) sz.panels += static_cast<long long>(len - w) * w;
        // Updates this supernode sends: one per target supernode, of the rows from
        // the first row in the target down to the end, times the rows in the target.
        // Only sources wider than kDirectMaxCols whose rows are scattered in the
        // target (or that go to dgemm for a target outside a front) use the
        // temporary; the rule mirrors apply_update.
        const int *sub = r->lindx + r->xlindx[s - 1] - 1;
        int p = w;
        while (w > kDirectMaxCols && p < len) {
            int target = r->snode[sub[p] - 1];
            int tfst = r->xsuper[target - 1], tlast = r->xsuper[target] - 1;
            int q = 0;
            while (p + q < len && sub[p + q] <= tlast) q++;
            int m = len - p;
            // Positions of the first and last row in the target's subscripts.
            const int *tsub = r->lindx + r->xlindx[target - 1] - 1;
            int tlen = r->xlindx[target] - r->xlindx[target - 1];
            int first = sub[p] - tfst;
            int last = static_cast<int>(std::lower_bound(tsub, tsub + tlen, sub[len - 1]) - tsub);
            bool contiguous = last - first == m - 1;
            bool direct = contiguous && (!gemm_update(blas, w, m, q) ||
                                         front_supernode(blas, tlast - tfst + 1));
            if (!direct) sz.tmp = std::max(sz.tmp, static_cast<long long>(m) * q);
            p += q;
        }
    }
    *sizes = sz;
    return nblocks;
}

// out[i] -= sum_c a[c] * x[c][i], i = 0..len-1, unrolled over 8 source columns.
KERNEL_CLONES
void column_update(double *out, int len, const double *const *x, const double *a, int ncols) {
    int c = 0;
    for (; c + 8 <= ncols; c += 8) {
        const double a0 = a[c], a1 = a[c + 1], a2 = a[c + 2], a3 = a[c + 3];
        const double a4 = a[c + 4], a5 = a[c + 5], a6 = a[c + 6], a7 = a[c + 7];
        const double *x0 = x[c], *x1 = x[c + 1], *x2 = x[c + 2], *x3 = x[c + 3];
        const double *x4 = x[c + 4], *x5 = x[c + 5], *x6 = x[c + 6], *x7 = x[c + 7];
        for (int i = 0; i < len; i++)
            out[i] -= ((a0 * x0[i] + a1 * x1[i]) + (a2 * x2[i] + a3 * x3[i])) +
                      ((a4 * x4[i] + a5 * x5[i]) + (a6 * x6[i] + a7 * x7[i]));
    }
    for (; c + 4 <= ncols; c += 4) {
        const double a0 = a[c], a1 = a[c + 1], a2 = a[c + 2], a3 = a[c + 3];
        const double *x0 = x[c], *x1 = x[c + 1], *x2 = x[c + 2], *x3 = x[c + 3];
        for (int i = 0; i < len; i++)
            out[i] -= (a0 * x0[i] + a1 * x1[i]) + (a2 * x2[i] + a3 * x3[i]);
    }
    for (; c < ncols; c++) {
        const double a0 = a[c];
        const double *x0 = x[c];
        for (int i = 0; i < len; i++) out[i] -= a0 * x0[i];
    }
}

struct FactorContext {
    NgPeyton *r;
    double *tmp;
    long long tmp_size;
    int *link;    // nsuper: pending-update lists (head per target, next per source)
    int *next;    // nsuper: position in the source's subscripts of its next target
    int *indmap;  // n: position of each row in the current target's subscripts
    int *relind;  // n: positions of the source's rows in the target
    double *coef;        // n multipliers
    const double **xptr; // n source column pointers
    double **cols;       // n: diagonal entry of each column of the current supernode
    double *front;
    double *panels;     // below-diagonal rows of each wide factored supernode, rectangular
    const int *panel_at; // nsuper: offset of each supernode's panel in panels
    bool blas;
    double threshold;
    int mode;
    int replaced;
};

double *column_ptr(NgPeyton *r, int col) { return r->lnz + r->xlnz[col - 1] - 1; }

void gemm_nt(int m, int n, int k, double alpha, const double *a, int lda, const double *b,
             int ldb, double beta, double *c, int ldc) {
    dgemm("N", "T", &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
}

// C(m x q) = beta C - A A1^T, A1 the top q rows of A (ld lda), of which only the
// lower triangle of the top q x q block is needed (it is the target's diagonal
// block): column blocks of kTriBlock, each from its diagonal row down.
void gemm_lower(int m, int q, int k, const double *A, int lda, double beta, double *C, int ldc) {
    int nb = kTriBlock;
    if (q <= nb) {
        gemm_nt(m, q, k, -1.0, A, lda, A, lda, beta, C, ldc);
        return;
    }
    for (int j0 = 0; j0 < q; j0 += nb) {
        int jn = std::min(nb, q - j0);
        gemm_nt(m - j0, jn, k, -1.0, A + j0, lda, A + j0, lda, beta,
                C + static_cast<size_t>(j0) * ldc + j0, ldc);
    }
}

// target[relind[i]] -= sum_c a[c] * x[c][i], i = 0..len-1, for at most 8 source
// columns: the indexed assembly fused with the update, without a temporary.
KERNEL_CLONES
void indexed_update(double *target, const int *relind, int len, const double *const *x,
                    const double *a, int ncols) {
    switch (ncols) {
    case 1: {
        const double a0 = a[0], *x0 = x[0];
        for (int i = 0; i < len; i++) target[relind[i]] -= a0 * x0[i];
        return;
    }
    case 2: {
        const double a0 = a[0], a1 = a[1], *x0 = x[0], *x1 = x[1];
        for (int i = 0; i < len; i++) target[relind[i]] -= a0 * x0[i] + a1 * x1[i];
        return;
    }
    case 3: {
        const double a0 = a[0], a1 = a[1], a2 = a[2], *x0 = x[0], *x1 = x[1], *x2 = x[2];
        for (int i = 0; i < len; i++)
            target[relind[i]] -= (a0 * x0[i] + a1 * x1[i]) + a2 * x2[i];
        return;
    }
    default: {
        const double a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
        const double *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
        if (ncols == 4) {
            for (int i = 0; i < len; i++)
                target[relind[i]] -= (a0 * x0[i] + a1 * x1[i]) + (a2 * x2[i] + a3 * x3[i]);
            return;
        }
        // 5 to 8 columns: the missing ones count with multiplier 0.
        const double a4 = a[4], *x4 = x[4];
        const double a5 = ncols > 5 ? a[5] : 0.0, *x5 = ncols > 5 ? x[5] : x4;
        const double a6 = ncols > 6 ? a[6] : 0.0, *x6 = ncols > 6 ? x[6] : x4;
        const double a7 = ncols > 7 ? a[7] : 0.0, *x7 = ncols > 7 ? x[7] : x4;
        for (int i = 0; i < len; i++)
            target[relind[i]] -= ((a0 * x0[i] + a1 * x1[i]) + (a2 * x2[i] + a3 * x3[i])) +
                                 ((a4 * x4[i] + a5 * x5[i]) + (a6 * x6[i] + a7 * x7[i]));
        return;
    }
    }
}

// Applies the update of supernode K (its rows from position p on, q of them inside
// the target J) to J, whose columns are cx.cols (element of subscript position i in
// column c at cols[c][i-c]); front: J is held rectangular in cx.front (ld lenJ).
void apply_update(FactorContext &cx, int K, int p, int q, int lenJ, bool front) {
    NgPeyton *r = cx.r;
    int fstK = r->xsuper[K - 1], wK = r->xsuper[K] - fstK;
    int lenK = r->xlindx[K] - r->xlindx[K - 1];
    const int *subK = r->lindx + r->xlindx[K - 1] - 1;
    int m = lenK - p;
    int *relind = cx.relind;
    for (int i = 0; i < m; i++) relind[i] = cx.indmap[subK[p + i] - 1];
    // K's rows are consecutive rows of J (relind strictly increases).
    bool contiguous = relind[m - 1] - relind[0] == m - 1;

    if (gemm_update(cx.blas, wK, m, q)) {
        // The panel copy of K: rows wK .. lenK-1, leading dimension lenK - wK.
        int ld = lenK - wK;
        const double *P = cx.panels + cx.panel_at[K - 1] + (p - wK);
        if (front && contiguous) {
            int r0 = relind[0];
            gemm_lower(m, q, wK, P, ld, 1.0, cx.front + static_cast<size_t>(r0) * lenJ + r0, lenJ);
            return;
        }
        if (static_cast<long long>(m) * q > cx.tmp_size) ERR_RAISE(ERR_CHOLESKY, "sparse cholesky");
        gemm_lower(m, q, wK, P, ld, 0.0, cx.tmp, m);
        // Indexed assembly of tmp (minus the update) into J's columns.
        for (int t = 0; t < q; t++) {
            int ct = relind[t];
            double *target = cx.cols[ct] - ct; // indexed by subscript position in J
            const double *out = cx.tmp + static_cast<long long>(t) * m;
            for (int i = t; i < m; i++) target[relind[i]] += out[i];
        }
        return;
    }

    const double **x = cx.xptr;
    for (int c = 0; c < wK; c++) x[c] = column_ptr(r, fstK + c) + (p - c);
    if (contiguous || wK <= kDirectMaxCols) {
        // Straight into J's columns: row i of K is row relind[i] of J.
        for (int t = 0; t < q; t++) {
            int ct = relind[t];
            double *target = cx.cols[ct] - ct;
            for (int c = 0; c < wK; c++) {
                cx.coef[c] = x[c][t];
                x[c] += t;
            }
            if (contiguous)
                column_update(target + relind[t], m - t, x, cx.coef, wK);
            else
                indexed_update(target, relind + t, m - t, x, cx.coef, wK);
            for (int c = 0; c < wK; c++) x[c] -= t;
        }
        return;
    }
    // Wide source, scattered rows: the dense update into tmp, then the assembly.
    if (static_cast<long long>(m) * q > cx.tmp_size) ERR_RAISE(ERR_CHOLESKY, "sparse cholesky");
    for (int t = 0; t < q; t++) {
        double *out = cx.tmp + static_cast<long long>(t) * m;
        for (int i = t; i < m; i++) out[i] = 0.0;
        for (int c = 0; c < wK; c++) {
            cx.coef[c] = x[c][t];
            x[c] += t;
        }
        column_update(out + t, m - t, x, cx.coef, wK); // minus the update
        for (int c = 0; c < wK; c++) x[c] -= t;
        int ct = relind[t];
        double *target = cx.cols[ct] - ct;
        for (int i = t; i < m; i++) target[relind[i]] += out[i];
    }
}

// Pivot rule for column t (out points at its diagonal, len entries below and
// including it): returns false for a failure (mode 0, negative pivot).
bool pivot_column(FactorContext &cx, double *out, int len) {
    double d = out[0];
    if (!(d > cx.threshold)) {
        if (cx.mode == 1 || d >= 0.0) {
            d = kPivotReplacement;
            cx.replaced++;
        } else {
            return false;
        }
    }
    double diag = std::sqrt(d);
    out[0] = diag;
    double inv = 1.0 / diag;
    for (int i = 1; i < len; i++) out[i] *= inv;
    return true;
}

// Rows below the diagonal block of columns b0 .. b0+nb-1 of the front:
// L21 = A21 * L11^{-T}.
void front_trsm(FactorContext &cx, int len, int b0, int nb, int b1) {
    int m = len - b1;
    if (m <= 0 || nb <= 0) return;
    double one = 1.0;
    double *F = cx.front;
    dtrsm("R", "L", "T", "N", &m, &nb, &one, F + static_cast<size_t>(b0) * len + b0, &len,
          F + static_cast<size_t>(b0) * len + b1, &len);
}

// Wide supernode held in the front (ld len): blocked left-looking Cholesky with
// dgemm for the update of each block from the columns before it, the pivot rule
// on the block's diagonal part and dtrsm below it. Returns failing column + 1 or 0.
int factor_front(FactorContext &cx, int len, int w) {
    double **cols = cx.cols;
    double *F = cx.front;
    for (int b0 = 0; b0 < w; b0 += kFrontBlock) {
        int nb = std::min(kFrontBlock, w - b0);
        int b1 = b0 + nb;
        if (b0 > 0)
            gemm_nt(len - b0, nb, b0, -1.0, F + b0, len, F + b0, len, 1.0,
                    F + static_cast<size_t>(b0) * len + b0, len);
        for (int t = b0; t < b1; t++) {
            int nprev = t - b0;
            for (int c = 0; c < nprev; c++) {
                const double *col = cols[b0 + c];
                cx.coef[c] = col[t - b0 - c];
                cx.xptr[c] = col + (t - b0 - c);
            }
            column_update(cols[t], b1 - t, cx.xptr, cx.coef, nprev);
            if (!pivot_column(cx, cols[t], b1 - t)) {
                front_trsm(cx, len, b0, t - b0, b1); // finish the columns before t
                return t + 1;
            }
        }
        front_trsm(cx, len, b0, nb, b1);
    }
    return 0;
}

// Factors the columns of the current supernode (cx.cols, len rows, w columns) after
// all external updates, block by block. Returns the failing local column + 1 or 0.
int factor_columns(FactorContext &cx, int len, int w, const int *split, int *blk) {
    double **cols = cx.cols;
    int b0 = 0;
    while (b0 < w) {
        int b1 = b0 + split[(*blk)++];
        // Update the block from the previous blocks of the supernode.
        if (b0 > 0) {
            for (int t = b0; t < b1; t++) {
                for (int c = 0; c < b0; c++) {
                    cx.coef[c] = cols[c][t - c];
                    cx.xptr[c] = cols[c] + (t - c);
                }
                column_update(cols[t], len - t, cx.xptr, cx.coef, b0);
            }
        }
        // Factor the block column by column.
        for (int t = b0; t < b1; t++) {
            double *out = cols[t];
            int nprev = t - b0;
            for (int c = 0; c < nprev; c++) {
                const double *col = cols[b0 + c];
                cx.coef[c] = col[t - b0 - c];
                cx.xptr[c] = col + (t - b0 - c);
            }
            column_update(out, len - t, cx.xptr, cx.coef, nprev);
            if (!pivot_column(cx, out, len - t)) return t + 1;
        }
        b0 = b1;
    }
    return 0;
}

} // namespace

NgPeyton *EnterNumbers(SparseCholeskyWork &st, const SparseMat *A, NgPeyton *r) {
    if (r == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    double t0 = clock_seconds();
    int n = r->neqns;
    if (A != nullptr) {
        int p = 0;
        for (int i = 0; i < A->m && p < r->nnz; i++) {
            const SparseRow &row = A->rows[i];
            for (int k = 0; k < row.len && p < r->nnz; k++, p++) {
                const SparseRowEntry &en = row.entries[k];
                r->anz[p] = (r->adj[p] - 1 < en.col) ? 0.0 : en.value;
            }
        }
    }
    grow_ints(st.enter_work, st.enter_work_size, r->nsuper + 2 * n + 1,
              "work in EnterNumbers()");
    int *map = st.enter_work;
    std::fill(r->lnz, r->lnz + r->nnzl, 0.0);
    for (int s = 1; s <= r->nsuper; s++) {
        int fst = r->xsuper[s - 1], lst = r->xsuper[s] - 1;
        int len = r->xlindx[s] - r->xlindx[s - 1];
        const int *sub = r->lindx + r->xlindx[s - 1] - 1;
        for (int k = 0; k < len; k++) map[sub[k] - 1] = k;
        for (int j = fst; j <= lst; j++) {
            int c = j - fst;
            double *col = column_ptr(r, j) - c; // indexed by position in sub
            int old = r->perm[j - 1];
            for (int p = r->xadj[old - 1] - 1; p < r->xadj[old] - 1; p++) {
                int i = r->invp[r->adj[p] - 1];
                if (i >= j) col[map[i - 1]] = r->anz[p];
            }
        }
    }
    st.sparse_chol_time += clock_seconds() - t0;
    return r;
}

NgPeyton *Factor(SparseCholeskyWork &st, NgPeyton *r, int *fail_column, int pivot_mode) {
    if (r == nullptr || fail_column == nullptr) ERR_RAISE(ERR_NULL, "sparse cholesky");
    double t0 = clock_seconds();
    *fail_column = 0;
    int n = r->neqns, nsuper = r->nsuper;

    grow_ints(st.split, st.split_size, n, "Split");
    FactorSizes sizes;
    // The dgemm kernels need the routine table; without it (a test that never
    // bound it) the package's own kernels do all the work.
    bool blas = st.use_blas != 0 && blas_entry(RT_DGEMM) != nullptr;
    cache_split(r, cache_doubles(kCacheKilobytes), blas, st.split, &sizes);
    // work: link, next (nsuper each), indmap, relind (n each).
    grow_ints(st.factor_work, st.factor_work_size, 2 * (nsuper + n), "work");
    grow_doubles(st.scratch, st.scratch_size, 3LL * n, "scratch");
    if (blas) {
        grow_doubles(st.front, st.front_size, sizes.front, "front");
        grow_doubles(st.panels, st.panels_size, sizes.panels, "panels");
        grow_ints(st.panel_at, st.panel_at_size, nsuper, "panel offsets");
        long long at = 0;
        for (int s = 1; s <= nsuper; s++) {
            int w = r->xsuper[s] - r->xsuper[s - 1];
            int len = r->xlindx[s] - r->xlindx[s - 1];
            st.panel_at[s - 1] = static_cast<int>(at);
            if (has_panel(w)) at += static_cast<long long>(len - w) * w;
        }
    }
    // Every entry of Tmp is written before it is read: no clearing needed. It stays in
    // the work record between calls (a factorization per Newton step and per block).
    grow_doubles(st.factor_tmp, st.factor_tmp_size, sizes.tmp, "tmp");
    double *tmp = st.factor_tmp;

    FactorContext cx;
    cx.r = r;
    cx.tmp = tmp;
    cx.tmp_size = sizes.tmp;
    cx.link = st.factor_work;
    cx.next = st.factor_work + nsuper;
    cx.indmap = st.factor_work + 2 * nsuper;
    cx.relind = st.factor_work + 2 * nsuper + n;
    cx.coef = st.scratch;
    cx.xptr = reinterpret_cast<const double **>(st.scratch + n);
    cx.cols = reinterpret_cast<double **>(st.scratch + 2 * n);
    cx.front = st.front;
    cx.panels = st.panels;
    cx.panel_at = st.panel_at;
    cx.blas = blas;
    cx.mode = pivot_mode;
    cx.replaced = 0;

    double dmax = 0.0;
    for (int j = 1; j <= n; j++) dmax = std::max(dmax, std::fabs(r->lnz[r->xlnz[j - 1] - 1]));
    cx.threshold = kPivotTolerance * dmax;

    for (int s = 0; s < nsuper; s++) cx.link[s] = 0;
    int blk = 0;
    int failed = 0;
    {
        for (int J = 1; J <= nsuper && failed == 0; J++) {
            int fstJ = r->xsuper[J - 1], lstJ = r->xsuper[J] - 1;
            int lenJ = r->xlindx[J] - r->xlindx[J - 1];
            int wJ = lstJ - fstJ + 1;
            const int *subJ = r->lindx + r->xlindx[J - 1] - 1;
            for (int k = 0; k < lenJ; k++) cx.indmap[subJ[k] - 1] = k;
            bool front = front_supernode(blas, wJ);
            if (front) {
                for (int c = 0; c < wJ; c++) {
                    cx.cols[c] = cx.front + static_cast<size_t>(c) * lenJ + c;
                    std::memcpy(cx.cols[c], column_ptr(r, fstJ + c), sizeof(double) * (lenJ - c));
                }
            } else {
                for (int c = 0; c < wJ; c++) cx.cols[c] = column_ptr(r, fstJ + c);
            }
            int K = cx.link[J - 1];
            while (K != 0) {
                int nextK = cx.link[K - 1];
                const int *subK = r->lindx + r->xlindx[K - 1] - 1;
                int lenK = r->xlindx[K] - r->xlindx[K - 1];
                int p = cx.next[K - 1];
                int q = 0;
                while (p + q < lenK && subK[p + q] <= lstJ) q++;
                apply_update(cx, K, p, q, lenJ, front);
                if (p + q < lenK) {
                    cx.next[K - 1] = p + q;
                    int target = r->snode[subK[p + q] - 1];
                    cx.link[K - 1] = cx.link[target - 1];
                    cx.link[target - 1] = K;
                }
                K = nextK;
            }
            int local;
            if (front) {
                // dgemm/dtrsm do their own cache blocking: skip this supernode's split.
                local = factor_front(cx, lenJ, wJ);
                for (int c = 0; c < wJ; c += st.split[blk++]) {
                }
            } else {
                local = factor_columns(cx, lenJ, wJ, st.split, &blk);
            }
            if (front) {
                for (int c = 0; c < wJ; c++)
                    std::memcpy(column_ptr(r, fstJ + c), cx.cols[c], sizeof(double) * (lenJ - c));
                if (has_panel(wJ) && local == 0 && lenJ > wJ) {
                    // Keep the rows below the diagonal block for the updates J sends.
                    int ld = lenJ - wJ;
                    double *P = cx.panels + cx.panel_at[J - 1];
                    for (int c = 0; c < wJ; c++)
                        std::memcpy(P + static_cast<size_t>(c) * ld,
                                    cx.front + static_cast<size_t>(c) * lenJ + wJ,
                                    sizeof(double) * ld);
                }
            }
            if (local != 0) {
                failed = fstJ + local - 1;
            } else if (lenJ > wJ) {
                cx.next[J - 1] = wJ;
                int target = r->snode[subJ[wJ] - 1];
                cx.link[J - 1] = cx.link[target - 1];
                cx.link[target - 1] = J;
            }
        }
    }
    *fail_column = failed;
    st.replaced_pivots = cx.replaced;
    st.sparse_chol_time += clock_seconds() - t0;
    return r;
}

} // namespace pbm
