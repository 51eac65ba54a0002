// The problem model of a solve: record routines and init_data, which turns the
// entry-function arguments into the model and decides dense or sparse treatment
// of every matrix block.
#include "core/model/problem_model.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "core/model/model_context.h"

namespace pbm {

namespace {

const char *const kInit = "init_data";
const double kSqrt2 = 1.4142135623730951;

int *alloc_ints(int count, const char *routine) {
    void *p = std::calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(int));
    if (!p) ERR_RAISE(ERR_MEMORY, routine);
    return static_cast<int *>(p);
}

double *alloc_doubles(int count, const char *routine) {
    void *p = std::calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(double));
    if (!p) ERR_RAISE(ERR_MEMORY, routine);
    return static_cast<double *>(p);
}

// ---- argument checks (the encodings are not trusted: a bad index would make
// the solver read or write outside its arrays)

[[noreturn]] void out_of_bounds() { ERR_RAISE(ERR_INDEX, kInit); }

void need(const void *array, long long length) {
    if (length > 0 && !array) ERR_RAISE(ERR_NULL, kInit);
}

// Sum of `n` counts, each non-negative, within int range.
int checked_total(const int *counts, int n) {
    long long total = 0;
    for (int i = 0; i < n; ++i) {
        if (counts[i] < 0) out_of_bounds();
        total += counts[i];
        if (total > INT_MAX) out_of_bounds();
    }
    return static_cast<int>(total);
}

void check_range(const int *a, int n, int lo, int hi) { // lo <= a[i] <= hi
    for (int i = 0; i < n; ++i)
        if (a[i] < lo || a[i] > hi) out_of_bounds();
}

// Triplets of consecutive lists (counts[t] entries each) of lists grouped by
// block (dims[k] lists per block) must lie inside their block.
void check_triplets(int mconstr, const int *msizes, const int *dims, const int *counts,
                    const int *col, const int *row) {
    int t = 0;
    long long e = 0;
    for (int k = 0; k < mconstr; ++k) {
        const int m = msizes[k];
        for (int j = 0; j < dims[k]; ++j, ++t) {
            for (int q = 0; q < counts[t]; ++q, ++e) {
                if (row[e] < 0 || row[e] >= m || col[e] < 0 || col[e] >= m) out_of_bounds();
            }
        }
    }
}

struct Totals {
    int lin_coefs;
    int mats;
    int nzs;
    int terms;
    int knzs;
    int bilinear; // seven arrays given and at least one term
};

Totals check_arguments(int vars, int constr, int mconstr, const int *msizes,
                       const double *fobj, int q_nzs, const int *q_col, const int *q_row,
                       const double *q_val, const double *ci, const int *bi_dim,
                       const int *bi_idx, const double *bi_val, const int *ai_dim,
                       const int *ai_idx, const int *ai_nzs, const double *ai_val,
                       const int *ai_col, const int *ai_row, const int *ki_dim,
                       const int *ki_idx, const int *kj_idx, const int *ki_nzs,
                       const double *ki_val, const int *ki_col, const int *ki_row) {
    Totals T = {0, 0, 0, 0, 0, 0};
    if (vars < 0 || constr < 0 || mconstr < 0) out_of_bounds();
    need(fobj, vars);
    check_finite(fobj, vars, "fobj", kInit);
    if (q_nzs > 0) {
        need(q_col, q_nzs);
        need(q_row, q_nzs);
        need(q_val, q_nzs);
        check_range(q_col, q_nzs, 0, vars - 1);
        check_range(q_row, q_nzs, 0, vars - 1);
        check_finite(q_val, q_nzs, "q_val", kInit);
    }
    need(ci, constr);
    check_finite(ci, constr, "ci", kInit);
    need(bi_dim, constr);
    if (constr > 0) {
        T.lin_coefs = checked_total(bi_dim, constr);
        need(bi_idx, T.lin_coefs);
        need(bi_val, T.lin_coefs);
        check_range(bi_idx, T.lin_coefs, 0, vars - 1);
        check_finite(bi_val, T.lin_coefs, "bi_val", kInit);
    }
    if (mconstr == 0) return T;
    need(msizes, mconstr);
    need(ai_dim, mconstr);
    // Block storage is addressed with ints: packed positions are computed as
    // c(c+1)/2 + r and full ones as r*m + c, so m(m+1) must fit in an int (orders up
    // to 46340), and so must the length of the multiplier output, constr plus the
    // packed sizes of all blocks. Widened before the arithmetic, so that an order
    // near INT_MAX cannot wrap around and pass.
    long long multipliers = constr;
    for (int k = 0; k < mconstr; ++k) {
        const long long m = msizes[k];
        if (m < 0 || m * (m + 1) > INT_MAX) out_of_bounds();
        multipliers += m * (m + 1) / 2;
        if (multipliers > INT_MAX) out_of_bounds();
    }
    T.mats = checked_total(ai_dim, mconstr);
    need(ai_idx, T.mats);
    need(ai_nzs, T.mats);
    check_range(ai_idx, T.mats, 0, vars);
    T.nzs = checked_total(ai_nzs, T.mats);
    need(ai_val, T.nzs);
    need(ai_col, T.nzs);
    need(ai_row, T.nzs);
    check_triplets(mconstr, msizes, ai_dim, ai_nzs, ai_col, ai_row);
    check_finite(ai_val, T.nzs, "ai_val", kInit);
    if (ki_dim && ki_idx && kj_idx && ki_nzs && ki_val && ki_col && ki_row) {
        T.terms = checked_total(ki_dim, mconstr);
        if (T.terms > 0) {
            T.bilinear = 1;
            check_range(ki_idx, T.terms, 1, vars);
            check_range(kj_idx, T.terms, 1, vars);
            T.knzs = checked_total(ki_nzs, T.terms);
            check_triplets(mconstr, msizes, ki_dim, ki_nzs, ki_col, ki_row);
            check_finite(ki_val, T.knzs, "ki_val", kInit);
        }
    }
    return T;
}

// ---- records of matrices and terms

// Reused scratch of the triplet normalization and the packed forms.
struct Scratch {
    std::vector<long long> keys;
    std::vector<int> order;
    std::vector<std::pair<int, double>> packed;
};

// True when the caller's triplets are already in the internal form: every entry
// on or above the diagonal and no position twice.
bool triplets_normalized(int count, const int *col, const int *row, int m, Scratch &s) {
    s.keys.resize(static_cast<size_t>(count));
    bool increasing = true;
    for (int e = 0; e < count; ++e) {
        if (row[e] > col[e]) return false;
        s.keys[e] = static_cast<long long>(row[e]) * m + col[e];
        if (e > 0 && s.keys[e] <= s.keys[e - 1]) increasing = false;
    }
    if (increasing) return true;
    std::sort(s.keys.begin(), s.keys.end());
    for (int e = 1; e < count; ++e)
        if (s.keys[e] == s.keys[e - 1]) return false;
    return true;
}

