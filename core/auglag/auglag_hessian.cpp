// Hessian of the augmented Lagrangian in its three destinations (dense Newton
// matrix, sparsity structure, values through position maps), the position maps
// themselves, and the Hessian-vector product.
//
// Block j contributes 2 <D_j A_jk Z_j^-1, A_jl> for every pair of its variables.
// A derivative matrix with at most m/2 or at most 15 stored entries is "sparse":
// two sparse matrices are combined entry by entry (cost: product of their entry
// counts); a dense matrix A_l pays once for W = D A_l Z^-1 and shares it with all
// its pairs. Every unordered pair is evaluated exactly once. Blocks with many
// sparse matrices that sit on few indices (small dense sub-blocks) combine their
// sparse pairs through the index sets of the matrices instead (see index_pairs):
// the same sums, grouped so that a pair costs the product of the index counts.
#include "core/auglag/auglag.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "linalg/blas_lapack.h"
#include "linalg/lane_kernels.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/kernel_clones.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"
#include "linalg/vecops.h"

namespace pbm {

// The inner loops of the assembly are also compiled for AVX2 (KERNEL_CLONES). The
// file is compiled without contraction into fused multiply-adds, so both versions
// compute every entry the same way and the answer does not depend on the processor.

void auglag_work_release(AuglagWork &w) {
    v_free(w.col);
    v_free(w.wpack);
    m_free(w.work3);
    m_free(w.wmat);
    m_free(w.tmat);
    w = AuglagWork(); // releases every gathered array as well
}

namespace {

const double SQRT2 = 1.4142135623730951;

// ---------------------------------------------------------------- destinations

// Insert-or-add into the structure.
void sp_add(SparseMat *S, int r, int c, double a) {
    SparseRow *row = &S->rows[r];
    int idx = sprow_find(row, c);
    if (idx >= 0) row->entries[idx].value += a;
    else sp_set_val(S, r, c, a);
}

// Triplet contribution (1-based indices), coefficient `coef`, map entry `slot`.
void add_triplets(AuglagContext &ctx, const HessianDest &d, const CoordMat *T, double coef, int slot) {
    if (!T) {
        if (d.kind == HESS_STRUCTURE) ctx.al.count_triplet->values[slot] = 0;
        return;
    }
    switch (d.kind) {
    case HESS_DENSE:
        for (int e = 0; e < T->count; ++e) {
            int r = T->row[e] - 1, c = T->col[e] - 1;
            double a = coef * T->values[e];
            d.H->rows[r][c] += a;
            if (r != c) d.H->rows[c][r] += a;
        }
        break;
    case HESS_STRUCTURE: {
        // The pattern must not depend on the coefficient: insert every entry.
        int n = 0;
        for (int e = 0; e < T->count; ++e) {
            int r = T->row[e] - 1, c = T->col[e] - 1;
            double a = coef * T->values[e];
            sp_add(d.S, r, c, a);
            ++n;
            if (r != c) {
                sp_add(d.S, c, r, a);
                ++n;
            }
        }
        ctx.al.count_triplet->values[slot] = n;
        break;
    }
    case HESS_NUMERIC: {
        if (coef == 0.0) return;
        const int *map = ctx.al.map_triplet->lists[slot]->values;
        int p = 0;
        for (int e = 0; e < T->count; ++e) {
            int r = T->row[e] - 1, c = T->col[e] - 1;
            double a = coef * T->values[e];
            d.anz[map[p++]] += a;
            if (r != c) d.anz[map[p++]] += a;
        }
        break;
    }
    }
}

// Outer product h * grad g_i * grad g_i^T of linear constraint i.
void add_outer(AuglagContext &ctx, const HessianDest &d, const SparseVec *gr, double h, int i) {
    int cnt = gr ? gr->count : 0;
    switch (d.kind) {
    case HESS_DENSE:
        if (h == 0.0) return;
        for (int a = 0; a < cnt; ++a) {
            int ia = gr->indices[a];
            double ha = h * gr->values[a];
            for (int b = a; b < cnt; ++b) {
                int ib = gr->indices[b];
                // upper triangle whatever the order of the coefficient list
                if (ia <= ib) d.H->rows[ia][ib] += ha * gr->values[b];
                else d.H->rows[ib][ia] += ha * gr->values[b];
            }
        }
        break;
    case HESS_STRUCTURE:
        // Every ordered pair once: the map has one position per ordered pair, and
        // the pattern is inserted even when h vanishes at this point.
        for (int a = 0; a < cnt; ++a) {
            double ha = h * gr->values[a];
            for (int b = 0; b < cnt; ++b)
                sp_add(d.S, gr->indices[a], gr->indices[b], ha * gr->values[b]);
        }
        ctx.al.count_outer->values[i + 1] = cnt * cnt;
        break;
    case HESS_NUMERIC: {
        if (h == 0.0) return;
        const int *map = ctx.al.map_outer->lists[i + 1]->values;
        for (int a = 0; a < cnt; ++a) {
            double ha = h * gr->values[a];
            for (int b = 0; b < cnt; ++b) {
                double v = ha * gr->values[b];
                if (v != 0.0) d.anz[map[a * cnt + b]] += v;
            }
        }
        break;
    }
    }
}

// ---------------------------------------------------------------- block kernels

// The pool the pieces of an assembly run on: none for the structure pass (its
// inserts into the pattern's rows are not independent) and none without a pool.
ThreadPool *assembly_pool(AuglagContext &ctx, const HessianDest &d) {
    return d.kind == HESS_STRUCTURE ? nullptr : ctx.pool;
}

// Matrices whose restriction to their indices is larger than this are not tested
// for rank one.
const int RANK_ONE_MAX_INDICES = 16;

// Whether the s x s restriction M (both triangles, row-major) is sigma v v': v from
// the column of the largest diagonal entry, accepted when every entry agrees with
// sigma v_a v_b to a few units of rounding of that entry. *sigma is 0 otherwise.
void rank_one_form(const double *M, int s, double *sigma, double *v) {
    *sigma = 0.0;
    int p = 0;
    for (int a = 1; a < s; ++a)
        if (std::fabs(M[a * s + a]) > std::fabs(M[p * s + p])) p = a;
    const double d = M[p * s + p];
    if (d == 0.0) return;
    const double root = std::sqrt(std::fabs(d)), sg = d > 0.0 ? 1.0 : -1.0;
    for (int a = 0; a < s; ++a) v[a] = M[a * s + p] / root;
    const double tol = 8.0 * 2.220446049250313e-16 * std::fabs(d);
    for (int a = 0; a < s; ++a)
        for (int b = 0; b < s; ++b)
            if (std::fabs(M[a * s + b] - sg * v[a] * v[b]) > tol) return;
    *sigma = sg;
}

// The sparse derivative matrices of the block in hand, gathered so that the pair
// loop streams over contiguous arrays instead of chasing one record per matrix.
// Within a matrix the diagonal entries come first (sp.split[s] is the first
// off-diagonal one), so that the pair loop needs no case test per entry.
// Besides the entries, each gathered matrix s gets the list of the distinct
// indices its entries touch (sp.idx from sp.istart[s]) and its entries expanded to
// both triangles with row and column as local indices into that list (sp.xrow,
// sp.xcol, from sp.xstart[s]), which is the form the index-set formulation reads.
int gather_sparse(AuglagWork &w, int t, int m) {
    w.sp.clear();
    if ((int)w.mark.size() < m) w.mark.assign(m, -1);
    int *mark = w.mark.data();
    for (int k = 0; k < t; ++k) {
        const CoordMat *A = w.dmats[k];
        if (!w.dsparse[k] || !A) continue;
        w.sp.pos.push_back(k);
        w.sp.start.push_back((int)w.sp.row.size());
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) w.sp.split.push_back((int)w.sp.row.size());
            for (int e = 0; e < A->count; ++e) {
                if ((A->row[e] != A->col[e]) != (pass == 1)) continue;
                w.sp.row.push_back(A->row[e]);
                w.sp.col.push_back(A->col[e]);
                w.sp.val.push_back(A->values[e]);
            }
        }
        const int from = w.sp.start.back(), mid = w.sp.split.back();
        const int to = (int)w.sp.row.size();
        w.sp.weight.push_back((mid - from) + 2 * (to - mid));
        // a single entry: its diagonal entry has mid == to
        w.sp.r1.push_back(to > from ? w.sp.row[from] : 0);
        w.sp.c1.push_back(to > from ? w.sp.col[from] : 0);
        w.sp.v1.push_back(to - from == 1 ? w.sp.val[from] * (mid == to ? 0.5 : 1.0) : 0.0);
        // distinct indices, numbered in order of first appearance
        const int first = (int)w.sp.idx.size();
        w.sp.istart.push_back(first);
        for (int e = from; e < to; ++e) {
            const int rc[2] = {w.sp.row[e], w.sp.col[e]};
            for (int h = 0; h < 2; ++h) {
                if (mark[rc[h]] >= 0) continue;
                mark[rc[h]] = (int)w.sp.idx.size() - first;
                w.sp.idx.push_back(rc[h]);
            }
        }
        w.sp.xstart.push_back((int)w.sp.xrow.size());
        for (int e = from; e < to; ++e) {
            const int r = w.sp.row[e], c = w.sp.col[e];
            w.sp.xrow.push_back(mark[r]);
            w.sp.xcol.push_back(mark[c]);
            w.sp.xval.push_back(w.sp.val[e]);
            if (r != c) {
                w.sp.xrow.push_back(mark[c]);
                w.sp.xcol.push_back(mark[r]);
                w.sp.xval.push_back(w.sp.val[e]);
            }
        }
        for (size_t i = first; i < w.sp.idx.size(); ++i) mark[w.sp.idx[i]] = -1;
        // rank one? (one off-diagonal entry is not)
        const int s = (int)w.sp.idx.size() - first;
        w.sp.rvec.resize(w.sp.idx.size(), 0.0);
        double sigma = 0.0;
        if (s == 1) {
            // entries on one diagonal position only: sigma e_i e_i'
            for (int e = from; e < to; ++e) sigma += w.sp.val[e];
            w.sp.rvec[first] = 1.0;
        } else if (to - from > 1 && s <= RANK_ONE_MAX_INDICES) {
            double M[RANK_ONE_MAX_INDICES * RANK_ONE_MAX_INDICES] = {};
            const int x0 = w.sp.xstart.back(), x1 = (int)w.sp.xrow.size();
            for (int e = x0; e < x1; ++e) M[w.sp.xrow[e] * s + w.sp.xcol[e]] += w.sp.xval[e];
            rank_one_form(M, s, &sigma, w.sp.rvec.data() + first);
        }
        w.sp.rsign.push_back(sigma);
    }
    int ns = (int)w.sp.pos.size();
    w.sp.start.push_back((int)w.sp.row.size());
    w.sp.run.assign(ns + 1, ns);
    for (int s = ns - 1; s >= 0; --s)
        w.sp.run[s] = w.sp.start[s + 1] - w.sp.start[s] == 1 ? w.sp.run[s + 1] : s;
    w.sp.istart.push_back((int)w.sp.idx.size());
    w.sp.xstart.push_back((int)w.sp.xrow.size());
    w.sp.se_lo.assign(m, m);
    w.sp.se_hi.assign(m, -1);
    w.sp.se_at.resize(ns);
    for (int s = 0; s < ns; ++s) {
        const int r = w.sp.r1[s], c = w.sp.c1[s];
        w.sp.se_at[s] = r * m + c;
        if (c < w.sp.se_lo[r]) w.sp.se_lo[r] = c;
        if (c > w.sp.se_hi[r]) w.sp.se_hi[r] = c;
    }
    if ((int)w.sp_q.size() < ns) w.sp_q.resize(ns);
    return ns;
}

// Index-set formulation of the sparse pairs. A gathered matrix A with index list
// S (s entries) is P^T A^ P with its dense s x s restriction A^, so that
//   trace(D A_k Z A_l) = trace(D[S_l,S_k] A^_k Z[S_k,S_l] A^_l)
//                      = sum_{i<s_l} sum_{j<s_k} F_k[S_l[i]][j] E_l[S_k[j]][i]
// with F_k = D[:,S_k] A^_k and E_l = Z[:,S_l] A^_l (both m x s, formed once per
// matrix from the rows of D and Z named by S). A pair then costs s_k s_l products
// instead of the product of the two expansions: for matrices that are small dense
// sub-blocks this is an order of magnitude less. Mathematically the same sum as
// the entry pairs, grouped by the rows of the restrictions.

