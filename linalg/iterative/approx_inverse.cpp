// Factored approximate inverse by A-orthogonalization (stabilized AINV).
#include <cmath>
#include <new>

#include "linalg/iterative/iterative.h"

namespace pbm {

namespace {

const double TINY = 1e-50; // diagonal entries and pivots at or below this count as zero

// y += c * (column k of the Newton matrix)
void add_column(const Mat *H, const NgPeyton *R, int k, double c, double *y) {
    // The strict lower triangle is not read: by symmetry the part of column k below the diagonal
    // comes from row k. For n = 3 and k = 1 the entries are [0][1], [1][1] and [1][2].
    if (H) {
        const int n = H->m;
        for (int r = 0; r < k; r++)
            y[r] += c * H->rows[r][k];
        const double *hk = H->rows[k];
        for (int r = k; r < n; r++)
            y[r] += c * hk[r];
        return;
    }
    // Rows of the record hold both triangles: row k is column k.
    for (int p = R->xadj[k] - 1; p < R->xadj[k + 1] - 1; p++)
        y[R->adj[p] - 1] += c * R->anz[p];
}

// xadj and adj count from 1, hence the -1 shifts in add_column, but diag already holds 0-based
// positions in anz.
double diag_entry(const Mat *H, const NgPeyton *R, int i) {
    return H ? H->rows[i][i] : R->anz[R->diag[i]];
}

} // namespace

// Releasing first resets the whole record, drop included (back to 1.0), so a caller's own
// tolerance must be set after this call and before the build. On failure the record is left empty
// and -1 is returned.
int approx_inverse_create(ApproxInverse &ai, int n) {
    approx_inverse_release(ai);
    try {
        ai.n = n;
        ai.rows.assign(n, std::vector<int>());
        ai.vals.assign(n, std::vector<double>());
        for (int i = 0; i < n; i++) {
            ai.rows[i].reserve(1);
            ai.vals[i].reserve(1);
        }
        ai.merge_rows.reserve((size_t)n + 10);
        ai.merge_vals.reserve((size_t)n + 10);
        ai.scale.assign(n, 1.0);
        ai.pivot.assign(n, 0.0);
        ai.v.assign(n, 0.0);
        ai.w.assign(n, 0.0);
        ai.col_start.assign((size_t)n + 1, 0);
        ai.c_rows.reserve(2 * (size_t)n);
        ai.c_vals.reserve(2 * (size_t)n);
    } catch (const std::bad_alloc &) {
        approx_inverse_release(ai);
        return -1;
    }
    return 0;
}

void approx_inverse_release(ApproxInverse &ai) {
    ai = ApproxInverse();
}

// Right-looking: step i makes the later columns S-orthogonal to z_i, where S is the scaled matrix,
// so column i is final when the loop reaches it. For H = [4 2; 2 4] and drop = 0.1, S has 0.5 off
// the diagonal, mu = 0.5, z_1 = (-0.5, 1) and the pivots are 1 and 0.75.
void approx_inverse_build(ApproxInverse &ai, const Mat *H, const NgPeyton *R, PrintState *ps) {
    const int n = ai.n;
    ai.built = false;
    if (!H && !R)
        return;
    // 1. Z = I.
    for (int i = 0; i < n; i++) {
        ai.rows[i].assign(1, i);
        ai.vals[i].assign(1, 1.0);
    }
    // 2. Symmetric scaling, so that the drop test compares multipliers of a matrix
    //    with unit diagonal.
    for (int i = 0; i < n; i++) {
        const double h = diag_entry(H, R, i);
        // An entry of 4 gives d = 0.5 and 0.5 * 4 * 0.5 = 1; an entry that is not positive keeps
        // its row and column unscaled.
        ai.scale[i] = h > TINY ? 1.0 / std::sqrt(h) : 1.0;
    }
    const double *d = ai.scale.data();
    double *v = ai.v.data();
    // 3. A-orthogonalization, column by column.
    for (int i = 0; i < n; i++) {
        for (int r = 0; r < n; r++)
            v[r] = 0.0;
        const std::vector<int> &zr = ai.rows[i];
        const std::vector<double> &zv = ai.vals[i];
        for (size_t e = 0; e < zr.size(); e++)
            add_column(H, R, zr[e], d[zr[e]] * zv[e], v);
        for (int r = 0; r < n; r++)
            v[r] *= d[r];
        // p = z_i' S z_i rather than only the i-th entry of v: for a positive definite matrix the
        // full product stays positive, rounding aside, whatever updates were dropped.
        double p = 0.0;
        for (size_t e = 0; e < zr.size(); e++)
            p += zv[e] * v[zr[e]];
        ai.pivot[i] = p;
        if (!(std::fabs(p) > TINY))
            continue; // a zero pivot gives no multipliers
        for (int j = i + 1; j < n; j++) {
            std::vector<int> &jr = ai.rows[j];
            std::vector<double> &jv = ai.vals[j];
            double b = 0.0;
            for (size_t e = 0; e < jr.size(); e++)
                b += jv[e] * v[jr[e]];
            const double mu = b / p;
            // The negated test also skips a NaN multiplier. A drop of 0 lets even mu = 0 through,
            // which merges the pattern of z_i into z_j as explicit zeros.
            if (!(std::fabs(mu) >= ai.drop))
                continue;
            // z_j - mu z_i, both lists in decreasing row order.
            ai.merge_rows.clear();
            ai.merge_vals.clear();
            size_t a = 0, c = 0;
            // Rows {3, 0} and {1, 0} merge to {3, 1, 0}; equal rows combine into one entry, kept
            // even if it cancels to zero. The end-of-list tests come first so that neither list is
            // read past its end.
            while (a < jr.size() || c < zr.size()) {
                if (c == zr.size() || (a < jr.size() && jr[a] > zr[c])) {
                    ai.merge_rows.push_back(jr[a]);
                    ai.merge_vals.push_back(jv[a]);
                    a++;
                } else if (a == jr.size() || zr[c] > jr[a]) {
                    ai.merge_rows.push_back(zr[c]);
                    ai.merge_vals.push_back(-mu * zv[c]);
                    c++;
                } else {
                    ai.merge_rows.push_back(jr[a]);
                    ai.merge_vals.push_back(jv[a] - mu * zv[c]);
                    a++;
                    c++;
                }
            }
            jr.swap(ai.merge_rows);
            jv.swap(ai.merge_vals);
        }
    }
    // 4. Back to the unscaled matrix: H^-1 = D S^-1 D, so row k of Z takes d_k.
    int nonzeros = 0;
    for (int i = 0; i < n; i++) {
        for (size_t e = 0; e < ai.rows[i].size(); e++)
            ai.vals[i][e] *= d[ai.rows[i][e]];
        nonzeros += (int)ai.rows[i].size();
    }
    // 5. Inverted pivots, the report and the compressed copy.
    for (int i = 0; i < n; i++)
        ai.pivot[i] = std::fabs(ai.pivot[i]) > TINY ? 1.0 / ai.pivot[i] : 0.0;
    ai.nonzeros = nonzeros;
    // Set before the report, which otherwise prints only that no matrix was given.
    ai.built = true;
    if (ps && ps->output_level > 2)
        approx_inverse_report(ai, *ps);
    ai.c_rows.resize(nonzeros);
    ai.c_vals.resize(nonzeros);
    int at = 0;
    // For the 2 by 2 example col_start = {0, 1, 3}, c_rows = {0, 1, 0} and c_vals = {0.5, 0.5,
    // -0.25}.
    for (int i = 0; i < n; i++) {
        ai.col_start[i] = at;
        for (size_t e = 0; e < ai.rows[i].size(); e++) {
            ai.c_rows[at] = ai.rows[i][e];
            ai.c_vals[at] = ai.vals[i][e];
            at++;
        }
    }
    ai.col_start[n] = at;
}

// Computes t = D^-1 Z' r, then z = Z t, so t must be distinct from r and z. In the 2 by 2 example
// r = (12, 0) gives t = (6, -4) and z = (4, -2), and H z = r.
void approx_inverse_apply(const ApproxInverse &ai, const Vec *r, Vec *z, Vec *t) {
    const int n = ai.n;
    if (!ai.built) {
        for (int i = 0; i < n; i++)
            z->values[i] = r->values[i];
        return;
    }
    const double *rv = r->values;
    double *tv = t->values, *zv = z->values;
    for (int i = 0; i < n; i++) {
        double s = 0.0;
        for (int e = ai.col_start[i]; e < ai.col_start[i + 1]; e++)
            s += ai.c_vals[e] * rv[ai.c_rows[e]];
        // A tiny pivot was stored as 0, so its column contributes nothing to z.
        tv[i] = s * ai.pivot[i];
    }
    for (int k = 0; k < n; k++)
        zv[k] = 0.0;
    for (int i = 0; i < n; i++)
        for (int e = ai.col_start[i]; e < ai.col_start[i + 1]; e++)
            zv[ai.c_rows[e]] += ai.c_vals[e] * tv[i];
}

void approx_inverse_report(const ApproxInverse &ai, PrintState &ps) {
    if (!ai.built) {
        print_fmt(ps, "No matrix given!\n");
        return;
    }
    // The columns' storage stands for the element pool: what it holds beyond the
    // entries in use is free.
    long long capacity = 0;
    for (int i = 0; i < ai.n; i++)
        capacity += (long long)ai.rows[i].capacity();
    const int free_elements = (int)(capacity - ai.nonzeros);
    print_fmt(ps, "dim: %i, drop: %e, nonzeros: %i, free_elt %i (", ai.n, ai.drop, ai.nonzeros, free_elements);
    print_fmt(ps, "OK)\n");
    bool column_error = false;
    int counted = 0, below = 0;
    for (int i = 0; i < ai.n; i++) {
        const std::vector<int> &rr = ai.rows[i];
        bool ok = true;
        // Strictly decreasing order is required, so a repeated row index counts as an error too.
        for (size_t e = 1; e < rr.size(); e++)
            if (rr[e] >= rr[e - 1])
                ok = false;
        if (!ok) {
            print_fmt(ps, "ERR in column %i\n", i);
            column_error = true;
        }
        counted += (int)rr.size();
        for (size_t e = 0; e < ai.vals[i].size(); e++)
            if (std::fabs(ai.vals[i][e]) < ai.drop)
                below++;
    }
    if (counted != ai.nonzeros)
        print_fmt(ps, "ERR - count nonzeros (%i)\n", counted);
    if (column_error)
        print_fmt(ps, "ERR in column(s)!\n");
    if (below > 0)
        print_fmt(ps, "ERR: %i elements are < DROP\n", below);
}

} // namespace pbm