// Record over `count` caller triplets of a matrix or term of a block of order m.
// When the caller's triplets break the storage rules, the record owns a
// normalized copy: an entry below the diagonal becomes its mirror, entries at
// one position are summed (in their original order), positions in row-major order.
// The record is appended to `list` before its arrays are filled so that a
// failed allocation leaves nothing unowned.
CoordMat *make_owned_record(std::vector<CoordMat *> &list, int count, const double *val,
                            const int *col, const int *row, int m, int form, Scratch &s) {
    s.keys.resize(static_cast<size_t>(count));
    s.order.resize(static_cast<size_t>(count));
    for (int e = 0; e < count; ++e) {
        int lo = std::min(row[e], col[e]), hi = std::max(row[e], col[e]);
        s.keys[e] = static_cast<long long>(lo) * m + hi;
        s.order[e] = e;
    }
    std::stable_sort(s.order.begin(), s.order.end(),
                     [&s](int a, int b) { return s.keys[a] < s.keys[b]; });
    int distinct = 0;
    for (int e = 0; e < count; ++e)
        if (e == 0 || s.keys[s.order[e]] != s.keys[s.order[e - 1]]) ++distinct;

    CoordMat *rec = spmv2_get(distinct, nullptr, nullptr, nullptr, form);
    list.push_back(rec);
    rec->owns_triplets = 1;
    rec->col = alloc_ints(distinct, kInit);
    rec->row = alloc_ints(distinct, kInit);
    rec->values = alloc_doubles(distinct, kInit);
    int d = -1;
    for (int e = 0; e < count; ++e) {
        int src = s.order[e];
        if (e == 0 || s.keys[src] != s.keys[s.order[e - 1]]) {
            ++d;
            rec->row[d] = std::min(row[src], col[src]);
            rec->col[d] = std::max(row[src], col[src]);
            rec->values[d] = 0.0;
        }
        rec->values[d] += val[src];
    }
    return rec;
}

CoordMat *make_record(std::vector<CoordMat *> &list, int count, const double *val,
                      const int *col, const int *row, int m, int form, Scratch &s) {
    if (triplets_normalized(count, col, row, m, s)) {
        CoordMat *rec = spmv2_get(count, const_cast<double *>(val), const_cast<int *>(col),
                                  const_cast<int *>(row), form);
        list.push_back(rec);
        return rec;
    }
    return make_owned_record(list, count, val, col, row, m, form, s);
}

// The records of one block's matrices (or bilinear terms), `n` of them starting at
// list position t0 / entry offset e0, where key[j] says which matrix they stand
// for (the index of a matrix, the unordered variable pair of a term). A key that
// occurs more than once would be added twice by the block value but found once
// by the derivative search, so its first record holds the sum of all of them and
// the repeats are empty records.
void make_block_records(std::vector<CoordMat *> &list, int n, const long long *key,
                        const int *nzs, const double *val, const int *col, const int *row,
                        int m, int form, Scratch &s) {
    std::vector<long long> offsets(static_cast<size_t>(n) + 1, 0);
    for (int j = 0; j < n; ++j) offsets[j + 1] = offsets[j] + nzs[j];
    // first[j]: the first position with key[j]; count[j]: how often key[j] occurs.
    std::vector<int> order(static_cast<size_t>(n)), first(static_cast<size_t>(n)),
        count(static_cast<size_t>(n), 0);
    for (int j = 0; j < n; ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(), [key](int a, int b) { return key[a] < key[b]; });
    for (int q = 0; q < n; ++q) {
        const int j = order[q];
        first[j] = (q > 0 && key[order[q - 1]] == key[j]) ? first[order[q - 1]] : j;
        ++count[first[j]];
    }
    std::vector<double> mval;
    std::vector<int> mcol, mrow;
    for (int j = 0; j < n; ++j) {
        if (first[j] != j) { // a repeat: its entries went into the first record
            list.push_back(spmv2_get(0, nullptr, nullptr, nullptr, form));
            continue;
        }
        const bool repeated = count[j] > 1;
        const long long e = offsets[j];
        if (!repeated) {
            make_record(list, nzs[j], val + e, col + e, row + e, m, form, s);
            continue;
        }
        mval.clear();
        mcol.clear();
        mrow.clear();
        for (int i = j; i < n; ++i) {
            if (key[i] != key[j]) continue;
            for (long long q = offsets[i]; q < offsets[i + 1]; ++q) {
                mval.push_back(val[q]);
                mcol.push_back(col[q]);
                mrow.push_back(row[q]);
            }
        }
        make_owned_record(list, static_cast<int>(mval.size()), mval.data(), mcol.data(),
                          mrow.data(), m, form, s);
    }
}

// Packed list of a normalized record: position c(c+1)/2 + r, off-diagonal values
// times sqrt(2), one entry per nonzero position in increasing position order.
void build_packed(CoordMat *rec, Scratch &s) {
    s.packed.clear();
    bool increasing = true;
    for (int e = 0; e < rec->count; ++e) {
        int r = rec->row[e], c = rec->col[e];
        double v = rec->values[e];
        if (r != c) v *= kSqrt2;
        if (v == 0.0) continue;
        int pos = c * (c + 1) / 2 + r;
        if (!s.packed.empty() && pos <= s.packed.back().first) increasing = false;
        s.packed.push_back(std::make_pair(pos, v));
    }
    if (!increasing) std::sort(s.packed.begin(), s.packed.end());
    rec->packed_count = static_cast<int>(s.packed.size());
    for (int e = 0; e < rec->packed_count; ++e) {
        rec->packed_pos[e] = s.packed[e].first;
        rec->packed_values[e] = s.packed[e].second;
    }
}

// Values of an equal-variable term doubled, in the model's own copy.
void double_term_values(CoordMat *rec) {
    // An empty record (the repeat of a pair, whose entries went into the first one)
    // has nothing to double and no values array to copy from.
    if (rec->count == 0) return;
    if (!rec->owns_triplets && !rec->owns_values) {
        const double *caller = rec->values;
        double *copy = alloc_doubles(rec->count, kInit);
        std::memcpy(copy, caller, sizeof(double) * static_cast<size_t>(rec->count));
        rec->values = copy;
        rec->owns_values = 1;
    }
    for (int e = 0; e < rec->count; ++e) rec->values[e] *= 2.0;
}