// Rows of the transposed factor (M[:, S] A^)^T of gathered matrix g into out
// (s x m, row b at out + b*m): row b = sum over a of A^[b][a] M[S[a]][:], M being
// symmetric. With few rows each expanded entry adds one row of M; otherwise the
// rows M[S[a]] are copied out and multiplied by A^ with dgemm (tmp: s m + s s).
void index_factor_t(const Mat *M, int m, const AuglagWork &w, int g, double *out, double *tmp) {
    const int s = w.sp.istart[g + 1] - w.sp.istart[g];
    const int *S = w.sp.idx.data() + w.sp.istart[g];
    const int *xrow = w.sp.xrow.data(), *xcol = w.sp.xcol.data();
    const double *xval = w.sp.xval.data();
    if (s >= 4) {
        double *rows = tmp, *ahat = tmp + (size_t)s * m;
        for (int a = 0; a < s; ++a) {
            const double *src = M->rows[S[a]];
            double *dst = rows + (size_t)a * m;
            for (int x = 0; x < m; ++x) dst[x] = src[x];
        }
        for (int i = 0; i < s * s; ++i) ahat[i] = 0.0;
        for (int e = w.sp.xstart[g]; e < w.sp.xstart[g + 1]; ++e)
            ahat[(size_t)xcol[e] * s + xrow[e]] += xval[e];
        // column-major view: out (m x s) = rows (m x s) * A^ (s x s)
        double one = 1.0, zero = 0.0;
        dgemm("N", "N", &m, &s, &s, &one, rows, &m, ahat, &s, &zero, out, &m);
        return;
    }
    for (int i = 0; i < s * m; ++i) out[i] = 0.0;
    for (int e = w.sp.xstart[g]; e < w.sp.xstart[g + 1]; ++e)
        raw_axpy(out + (size_t)xrow[e] * m, xval[e], M->rows[S[xcol[e]]], m);
}

// The factor M[:, S] A^ itself (m x s, row x at out + x*s), through the transpose.
void index_factor(const Mat *M, int m, const AuglagWork &w, int g, double *tmp, double *out) {
    const int s = w.sp.istart[g + 1] - w.sp.istart[g];
    index_factor_t(M, m, w, g, tmp, tmp + (size_t)s * m);
    for (int b = 0; b < s; ++b) {
        const double *src = tmp + (size_t)b * m;
        for (int x = 0; x < m; ++x) out[(size_t)x * s + b] = src[x];
    }
}

// Upper bound on the doubles that the factors E of all matrices of a block may
// take; larger blocks keep to the entry pairs.
const size_t INDEX_MAX_DOUBLES = (size_t)1 << 23;

// Pair work below which a block keeps to the entry pairs: there the whole
// assembly takes microseconds, and the entry pairs keep their own rounding.
const double INDEX_MIN_WORK = 2.5e5;

// True when the index-set formulation is clearly cheaper for the whole block.
// Entry pairs: the product of the two expansions per pair. Index sets: two m x s
// factors per matrix (one product per expanded entry and row) and s_k s_l per pair.
// Where the two are close, or the work is small anyway, the entry pairs are kept.
bool index_sets_pay(const SparseGather &sp, int m, int ns) {
    double wsum = 0.0, ssum = 0.0, entry = 0.0, index = 0.0, smax = 0.0;
    for (int g = ns - 1; g >= 0; --g) {
        const double wg = sp.weight[g];
        const double sg = sp.istart[g + 1] - sp.istart[g];
        wsum += wg;
        ssum += sg;
        entry += wg * wsum;
        index += sg * ssum + 2.0 * wg * m + 2.0 * sg * m;
        smax = std::max(smax, sg);
    }
    // storage: E of all matrices, and F with its scratch
    if (ssum * m > (double)INDEX_MAX_DOUBLES || 4.0 * smax * m > (double)INDEX_MAX_DOUBLES)
        return false;
    return entry >= INDEX_MIN_WORK && 2.0 * index < entry;
}

// Second matrices with at most this many entries in both triangles take their
// restriction E_l[S_k, :] in each pair from the rows of Z named by S_k instead of
// the stored factor E_l: for small sub-blocks (the theta problems' 3 x 3 ones) the
// stored factors of all matrices of a large block fill tens of megabytes, and
// reading s_k s_l scattered entries of them per pair missed the cache at nearly every
// read (thetaG11: two fifths of the run, and the pool's threads waiting on memory);
// the rows of Z that S_k names stay in cache for all pairs of the first matrix.
const int INDEX_LOCAL_ENTRIES = 16;

bool index_local(const AuglagWork &w, int g) {
    return w.sp.xstart[g + 1] - w.sp.xstart[g] <= INDEX_LOCAL_ENTRIES;
}

// q[s2] for s2 >= s1 from the factor F of s1 (m x s1 row-major) and the factors E_l of
// the second matrices: q = sum_i sum_j F[S_l[i]][j] E_l[S_k[j]][i], a short dot product
// of a row of F with E_l's entries in the rows S_k, per index i of A_l. E_l[x][b] is
// sum_a Z[x][S_l[a]] A^_l[a][b]: for a small A_l the sum runs over A_l's entries
// against the rows Z[S_k[j]] (zrow), for the others E_l is read from the stored
// transposed factor (ebuf, s_l x m).
void index_pairs(const AuglagWork &w, const Mat *Z, int m, int s1, int ns, const double *F,
                 double *q, const double **zrow) {
    const int sk = w.sp.istart[s1 + 1] - w.sp.istart[s1];
    const int *Sk = w.sp.idx.data() + w.sp.istart[s1];
    const int *istart = w.sp.istart.data(), *idx = w.sp.idx.data();
    const int *xstart = w.sp.xstart.data(), *xrow = w.sp.xrow.data(), *xcol = w.sp.xcol.data();
    const double *xval = w.sp.xval.data();
    const double *ebuf = w.ebuf.data();
    for (int j = 0; j < sk; ++j) zrow[j] = Z->rows[Sk[j]];
    for (int s2 = s1; s2 < ns; ++s2) {
        const int sl = istart[s2 + 1] - istart[s2];
        const int *Sl = idx + istart[s2];
        if (index_local(w, s2)) {
            // q = sum over A_l's entries (b, c, v) of v sum_j F[S_l[b]][j] Z[S_k[j]][S_l[c]],
            // the sums in registers and two entries at a time (two chains of additions)
            double h0 = 0.0, h1 = 0.0;
            const int e1 = xstart[s2 + 1];
            int e = xstart[s2];
            for (; e + 1 < e1; e += 2) {
                const double *fa = F + (size_t)Sl[xrow[e]] * sk;
                const double *fb = F + (size_t)Sl[xrow[e + 1]] * sk;
                const int ca = Sl[xcol[e]], cb = Sl[xcol[e + 1]];
                double ta = 0.0, tb = 0.0;
                for (int j = 0; j < sk; ++j) {
                    ta += fa[j] * zrow[j][ca];
                    tb += fb[j] * zrow[j][cb];
                }
                h0 += xval[e] * ta;
                h1 += xval[e + 1] * tb;
            }
            if (e < e1) {
                const double *fa = F + (size_t)Sl[xrow[e]] * sk;
                const int ca = Sl[xcol[e]];
                double ta = 0.0;
                for (int j = 0; j < sk; ++j) ta += fa[j] * zrow[j][ca];
                h0 += xval[e] * ta;
            }
            q[s2] = h0 + h1;
            continue;
        }
        const double *ET = ebuf + (size_t)istart[s2] * m;
        double h0 = 0.0, h1 = 0.0, h2 = 0.0, h3 = 0.0;
        for (int i = 0; i < sl; ++i) {
            const double *fr = F + (size_t)Sl[i] * sk;
            const double *er = ET + (size_t)i * m;
            int j = 0;
            for (; j + 3 < sk; j += 4) {
                h0 += fr[j] * er[Sk[j]];
                h1 += fr[j + 1] * er[Sk[j + 1]];
                h2 += fr[j + 2] * er[Sk[j + 2]];
                h3 += fr[j + 3] * er[Sk[j + 3]];
            }
            for (; j < sk; ++j) h0 += fr[j] * er[Sk[j]];
        }
        q[s2] = (h0 + h1) + (h2 + h3);
    }
}

// The packed forms of all derivative matrices of the block, contiguous, for the
// contractions with the W of every dense matrix.
void gather_packed(AuglagWork &w, int t) {
    w.pk_start.assign(t, -1);
    w.pk_end.assign(t, -1);
    w.pk_pos.clear();
    w.pk_val.clear();
    for (int k = 0; k < t; ++k) {
        const CoordMat *A = w.dmats[k];
        if (!A || A->form != COORD_PACKED || !A->packed_values || !A->packed_pos) continue;
        w.pk_start[k] = (int)w.pk_pos.size();
        w.pk_pos.insert(w.pk_pos.end(), A->packed_pos, A->packed_pos + A->packed_count);
        w.pk_val.insert(w.pk_val.end(), A->packed_values, A->packed_values + A->packed_count);
        w.pk_end[k] = (int)w.pk_pos.size();
    }
}

// <A_k, W> through the gathered packed form of A_k and the packed form wp of W.
double contract_gathered(const AuglagWork &w, int k, const double *wp) {
    const int from = w.pk_start[k], to = w.pk_end[k];
    const int *pos = w.pk_pos.data();
    const double *val = w.pk_val.data();
    // four partial sums: one chain of dependent additions would bound the speed
    double q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
    int e = from;
    for (; e + 3 < to; e += 4) {
        q0 += val[e] * wp[pos[e]];
        q1 += val[e + 1] * wp[pos[e + 1]];
        q2 += val[e + 2] * wp[pos[e + 2]];
        q3 += val[e + 3] * wp[pos[e + 3]];
    }
    for (; e < to; ++e) q0 += val[e] * wp[pos[e]];
    return (q0 + q1) + (q2 + q3);
}

// Term a of the variables var_k and var_l in the upper triangle of a dense Newton
// matrix, whose row var_k is hk. The pair loops call it directly for a dense
// destination, with add_term's switch and the row of their first matrix hoisted out
// of the loop.
inline void add_dense_term(double *const *rows, double *hk, int var_k, int var_l, double a) {
    if (var_k <= var_l) hk[var_l] += a;
    else rows[var_l][var_k] += a;
}

// trace(D A1 Z A2) / va for A1 of one entry (r1, c1) with value va, whose rows dr, dc
// of D and zr, zc of Z are given, and A2 of one entry (r2, c2) with its stored value
// v2. Diagonal and off-diagonal entries alike, with no branch on which (mixed, as in
// the truss problems, it would mispredict at every pair): for r2 = c2 the
// off-diagonal sums are exactly twice the diagonal ones and the stored value is
// halved, so the product is the same to the bit.
inline double single_entry_product(const double *dr, const double *zc, const double *dc,
                                   const double *zr, bool off1, int r2, int c2, double v2) {
    return off1 ? v2 * ((dr[c2] * zc[r2] + dr[r2] * zc[c2]) + (dc[c2] * zr[r2] + dc[r2] * zr[c2]))
                : v2 * (dr[c2] * zc[r2] + dr[r2] * zc[c2]);
}

// The products of one entry of the first matrix with every single-entry matrix s2 in
// [from, to) (off1 is the same for the whole loop, which the compiler takes out).
KERNEL_CLONES void single_entry_pairs(const double *__restrict dr, const double *__restrict zc,
                                       const double *__restrict dc, const double *__restrict zr,
                                       bool off1, double va, const int *__restrict r1,
                                       const int *__restrict c1, const double *__restrict v1,
                                       int from, int to, double *__restrict q) {
    for (int s2 = from; s2 < to; ++s2)
        q[s2] += va * single_entry_product(dr, zc, dc, zr, off1, r1[s2], c1[s2], v1[s2]);
}

// The same products for a first matrix of one entry when every later matrix has
// one entry too (the truss and max-cut blocks), added straight into the dense
// Newton matrix: 2 (0 + va h) is the term the pair loop would add from q, so the
// sums are those of trace_pairs and the row loop, without storing q.
KERNEL_CLONES void single_entry_row(const double *__restrict dr, const double *__restrict zc,
                                     const double *__restrict dc, const double *__restrict zr,
                                     bool off1, double va, const int *__restrict r1,
                                     const int *__restrict c1, const double *__restrict v1,
                                     const int *__restrict var, int from, int to, int vk,
                                     double *const *rows) {
    double *hk = rows[vk];
    for (int s2 = from; s2 < to; ++s2) {
        const double h = single_entry_product(dr, zc, dc, zr, off1, r1[s2], c1[s2], v1[s2]);
        add_dense_term(rows, hk, vk, var[s2], 2.0 * (0.0 + va * h));
    }
}

// The sums of single_entry_product for the first entry (r1, c1) against the
// positions (r2, c2) of an order-m block, at t[r2 m + c2] for c2 from lo[r2] to
// hi[r2], so that v2 t[r2 m + c2] is that product to the bit. For a small block with
// more single-entry matrices than positions (the truss blocks: 226 matrices over the
// 190 positions of order 19), forming a row of the table in contiguous vector loops
// and reading one value a pair costs less than gathering eight elements of D and Z
// for every pair.
KERNEL_CLONES void single_entry_table(const double *__restrict dr, const double *__restrict zc,
                                      const double *__restrict dc, const double *__restrict zr,
                                      bool off1, int m, const int *lo, const int *hi,
                                      double *__restrict t) {
    for (int r2 = 0; r2 < m; ++r2) {
        const double zcr = zc[r2], drr = dr[r2], zrr = zr[r2], dcr = dc[r2];
        double *__restrict tr = t + (size_t)r2 * m;
        const int c0 = lo[r2], c1 = hi[r2];
        if (off1) {
            for (int c2 = c0; c2 <= c1; ++c2)
                tr[c2] = (dr[c2] * zcr + drr * zc[c2]) + (dc[c2] * zrr + dcr * zr[c2]);
        } else {
            for (int c2 = c0; c2 <= c1; ++c2) tr[c2] = dr[c2] * zcr + drr * zc[c2];
        }
    }
}

