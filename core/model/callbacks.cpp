// The nine problem callbacks: objective, linear constraints and matrix blocks
// with their derivatives, evaluated on the solve's problem model.
#include "core/model/callbacks.h"

#include <algorithm>

#include "base/errors.h"
#include "core/model/model_context.h"
#include "linalg/vecops.h"

namespace pbm {

namespace {

// Weight of a matrix of index `idx` at x, the constant term taking `c`.
inline double matrix_weight(int idx, const double *x, double c) {
    // Matrix indices count from 1 with 0 kept for the constant term, so index 3 reads x[2].
    // Passing c = 0 drops the constant term from the sum.
    return idx == 0 ? c : x[idx - 1];
}

// Weight of bilinear term u: x_i*x_j, halved for i = j (the model stores those
// terms doubled, so every term contributes x_i*x_j*K in the caller's terms).
inline double term_weight(const ProblemModel &M, int u, const double *x) {
    const int i = M.ki_idx[u], j = M.kj_idx[u];
    double w = x[i - 1] * x[j - 1];
    // With x_i = 3 and i = j, w is 9 and the result 4.5; times the stored 2K that gives 9K, which
    // is x_i squared times K.
    return i == j ? 0.5 * w : w;
}

// Builds the pattern of the objective gradient: the objective's nonzeros and both
// indices of every quadratic entry, in increasing order.
void build_gradient_pattern(ProblemModel &M) {
    // The scans below take any position above zero as part of the pattern, so they rely on this
    // vector starting out zeroed. It stays in the model as the dense scratch of obj_gradient.
    Vec *work = v_get(M.vars);
    M.grad_work = work;
    for (int e = 0; e < M.obj->count; ++e) work->values[M.obj->indices[e]] = 1.0;
    const CoordMat *q = M.quad;
    for (int e = 0; e < q->count; ++e) {
        // Quadratic entries count rows and columns from 1, while the linear objective's indices
        // above count from 0.
        work->values[q->row[e] - 1] = 1.0;
        work->values[q->col[e] - 1] = 1.0;
    }
    int count = 0;
    for (int j = 0; j < M.vars; ++j)
        if (work->values[j] > 0.0) ++count;
    SparseVec *p = spv2_get(count);
    M.grad_pattern = p;
    int e = 0;
    for (int j = 0; j < M.vars; ++j)
        if (work->values[j] > 0.0) p->indices[e++] = j;
}

} // namespace

// Sums the linear part and half of x'Qx, where Q is symmetric and each off-diagonal pair is stored
// once. At x = (3, 2), an entry of 4 at (1,1) adds 18, half of 36, and an entry of 4 at (1,2) adds
// the full 24.
double obj_value(ModelContext &ctx, const Vec *x) {
    const ProblemModel &M = ctx.model;
    const double *xv = x->values;
    double f = 0.0;
    for (int e = 0; e < M.obj->count; ++e) f += M.obj->values[e] * xv[M.obj->indices[e]];
    if (M.quad) {
        const CoordMat *q = M.quad;
        for (int e = 0; e < q->count; ++e) {
            const int r = q->row[e], s = q->col[e];
            double term = q->values[e] * xv[r - 1] * xv[s - 1];
            f += r == s ? 0.5 * term : term;
        }
    }
    return f;
}

// The result belongs to the model and must not be freed by the caller. Without a quadratic part it
// is the objective vector itself; otherwise it is one cached vector that the next call overwrites.
SparseVec *obj_gradient(ModelContext &ctx, const Vec *x) {
    ProblemModel &M = ctx.model;
    if (!M.quad) return M.obj;
    // The pattern depends on the stored entries and not on x, so it is built once. Positions that
    // happen to be zero at this x stay in it.
    if (!M.grad_pattern) build_gradient_pattern(M);
    double *w = M.grad_work->values;
    SparseVec *p = M.grad_pattern;
    const double *xv = x->values;
    // Clearing only the pattern's positions is enough, because every write below lands on one of
    // them.
    for (int e = 0; e < p->count; ++e) w[p->indices[e]] = 0.0;
    for (int e = 0; e < M.obj->count; ++e) w[M.obj->indices[e]] = M.obj->values[e];
    const CoordMat *q = M.quad;
    for (int e = 0; e < q->count; ++e) {
        const int r = q->row[e], s = q->col[e];
        const double v = q->values[e];
        w[r - 1] += v * xv[s - 1];
        // An off-diagonal entry v stands for v*x_r*x_s and feeds both partials. A diagonal one
        // stands for half of v*x_r squared, whose derivative v*x_r was already added in full
        // above.
        if (r != s) w[s - 1] += v * xv[r - 1];
    }
    for (int e = 0; e < p->count; ++e) p->values[e] = w[p->indices[e]];
    return p;
}

// Constant in x, and null when the objective is purely linear.
CoordMat *obj_hessian(ModelContext &ctx) { return ctx.model.quad; }

double lin_value(ModelContext &ctx, const Vec *x, int i) {
    const ProblemModel &M = ctx.model;
    const SparseVec *row = M.lin_rows[i];
    return spv_dot(row->count, row->indices, row->values, x) - M.ci[i];
}

// The gradient of a linear row is the row itself, handed out without a copy, so a caller that
// changes it changes the constraint.
SparseVec *lin_gradient(ModelContext &ctx, const Vec *x, int i) {
    (void)x;
    return ctx.model.lin_rows[i];
}

CoordMat *lin_hessian(ModelContext &ctx, const Vec *x, int i, Mat *dense_h, double coef) {
    (void)ctx;
    (void)x;
    (void)i;
    (void)dense_h;
    (void)coef;
    return nullptr;
}

// Accumulates c times the constant matrix, the x-weighted matrices and the bilinear terms of block
// k. Exactly one member of the result is set, and it points to storage that a later call reuses.
BlockValue block_value(ModelContext &ctx, const Vec *x, int k, double c) {
    ProblemModel &M = ctx.model;
    const double *xv = x->values;
    const int ms = M.mat_start->values[k], me = M.mat_start->values[k + 1];
    // The bilinear offsets are read only when such terms exist; otherwise the range 0 to 0 leaves
    // both bilinear loops empty.
    const int bs = M.has_bilinear ? M.bil_start->values[k] : 0;
    const int be = M.has_bilinear ? M.bil_start->values[k + 1] : 0;
    BlockValue result = {nullptr, nullptr};

    NgPeyton *rec = M.block_records[k];
    // A call with c = 0 takes the dense path even for a block that has a sparse record.
    if (rec && c != 0.0) {
        clear_values(rec);
        for (int t = ms; t < me; ++t) {
            const CoordMat *A = M.mats[t];
            const double w = matrix_weight(M.ai_idx[t], xv, c);
            for (int e = 0; e < A->count; ++e)
                add_symmetric_entry(rec, A->row[e], A->col[e], w * A->values[e]);
        }
        for (int u = bs; u < be; ++u) {
            const CoordMat *K = M.terms[u];
            const double w = term_weight(M, u, xv);
            for (int e = 0; e < K->count; ++e)
                add_symmetric_entry(rec, K->row[e], K->col[e], w * K->values[e]);
        }
        // Must follow both loops, since it passes on the accumulated values.
        EnterNumbers(ctx.sparse_chol, nullptr, rec);
        result.sparse = rec;
        return result;
    }

    const int m = M.msizes[k];
    // All blocks share this one work matrix, so a dense result lasts only until the next dense
    // evaluation.
    M.dense_work = m_resize_zero(M.dense_work, m, m);
    Mat *W = M.dense_work;
    const int mode = M.block_storage_mode;
    // Modes 2, 4 and above fill both triangles; modes 3, 1 and below get only the triangle in
    // which the entries are stored.
    const bool mirror = mode > 1 && mode != 3;
    for (int t = ms; t < me; ++t) {
        const CoordMat *A = M.mats[t];
        const double w = matrix_weight(M.ai_idx[t], xv, c);
        if (A->full && mirror) {
            // both triangles at once; a zero of the copy adds nothing
            for (int r = 0; r < m; ++r) raw_axpy(W->rows[r], w, A->full + (size_t)r * m, m);
            continue;
        }
        for (int e = 0; e < A->count; ++e) {
            const int r = A->row[e], s = A->col[e];
            const double v = w * A->values[e];
            W->rows[r][s] += v;
            if (r != s && mirror) W->rows[s][r] += v;
        }
    }
    for (int u = bs; u < be; ++u) {
        const CoordMat *K = M.terms[u];
        const double w = term_weight(M, u, xv);
        for (int e = 0; e < K->count; ++e) {
            const int r = K->row[e], s = K->col[e];
            const double v = w * K->values[e];
            W->rows[r][s] += v;
            if (r != s && mirror) W->rows[s][r] += v;
        }
    }
    result.dense = W;
    return result;
}

// Returns the derivative of block k by variable j, counted from 0, or null when the block does not
// depend on it. Without bilinear terms this is the stored matrix itself; with them, a per-variable
// matrix whose values are rewritten on each call.
CoordMat *block_derivative(ModelContext &ctx, const Vec *x, int k, int j) {
    ProblemModel &M = ctx.model;
    const int a = j + 1;
    const int ms = M.mat_start->values[k], me = M.mat_start->values[k + 1];
    if (!M.has_bilinear) {
        // First matrix of the block with index a (mat_lookup: sorted by index).
        auto lo = std::lower_bound(M.mat_lookup.begin() + ms, M.mat_lookup.begin() + me, a,
                                   [&M](int t, int key) { return M.ai_idx[t] < key; });
        if (lo == M.mat_lookup.begin() + me || M.ai_idx[*lo] != a) return nullptr;
        return M.mats[*lo];
    }
    const IntVec *vl = M.block_vars[k];
    const int *begin = vl->values;
    const int *end = begin + vl->dim;
    const int *it = std::lower_bound(begin, end, a);
    if (it == end || *it != a) return nullptr;
    // The variable's position in the block's sorted list also selects its derivative matrix, so
    // the two arrays must keep the same order.
    CoordMat *D = M.deriv[k][static_cast<size_t>(it - begin)];
    if (!D) return nullptr;
    const double *xv = x->values;
    double *dv = D->values;
    for (int e = 0; e < D->count; ++e) dv[e] = 0.0;
    for (auto t = M.mat_lookup.begin() + ms; t != M.mat_lookup.begin() + me; ++t) {
        if (M.ai_idx[*t] < a) continue;
        if (M.ai_idx[*t] > a) break;
        const CoordMat *A = M.mats[*t];
        // pos1 maps each entry of A to its slot in D's values, so no search is needed; matrices
        // sharing an index add up.
        for (int e = 0; e < A->count; ++e) dv[A->pos1[e]] += A->values[e];
    }
    const int bs = M.bil_start->values[k], be = M.bil_start->values[k + 1];
    for (int u = bs; u < be; ++u) {
        const CoordMat *K = M.terms[u];
        const int i = M.ki_idx[u], jj = M.kj_idx[u];
        // A diagonal term comes through here only, with full weight: at x_i = 3 the stored 2K
        // gives 6K, the derivative of x_i squared times K. pos2 holds the slots for the second
        // variable's matrix, pos1 those for the first's.
        if (jj == a) {
            const double w = xv[i - 1];
            for (int e = 0; e < K->count; ++e) dv[K->pos2[e]] += w * K->values[e];
        }
        // The test on jj keeps a diagonal term from being counted twice.
        if (i == a && jj != a) {
            const double w = xv[jj - 1];
            for (int e = 0; e < K->count; ++e) dv[K->pos1[e]] += w * K->values[e];
        }
    }
    return D;
}

// The second derivative of a bilinear term is its stored matrix, independent of x; for i = j the
// stored doubling already supplies the factor 2. Null means the pair has no term.
CoordMat *block_second_derivative(ModelContext &ctx, const Vec *x, int k, int i, int j) {
    (void)x;
    const ProblemModel &M = ctx.model;
    if (!M.has_bilinear) return nullptr;
    if (i < 0 || j < 0 || i >= M.vars || j >= M.vars) return nullptr;
    if (!M.pair_table.empty()) {
        // The table is addressed by i and j alone, without k, and a negative entry marks a pair
        // without a term.
        const int u = M.pair_table[static_cast<size_t>(i) * M.vars + j];
        return u < 0 ? nullptr : M.terms[u];
    }
    // The block's terms by their unordered pair, sorted (see pair_keys).
    const int bs = M.bil_start->values[k], be = M.bil_start->values[k + 1];
    // Ordering the pair makes (7, 2) and (2, 7) share key 27 when there are 10 variables. The
    // product is formed in 64 bits because it can exceed an int for large models.
    const long long key = static_cast<long long>(std::min(i, j)) * M.vars + std::max(i, j);
    const long long *first = M.pair_keys.data() + bs, *last = M.pair_keys.data() + be;
    const long long *at = std::lower_bound(first, last, key);
    if (at == last || *at != key) return nullptr;
    // The offset is taken from the start of the whole key array, not from the block's first key,
    // because pair_terms runs parallel to all of pair_keys.
    return M.terms[M.pair_terms[static_cast<size_t>(at - M.pair_keys.data())]];
}

ProblemCallbacks model_callbacks() {
    ProblemCallbacks cb;
    cb.obj_value = obj_value;
    cb.obj_gradient = obj_gradient;
    cb.obj_hessian = obj_hessian;
    cb.lin_value = lin_value;
    cb.lin_gradient = lin_gradient;
    cb.lin_hessian = lin_hessian;
    cb.block_value = block_value;
    cb.block_derivative = block_derivative;
    cb.block_second_derivative = block_second_derivative;
    return cb;
}

void callbacks_release_cache(ProblemModel &M) {
    const int gate = M.gate_spv_open;
    M.gate_spv_open = 1; // the cache is the model's own, released whatever the gate says
    spv2_free(M, M.grad_pattern);
    M.gate_spv_open = gate;
    v_free(M.grad_work);
    // obj_gradient tests only grad_pattern before using both pointers, so they are reset together
    // and the next call rebuilds them. A cached gradient returned earlier must not be used after
    // this.
    M.grad_pattern = nullptr;
    M.grad_work = nullptr;
}

} // namespace pbm