int pattern_count(const SparseMat *p) {
    int n = 0;
    for (int i = 0; i < p->m; ++i) n += p->rows[i].len;
    return n;
}

// Holds a temporary SparseMat or SparseRow so that a raised error frees it.
struct SparseMatHolder {
    SparseMat *p = nullptr;
    ~SparseMatHolder() { sp_free(p); }
};

// The matrices and terms of one block that involve one variable l: the matrices of
// index l, and the terms with l as second and as first variable.
struct VariableEntries {
    std::vector<int>::const_iterator mat_lo, mat_hi;
    std::vector<std::pair<int, int>>::const_iterator first_lo, first_hi, second_lo, second_hi;
};

VariableEntries variable_entries(const ProblemModel &M, int ms, int me, int l,
                                 const std::vector<std::pair<int, int>> &by_first,
                                 const std::vector<std::pair<int, int>> &by_second) {
    VariableEntries v;
    // matrices of index l (mat_lookup is sorted by index within the block)
    v.mat_lo = std::lower_bound(M.mat_lookup.begin() + ms, M.mat_lookup.begin() + me, l,
                                [&M](int t, int key) { return M.ai_idx[t] < key; });
    v.mat_hi = v.mat_lo;
    while (v.mat_hi != M.mat_lookup.begin() + me && M.ai_idx[*v.mat_hi] == l) ++v.mat_hi;
    v.first_lo = std::lower_bound(by_first.begin(), by_first.end(), std::make_pair(l, INT_MIN));
    v.first_hi =
        std::lower_bound(by_first.begin(), by_first.end(), std::make_pair(l + 1, INT_MIN));
    v.second_lo =
        std::lower_bound(by_second.begin(), by_second.end(), std::make_pair(l, INT_MIN));
    v.second_hi =
        std::lower_bound(by_second.begin(), by_second.end(), std::make_pair(l + 1, INT_MIN));
    return v;
}

// The derivative record of block k (order m) for variable l: the union pattern of
// everything that involves l, and the position of every triplet of those records
// in it (a term with equal variables gets its doubled values instead).
CoordMat *derivative_record(ProblemModel &M, int m, int l, const VariableEntries &v,
                            std::vector<int> &row_start) {
    SparseMatHolder pattern;
    pattern.p = sp_get(m, m, 5);
    auto add_pattern = [&pattern](const CoordMat *rec) {
        for (int e = 0; e < rec->count; ++e)
            sp_set_val(pattern.p, rec->row[e], rec->col[e], 1.0);
    };
    for (auto it = v.mat_lo; it != v.mat_hi; ++it) add_pattern(M.mats[*it]);
    for (auto it = v.second_lo; it != v.second_hi; ++it) add_pattern(M.terms[it->second]);
    for (auto it = v.first_lo; it != v.first_hi; ++it) add_pattern(M.terms[it->second]);

    const int count = pattern_count(pattern.p);
    row_start.assign(static_cast<size_t>(m) + 1, 0);
    for (int r = 0; r < m; ++r) row_start[r + 1] = row_start[r] + pattern.p->rows[r].len;
    CoordMat *D = spm2_get(count);
    if (D) {
        int e = 0;
        for (int r = 0; r < m; ++r) {
            const SparseRow &row = pattern.p->rows[r];
            for (int q = 0; q < row.len; ++q, ++e) {
                D->row[e] = r;
                D->col[e] = row.entries[q].col;
            }
        }
    }
    auto position = [&pattern, &row_start](int r, int c) {
        return row_start[r] + sprow_find(&pattern.p->rows[r], c);
    };
    for (auto it = v.mat_lo; it != v.mat_hi; ++it) {
        CoordMat *rec = M.mats[*it];
        for (int e = 0; e < rec->count; ++e) rec->pos1[e] = position(rec->row[e], rec->col[e]);
    }
    for (auto it = v.second_lo; it != v.second_hi; ++it) {
        CoordMat *rec = M.terms[it->second];
        for (int e = 0; e < rec->count; ++e) rec->pos2[e] = position(rec->row[e], rec->col[e]);
    }
    for (auto it = v.first_lo; it != v.first_hi; ++it) {
        const int u = it->second;
        CoordMat *rec = M.terms[u];
        if (M.kj_idx[u] == l) {
            double_term_values(rec);
        } else {
            for (int e = 0; e < rec->count; ++e)
                rec->pos1[e] = position(rec->row[e], rec->col[e]);
        }
    }
    return D;
}

// Derivative records of the bilinear blocks (one per variable of a block): per
// block, the sorted list of its variables, then each variable's record.
void build_derivatives(ProblemModel &M) {
    std::vector<int> list;
    std::vector<std::pair<int, int>> by_first, by_second; // (variable, term)
    std::vector<int> row_start;
    for (int k = 0; k < M.mconstr; ++k) {
        const int m = M.msizes[k];
        const int ms = M.mat_start->values[k], me = M.mat_start->values[k + 1];
        const int bs = M.bil_start->values[k], be = M.bil_start->values[k + 1];
        list.clear();
        by_first.clear();
        by_second.clear();
        for (int t = ms; t < me; ++t)
            if (M.ai_idx[t] >= 1) list.push_back(M.ai_idx[t]);
        for (int u = bs; u < be; ++u) {
            list.push_back(M.ki_idx[u]);
            list.push_back(M.kj_idx[u]);
            by_first.push_back(std::make_pair(M.ki_idx[u], u));
            by_second.push_back(std::make_pair(M.kj_idx[u], u));
        }
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        std::sort(by_first.begin(), by_first.end());
        std::sort(by_second.begin(), by_second.end());

        int capacity = 5;
        while (capacity < static_cast<int>(list.size())) capacity *= 2;
        IntVec *vl = iv_get(capacity);
        M.block_vars[k] = vl;
        vl->dim = static_cast<int>(list.size());
        for (size_t p = 0; p < list.size(); ++p) vl->values[p] = list[p];
        M.deriv[k].assign(list.size(), nullptr);

        for (size_t p = 0; p < list.size(); ++p) {
            const VariableEntries v = variable_entries(M, ms, me, list[p], by_first, by_second);
            M.deriv[k][p] = derivative_record(M, m, list[p], v, row_start);
        }
    }
}