// single_entry_row with the products read from the first entry's table t, matrix s2
// at t[at[s2]].
KERNEL_CLONES void single_entry_row_table(const double *__restrict t, const int *__restrict at,
                                          double va, const double *__restrict v1,
                                          const int *__restrict var, int from, int to, int vk,
                                          double *const *rows) {
    double *hk = rows[vk];
    for (int s2 = from; s2 < to; ++s2) {
        const double h = v1[s2] * t[at[s2]];
        add_dense_term(rows, hk, vk, var[s2], 2.0 * (0.0 + va * h));
    }
}

// A first entry's table pays when the pairs left are many against the block's
// positions: its m^2 sums run in vector lanes, a pair's in scalar gathers.
inline bool single_entry_table_pays(int m, int pairs) { return (double)m * m <= 4.0 * pairs; }

// For gathered matrix s1 = sigma v v' and every gathered s2 >= s1:
// q[s2] = trace(D A1 Z A2) = sigma (Z v)' A2 (D v), from a = D v and b = Z v (block
// order) and the stored entries of A2, or its own rank-one form: a few products
// instead of the products of the two expansions (the theta problems' 3 x 3
// sub-blocks: 81).
void rank_one_pairs(const double *__restrict a, const double *__restrict b, double sigma,
                    const SparseGather &sp, int s1, int ns, double *__restrict q) {
    const int *start = sp.start.data(), *split = sp.split.data();
    const int *row = sp.row.data(), *col = sp.col.data();
    const double *val = sp.val.data();
    const int *run = sp.run.data();
    const int *r1 = sp.r1.data(), *c1 = sp.c1.data();
    const double *v1 = sp.v1.data();
    const int *istart = sp.istart.data(), *idx = sp.idx.data();
    const double *rsign = sp.rsign.data(), *rvec = sp.rvec.data();
    for (int s2 = s1; s2 < ns; ++s2) {
        if (run[s2] > s2) {
            // a run of single-entry matrices (a diagonal one's value is halved)
            const int end = run[s2];
            for (; s2 < end; ++s2) {
                const int r = r1[s2], c = c1[s2];
                q[s2] = sigma * (v1[s2] * (b[r] * a[c] + b[c] * a[r]));
            }
            --s2;
            continue;
        }
        if (rsign[s2] != 0.0) {
            // A2 = sigma2 u u' as well: (b'u)(u'a), one product per index
            double bu = 0.0, ua = 0.0;
            for (int p = istart[s2]; p < istart[s2 + 1]; ++p) {
                bu += rvec[p] * b[idx[p]];
                ua += rvec[p] * a[idx[p]];
            }
            q[s2] = sigma * (rsign[s2] * (bu * ua));
            continue;
        }
        double h0 = 0.0, h1 = 0.0;
        for (int e = start[s2]; e < split[s2]; ++e) {
            const int d = row[e];
            h0 += val[e] * (b[d] * a[d]);
        }
        for (int e = split[s2]; e < start[s2 + 1]; ++e) {
            const int r = row[e], c = col[e];
            h1 += val[e] * (b[r] * a[c] + b[c] * a[r]);
        }
        q[s2] = sigma * (h0 + h1);
    }
}

// The rank-one form of s1 pays when forming D v and Z v (2 s m products) costs less
// than the products of s1's expansion with the entries of the matrices after it. A
// first matrix followed by single entries only keeps the single-entry paths. Every
// loop over the pairs decides by this, so that a block's values do not depend on
// which loop (the block's own or the batched one, chosen by the threads) forms them.
bool rank_one_pays(const SparseGather &sp, int s1, int ns, int m) {
    if (sp.rsign[s1] == 0.0 || sp.run[s1] == ns) return false;
    const double s = sp.istart[s1 + 1] - sp.istart[s1];
    if (s == 1) return true; // D e_i and Z e_i are rows of D and Z
    return 2.0 * s * m <= (double)sp.weight[s1] * (sp.start[ns] - sp.start[s1]);
}

// q[s2] for s2 >= s1 through the rank-one form of s1 (rank_one_pays): a and b are
// scratch of the block order for D v and Z v.
void rank_one_row(const Mat *D, const Mat *Z, const SparseGather &sp, int s1, int ns, int m,
                  double *a, double *b, double *q) {
    const int i = sp.idx[sp.istart[s1]];
    if (sp.istart[s1 + 1] - sp.istart[s1] == 1) {
        rank_one_pairs(D->rows[i], Z->rows[i], sp.rsign[s1], sp, s1, ns, q);
        return;
    }
    std::fill(a, a + m, 0.0);
    std::fill(b, b + m, 0.0);
    for (int p = sp.istart[s1]; p < sp.istart[s1 + 1]; ++p) {
        lane_axpy(a, sp.rvec[p], D->rows[sp.idx[p]], m);
        lane_axpy(b, sp.rvec[p], Z->rows[sp.idx[p]], m);
    }
    rank_one_pairs(a, b, sp.rsign[s1], sp, s1, ns, q);
}

// For gathered matrix s1 and every gathered s2 >= s1: q[s2] = trace(D A1 Z A2)
// from the stored entries (one triangle each, an off-diagonal entry standing for
// itself and its mirror); D and Z full and symmetric. With E_ab the unit matrix,
// trace(D E_ab Z E_cd) = D[a][d] Z[b][c], summed over the expansions of both
// entries. Every element read lies in a row named by an entry of A1, so those
// few rows stay in the first-level cache while the loop streams over the entries
// of all later matrices.
void trace_pairs(const Mat *D, const Mat *Z, const SparseGather &sp, int s1, int ns, double *q) {
    for (int s = s1; s < ns; ++s) q[s] = 0.0;
    const int *start = sp.start.data(), *split = sp.split.data();
    const int *row = sp.row.data(), *col = sp.col.data();
    const double *val = sp.val.data();
    const int *run = sp.run.data();
    for (int e1 = start[s1]; e1 < start[s1 + 1]; ++e1) {
        const int r1 = row[e1], c1 = col[e1];
        const double va = val[e1];
        const double *dr = D->rows[r1], *zc = Z->rows[c1];
        const double *dc = D->rows[c1], *zr = Z->rows[r1];
        const bool off1 = r1 != c1;
        for (int s2 = s1; s2 < ns; ++s2) {
            if (run[s2] > s2) {
                // a run of single-entry matrices (as in many graph problems)
                single_entry_pairs(dr, zc, dc, zr, off1, va, sp.r1.data(), sp.c1.data(),
                                   sp.v1.data(), s2, run[s2], q);
                s2 = run[s2] - 1;
                continue;
            }
            const int mid = split[s2], end = start[s2 + 1];
            double h0 = 0.0, h1 = 0.0; // two sums: no single chain of additions
            if (off1) {
                for (int e = start[s2]; e < mid; ++e) {
                    int d = row[e];
                    h0 += val[e] * (dr[d] * zc[d] + dc[d] * zr[d]);
                }
                for (int e = mid; e < end; ++e) {
                    int r2 = row[e], c2 = col[e];
                    h1 += val[e] * ((dr[c2] * zc[r2] + dr[r2] * zc[c2]) +
                                    (dc[c2] * zr[r2] + dc[r2] * zr[c2]));
                }
            } else {
                for (int e = start[s2]; e < mid; ++e) {
                    int d = row[e];
                    h0 += val[e] * (dr[d] * zc[d]);
                }
                for (int e = mid; e < end; ++e) {
                    int r2 = row[e], c2 = col[e];
                    h1 += val[e] * (dr[c2] * zc[r2] + dr[r2] * zc[c2]);
                }
            }
            q[s2] += va * (h0 + h1);
        }
    }
}

// D v and Z v of rank_one_row, a worker's scratch, for blocks up to order m.
void reserve_rank_one_scratch(AuglagWork &w, int m) {
    if ((int)w.rank1_dv.size() < m) w.rank1_dv.resize(m);
    if ((int)w.rank1_zv.size() < m) w.rank1_zv.resize(m);
}

// q[s2], s2 >= s1, of a first matrix that does not take the single-entry paths:
// through its rank-one form when that pays, otherwise entry pair by entry pair.
// (The index sets, where a block takes them, come between the two.)
void pair_values(const Mat *D, const Mat *Z, const SparseGather &sp, int s1, int ns, int m,
                 AuglagWork &own, double *q) {
    if (rank_one_pays(sp, s1, ns, m))
        rank_one_row(D, Z, sp, s1, ns, m, own.rank1_dv.data(), own.rank1_zv.data(), q);
    else
        trace_pairs(D, Z, sp, s1, ns, q);
}

// The pairs of a first matrix s1 of one entry that every later matrix shares (the
// truss and max-cut blocks), added into the dense Newton matrix row vk = var[s1]:
// through the first entry's table when that pays, otherwise pair by pair (the same
// sums). table: the worker's m x m scratch.
void single_entry_first(const Mat *D, const Mat *Z, const SparseGather &sp, int s1, int ns,
                        int m, const int *var, double *table, double *const *rows) {
    const int e = sp.start[s1];
    const int r1 = sp.row[e], c1 = sp.col[e];
    if (single_entry_table_pays(m, ns - s1)) {
        single_entry_table(D->rows[r1], Z->rows[c1], D->rows[c1], Z->rows[r1], r1 != c1, m,
                           sp.se_lo.data(), sp.se_hi.data(), table);
        single_entry_row_table(table, sp.se_at.data(), sp.val[e], sp.v1.data(), var, s1, ns,
                               var[s1], rows);
        return;
    }
    single_entry_row(D->rows[r1], Z->rows[c1], D->rows[c1], Z->rows[r1], r1 != c1, sp.val[e],
                     sp.r1.data(), sp.c1.data(), sp.v1.data(), var, s1, ns, var[s1], rows);
}

// Packed sqrt(2)-form of the symmetric part of W: (r, c), r < c, holds
// sqrt(2) (W_rc + W_cr) / 2, the diagonal W_rr; packed position p at wp[stride p]
// (stride 1 packs into a vector, GROUP into one lane of a group of products).
void pack_sym_stride(const Mat *W, int m, double *wp, size_t stride) {
    const double h = SQRT2 * 0.5;
    for (int c = 0; c < m; ++c) {
        double *col = wp + (size_t)c * (c + 1) / 2 * stride;
        const double *wc = W->rows[c];
        for (int r = 0; r < c; ++r) col[(size_t)r * stride] = h * (W->rows[r][c] + wc[r]);
        col[(size_t)c * stride] = wc[c];
    }
}

void pack_sym(const Mat *W, int m, double *wp) { pack_sym_stride(W, m, wp, 1); }

bool has_packed_form(const CoordMat *A) {
    return A->form == COORD_PACKED && A->packed_values && A->packed_pos;
}

// <A, W> for the symmetric A given by its stored entries.
double contract(const CoordMat *A, const Mat *W, const double *wp) {
    double q = 0.0;
    if (wp && has_packed_form(A)) {
        const double *pv = A->packed_values;
        const int *pp = A->packed_pos;
        for (int e = 0; e < A->packed_count; ++e) q += pv[e] * wp[pp[e]];
        return q;
    }
    for (int e = 0; e < A->count; ++e) {
        int r = A->row[e], c = A->col[e];
        double s = W->rows[r][c] + W->rows[c][r];
        q += A->values[e] * (r == c ? 0.5 * s : s);
    }
    return q;
}

// Scatters the symmetric matrix s*A (one triangle stored) into M, adding.
void scatter_add(Mat *M, const CoordMat *A, double s) {
    for (int e = 0; e < A->count; ++e) {
        int r = A->row[e], c = A->col[e];
        double a = s * A->values[e];
        M->rows[r][c] += a;
        if (r != c) M->rows[c][r] += a;
    }
}

void zero_square(Mat *M, int m) {
    for (int r = 0; r < m; ++r) {
        double *row = M->rows[r];
        for (int c = 0; c < m; ++c) row[c] = 0.0;
    }
}

// Where the terms of one block go, resolved once: the destination's pointers
// and the block's variable list. The pair loops copy it into a local, so that
// the compiler keeps the pointers in registers; reached through the destination
// and the context, every term reloaded them after its store.
struct BlockTerms {
    int kind; // HessDestKind
    double *const *rows; // dense Newton matrix
    SparseMat *S;        // structure pass
    double *anz;         // numeric pass: values of the factor's record
    const int *map;      // numeric pass: position of each pair (k * t + l)
    const int *vl;       // the block's variables
    int t;
};

BlockTerms block_terms(AuglagContext &ctx, const HessianDest &d, int j, int t, const int *vl) {
    BlockTerms b = {};
    b.kind = d.kind;
    b.rows = d.kind == HESS_DENSE ? d.H->rows : nullptr;
    b.S = d.S;
    b.anz = d.anz;
    b.map = d.kind == HESS_NUMERIC ? ctx.al.map_block->lists[j]->values : nullptr;
    b.vl = vl;
    b.t = t;
    return b;
}