// Dense or sparse treatment of every block, and the dense work matrix.
void decide_block_kinds(ModelContext &ctx, ProblemModel &M) {
    M.block_records.assign(static_cast<size_t>(M.mconstr), nullptr);
    M.packed_flags.assign(static_cast<size_t>(M.mconstr), 0);
    print_at(ctx.print, 4, "\nDensities  :   ");
    int dense_order = -1;
    for (int k = 0; k < M.mconstr; ++k) {
        const int m = M.msizes[k];
        SparseMatHolder pattern;
        pattern.p = sp_get(m, m, 5);
        auto add_both = [&pattern](const CoordMat *rec) {
            for (int e = 0; e < rec->count; ++e) {
                int r = rec->row[e], c = rec->col[e];
                sp_set_val(pattern.p, r, c, 1.0);
                if (r != c) sp_set_val(pattern.p, c, r, 1.0);
            }
        };
        for (int t = M.mat_start->values[k]; t < M.mat_start->values[k + 1]; ++t)
            add_both(M.mats[t]);
        if (M.has_bilinear)
            for (int u = M.bil_start->values[k]; u < M.bil_start->values[k + 1]; ++u)
                add_both(M.terms[u]);
        const int stored = pattern_count(pattern.p);
        NgPeyton *rec = nullptr;
        if (0.2 * m * m > stored) {
            // The barrier matrix pi*I - A_k(x) always needs its diagonal; a row
            // whose matrices leave it empty would otherwise be missing from the
            // factor's structure (or stop the ordering as an empty column).
            for (int i = 0; i < m; ++i) sp_set_val(pattern.p, i, i, 1.0);
            rec = Order(ctx.sparse_chol, pattern.p, 1);
        } else {
            print_at(ctx.print, 4, " DENSE");
        }
        if (rec) {
            M.block_records[k] = rec;
            M.packed_flags[k] = 1;
        } else {
            dense_order = std::max(dense_order, m);
        }
    }
    if (dense_order >= 0) M.dense_work = m_get(dense_order, dense_order);
}

// Doubles that the full copies of all matrices may take together.
const size_t FULL_FORM_BUDGET = (size_t)1 << 22;

// Full copies of the matrices of dense blocks that hold at least an eighth of
// the block's positions (and are dense for the Hessian's pair rule too): there a
// pass over m x m contiguous doubles is cheaper than the scatter of the entries.
// Problems without bilinear data only (their matrices never change); copies that
// do not fit the budget or cannot be allocated are simply not made.
void build_full_forms(ProblemModel &M) {
    if (!M.linear_problem || M.has_bilinear) return;
    size_t used = 0;
    for (int k = 0; k < M.mconstr; ++k) {
        if (M.block_records[k]) continue;
        const int m = M.msizes[k];
        const size_t mm = (size_t)m * m;
        for (int t = M.mat_start->values[k]; t < M.mat_start->values[k + 1]; ++t) {
            CoordMat *A = M.mats[t];
            const int cnt = A->count;
            const bool pair_dense = cnt > m / 2.0 && cnt > 15;
            if (!pair_dense || 8.0 * cnt < (double)mm || used + mm > FULL_FORM_BUDGET) continue;
            double *f = static_cast<double *>(std::calloc(mm, sizeof(double)));
            if (!f) continue;
            for (int e = 0; e < cnt; ++e) {
                const int r = A->row[e], c = A->col[e];
                f[(size_t)r * m + c] += A->values[e];
                if (r != c) f[(size_t)c * m + r] += A->values[e];
            }
            A->full = f;
            used += mm;
        }
    }
}

// A cover of the entries of a matrix of order m: indices such that every stored
// entry (r, c) has r or c among them, chosen greedily (the index with the most
// uncovered entries first, the smaller index on ties). Empty when no cover of at
// most `limit` indices is found that way.
std::vector<int> entry_cover(const CoordMat *A, int m, int limit) {
    std::vector<int> degree(static_cast<size_t>(m), 0);
    std::vector<char> covered(static_cast<size_t>(A->count), 0);
    for (int e = 0; e < A->count; ++e) {
        degree[A->row[e]]++;
        if (A->col[e] != A->row[e]) degree[A->col[e]]++;
    }
    std::vector<int> cover;
    int left = A->count;
    while (left > 0) {
        if (static_cast<int>(cover.size()) == limit) return std::vector<int>();
        int best = 0;
        for (int i = 1; i < m; ++i)
            if (degree[i] > degree[best]) best = i;
        cover.push_back(best);
        for (int e = 0; e < A->count; ++e) {
            if (covered[e] || (A->row[e] != best && A->col[e] != best)) continue;
            covered[e] = 1;
            --left;
            degree[A->row[e]]--;
            if (A->col[e] != A->row[e]) degree[A->col[e]]--;
        }
    }
    std::sort(cover.begin(), cover.end());
    return cover;
}

// Cover forms of the matrices of dense blocks that the Hessian treats as dense
// (more than m/2 and more than 15 entries) and that a few indices cover: with a
// cover of s <= m/8 indices, forming D A Z^-1 from it costs about 8 s m^2 against
// 4 m^3 for the two dense products. Problems without bilinear data only.
void build_cover_forms(ProblemModel &M) {
    if (!M.linear_problem || M.has_bilinear) return;
    for (int k = 0; k < M.mconstr; ++k) {
        if (M.block_records[k]) continue;
        const int m = M.msizes[k];
        for (int t = M.mat_start->values[k]; t < M.mat_start->values[k + 1]; ++t) {
            CoordMat *A = M.mats[t];
            if (!(A->count > m / 2.0 && A->count > 15)) continue;
            const std::vector<int> cover = entry_cover(A, m, m / 8);
            if (cover.empty()) continue;
            A->cover = alloc_ints(static_cast<int>(cover.size()), kInit);
            std::copy(cover.begin(), cover.end(), A->cover);
            A->cover_count = static_cast<int>(cover.size());
        }
    }
}

// The rank-one form of the matrix A of order m (both triangles in `full`, row-major):
// v and the sign with A = sign v v', found from the largest diagonal entry and
// accepted when every entry agrees within a few rounding units of the largest one.
// False when A is not of rank one.
bool rank_one_factor(const double *full, int m, std::vector<double> &v, double &sign) {
    int p = 0;
    double amax = 0.0;
    for (int i = 0; i < m; ++i) {
        if (std::fabs(full[(size_t)i * m + i]) > std::fabs(full[(size_t)p * m + p])) p = i;
        for (int j = 0; j < m; ++j) amax = std::max(amax, std::fabs(full[(size_t)i * m + j]));
    }
    const double app = full[(size_t)p * m + p];
    if (app == 0.0 || !std::isfinite(amax)) return false;
    sign = app > 0.0 ? 1.0 : -1.0;
    const double root = std::sqrt(std::fabs(app));
    v.resize(static_cast<size_t>(m));
    for (int i = 0; i < m; ++i) v[i] = full[(size_t)i * m + p] / root;
    const double tol = 8.0 * 2.220446049250313e-16 * amax;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
            if (std::fabs(full[(size_t)i * m + j] - sign * v[i] * v[j]) > tol) return false;
    return true;
}