// Block term a for the pair (k, l), k <= l, of the block's variable list, whose
// variables are var_k and var_l.
inline void add_term(const BlockTerms &b, int k, int l, int var_k, int var_l, double a) {
    switch (b.kind) {
    case HESS_DENSE:
        add_dense_term(b.rows, b.rows[var_k], var_k, var_l, a);
        break;
    case HESS_STRUCTURE:
        sp_add(b.S, var_k, var_l, a);
        if (var_k != var_l) sp_add(b.S, var_l, var_k, a);
        break;
    case HESS_NUMERIC:
        b.anz[b.map[k * b.t + l]] += a;
        if (k != l) b.anz[b.map[l * b.t + k]] += a;
        break;
    }
}

inline void add_term(const BlockTerms &b, int k, int l, double a) {
    add_term(b, k, l, b.vl[k], b.vl[l], a);
}

// The storage a thread's products need for a block of order m whose widest cover
// has `cover` indices; `matrices` for a worker, whose two product matrices are its
// own (the calling thread works in the run's work1 and work2).
void prepare_product_scratch(AuglagWork &w, int m, int cover, bool matrices) {
    if (!w.col || w.col->dim < m) w.col = v_resize(w.col, m);
    int psize = m * (m + 1) / 2;
    if (!w.wpack || w.wpack->dim < psize) w.wpack = v_resize(w.wpack, psize);
    if (matrices) {
        w.wmat = w.wmat ? m_resize3(w.wmat, m, m) : m_get(m, m);
        w.tmat = w.tmat ? m_resize3(w.tmat, m, m) : m_get(m, m);
    }
    if ((int)w.mark.size() < m) w.mark.assign(m, -1);
    const size_t len = (size_t)cover * m;
    if (w.cover_t1.size() < len) w.cover_t1.resize(len);
    if (w.cover_t2.size() < len) w.cover_t2.resize(len);
    reserve_rank_one_scratch(w, m);
}

// Work storage sized for block order m and t derivative matrices.
AuglagWork &work_for(AuglagContext &ctx, int m, int t) {
    AuglagWork &w = ctx.aw;
    if ((int)w.dmats.size() < t) {
        w.dmats.resize(t);
        w.dsparse.resize(t);
    }
    if (!w.col || w.col->dim < m) w.col = v_resize(w.col, m);
    int psize = m * (m + 1) / 2;
    if (!w.wpack || w.wpack->dim < psize) w.wpack = v_resize(w.wpack, psize);
    return w;
}

bool block_is_sparse(AuglagContext &ctx, int j) {
    return ctx.al.sparse_records.size() > (size_t)j && ctx.al.sparse_records[j];
}

// Step 1 of a block's terms: its derivative matrices at x into the work area,
// each marked sparse or dense; returns the number of sparse ones.
int gather_block_derivatives(AuglagContext &ctx, const Vec *x, int j, int t, int m,
                             const int *vl, AuglagWork &w) {
    int nsparse = 0;
    for (int k = 0; k < t; ++k) {
        CoordMat *A = ctx.al.cb.block_derivative(ctx, x, j, vl[k]);
        w.dmats[k] = A;
        int cnt = A ? A->count : 0;
        w.dsparse[k] = derivative_is_sparse(cnt, m) ? 1 : 0;
        nsparse += w.dsparse[k];
    }
    return nsparse;
}

// Step 2: the full Z^-1 (only when sparse pairs need it for a sparse block) and
// the full block weight D, from the block inverse of a dense block or from the
// factor and the packed D of a sparse one.
void block_inverse_and_weight(AuglagContext &ctx, int j, int m, int nsparse, NgPeyton *R,
                              const Mat **Zi, const Mat **D) {
    *Zi = nullptr;
    if (!R) {
        *Zi = ctx.al.barrier->mats[j];
        *D = ctx.al.D->mats[j];
        return;
    }
    ctx.al.work2 = m_resize3(ctx.al.work2, m, m);
    unpack_symmetric(ctx.al.D->mats[j], m, ctx.al.work2);
    *D = ctx.al.work2;
    if (nsparse > 0) {
        ctx.al.work1 = m_resize3(ctx.al.work1, m, m);
        double ts = clock_seconds();
        SolveInverse(ctx.sparse_chol, R, ctx.al.work1);
        ctx.timers.heval_sparse += clock_seconds() - ts;
        *Zi = ctx.al.work1;
    }
}

// gather_sparse of block j into w, through the block's saved arrays on a linear problem
// (AuglagWork::GatheredBlock, kept in the calling thread's work area): the same arrays,
// without the walk over every entry. The pool's workers gather the batched blocks side
// by side, each a block of its own, so each writes only its block's entry of the list,
// which is sized before they start (size_gathered).
void size_gathered(AuglagContext &ctx) {
    if ((int)ctx.aw.gathered.size() < ctx.al.mconstr) ctx.aw.gathered.resize(ctx.al.mconstr);
}

// Whether the kept arrays g were gathered from the matrices in hand (w.dmats, the
// sparse ones by w.dsparse).
bool gathered_current(const AuglagWork::GatheredBlock &g, const AuglagWork &w, int t) {
    bool same = g.valid && (int)g.from.size() == t;
    for (int k = 0; same && k < t; ++k)
        same = g.from[k] == (w.dsparse[k] ? w.dmats[k] : nullptr);
    return same;
}

int gather_sparse_block(AuglagContext &ctx, AuglagWork &w, int j, int t, int m) {
    if (problem_is_bilinear(ctx)) return gather_sparse(w, t, m);
    size_gathered(ctx);
    AuglagWork::GatheredBlock &g = ctx.aw.gathered[j];
    if (gathered_current(g, w, t)) {
        w.sp = g.arrays;
        if ((int)w.sp_q.size() < g.ns) w.sp_q.resize(g.ns);
        if ((int)w.mark.size() < m) w.mark.assign(m, -1);
        return g.ns;
    }
    const int ns = gather_sparse(w, t, m);
    g.from.resize(t);
    for (int k = 0; k < t; ++k) g.from[k] = w.dsparse[k] ? w.dmats[k] : nullptr;
    g.arrays = w.sp;
    g.ns = ns;
    g.valid = true;
    return ns;
}

// Step 3: every pair of two sparse derivative matrices, entry by entry or through
// the index sets of the matrices when that pays.
void sparse_pairs(AuglagContext &ctx, const HessianDest &d, int j, int t, int m,
                  const int *vl, AuglagWork &w, const Mat *Zi, const Mat *D) {
    int ns = gather_sparse_block(ctx, w, j, t, m);
    const bool by_index = index_sets_pay(w.sp, m, ns);
    if (by_index) {
        // E of every gathered matrix, then F of each first matrix in turn
        int smax = 0;
        for (int g = 0; g < ns; ++g)
            smax = std::max(smax, w.sp.istart[g + 1] - w.sp.istart[g]);
        // stored factors only for the matrices that are not small (index_local)
        size_t total = 0;
        for (int g = 0; g < ns; ++g)
            if (!index_local(w, g)) total = (size_t)w.sp.istart[g + 1] * m;
        if (w.ebuf.size() < total) w.ebuf.resize(total);
        const size_t fsize = 4 * (size_t)smax * m + (size_t)smax * smax;
        if (w.fbuf.size() < fsize) w.fbuf.resize(fsize);
        for (int g = 0; g < ns; ++g)
            if (!index_local(w, g))
                index_factor_t(Zi, m, w, g, w.ebuf.data() + (size_t)w.sp.istart[g] * m,
                               w.fbuf.data());
        w.fsmax = smax;
        ++w.index_blocks;
    }
    // The pairs of each first matrix s1 are one piece: its entries of the Newton matrix
    // are its own, and its scratch (q, F) the worker's.
    const size_t fsize = by_index ? 4 * (size_t)w.fsmax * m + (size_t)w.fsmax * w.fsmax : 0;
    // about ten operations per entry of the first matrix and second matrix
    const double work = 10.0 * w.sp.start[ns] * ns * 0.5;
    ThreadPool *pool = assembly_pool(ctx, d);
    const int threads = loop_threads(pool, work);
    for (int wk = 0; wk < threads; ++wk) {
        AuglagWork &own = worker_scratch(ctx, wk);
        if (own.sp_q.size() < (size_t)ns) own.sp_q.resize(ns);
        if (by_index && own.fbuf.size() < fsize) own.fbuf.resize(fsize);
        if (by_index && own.zrow.size() < (size_t)w.fsmax) own.zrow.resize(w.fsmax);
        if (single_entry_table_pays(m, ns) && own.se_table.size() < (size_t)m * m)
            own.se_table.resize((size_t)m * m);
        reserve_rank_one_scratch(own, m);
    }
    const BlockTerms terms = block_terms(ctx, d, j, t, vl);
    // the variable of every gathered matrix, for the fused single-entry rows
    if (w.sp_var.size() < (size_t)ns) w.sp_var.resize(ns);
    for (int s = 0; s < ns; ++s) w.sp_var[s] = vl[w.sp.pos[s]];
    parallel_for(pool, ns, [&](int s1, int worker) {
        if (!by_index && terms.kind == HESS_DENSE && w.sp.run[s1] == ns) {
            // s1 and every later matrix have one entry each
            single_entry_first(D, Zi, w.sp, s1, ns, m, w.sp_var.data(),
                               worker_scratch(ctx, worker).se_table.data(), terms.rows);
            return;
        }
        AuglagWork &own = worker_scratch(ctx, worker);
        double *q = own.sp_q.data();
        if (by_index && !rank_one_pays(w.sp, s1, ns, m)) {
            double *F = own.fbuf.data();
            index_factor(D, m, w, s1, F + (size_t)w.fsmax * m, F);
            index_pairs(w, Zi, m, s1, ns, F, q, own.zrow.data());
        } else {
            pair_values(D, Zi, w.sp, s1, ns, m, own, q);
        }
        const BlockTerms bt = terms;
        const int *pos = w.sp.pos.data();
        const int k = pos[s1];
        if (bt.kind == HESS_DENSE) {
            const int vk = vl[k];
            double *hk = bt.rows[vk];
            for (int s2 = s1; s2 < ns; ++s2) add_dense_term(bt.rows, hk, vk, vl[pos[s2]], 2.0 * q[s2]);
        } else {
            for (int s2 = s1; s2 < ns; ++s2) add_term(bt, k, pos[s2], 2.0 * q[s2]);
        }
    }, work);
}

KERNEL_CLONES void accumulate1(double *__restrict a0, double v, const double *__restrict r, int n);

// w = (0 + a x) + b y and w += a x, += b y: the row updates of the cover form
// (element by element in the order of the separate updates).
KERNEL_CLONES void first_two_terms(double *__restrict w, double a, const double *__restrict x, double b,
                     const double *__restrict y, int n) {
    for (int q = 0; q < n; ++q) w[q] = (0.0 + a * x[q]) + b * y[q];
}

KERNEL_CLONES void two_terms(double *__restrict w, double a, const double *__restrict x, double b,
               const double *__restrict y, int n) {
    for (int q = 0; q < n; ++q) w[q] = (w[q] + a * x[q]) + b * y[q];
}

// W = D A Z^-1 for a matrix of a dense block with a cover S (every entry has its row
// or its column in S): with B the rows of S and B1 the same rows without the columns
// of S, A = E_S B1 + B' E_S', so
//   W = D[:,S] (B1 Z^-1) + (B D)' Z^-1[S,:],
// a sum of 2|S| outer products of rows of D, Z^-1 and the two s x m factors.
void cover_weighted_product(const CoordMat *A, int m, const Mat *Zi, const Mat *D,
                            AuglagWork &w, Mat *W) {
    const int s = A->cover_count;
    if ((int)w.mark.size() < m) w.mark.assign(m, -1);
    int *pos = w.mark.data();
    for (int i = 0; i < s; ++i) pos[A->cover[i]] = i;
    const size_t len = (size_t)s * m;
    if (w.cover_t1.size() < len) w.cover_t1.resize(len);
    if (w.cover_t2.size() < len) w.cover_t2.resize(len);
    double *t1 = w.cover_t1.data(); // B1 Z^-1
    double *t2 = w.cover_t2.data(); // B D
    std::fill(t1, t1 + len, 0.0);
    std::fill(t2, t2 + len, 0.0);
    for (int e = 0; e < A->count; ++e) {
        const int r = A->row[e], c = A->col[e];
        const double a = A->values[e];
        const int ir = pos[r], ic = pos[c];
        // entry (r, c)
        if (ir >= 0) {
            accumulate1(t2 + (size_t)ir * m, a, D->rows[c], m);
            if (ic < 0) accumulate1(t1 + (size_t)ir * m, a, Zi->rows[c], m);
        }
        // its mirror (c, r)
        if (r != c && ic >= 0) {
            accumulate1(t2 + (size_t)ic * m, a, D->rows[r], m);
            if (ir < 0) accumulate1(t1 + (size_t)ic * m, a, Zi->rows[r], m);
        }
    }
    for (int i = 0; i < s; ++i) pos[A->cover[i]] = -1;
    // W[p][:] = sum_i D[S_i][p] t1[i][:] + t2[i][p] Z^-1[S_i][:], in that order
    for (int p = 0; p < m; ++p) {
        double *wp = W->rows[p];
        const int q0 = A->cover[0];
        first_two_terms(wp, D->rows[q0][p], t1, t2[p], Zi->rows[q0], m);
        for (int i = 1; i < s; ++i) {
            const int q = A->cover[i];
            two_terms(wp, D->rows[q][p], t1 + (size_t)i * m, t2[(size_t)i * m + p], Zi->rows[q], m);
        }
    }
}

// W = D A Z^-1 for a rank-one A = sign v v': sign (D v)(Z^-1 v)', in 3 m^2 operations.
// The rows of D and of Z^-1 are those the dense products would use (W = D A Z^-1 in
// the container's orientation; Z^-1 is symmetric, so Z^-1 v is its row dots too).
void rank_one_weighted_product(const CoordMat *A, int m, const Mat *Zi, const Mat *D,
                               AuglagWork &w, Mat *W) {
    if ((int)w.rank1_dv.size() < m) w.rank1_dv.resize(m);
    if ((int)w.rank1_zv.size() < m) w.rank1_zv.resize(m);
    double *dv = w.rank1_dv.data(), *zv = w.rank1_zv.data();
    const double *v = A->rank1;
    for (int r = 0; r < m; ++r) {
        const double *dr = D->rows[r], *zr = Zi->rows[r];
        double a = 0.0, b = 0.0;
        for (int c = 0; c < m; ++c) {
            a += dr[c] * v[c];
            b += zr[c] * v[c];
        }
        dv[r] = A->rank1_sign * a;
        zv[r] = b;
    }
    for (int r = 0; r < m; ++r) {
        double *wr = W->rows[r];
        const double a = dv[r];
        for (int c = 0; c < m; ++c) wr[c] = a * zv[c];
    }
}

// Step 4 for one dense derivative matrix A_l: W = D A_l Z^-1 into work1 (from its
// cover form or its rank-one form when it has one, otherwise two dgemm for a dense
// block; for a sparse block row i of W solves Z w = A_l D e_i).
Mat *dense_weighted_product(AuglagContext &ctx, const CoordMat *Al, int m, NgPeyton *R,
                            const Mat *Zi, const Mat *D, AuglagWork &w, int worker) {
    // The calling thread works in the run's two work matrices, a worker in its own.
    Mat *&Wm = worker == 0 ? ctx.al.work1 : w.wmat;
    Mat *&Tm = worker == 0 ? ctx.al.work2 : w.tmat;
    Wm = Wm ? m_resize3(Wm, m, m) : m_get(m, m);
    Mat *W = Wm;
    if (!R && Al->cover_count > 0) {
        cover_weighted_product(Al, m, Zi, D, w, W);
        return W;
    }
    if (!R && Al->rank1) {
        rank_one_weighted_product(Al, m, Zi, D, w, W);
        return W;
    }
    if (!R) {
        double one = 1.0, zero = 0.0;
        Tm = Tm ? m_resize3(Tm, m, m) : m_get(m, m);
        Mat *T = Tm;
        // A_l in full: the model's copy when it keeps one, else scattered
        const double *Afull = Al->form == COORD_PACKED ? Al->full : nullptr;
        if (!Afull) {
            zero_square(W, m);
            scatter_add(W, Al, 1.0);
            Afull = W->base;
        }
        // T = A_l Z^-1, then W = D T (factors swapped for the transposed view)
        dgemm("N", "N", &m, &m, &m, &one, Zi->base, &m, Afull, &m, &zero, T->base, &m);
        dgemm("N", "N", &m, &m, &m, &one, T->base, &m, D->base, &m, &zero, W->base, &m);
        return W;
    }
    Vec *y = w.col;
    int ydim = y->dim;
    y->dim = m;
    double ts = clock_seconds();
    for (int i = 0; i < m; ++i) {
        double *yv = y->values;
        for (int r = 0; r < m; ++r) yv[r] = 0.0;
        for (int e = 0; e < Al->count; ++e) {
            int r = Al->row[e], c = Al->col[e];
            double a = Al->values[e];
            yv[r] += a * D->rows[c][i];
            if (r != c) yv[c] += a * D->rows[r][i];
        }
        SolveRow(ctx.sparse_chol, R, y, W, i);
    }
    ctx.timers.heval_sparse += clock_seconds() - ts;
    y->dim = ydim;
    return W;
}

// The inner loops of the gathered contraction: a[q] += v * r[q] over a run of
// independent entries (no aliasing between the partial sums and the rows, which
// lets the compiler use packed arithmetic).
KERNEL_CLONES void accumulate4(double *__restrict a0, double *__restrict a1, double *__restrict a2,
                 double *__restrict a3, const double *__restrict v,
                 const double *__restrict r0, const double *__restrict r1,
                 const double *__restrict r2, const double *__restrict r3, int n) {
    const double v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3];
    for (int q = 0; q < n; ++q) {
        a0[q] += v0 * r0[q];
        a1[q] += v1 * r1[q];
        a2[q] += v2 * r2[q];
        a3[q] += v3 * r3[q];
    }
}

KERNEL_CLONES void accumulate1(double *__restrict a0, double v, const double *__restrict r, int n) {
    for (int q = 0; q < n; ++q) a0[q] += v * r[q];
}

// Doubles the packed products of one chunk of dense matrices may take.
const size_t WCHUNK_BUDGET = (size_t)1 << 21;

// The pairs of matrix k with nq products of dense matrices dl[0], dl[1], ... into
// the destination, from their contractions sum[q] = <A_k, W_dl[q]>.
void add_product_terms(const BlockTerms &bt, const int *vl, const int *dl, int k, int nq,
                       const double *sum) {
    if (bt.kind == HESS_DENSE) {
        const int vk = vl[k];
        double *hk = bt.rows[vk];
        for (int q = 0; q < nq; ++q) add_dense_term(bt.rows, hk, vk, vl[dl[q]], 2.0 * sum[q]);
        return;
    }
    for (int q = 0; q < nq; ++q) {
        const int l = dl[q];
        add_term(bt, k < l ? k : l, k < l ? l : k, 2.0 * sum[q]);
    }
}

// Products of a group in the fused form below: GROUP of them side by side, row p of
// the group (the packed position p of each) at GROUP p.
const int GROUP = 8;

// sum[q] = <A_k, W_q> for the GROUP products of a group, from the packed entries
// from .. to - 1 of A_k: four partial sums per product, entry e into sum e mod 4 of
// the first to - from - (to - from) mod 4 and the rest into the first, then
// (s0 + s1) + (s2 + s3) -- the order accumulate4 and accumulate1 keep, so that a
// pair gets the value of the chunked contraction bit for bit.
KERNEL_CLONES void contract_group(const double *__restrict val, const int *__restrict pos,
                                  int from, int to, const double *__restrict grp,
                                  double *__restrict sum) {
    Lanes4 a0l = {0, 0, 0, 0}, a0h = a0l, a1l = a0l, a1h = a0l, a2l = a0l, a2h = a0l,
           a3l = a0l, a3h = a0l;
    int e = from;
    for (; e + 3 < to; e += 4) {
        const double *r0 = grp + (size_t)pos[e] * GROUP, *r1 = grp + (size_t)pos[e + 1] * GROUP;
        const double *r2 = grp + (size_t)pos[e + 2] * GROUP, *r3 = grp + (size_t)pos[e + 3] * GROUP;
        const double v0 = val[e], v1 = val[e + 1], v2 = val[e + 2], v3 = val[e + 3];
        acc_add_scaled4(a0l, v0, r0);
        acc_add_scaled4(a0h, v0, r0 + 4);
        acc_add_scaled4(a1l, v1, r1);
        acc_add_scaled4(a1h, v1, r1 + 4);
        acc_add_scaled4(a2l, v2, r2);
        acc_add_scaled4(a2h, v2, r2 + 4);
        acc_add_scaled4(a3l, v3, r3);
        acc_add_scaled4(a3h, v3, r3 + 4);
    }
    for (; e < to; ++e) {
        const double *r = grp + (size_t)pos[e] * GROUP;
        acc_add_scaled4(a0l, val[e], r);
        acc_add_scaled4(a0h, val[e], r + 4);
    }
    const Lanes4 lo = (a0l + a1l) + (a2l + a3l), hi = (a0h + a1h) + (a2h + a3h);
    store4(sum, lo);
    store4(sum + 4, hi);
}

// Step 5 of a dense block, fused: each piece forms the products of a group of GROUP
// dense matrices into its own buffer and contracts every matrix of the block with
// them there. The products never leave the thread that made them: in the chunked
// form below they went through one shared buffer, written by one thread and read by
// all, and passing those lines between the cores made every piece slower the more
// threads ran (control5: the pieces' summed time 1.7 times that of one thread with
// two, 2.5 times with fifteen). On one thread too the group's rows stay in the
// core's own cache where the chunk's went to the shared one (control8's Hessian 37
// against 27 ms). Each pair is still one piece's, with the same sums.
void dense_pairs_grouped(AuglagContext &ctx, const HessianDest &d, int j, int t, int m,
                         const int *vl, AuglagWork &w, const Mat *Zi, const Mat *D) {
    const std::vector<int> &dl = w.dense_list;
    const int nd = (int)dl.size();
    const size_t P = (size_t)m * (m + 1) / 2;
    ThreadPool *pool = assembly_pool(ctx, d);
    const double work = (double)nd * 4.0 * m * m * std::min(m, 16) +
                        2.0 * (double)w.pk_pos.size() * nd;
    const int threads = loop_threads(pool, work);
    // Up to GROUP products a piece, fewer when that leaves threads without one (qap7:
    // 15 dense matrices among 358); a short group's unused lanes cost only their sums.
    const int per = std::max(1, std::min(GROUP, (nd + threads - 1) / threads));
    const int groups = (nd + per - 1) / per;
    int widest_cover = 0;
    for (int l : dl) widest_cover = std::max(widest_cover, w.dmats[l]->cover_count);
    for (int wk = 0; wk < threads; ++wk) {
        AuglagWork &own = worker_scratch(ctx, wk);
        prepare_product_scratch(own, m, widest_cover, wk != 0);
        if (per > 1 && own.wgroup.size() < P * GROUP) own.wgroup.resize(P * GROUP);
    }
    const int *pos = w.pk_pos.data();
    const double *val = w.pk_val.data();
    const BlockTerms terms = block_terms(ctx, d, j, t, vl);
    parallel_for(pool, groups, [&](int gi, int worker) {
        AuglagWork &own = worker_scratch(ctx, worker);
        double *grp = own.wgroup.data();
        const int q0 = gi * per;
        const int ng = std::min(per, nd - q0);
        double sum[GROUP];
        if (per == 1) {
            // One product a piece (a block with few dense matrices, such as the all-ones
            // matrix of the graph-partition problems): packed alone, not into a group
            // whose seven other lanes would be cleared and summed for nothing, which for
            // a block of order 500 meant moving 8 MB per assembly. contract_gathered keeps
            // the four partial sums of contract_group's lanes.
            const int l = dl[q0];
            const Mat *W = dense_weighted_product(ctx, w.dmats[l], m, nullptr, Zi, D, own, worker);
            double *wp = own.wpack->values;
            pack_sym(W, m, wp);
            for (int k = 0; k < t; ++k) {
                if (!w.dmats[k] || (!w.dsparse[k] && k < l)) continue;
                sum[0] = contract_gathered(w, k, wp);
                add_product_terms(terms, vl, dl.data() + q0, k, 1, sum);
            }
            return;
        }
        for (int g = 0; g < ng; ++g) {
            const Mat *W = dense_weighted_product(ctx, w.dmats[dl[q0 + g]], m, nullptr, Zi, D,
                                                  own, worker);
            pack_sym_stride(W, m, grp + g, GROUP); // into its lane of the group
        }
        // the unused lanes of a short group are summed but never read
        for (int g = ng; g < GROUP; ++g)
            for (size_t p = 0; p < P; ++p) grp[p * GROUP + g] = 0.0;
        const int last = dl[q0 + ng - 1];
        for (int k = 0; k < t; ++k) {
            if (!w.dmats[k]) continue;
            // pairs (k, l): every l of the group for a sparse k, l <= k for a dense one
            // (the dense pairs with l > k are those of A_k's own group)
            int nq = ng;
            if (!w.dsparse[k]) {
                if (k < dl[q0]) continue;
                if (k < last) {
                    nq = 0;
                    while (nq < ng && dl[q0 + nq] <= k) ++nq;
                }
            }
            contract_group(val, pos, w.pk_start[k], w.pk_end[k], grp, sum);
            add_product_terms(terms, vl, dl.data() + q0, k, nq, sum);
        }
    }, work);
}