// Rank-one forms of the matrices of dense blocks that the Hessian treats as dense
// and that have no cover (a cover already makes their product cheap). Problems
// without bilinear data only.
void build_rank_one_forms(ProblemModel &M) {
    if (!M.linear_problem || M.has_bilinear) return;
    std::vector<double> scratch, v;
    for (int k = 0; k < M.mconstr; ++k) {
        if (M.block_records[k]) continue;
        const int m = M.msizes[k];
        for (int t = M.mat_start->values[k]; t < M.mat_start->values[k + 1]; ++t) {
            CoordMat *A = M.mats[t];
            if (!(A->count > m / 2.0 && A->count > 15) || A->cover_count > 0) continue;
            // a rank-one matrix without a small cover has nonzeros in most rows
            if ((double)A->count < 0.25 * (double)m * m) continue;
            const double *full = A->full;
            if (!full) {
                scratch.assign((size_t)m * m, 0.0);
                for (int e = 0; e < A->count; ++e) {
                    const int r = A->row[e], c = A->col[e];
                    scratch[(size_t)r * m + c] += A->values[e];
                    if (r != c) scratch[(size_t)c * m + r] += A->values[e];
                }
                full = scratch.data();
            }
            double sign = 1.0;
            if (!rank_one_factor(full, m, v, sign)) continue;
            A->rank1 = static_cast<double *>(std::malloc((size_t)m * sizeof(double)));
            if (!A->rank1) continue; // the dense products still work without it
            std::copy(v.begin(), v.end(), A->rank1);
            A->rank1_sign = sign;
        }
    }
}

// The normalizers are read only while the DIMACS stopping test is on, which the
// option storing switches on after this setup (ioptions(1) = ioptions(11) = 1 and
// a linear problem). Since the options of the call are not stored yet, they are
// computed for every linear problem; the printed line follows the option state.
void error_normalizers(ModelContext &ctx, ProblemModel &M) {
    double bmax = 0.0;
    // The constant matrix of each block wherever it stands among the block's matrices.
    for (int t = 0; t < M.total_mats; ++t) {
        if (M.ai_idx[t] != 0) continue;
        const CoordMat *rec = M.mats[t];
        for (int e = 0; e < rec->count; ++e) bmax = std::max(bmax, std::fabs(rec->values[e]));
    }
    for (int i = 0; i < M.constr; ++i) bmax = std::max(bmax, std::fabs(M.ci[i]));
    M.constant_scale = 1.0 + bmax;

    M.c_norm = 1.0;
    M.b_norm = 1.0;
    if (!M.linear_problem) return;
    double cmax = 0.0;
    if (M.obj)
        for (int e = 0; e < M.obj->count; ++e) cmax = std::max(cmax, std::fabs(M.obj->values[e]));
    M.c_norm = 1.0 + cmax;
    M.b_norm = 1.0 + bmax;
    if (ctx.opt.iopt(1) == 1 && ctx.opt.iopt(11) == 1)
        print_at(ctx.print, 4, "\n-------------------------------------NORMS: %f, %f\n", M.c_norm,
                 M.b_norm);
}

// Steps 2 and 3: the objective vector and the quadratic record (1-based, values 2q).
void build_objective(ProblemModel &M, int vars, const double *fobj, int q_nzs, const int *q_col,
                     const int *q_row, const double *q_val) {
    M.obj = vars > 0 ? spv2_get(vars) : spv2_wrap(0, nullptr, nullptr);
    int stored = 0;
    for (int j = 0; j < vars; ++j) {
        if (fobj[j] != 0.0) {
            M.obj->indices[stored] = j;
            M.obj->values[stored] = fobj[j];
            ++stored;
        }
    }
    M.obj->count = stored;

    if (q_nzs > 0) {
        M.quad = spm2_get(q_nzs);
        for (int e = 0; e < q_nzs; ++e) {
            M.quad->col[e] = q_col[e] + 1;
            M.quad->row[e] = q_row[e] + 1;
            M.quad->values[e] = 2.0 * q_val[e];
        }
    }
}

// Step 5: block orders (with their summary line), the first matrix and term of
// every block, and the pair table of the small bilinear problems.
void build_block_index(ModelContext &ctx, ProblemModel &M, const Totals &T, const int *msizes,
                       const int *ai_dim, const int *ki_dim, const int *ki_idx,
                       const int *kj_idx) {
    const int mconstr = M.mconstr, vars = M.vars;
    M.msizes.assign(msizes, msizes + mconstr);
    const int many = mconstr >= 20;
    print_at(ctx.print, 1, many ? "\nmmaxsize   :" : "\nmsizes     :");
    for (int k = 0; k < mconstr; ++k) {
        if (!many) print_at(ctx.print, 1, " %5d", msizes[k]);
        M.max_order = std::max(M.max_order, msizes[k]);
    }
    if (many) print_at(ctx.print, 1, " %5d", M.max_order);
    print_at(ctx.print, 1, "\n");

    M.mat_start = iv_get(mconstr + 1);
    if (T.bilinear) M.bil_start = iv_get(mconstr + 1);
    if (T.bilinear && mconstr < 2 && vars < 2000) {
        M.pair_table.assign(static_cast<size_t>(vars) * vars, -1);
        // A pair listed twice keeps its first term, which holds the sum.
        for (int u = ki_dim[0] - 1; u >= 0; --u) {
            const int i = ki_idx[u] - 1, j = kj_idx[u] - 1;
            M.pair_table[static_cast<size_t>(i) * vars + j] = u;
            M.pair_table[static_cast<size_t>(j) * vars + i] = u;
        }
    }
    int mat_total = 0, term_total = 0;
    for (int k = 0; k < mconstr; ++k) {
        M.mat_start->values[k] = mat_total;
        mat_total += ai_dim[k];
        if (T.bilinear) {
            M.bil_start->values[k] = term_total;
            term_total += ki_dim[k];
        }
    }
    M.mat_start->values[mconstr] = mat_total;
    if (T.bilinear) M.bil_start->values[mconstr] = term_total;

    if (T.bilinear && M.pair_table.empty()) {
        M.pair_keys.resize(static_cast<size_t>(term_total));
        M.pair_terms.resize(static_cast<size_t>(term_total));
        std::vector<std::pair<long long, int>> keyed;
        for (int k = 0; k < mconstr; ++k) {
            const int bs = M.bil_start->values[k], be = M.bil_start->values[k + 1];
            keyed.clear();
            for (int u = bs; u < be; ++u) {
                const long long i = std::min(ki_idx[u], kj_idx[u]) - 1;
                const long long j = std::max(ki_idx[u], kj_idx[u]) - 1;
                keyed.push_back(std::make_pair(i * vars + j, u));
            }
            // A pair listed twice keeps its first term, which holds the sum: with
            // (key, term) pairs the first of equal keys is the first term.
            std::sort(keyed.begin(), keyed.end());
            for (int q = 0; q < be - bs; ++q) {
                M.pair_keys[static_cast<size_t>(bs + q)] = keyed[q].first;
                M.pair_terms[static_cast<size_t>(bs + q)] = keyed[q].second;
            }
        }
    }
}