// Step 5 for problems whose matrices all have packed forms: the packed W of a chunk
// of dense matrices side by side, then every matrix k contracted with all of them at
// once, the inner loop running over the chunk's matrices (contiguous) instead of
// gathering the positions of k again for every W. Each contraction keeps the four
// partial sums of contract_gathered in the same order, so every pair gets the same
// value bit for bit. False (nothing done) when a matrix lacks its packed form. A
// dense block takes the fused form above; a sparse block's products solve with its
// factor through the package's one work record, so they stay on the calling thread
// and only the contraction runs on the pool.
bool dense_pairs_gathered(AuglagContext &ctx, const HessianDest &d, int j, int t, int m,
                          const int *vl, AuglagWork &w, NgPeyton *R, const Mat *Zi,
                          const Mat *D) {
    for (int k = 0; k < t; ++k)
        if (w.dmats[k] && w.pk_start[k] < 0)
            return false;
    std::vector<int> &dl = w.dense_list;
    dl.clear();
    for (int l = 0; l < t; ++l)
        if (!w.dsparse[l]) dl.push_back(l);
    if (!R) {
        dense_pairs_grouped(ctx, d, j, t, m, vl, w, Zi, D);
        return true;
    }
    const int nd = (int)dl.size();
    const size_t P = (size_t)m * (m + 1) / 2;
    const int chunk = (int)std::max<size_t>(1, std::min<size_t>(nd, WCHUNK_BUDGET / P));
    if (w.wchunk.size() < P * chunk) w.wchunk.resize(P * chunk);
    double *wm = w.wchunk.data();
    const int *pos = w.pk_pos.data();
    const double *val = w.pk_val.data();
    for (int c0 = 0; c0 < nd; c0 += chunk) {
        const int nc = std::min(chunk, nd - c0);
        // the chunk's products, each packed and written into its column of the rows
        double *wp = w.wpack->values;
        for (int q = 0; q < nc; ++q) {
            const Mat *W = dense_weighted_product(ctx, w.dmats[dl[c0 + q]], m, R, Zi, D, w, 0);
            pack_sym(W, m, wp);
            for (size_t p = 0; p < P; ++p) wm[p * nc + q] = wp[p];
        }
        // Each matrix k is one piece: its pairs with the chunk are its own entries.
        const double contraction_work = 2.0 * (double)w.pk_pos.size() * nc;
        ThreadPool *contraction_pool = assembly_pool(ctx, d);
        const int contraction_threads = loop_threads(contraction_pool, contraction_work);
        for (int wk = 0; wk < contraction_threads; ++wk) {
            AuglagWork &own = worker_scratch(ctx, wk);
            if (own.wacc.size() < 4 * (size_t)chunk) own.wacc.resize(4 * (size_t)chunk);
        }
        const BlockTerms terms = block_terms(ctx, d, j, t, vl);
        parallel_for(contraction_pool, t, [&](int k, int worker) {
            if (!w.dmats[k]) return;
            AuglagWork &own = worker_scratch(ctx, worker);
            // pairs (k, l) of this chunk: every l for a sparse k, l <= k for a dense
            // one (the dense pairs with l > k belong to the chunk of A_k)
            int nq = nc;
            if (!w.dsparse[k]) {
                nq = 0;
                while (nq < nc && dl[c0 + nq] <= k) ++nq;
            }
            if (nq == 0) return;
            double *a0 = own.wacc.data(), *a1 = a0 + chunk, *a2 = a1 + chunk, *a3 = a2 + chunk;
            for (double *a : {a0, a1, a2, a3}) std::fill(a, a + nq, 0.0);
            const int from = w.pk_start[k], to = w.pk_end[k];
            int e = from;
            for (; e + 3 < to; e += 4)
                accumulate4(a0, a1, a2, a3, val + e, wm + (size_t)pos[e] * nc,
                            wm + (size_t)pos[e + 1] * nc, wm + (size_t)pos[e + 2] * nc,
                            wm + (size_t)pos[e + 3] * nc, nq);
            for (; e < to; ++e)
                accumulate1(a0, val[e], wm + (size_t)pos[e] * nc, nq);
            for (int q = 0; q < nq; ++q) a0[q] = (a0[q] + a1[q]) + (a2[q] + a3[q]);
            add_product_terms(terms, vl, dl.data() + c0, k, nq, a0);
        }, contraction_work);
    }
    return true;
}

// Storage the gathering of a block of order m with t matrices of `entries` entries in
// all may take, reserved before a parallel loop, so that no piece allocates.
void reserve_gather(AuglagWork &w, int m, int t, size_t entries) {
    if ((int)w.dmats.size() < t) {
        w.dmats.resize(t);
        w.dsparse.resize(t);
    }
    for (std::vector<int> *v : {&w.sp.pos, &w.sp.split, &w.sp.weight, &w.sp.r1, &w.sp.c1})
        v->reserve(t);
    for (std::vector<int> *v : {&w.sp.start, &w.sp.istart, &w.sp.xstart, &w.sp.run})
        v->reserve((size_t)t + 1);
    w.sp.v1.reserve(t);
    if (w.sp_q.size() < (size_t)t) w.sp_q.resize(t);
    for (std::vector<int> *v : {&w.sp.row, &w.sp.col}) v->reserve(entries);
    w.sp.val.reserve(entries);
    for (std::vector<int> *v : {&w.sp.idx, &w.sp.xrow, &w.sp.xcol}) v->reserve(2 * entries);
    w.sp.xval.reserve(2 * entries);
    if ((int)w.mark.size() < m) w.mark.assign(m, -1);
}

// Offset of first matrix s1's pair values in a block's slice of t matrices: the
// pairs (s1, s2), s2 >= s1, row after row.
size_t pair_row_start(int t, int s1) {
    return (size_t)s1 * t - (size_t)s1 * (s1 - 1) / 2;
}

// The batched blocks' pairs formed and added straight into the dense Newton matrix
// d, on the pool by runs of its rows; batch_small_blocks calls it when every block
// with terms is in the batch, of any size, and d is dense. A piece
// owns the rows of its run and forms, block after block, the pairs of the first
// matrices whose row (vl[s1]: a block's variable list is increasing) it owns, with the
// kernels of the block's own loop. Unlike forming every block's values in one piece
// and adding them in another, nothing one core wrote is read by another (on the
// truss problems the sum of the pieces' times grew with the threads: 0.45 ms of work
// on one took 0.9 ms on twelve), and each entry gets the terms of the blocks in block
// order, so the sums are those of the blocks' own loops to the bit. False when
// it does not apply (a block's variables not increasing, or a block that takes the
// index sets); nothing is added then.
bool fused_batched_rows(AuglagContext &ctx, const HessianDest &d, double total, int max_m,
                        int max_t, size_t max_entries) {
    AuglagWork &w = ctx.aw;
    const int nbatch = (int)w.batch_blocks.size();
    // each block's gathered arrays in the cache (gathered now when it lacks them)
    reserve_gather(w, max_m, max_t, max_entries);
    size_gathered(ctx);
    int table_m = 0; // largest order of a block that may take the single-entry tables
    for (int b = 0; b < nbatch; ++b) {
        const int j = w.batch_blocks[b];
        const int m = block_order(ctx, j);
        const int from = w.batch_mat_start[b], t = w.batch_mat_start[b + 1] - from;
        const int *vl = block_var_list(ctx, j);
        for (int k = 1; k < t; ++k)
            if (vl[k] <= vl[k - 1]) return false;
        for (int k = 0; k < t; ++k) {
            w.dmats[k] = w.batch_mats[from + k];
            w.dsparse[k] = 1;
        }
        const AuglagWork::GatheredBlock &g = w.gathered[j];
        if (!gathered_current(g, w, t)) gather_sparse_block(ctx, w, j, t, m);
        if (index_sets_pay(g.arrays, m, g.ns)) return false;
        if (single_entry_table_pays(m, t)) table_m = std::max(table_m, m);
    }
    ThreadPool *pool = assembly_pool(ctx, d);
    const int threads = loop_threads(pool, total);
    for (int wk = 0; wk < threads; ++wk) {
        AuglagWork &own = worker_scratch(ctx, wk);
        if (own.sp_q.size() < (size_t)max_t) own.sp_q.resize(max_t);
        reserve_rank_one_scratch(own, max_m);
        if (own.se_table.size() < (size_t)table_m * table_m)
            own.se_table.resize((size_t)table_m * table_m);
    }
    double *const *rows = d.H->rows;
    const int n = ctx.al.vars;
    // enough pieces for the pool to even out rows of uneven work; one when the work
    // is too small to share (every piece looks up its rows in every block)
    const int pieces = threads > 1 ? std::min(n, 8 * threads) : 1;
    parallel_for(pool, pieces, [&](int piece, int worker) {
        AuglagWork &own = worker_scratch(ctx, worker);
        double *q = own.sp_q.data();
        const int r0 = (int)((long long)n * piece / pieces);
        const int r1 = (int)((long long)n * (piece + 1) / pieces);
        for (int b = 0; b < nbatch; ++b) {
            const int j = w.batch_blocks[b];
            const int m = block_order(ctx, j);
            const int t = block_var_count(ctx, j);
            const int *vl = block_var_list(ctx, j);
            const int first = (int)(std::lower_bound(vl, vl + t, r0) - vl);
            const int last = (int)(std::lower_bound(vl + first, vl + t, r1) - vl);
            if (first == last) continue;
            const SparseGather &sp = w.gathered[j].arrays;
            const int ns = w.gathered[j].ns;
            const Mat *Zi = ctx.al.barrier->mats[j];
            const Mat *D = ctx.al.D->mats[j];
            for (int s1 = first; s1 < last; ++s1) {
                if (sp.run[s1] == ns) {
                    single_entry_first(D, Zi, sp, s1, ns, m, vl, own.se_table.data(), rows);
                    continue;
                }
                pair_values(D, Zi, sp, s1, ns, m, own, q);
                double *hk = rows[vl[s1]];
                for (int s2 = s1; s2 < ns; ++s2) hk[vl[s2]] += 2.0 * q[s2];
            }
        }
    }, total);
    for (int b = 0; b < nbatch; ++b) w.batched[w.batch_blocks[b]] = 1;
    return true;
}

// Dense blocks whose derivative matrices are all sparse are batched: their pairs are
// formed on the pool across the blocks instead of by one pool loop per block (the
// truss problems: dozens of blocks of order about 20, whose own loops cost more in
// waking threads than they gained). When every block with terms is of that kind
// and the destination is dense, fused_batched_rows forms and adds all of them at
// once, and true is returned. Otherwise the blocks whose own loop is small (at most
// 4 threads) have their pair values computed side by side, one block a piece, and
// the loop over the blocks adds a batched block's values in its turn, exactly the
// terms its own pair loop would add, so the answer does not change; a block that
// turns out to take the index-set formulation is left to that loop. Linear problems
// only (the derivative matrices are the model's own), and only when at least two
// blocks qualify.
bool batch_small_blocks(AuglagContext &ctx, const Vec *x, const HessianDest &d) {
    AuglagWork &w = ctx.aw;
    const int nb = ctx.al.mconstr;
    w.batched.assign(nb, 0);
    ThreadPool *pool = assembly_pool(ctx, d);
    if (!pool || nb < 2 || problem_is_bilinear(ctx)) return false;
    double total = 0.0;
    size_t max_entries = 0, values = 0;
    int max_t = 0, max_m = 0;
    // The blocks of sparse matrices only; with `any_size` false only those whose own
    // loop is small. True when every block with terms was taken.
    auto collect = [&](bool any_size) {
        w.batch_blocks.clear();
        w.batch_mat_start.clear();
        w.batch_mats.clear();
        w.batch_q_start.clear();
        total = 0.0;
        max_entries = values = 0;
        max_t = max_m = 0;
        bool every = true;
        for (int j = 0; j < nb; ++j) {
            const int m = block_order(ctx, j), t = block_var_count(ctx, j);
            if (m <= 0 || t == 0) continue;
            if (block_is_sparse(ctx, j)) {
                every = false;
                continue;
            }
            const int *vl = block_var_list(ctx, j);
            const size_t first = w.batch_mats.size();
            size_t entries = 0;
            bool all_sparse = true;
            for (int k = 0; k < t && all_sparse; ++k) {
                CoordMat *A = ctx.al.cb.block_derivative(ctx, x, j, vl[k]);
                all_sparse = A && derivative_is_sparse(A->count, m);
                if (!all_sparse) continue;
                entries += A->count;
                w.batch_mats.push_back(A);
            }
            // the estimate of sparse_pairs: about ten operations per entry and matrix
            const double work = 10.0 * (double)entries * t * 0.5;
            if (!all_sparse || (!any_size && loop_threads(pool, work) > 4)) {
                w.batch_mats.resize(first);
                every = false;
                continue;
            }
            w.batch_blocks.push_back(j);
            w.batch_mat_start.push_back((int)first);
            w.batch_q_start.push_back(values);
            values += (size_t)t * (t + 1) / 2;
            total += work;
            max_entries = std::max(max_entries, entries);
            max_t = std::max(max_t, t);
            max_m = std::max(max_m, m);
        }
        w.batch_mat_start.push_back((int)w.batch_mats.size());
        return every;
    };
    // Blocks of any size go to the fused rows when every block qualifies (the truss
    // problems with blocks of 200 matrices: one loop on the pool instead of one per
    // block); otherwise only the small blocks are batched, their values apart.
    if (d.kind == HESS_DENSE && collect(true) && w.batch_blocks.size() >= 2 &&
        fused_batched_rows(ctx, d, total, max_m, max_t, max_entries))
        return true;
    collect(false);
    const int nbatch = (int)w.batch_blocks.size();
    if (nbatch < 2) return false;
    if (w.batch_q.size() < values) w.batch_q.resize(values);
    const int threads = loop_threads(pool, total);
    for (int wk = 0; wk < threads; ++wk) {
        AuglagWork &own = worker_scratch(ctx, wk);
        reserve_gather(own, max_m, max_t, max_entries);
        reserve_rank_one_scratch(own, max_m);
    }
    for (int b = 0; b < nbatch; ++b) w.batched[w.batch_blocks[b]] = 1;
    size_gathered(ctx);
    parallel_for(pool, nbatch, [&](int b, int worker) {
        const int j = w.batch_blocks[b];
        const int m = block_order(ctx, j);
        const int from = w.batch_mat_start[b], t = w.batch_mat_start[b + 1] - from;
        AuglagWork &own = worker_scratch(ctx, worker);
        for (int k = 0; k < t; ++k) {
            own.dmats[k] = w.batch_mats[from + k];
            own.dsparse[k] = 1;
        }
        const int ns = gather_sparse_block(ctx, own, j, t, m);
        if (index_sets_pay(own.sp, m, ns)) {
            w.batched[j] = 0; // its own loop takes the index sets
            return;
        }
        const Mat *Zi = ctx.al.barrier->mats[j];
        const Mat *D = ctx.al.D->mats[j];
        double *q = w.batch_q.data() + w.batch_q_start[b];
        for (int s1 = 0; s1 < ns; ++s1)
            pair_values(D, Zi, own.sp, s1, ns, m, own, q + pair_row_start(ns, s1) - s1);
    }, total);
    return false;
}