// Step 6: the linear rows wrap the caller's coefficients; a row that lists a
// variable twice gets a merged copy of its own.
void build_linear_rows(ProblemModel &M, const int *bi_dim, const int *bi_idx,
                       const double *bi_val) {
    const int constr = M.constr;
    M.lin_rows.reserve(static_cast<size_t>(constr));
    int offset = 0;
    std::vector<std::pair<int, double>> merged;
    for (int i = 0; i < constr; ++i) {
        const int *idx = bi_idx + offset;
        const double *val = bi_val + offset;
        const int n = bi_dim[i];
        bool repeated = false;
        bool increasing = true;
        for (int a = 1; a < n && increasing; ++a) increasing = idx[a] > idx[a - 1];
        if (!increasing) {
            merged.clear();
            for (int a = 0; a < n; ++a) merged.push_back(std::make_pair(idx[a], 0.0));
            std::sort(merged.begin(), merged.end());
            for (int a = 1; a < n && !repeated; ++a)
                repeated = merged[a].first == merged[a - 1].first;
        }
        if (!repeated) {
            M.lin_rows.push_back(spv2_wrap(n, const_cast<double *>(val), const_cast<int *>(idx)));
        } else {
            // A variable listed twice in one row stands for the sum of its
            // coefficients; the Hessian's outer products need each variable once.
            merged.clear();
            for (int a = 0; a < n; ++a) merged.push_back(std::make_pair(idx[a], val[a]));
            std::stable_sort(merged.begin(), merged.end(),
                             [](const std::pair<int, double> &p, const std::pair<int, double> &q) {
                                 return p.first < q.first;
                             });
            int d = 0;
            for (int a = 0; a < n; ++a) {
                if (d > 0 && merged[d - 1].first == merged[a].first)
                    merged[d - 1].second += merged[a].second;
                else
                    merged[d++] = merged[a];
            }
            SparseVec *row = spv2_get(d);
            M.lin_rows.push_back(row);
            for (int a = 0; a < d; ++a) {
                row->indices[a] = merged[a].first;
                row->values[a] = merged[a].second;
            }
        }
        offset += n;
    }
}

// Steps 7 and 8: the matrix records (normalized where the caller's triplets need
// it), the per-block lookup by index, and the packed forms of problems without
// bilinear data.
void build_matrix_records(ProblemModel &M, const Totals &T, const int *msizes, const int *ai_dim,
                          const int *ai_idx, const int *ai_nzs, const double *ai_val,
                          const int *ai_col, const int *ai_row, Scratch &scratch) {
    const int mconstr = M.mconstr;
    const int form = T.bilinear ? COORD_POSITION : COORD_PACKED;
    M.mats.reserve(static_cast<size_t>(T.mats));
    M.mat_block_order.reserve(static_cast<size_t>(T.mats));
    M.mat_block.reserve(static_cast<size_t>(T.mats));
    int t = 0;
    long long e = 0;
    std::vector<long long> key;
    for (int k = 0; k < mconstr; ++k) {
        key.assign(ai_idx + t, ai_idx + t + ai_dim[k]);
        make_block_records(M.mats, ai_dim[k], key.data(), ai_nzs + t, ai_val + e, ai_col + e,
                           ai_row + e, msizes[k], form, scratch);
        for (int j = 0; j < ai_dim[k]; ++j, ++t) {
            M.mat_block_order.push_back(msizes[k]);
            M.mat_block.push_back(k);
            e += ai_nzs[t];
        }
    }
    // Per block, its matrices sorted by index (first in model order among equals).
    M.mat_lookup.resize(static_cast<size_t>(T.mats));
    for (int k = 0; k < mconstr; ++k) {
        const int ms = M.mat_start->values[k], me = M.mat_start->values[k + 1];
        for (int q = ms; q < me; ++q) M.mat_lookup[q] = q;
        std::stable_sort(M.mat_lookup.begin() + ms, M.mat_lookup.begin() + me,
                         [ai_idx](int a, int b) { return ai_idx[a] < ai_idx[b]; });
    }

    if (T.mats > 0 && M.total_terms == 0) {
        M.linear_problem = 1;
        for (int q = 0; q < T.mats; ++q) build_packed(M.mats[q], scratch);
    }
}

// Steps 9 and 10: the bilinear term records, then the variable lists, the
// derivative records and the positions of every triplet in them.
void build_term_records(ProblemModel &M, const int *msizes, const int *ki_dim,
                        const int *ki_idx, const int *kj_idx, const int *ki_nzs,
                        const double *ki_val, const int *ki_col, const int *ki_row,
                        Scratch &scratch) {
    const int mconstr = M.mconstr, vars = M.vars;
    M.terms.reserve(static_cast<size_t>(M.total_terms));
    int u = 0;
    long long e = 0;
    std::vector<long long> key;
    for (int k = 0; k < mconstr; ++k) {
        key.clear();
        for (int j = u; j < u + ki_dim[k]; ++j)
            key.push_back(static_cast<long long>(std::min(ki_idx[j], kj_idx[j])) *
                              (static_cast<long long>(vars) + 1) +
                          std::max(ki_idx[j], kj_idx[j]));
        make_block_records(M.terms, ki_dim[k], key.data(), ki_nzs + u, ki_val + e, ki_col + e,
                           ki_row + e, msizes[k], COORD_POSITION, scratch);
        for (int j = 0; j < ki_dim[k]; ++j, ++u) e += ki_nzs[u];
    }

    M.block_vars.assign(static_cast<size_t>(mconstr), nullptr);
    M.deriv.assign(static_cast<size_t>(mconstr), std::vector<CoordMat *>());
    build_derivatives(M);
}

// Step 11: the data norm, the switches of the Newton method, the closed gates.
void set_scalar_results(ProblemModel &M, bool bilinear) {
    double norm2 = 0.0;
    for (int e = 0; e < M.obj->count; ++e) norm2 += M.obj->values[e] * M.obj->values[e];
    if (M.quad)
        for (int e = 0; e < M.quad->count; ++e) norm2 += M.quad->values[e] * M.quad->values[e];
    M.data_norm = std::sqrt(norm2);
    M.gate_spv_open = 0;
    M.gate_spm_open = 0;
    M.sqrt_switch = (!bilinear && M.constr == 0 && M.mconstr > 50) ? 1 : 0;
    if (!bilinear && !M.quad) {
        M.robust_shift = 1.0;
        M.nonlinear = 0;
    } else {
        M.nonlinear = 1;
        M.robust_shift = 0.0;
    }
}