// The terms of a batched block j from its pair values, in the order of its own loop.
void add_batched_block(AuglagContext &ctx, const HessianDest &d, int j) {
    AuglagWork &w = ctx.aw;
    const int b = (int)(std::lower_bound(w.batch_blocks.begin(), w.batch_blocks.end(), j) -
                        w.batch_blocks.begin());
    const int t = block_var_count(ctx, j);
    const int *vl = block_var_list(ctx, j);
    const BlockTerms bt = block_terms(ctx, d, j, t, vl);
    const double *q = w.batch_q.data() + w.batch_q_start[b];
    for (int s1 = 0; s1 < t; ++s1) {
        const double *row = q + pair_row_start(t, s1) - s1;
        if (bt.kind == HESS_DENSE) {
            const int vk = vl[s1];
            double *hk = bt.rows[vk];
            for (int s2 = s1; s2 < t; ++s2) add_dense_term(bt.rows, hk, vk, vl[s2], 2.0 * row[s2]);
        } else {
            for (int s2 = s1; s2 < t; ++s2) add_term(bt, s1, s2, 2.0 * row[s2]);
        }
    }
}

// First-derivative terms of block j into the destination: the sparse pairs, then
// each dense matrix's product contracted with all its pairs.
void block_hessian_terms(AuglagContext &ctx, const Vec *x, int j, const HessianDest &d) {
    const int m = block_order(ctx, j);
    const int t = block_var_count(ctx, j);
    if (m <= 0 || t == 0) return;
    const int *vl = block_var_list(ctx, j);
    AuglagWork &w = work_for(ctx, m, t);
    const bool linear = !problem_is_bilinear(ctx);

    const int nsparse = gather_block_derivatives(ctx, x, j, t, m, vl, w);
    if (d.kind == HESS_STRUCTURE) {
        // The structure pass needs only where the terms go: every pair of the
        // block's matrices has one (the ordering reads the pattern, never the
        // values), so the products are not formed, and the row of each variable
        // gets all the block's variables in one merge.
        std::vector<int> &cols = w.sp_var;
        cols.clear();
        for (int k = 0; k < t; ++k)
            if (w.dmats[k]) cols.push_back(vl[k]);
        std::sort(cols.begin(), cols.end());
        for (int v : cols) sp_merge_row(d.S, v, cols.data(), (int)cols.size());
        return;
    }
    NgPeyton *R = block_is_sparse(ctx, j) ? ctx.al.sparse_records[j] : nullptr;
    const Mat *Zi = nullptr; // full Z^-1
    const Mat *D = nullptr;  // full D
    block_inverse_and_weight(ctx, j, m, nsparse, R, &Zi, &D);

    if (nsparse > 0) sparse_pairs(ctx, d, j, t, m, vl, w, Zi, D);
    if (nsparse == t) return;

    // Step 5: each dense matrix A_l pays once for W = D A_l Z^-1, contracted with
    // its pairs.
    if (linear) {
        gather_packed(w, t);
        if (dense_pairs_gathered(ctx, d, j, t, m, vl, w, R, Zi, D))
            return;
    }
    const BlockTerms terms = block_terms(ctx, d, j, t, vl);
    for (int l = 0; l < t; ++l) {
        if (w.dsparse[l]) continue;
        const Mat *W = dense_weighted_product(ctx, w.dmats[l], m, R, Zi, D, w, 0);
        const double *wp = nullptr;
        if (linear) {
            pack_sym(W, m, w.wpack->values);
            wp = w.wpack->values;
        }
        for (int k = 0; k < t; ++k) {
            if (k < l && !w.dsparse[k]) continue; // dense pair already done by A_k
            const CoordMat *Ak = w.dmats[k];
            if (!Ak) continue;
            double q = (wp && w.pk_start[k] >= 0) ? contract_gathered(w, k, wp)
                                                  : contract(Ak, W, wp);
            add_term(terms, k < l ? k : l, k < l ? l : k, 2.0 * q);
        }
    }
}

} // namespace

bool derivative_is_sparse(int count, int m) { return count <= m / 2.0 || count <= 15; }

void hess_add_block(AuglagContext &ctx, const HessianDest *d, int j, int t, int k, int l, int var_k, int var_l,
                    double a) {
    add_term(block_terms(ctx, *d, j, t, nullptr), k, l, var_k, var_l, a);
}

// ---------------------------------------------------------------- Hessian

namespace {
// Every contribution of the Hessian at x into the destination d.
void add_hessian_terms(AuglagContext &ctx, const Vec *x, HessianDest &d);

// Clears the dense Newton matrix of the step before, in bands of rows on the pool
// when there is one: its pages are in place, and clearing a matrix of order 1106
// (10 MB) took a millisecond on the calling thread, more than the rest of theta3's
// assembly on fifteen threads.
void zero_newton_matrix(ThreadPool *pool, Mat *H) {
    const int n = H->m, band = 64;
    parallel_for(pool, (n + band - 1) / band, [&](int b, int) {
        const int r1 = std::min(n, (b + 1) * band);
        for (int r = b * band; r < r1; ++r)
            std::memset(H->rows[r], 0, (size_t)n * sizeof(double));
    }, 0.25 * (double)n * n);
}

} // namespace

void *auglag_hessian(AuglagContext &ctx, const Vec *x, void *Hin, NgPeyton *R) {
    prepare_workers(ctx);
    double t0 = clock_seconds();
    const int n = ctx.al.vars;

    HessianDest d = {};
    void *result = Hin;
    if (ctx.sparse_chol.hessian_mode == 1) {
        Mat *H = static_cast<Mat *>(Hin);
        const bool created = !H;
        // A new matrix is zeroed here although it comes zeroed: the first write of a
        // page faults it in, and from the pool's threads at once those faults queue
        // on the page-table locks (theta3 on 15 threads: 40 ms more than on one,
        // with one Hessian formed in the run); from this thread they cost 1 ms.
        if (!H) m_zero(H = m_get(n, n));
        else if (H->m == n && H->n == n) zero_newton_matrix(ctx.pool, H);
        else m_zero(H = m_resize(H, n, n));
        d.kind = HESS_DENSE;
        d.H = H;
        result = H;
        try {
            add_hessian_terms(ctx, x, d);
        } catch (...) {
            if (created) m_free(H);
            throw;
        }
        ctx.timers.heval += clock_seconds() - t0;
        return result;
    } else if (R) {
        clear_values(R);
        d.kind = HESS_NUMERIC;
        d.anz = R->anz;
    } else {
        d.kind = HESS_STRUCTURE;
        // The count vectors belong to the run (released by the clean-up); the
        // structure belongs to the caller only once it is returned.
        iv_free(ctx.al.count_triplet);
        iv_free(ctx.al.count_outer);
        iv_free(ctx.al.count_block);
        ctx.al.count_triplet = nullptr;
        ctx.al.count_outer = nullptr;
        ctx.al.count_block = nullptr;
        ctx.al.count_triplet = iv_get(ctx.al.constr + 1);
        ctx.al.count_outer = iv_get(ctx.al.constr + 1);
        ctx.al.count_block = iv_get(ctx.al.mconstr);
        d.S = sp_get(n, n, 5);
        result = d.S;
        try {
            add_hessian_terms(ctx, x, d);
            // The pattern holds every diagonal entry, also where no term puts one (a
            // quadratic objective with off-diagonal entries only, a variable of the
            // objective alone): the factorization needs a pivot in each row, and the
            // numeric pass leaves those entries at zero for the Newton method's
            // shift to fill.
            for (int r = 0; r < n; ++r) sp_add(d.S, r, r, 0.0);
        } catch (...) {
            sp_free(d.S);
            throw;
        }
        ctx.timers.heval += clock_seconds() - t0;
        return result;
    }

    add_hessian_terms(ctx, x, d);
    ctx.timers.heval += clock_seconds() - t0;
    return result;
}

namespace {

void add_hessian_terms(AuglagContext &ctx, const Vec *x, HessianDest &d) {
    const ProblemCallbacks &cb = ctx.al.cb;
    ctx.aw.index_blocks = 0;
    add_triplets(ctx, d, cb.obj_hessian ? cb.obj_hessian(ctx) : nullptr, 1.0, 0);

    for (int i = 0; i < ctx.al.constr; ++i) {
        double pi = ctx.al.p->values[i], ui = ctx.al.u->values[i];
        double t = cb.lin_value(ctx, x, i) / pi;
        double h = phi_curv(t) * (1.0 / pi) * ui;
        add_outer(ctx, d, cb.lin_gradient(ctx, x, i), h, i);
        double s = phi_slope(t) * ui;
        if (!cb.lin_hessian) {
            if (d.kind == HESS_STRUCTURE) ctx.al.count_triplet->values[i + 1] = 0;
            continue;
        }
        if (d.kind == HESS_DENSE) {
            cb.lin_hessian(ctx, x, i, d.H, s); // adds its term itself
        } else {
            add_triplets(ctx, d, cb.lin_hessian(ctx, x, i, nullptr, 0.0), s, i + 1);
        }
    }

    const bool bilinear = problem_is_bilinear(ctx);
    if (d.kind != HESS_STRUCTURE && batch_small_blocks(ctx, x, d)) return;
    for (int j = 0; j < ctx.al.mconstr; ++j) {
        if (d.kind != HESS_STRUCTURE && ctx.aw.batched[j]) {
            add_batched_block(ctx, d, j);
            continue;
        }
        block_hessian_terms(ctx, x, j, d);
        if (bilinear) bilinear_hessian_terms(ctx, x, j, &d);
        if (d.kind == HESS_STRUCTURE) {
            int t = block_var_count(ctx, j);
            ctx.al.count_block->values[j] = t * t;
        }
    }
}

} // namespace

// ---------------------------------------------------------------- maps

namespace {

// 0-based position of (r, c) in the record's value array. The record's rows are
// the rows of the ordered structure; a missing entry means the pattern changed.
int record_pos(const NgPeyton *R, int r, int c) {
    int lo = R->xadj[r] - 1, hi = R->xadj[r + 1] - 2;
    int key = c + 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int col = R->adj[mid];
        if (col == key) return mid;
        if (col < key) lo = mid + 1;
        else hi = mid - 1;
    }
    ERR_RAISE(ERR_HESSIAN_STRUCTURE, "auglag_hessian_map");
}

void map_triplets(const NgPeyton *R, const CoordMat *T, IntVec *list) {
    if (!T) return;
    int p = 0;
    for (int e = 0; e < T->count; ++e) {
        int r = T->row[e] - 1, c = T->col[e] - 1;
        list->values[p++] = record_pos(R, r, c);
        if (r != c) list->values[p++] = record_pos(R, c, r);
    }
}

} // namespace