void build_model(ModelContext &ctx, int vars, int constr, int mconstr, const int *msizes,
                 const double *fobj, int q_nzs, const int *q_col, const int *q_row,
                 const double *q_val, const double *ci, const int *bi_dim, const int *bi_idx,
                 const double *bi_val, const int *ai_dim, const int *ai_idx, const int *ai_nzs,
                 const double *ai_val, const int *ai_col, const int *ai_row, const int *ki_dim,
                 const int *ki_idx, const int *kj_idx, const int *ki_nzs, const double *ki_val,
                 const int *ki_col, const int *ki_row) {
    ProblemModel &M = ctx.model;
    // 0. Nothing is evaluated before the encodings are known to be safe.
    const Totals T = check_arguments(vars, constr, mconstr, msizes, fobj, q_nzs, q_col, q_row,
                                     q_val, ci, bi_dim, bi_idx, bi_val, ai_dim, ai_idx, ai_nzs,
                                     ai_val, ai_col, ai_row, ki_dim, ki_idx, kj_idx, ki_nzs,
                                     ki_val, ki_col, ki_row);
    M.vars = vars;
    M.constr = constr;
    M.mconstr = mconstr;
    M.ci = ci;
    M.ai_dim = ai_dim;
    M.ai_idx = ai_idx;
    M.total_mats = T.mats;

    // 1. Size summary.
    print_at(ctx.print, 1, "\nvars       : %5d", vars);
    print_at(ctx.print, 1, "\nconstr     : %5d", constr);
    print_at(ctx.print, 1, "\nmconstr    : %5d", mconstr);

    build_objective(M, vars, fobj, q_nzs, q_col, q_row, q_val);

    // 4. Bilinear data present?
    M.has_bilinear = T.bilinear;
    M.linear_problem = T.bilinear ? 0 : 1;
    if (T.bilinear) {
        M.ki_dim = ki_dim;
        M.ki_idx = ki_idx;
        M.kj_idx = kj_idx;
    }
    M.total_terms = T.bilinear ? T.terms : 0;

    if (mconstr > 0) build_block_index(ctx, M, T, msizes, ai_dim, ki_dim, ki_idx, kj_idx);
    build_linear_rows(M, bi_dim, bi_idx, bi_val);
    Scratch scratch;
    build_matrix_records(M, T, msizes, ai_dim, ai_idx, ai_nzs, ai_val, ai_col, ai_row, scratch);
    // Bilinear data means at least one term.
    if (T.bilinear)
        build_term_records(M, msizes, ki_dim, ki_idx, kj_idx, ki_nzs, ki_val, ki_col, ki_row,
                           scratch);
    set_scalar_results(M, T.bilinear);

    // 12. Block kinds and the full copies of the dense blocks' matrices.
    if (mconstr > 0) {
        decide_block_kinds(ctx, M);
        build_full_forms(M);
        build_cover_forms(M);
        build_rank_one_forms(M);
    }

    // 13. Error normalizers.
    error_normalizers(ctx, M);
}

} // namespace

// ---- record routines

// A variable that no constraint and no quadratic term holds has a zero row in
// the Newton matrix: its column of the factorization is empty, and with a
// non-zero objective coefficient the problem is unbounded in it. Refused with the
// error table's text and a line naming the variable as the host counts (from 1).
void check_variables_used(int vars, int constr, int mconstr, int q_nzs, const int *q_col,
                          const int *q_row, const int *bi_dim, const int *bi_idx,
                          const int *ai_dim, const int *ai_idx, const int *ai_nzs,
                          bool bilinear, const int *ki_dim, const int *ki_idx,
                          const int *kj_idx) {
    if (vars <= 0) return;
    std::vector<char> used((size_t)vars, 0);
    for (int e = 0; e < q_nzs; ++e) used[q_col[e]] = used[q_row[e]] = 1;
    long long lin = 0, mats = 0, terms = 0;
    for (int i = 0; i < constr; ++i) lin += bi_dim[i];
    for (long long e = 0; e < lin; ++e) used[bi_idx[e]] = 1;
    for (int k = 0; k < mconstr; ++k) {
        mats += ai_dim[k];
        if (bilinear) terms += ki_dim[k];
    }
    for (long long t = 0; t < mats; ++t)
        if (ai_idx[t] > 0 && ai_nzs[t] > 0) used[ai_idx[t] - 1] = 1;
    for (long long t = 0; t < terms; ++t) used[ki_idx[t] - 1] = used[kj_idx[t] - 1] = 1;
    std::vector<int> unused;
    for (int j = 0; j < vars; ++j)
        if (!used[j]) unused.push_back(j + 1);
    if (unused.empty()) return;
    std::string text = err_message(ERR_EMPTY_COLUMN);
    text += unused.size() == 1 ? "\nVariable " : "\nVariables ";
    const size_t shown = std::min<size_t>(unused.size(), 10);
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(unused[i]);
    }
    if (shown < unused.size())
        text += " and " + std::to_string(unused.size() - shown) + " more";
    text += unused.size() == 1 ? " appears" : " appear";
    text += " in no constraint and not in the quadratic term of the objective.";
    err_raise_message(ERR_EMPTY_COLUMN, "init_data", text);
}


void check_finite(const double *a, long long n, const char *name, const char *routine) {
    if (!a) return;
    for (long long i = 0; i < n; ++i) {
        if (std::isfinite(a[i])) continue;
        std::string text = "Non-finite value in the data: ";
        text += name;
        text += "[" + std::to_string(i) + "] is ";
        text += std::isnan(a[i]) ? "NaN" : (a[i] > 0 ? "Inf" : "-Inf");
        text += " (positions counted from 0).";
        err_raise_message(ERR_UNKNOWN, routine, text);
    }
}

SparseVec *spv2_get(int count) {
    if (count < 0) ERR_RAISE(ERR_NEGATIVE, "spv2_get");
    if (count == 0) return nullptr;
    SparseVec *v = static_cast<SparseVec *>(std::calloc(1, sizeof(SparseVec)));
    if (!v) ERR_RAISE(ERR_MEMORY, "spv2_get");
    v->indices = static_cast<int *>(std::calloc(static_cast<size_t>(count), sizeof(int)));
    v->values = static_cast<double *>(std::calloc(static_cast<size_t>(count), sizeof(double)));
    if (!v->indices || !v->values) {
        std::free(v->indices);
        std::free(v->values);
        std::free(v);
        ERR_RAISE(ERR_MEMORY, "spv2_get");
    }
    v->count = count;
    v->owns = 1;
    return v;
}

SparseVec *spv2_wrap(int count, double *values, int *indices) {
    if (count < 0) ERR_RAISE(ERR_NEGATIVE, "spv2_get");
    SparseVec *v = static_cast<SparseVec *>(std::calloc(1, sizeof(SparseVec)));
    if (!v) ERR_RAISE(ERR_MEMORY, "spv2_get");
    v->count = count;
    v->values = values;
    v->indices = indices;
    v->owns = 0;
    return v;
}

int spv2_free(const ProblemModel &M, SparseVec *v) {
    if (!v || v->count < 0) return -1;
    if (!M.gate_spv_open) return 0;
    if (v->owns) {
        std::free(v->indices);
        std::free(v->values);
    }
    std::free(v);
    return 0;
}

CoordMat *spm2_get(int count) {
    if (count < 0) ERR_RAISE(ERR_NEGATIVE, "spm2_get");
    if (count == 0) return nullptr;
    CoordMat *m = static_cast<CoordMat *>(std::calloc(1, sizeof(CoordMat)));
    if (!m) ERR_RAISE(ERR_MEMORY, "spm2_get");
    m->col = static_cast<int *>(std::calloc(static_cast<size_t>(count), sizeof(int)));
    m->row = static_cast<int *>(std::calloc(static_cast<size_t>(count), sizeof(int)));
    m->values = static_cast<double *>(std::calloc(static_cast<size_t>(count), sizeof(double)));
    if (!m->col || !m->row || !m->values) {
        std::free(m->col);
        std::free(m->row);
        std::free(m->values);
        std::free(m);
        ERR_RAISE(ERR_MEMORY, "spm2_get");
    }
    m->count = count;
    m->form = COORD_PLAIN;
    m->owns_triplets = 1;
    return m;
}

CoordMat *spmv2_get(int count, double *values, int *col, int *row, int form) {
    if (count < 0) ERR_RAISE(ERR_NEGATIVE, "spmv2_get");
    CoordMat *m = static_cast<CoordMat *>(std::calloc(1, sizeof(CoordMat)));
    if (!m) ERR_RAISE(ERR_MEMORY, "spmv2_get");
    m->count = count;
    m->values = values;
    m->col = col;
    m->row = row;
    m->form = form;
    const size_t n = static_cast<size_t>(count > 0 ? count : 1);
    bool ok = true;
    if (form == COORD_PACKED) {
        m->packed_values = static_cast<double *>(std::calloc(n, sizeof(double)));
        m->packed_pos = static_cast<int *>(std::calloc(n, sizeof(int)));
        ok = m->packed_values && m->packed_pos;
    } else if (form == COORD_POSITION) {
        m->pos1 = static_cast<int *>(std::calloc(n, sizeof(int)));
        m->pos2 = static_cast<int *>(std::calloc(n, sizeof(int)));
        ok = m->pos1 && m->pos2;
    }
    if (!ok) {
        std::free(m->packed_values);
        std::free(m->packed_pos);
        std::free(m->pos1);
        std::free(m->pos2);
        std::free(m);
        ERR_RAISE(ERR_MEMORY, "spmv2_get");
    }
    return m;
}

int spm2_free(const ProblemModel &M, CoordMat *m) {
    if (!m || m->count < 0) return -1;
    if (!M.gate_spm_open) return 0;
    if (m->owns_triplets) {
        std::free(m->col);
        std::free(m->row);
    }
    if (m->owns_triplets || m->owns_values) std::free(m->values);
    std::free(m->packed_values);
    std::free(m->packed_pos);
    std::free(m->pos1);
    std::free(m->pos2);
    std::free(m->full);
    std::free(m->cover);
    std::free(m->rank1);
    std::free(m);
    return 0;
}

int spmv2_free(CoordMat *m, int form) {
    (void)form; // the record knows which extra arrays it has
    if (!m) return -1;
    std::free(m->packed_values);
    std::free(m->packed_pos);
    std::free(m->pos1);
    std::free(m->pos2);
    std::free(m->full);
    std::free(m->cover);
    std::free(m->rank1);
    // Owned normalized copies go with the record; the caller's arrays never do.
    if (m->owns_triplets) {
        std::free(m->col);
        std::free(m->row);
    }
    if (m->owns_triplets || m->owns_values) std::free(m->values);
    std::free(m);
    return 0;
}

// ---- the model

void model_release(ProblemModel &M) {
    M.gate_spv_open = 1;
    M.gate_spm_open = 1;
    spv2_free(M, M.obj);
    spm2_free(M, M.quad);
    for (SparseVec *v : M.lin_rows) spv2_free(M, v);
    iv_free(M.mat_start);
    iv_free(M.bil_start);
    for (CoordMat *c : M.mats) spmv2_free(c, c->form);
    for (CoordMat *c : M.terms) spmv2_free(c, c->form);
    for (IntVec *v : M.block_vars) iv_free(v);
    for (auto &list : M.deriv)
        for (CoordMat *c : list) spm2_free(M, c);
    for (NgPeyton *r : M.block_records) ngpeyton_free(r);
    m_free(M.dense_work);
    v_free(M.grad_work);
    spv2_free(M, M.grad_pattern);
    M = ProblemModel(); // gates closed again
}

void init_data(ModelContext &ctx, int vars, int constr, int mconstr, const int *msizes,
               const double *fobj, int q_nzs, const int *q_col, const int *q_row,
               const double *q_val, const double *ci, const int *bi_dim, const int *bi_idx,
               const double *bi_val, const int *ai_dim, const int *ai_idx, const int *ai_nzs,
               const double *ai_val, const int *ai_col, const int *ai_row, const int *ki_dim,
               const int *ki_idx, const int *kj_idx, const int *ki_nzs, const double *ki_val,
               const int *ki_col, const int *ki_row) {
    // A model left behind by a setup that failed is released here rather than leaked.
    model_release(ctx.model);
    try {
        build_model(ctx, vars, constr, mconstr, msizes, fobj, q_nzs, q_col, q_row, q_val, ci,
                    bi_dim, bi_idx, bi_val, ai_dim, ai_idx, ai_nzs, ai_val, ai_col, ai_row,
                    ki_dim, ki_idx, kj_idx, ki_nzs, ki_val, ki_col, ki_row);
    } catch (const std::bad_alloc &) {
        ERR_RAISE(ERR_MEMORY, kInit);
    }
}

} // namespace pbm