void auglag_hessian_map(AuglagContext &ctx, const Vec *x, const SparseMat *S, const NgPeyton *R) {
    (void)S; // positions are searched in the record's own copy of the structure
    const ProblemCallbacks &cb = ctx.al.cb;
    if (!ctx.al.count_triplet || !ctx.al.count_outer || !ctx.al.count_block)
        ERR_RAISE(ERR_NULL, "auglag_hessian_map");

    aiv_free(ctx.al.map_triplet);
    aiv_free(ctx.al.map_outer);
    aiv_free(ctx.al.map_block);
    ctx.al.map_triplet = aiv_get2(ctx.al.count_triplet);
    ctx.al.map_outer = aiv_get2(ctx.al.count_outer);
    ctx.al.map_block = aiv_get2(ctx.al.count_block);

    map_triplets(R, cb.obj_hessian ? cb.obj_hessian(ctx) : nullptr, ctx.al.map_triplet->lists[0]);

    for (int i = 0; i < ctx.al.constr; ++i) {
        cb.lin_value(ctx, x, i); // evaluated for the callbacks' sake; the value is not used
        const SparseVec *gr = cb.lin_gradient(ctx, x, i);
        int cnt = gr ? gr->count : 0;
        int *out = ctx.al.map_outer->lists[i + 1]->values;
        for (int a = 0; a < cnt; ++a)
            for (int b = 0; b < cnt; ++b)
                out[a * cnt + b] = record_pos(R, gr->indices[a], gr->indices[b]);
        if (cb.lin_hessian)
            map_triplets(R, cb.lin_hessian(ctx, x, i, nullptr, 0.0), ctx.al.map_triplet->lists[i + 1]);
    }

    for (int j = 0; j < ctx.al.mconstr; ++j) {
        int t = block_var_count(ctx, j);
        if (t == 0) continue;
        const int *vl = block_var_list(ctx, j);
        int *out = ctx.al.map_block->lists[j]->values;
        for (int k = 0; k < t; ++k)
            for (int l = 0; l < t; ++l) out[k * t + l] = record_pos(R, vl[k], vl[l]);
    }

    iv_free(ctx.al.count_triplet);
    iv_free(ctx.al.count_outer);
    iv_free(ctx.al.count_block);
    ctx.al.count_triplet = ctx.al.count_outer = ctx.al.count_block = nullptr;
}

// ---------------------------------------------------------------- Hessian-vector product

namespace {

// A dense block whose derivative matrices are sparse (the theta and max-cut
// problems: unit diagonals, e_i e_j' + e_j e_i') takes its product without the two
// m x m matrix products. With E = sum_k v_k A_k, U = E Z^-1 is one axpy of a row of
// Z^-1 per expanded entry of E, and an entry of W = D E Z^-1 = D U is the dot of row
// a of D with row b of U' (U is transposed once, so that both rows are contiguous):
//   cost ~ m (nnz(E) + 2 nnz(A)) + 2 m^2 against the 4 m^3 of the dense products,
// with nnz counted over both triangles. The dense products run at a higher speed
// per operation, hence the margin: the sparse form is taken when nnz(E) + 2 nnz(A)
// is below m^2 / SPARSE_PRODUCT_MARGIN.
const double SPARSE_PRODUCT_MARGIN = 2.0;

// Rows r0 .. r1 - 1 of P = E M, for E = sum_k v_k A_k over the block's sparse
// derivative matrices (w.dmats) and a full symmetric M: zeroed, then every expanded
// entry (r, c) of E whose row lies in the range adds its multiple of row c of M, in
// the order of the matrices and their entries, the entry before its mirror, whatever
// the range, so that every row gets the same sums however the rows are split.
void sparse_times_full_rows(const AuglagWork &w, int t, const int *vl, const double *vv,
                            const Mat *M, int m, Mat *P, int r0, int r1) {
    for (int r = r0; r < r1; ++r)
        for (int c = 0; c < m; ++c) P->rows[r][c] = 0.0;
    for (int k = 0; k < t; ++k) {
        const CoordMat *A = w.dmats[k];
        const double s = vv[vl[k]];
        if (!A || s == 0.0) continue;
        for (int e = 0; e < A->count; ++e) {
            const int r = A->row[e], c = A->col[e];
            const double a = s * A->values[e];
            if (r >= r0 && r < r1) lane_axpy(P->rows[r], a, M->rows[c], m);
            if (r != c && c >= r0 && c < r1) lane_axpy(P->rows[c], a, M->rows[r], m);
        }
    }
}

// P = E M (above), on the pool by bands of rows of P when the work pays for it.
const int HESSVEC_BAND = 16;

void sparse_times_full(ThreadPool *pool, const AuglagWork &w, int t, const int *vl,
                       const double *vv, const Mat *M, int m, Mat *P, long long entries) {
    const double work = 2.0 * (double)entries * m;
    if (loop_threads(pool, work) <= 1) {
        sparse_times_full_rows(w, t, vl, vv, M, m, P, 0, m);
        return;
    }
    parallel_for(pool, (m + HESSVEC_BAND - 1) / HESSVEC_BAND, [&](int b, int) {
        const int r0 = b * HESSVEC_BAND;
        sparse_times_full_rows(w, t, vl, vv, M, m, P, r0, std::min(m, r0 + HESSVEC_BAND));
    }, work);
}

// V = (E Z^-1)' through U = E Z^-1 (in U).
void sparse_right_product(ThreadPool *pool, const Mat *Zi, int m, const AuglagWork &w, int t,
                          const int *vl, const double *vv, Mat *U, Mat *V, long long entries) {
    sparse_times_full(pool, w, t, vl, vv, Zi, m, U, entries);
    const int TILE = 32;
    parallel_for(pool, (m + TILE - 1) / TILE, [&](int band, int) {
        const int r0 = band * TILE, r1 = r0 + TILE < m ? r0 + TILE : m;
        for (int c0 = 0; c0 < m; c0 += TILE) {
            const int c1 = c0 + TILE < m ? c0 + TILE : m;
            for (int r = r0; r < r1; ++r)
                for (int c = c0; c < c1; ++c) V->rows[c][r] = U->rows[r][c];
        }
    }, (double)m * m);
}

// The terms of dense block j for sparse derivative matrices (w.dmats, see above):
// y_k += 2 <sym(D E Z^-1), A_k>. With a pool the products by bands of rows and the
// terms by runs of matrices (each writes its own y_k), with the sums of one thread.
void sparse_block_hessvec(AuglagContext &ctx, int j, int m, int t, const int *vl,
                          const double *vv, const AuglagWork &w, double *yv,
                          long long entries_v, long long entries) {
    ctx.al.work1 = m_resize3(ctx.al.work1, m, m);
    ctx.al.work2 = m_resize3(ctx.al.work2, m, m);
    Mat *V = ctx.al.work2;
    sparse_right_product(ctx.pool, ctx.al.barrier->mats[j], m, w, t, vl, vv, ctx.al.work1, V,
                         entries_v);
    const Mat *D = ctx.al.D->mats[j];
    // a piece is a run of matrices: one of a few entries is a fraction of a microsecond
    const int RUN = 64;
    parallel_for(ctx.pool, (t + RUN - 1) / RUN, [&](int piece, int) {
        const int k1 = std::min(t, (piece + 1) * RUN);
        for (int k = piece * RUN; k < k1; ++k) {
            const CoordMat *A = w.dmats[k];
            if (!A) continue;
            double q = 0.0;
            for (int e = 0; e < A->count; ++e) {
                const int r = A->row[e], c = A->col[e];
                // W_rc + W_cr, halved on the diagonal (as contract reads W)
                const double wrc = lane_dot(D->rows[r], V->rows[c], m);
                q += A->values[e] * (r == c ? wrc : wrc + lane_dot(D->rows[c], V->rows[r], m));
            }
            yv[vl[k]] += 2.0 * q;
        }
    }, 2.0 * (double)entries * m);
}

// Entries of the derivative matrices of the block (w.dmats) expanded to both
// triangles; with `vv`, only those of the variables with a nonzero entry of v.
long long expanded_entries(const AuglagWork &w, int t, const int *vl, const double *vv) {
    long long c = 0;
    for (int k = 0; k < t; ++k) {
        const CoordMat *A = w.dmats[k];
        if (!A || (vv && vv[vl[k]] == 0.0)) continue;
        for (int e = 0; e < A->count; ++e) c += A->row[e] == A->col[e] ? 1 : 2;
    }
    return c;
}

} // namespace

void auglag_hessian_vector(AuglagContext &ctx, const Vec *x, const Vec *v, Vec *y) {
    double t0 = clock_seconds();
    const ProblemCallbacks &cb = ctx.al.cb;
    v_zero(y);
    double *yv = y->values;
    const double *vv = v->values;

    const CoordMat *Q = cb.obj_hessian ? cb.obj_hessian(ctx) : nullptr;
    if (Q) {
        for (int e = 0; e < Q->count; ++e) {
            int r = Q->row[e] - 1, c = Q->col[e] - 1;
            double a = Q->values[e];
            yv[c] += a * vv[r];
            if (r != c) yv[r] += a * vv[c];
        }
    }

    for (int i = 0; i < ctx.al.constr; ++i) {
        double pi = ctx.al.p->values[i], ui = ctx.al.u->values[i];
        double t = cb.lin_value(ctx, x, i) / pi;
        double h = phi_curv(t) * (1.0 / pi) * ui;
        const SparseVec *gr = cb.lin_gradient(ctx, x, i);
        if (h != 0.0 && gr) {
            double s = spv_dot(gr->count, gr->indices, gr->values, v);
            for (int e = 0; e < gr->count; ++e) yv[gr->indices[e]] += h * s * gr->values[e];
        }
        const CoordMat *T = cb.lin_hessian ? cb.lin_hessian(ctx, x, i, nullptr, 0.0) : nullptr;
        if (T) {
            double s = phi_slope(t) * ui;
            for (int e = 0; e < T->count; ++e) {
                int r = T->row[e] - 1, c = T->col[e] - 1;
                double a = s * T->values[e];
                yv[c] += a * vv[r];
                if (r != c) yv[r] += a * vv[c];
            }
        }
    }

    const bool bilinear = problem_is_bilinear(ctx);
    for (int j = 0; j < ctx.al.mconstr; ++j) {
        const int m = block_order(ctx, j);
        const int t = block_var_count(ctx, j);
        if (m <= 0 || t == 0) continue;
        const int *vl = block_var_list(ctx, j);
        AuglagWork &w = work_for(ctx, m, t);

        // The derivative matrices once per block (the contraction below reads them too).
        for (int k = 0; k < t; ++k) w.dmats[k] = cb.block_derivative(ctx, x, j, vl[k]);
        if (!bilinear && !block_is_sparse(ctx, j)) {
            const long long used = expanded_entries(w, t, vl, vv);
            const long long all = expanded_entries(w, t, vl, nullptr);
            if ((double)(used + 2 * all) * SPARSE_PRODUCT_MARGIN < (double)m * m) {
                sparse_block_hessvec(ctx, j, m, t, vl, vv, w, yv, used, all);
                continue;
            }
        }
        // A sparse block with sparse derivative matrices forms B = E D (below) by
        // one axpy of a row of D per expanded entry of E instead of a dense product.
        const bool sparse_left = !bilinear && block_is_sparse(ctx, j) &&
                                 (double)expanded_entries(w, t, vl, vv) * SPARSE_PRODUCT_MARGIN < (double)m * m;

        // E = sum_k v_k A_jk
        const Mat *E = nullptr;
        if (sparse_left) {
            // E is not needed as a matrix
        } else if (!bilinear) {
            E = cb.block_value(ctx, v, j, 0.0).dense;
        } else {
            w.work3 = m_resize_zero(w.work3, m, m);
            zero_square(w.work3, m);
            for (int k = 0; k < t; ++k) {
                const CoordMat *A = w.dmats[k];
                if (A && vv[vl[k]] != 0.0) scatter_add(w.work3, A, vv[vl[k]]);
            }
            E = w.work3;
        }

        double one = 1.0, zero = 0.0;
        ctx.al.work1 = m_resize3(ctx.al.work1, m, m);
        ctx.al.work2 = m_resize3(ctx.al.work2, m, m);
        const Mat *W;
        if (!block_is_sparse(ctx, j)) {
            // T = E Z^-1 into work1, W = D T into work2
            const Mat *Zi = ctx.al.barrier->mats[j];
            dgemm("N", "N", &m, &m, &m, &one, Zi->base, &m, E->base, &m, &zero,
                  ctx.al.work1->base, &m);
            dgemm("N", "N", &m, &m, &m, &one, ctx.al.work1->base, &m, ctx.al.D->mats[j]->base, &m,
                  &zero, ctx.al.work2->base, &m);
            W = ctx.al.work2;
        } else {
            // B = E D into work2, then Z^-1 B = W^T into work1 (only the symmetric
            // part of W is used).
            unpack_symmetric(ctx.al.D->mats[j], m, ctx.al.work1);
            if (sparse_left) {
                sparse_times_full(nullptr, w, t, vl, vv, ctx.al.work1, m, ctx.al.work2, 0);
            } else {
                dgemm("N", "N", &m, &m, &m, &one, ctx.al.work1->base, &m, E->base, &m, &zero,
                      ctx.al.work2->base, &m);
            }
            double ts = clock_seconds();
            SolveMatrix(ctx.sparse_chol, ctx.al.sparse_records[j], ctx.al.work2, ctx.al.work1);
            ctx.timers.heval_sparse += clock_seconds() - ts;
            W = ctx.al.work1;
        }
        const double *wp = nullptr;
        if (!bilinear) {
            pack_sym(W, m, w.wpack->values);
            wp = w.wpack->values;
        }
        for (int k = 0; k < t; ++k) {
            const CoordMat *A = w.dmats[k];
            if (A) yv[vl[k]] += 2.0 * contract(A, W, wp);
        }
        if (bilinear) bilinear_hessvec_terms(ctx, x, j, v, y);
    }
    ctx.timers.heval += clock_seconds() - t0;
}

} // namespace pbm
