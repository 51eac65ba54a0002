// Vector and matrix operations on the containers.
#include "linalg/vecops.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/errors.h"

namespace pbm {

// ---- raw kernels: sums in index order from 0

double raw_dot(const double *x, const double *y, int n) {
    // One running sum from index 0 upward fixes the rounding, so splitting it into lanes could
    // change the last bits of the dot products and norms built on it. It is 0 when n is 0 or less.
    double sum = 0.0;
    for (int i = 0; i < n; i++)
        sum += x[i] * y[i];
    return sum;
}

void raw_axpy(double *y, double s, const double *x, int n) {
    // Partly overlapping arrays must take the plain loop at the end, because there a stored y[i]
    // can be a later x. With y = x + 1, s = 1 and ones throughout, the plain loop gives 2, 3, 4,
    // while loading four values ahead would give 2, 2, 2.
    if (x + n <= y || y + n <= x || x == y) {
        // Separate or identical arrays: four lanes at a time, loaded before they
        // are stored, which the compiler turns into vector instructions. Every
        // element gets the same single update as in the plain loop.
        int i = 0;
        for (; i + 3 < n; i += 4) {
            const double a0 = x[i], a1 = x[i + 1], a2 = x[i + 2], a3 = x[i + 3];
            y[i] += s * a0;
            y[i + 1] += s * a1;
            y[i + 2] += s * a2;
            y[i + 3] += s * a3;
        }
        // Finishes the up to three elements left over: for n = 10 the lanes cover 0 to 7 and this
        // loop does 8 and 9.
        for (; i < n; i++)
            y[i] += s * x[i];
        return;
    }
    for (int i = 0; i < n; i++)
        y[i] += s * x[i];
}

// Each element is read before its own slot is written, so out may be x itself; sv_mlt and v_mltadd
// rely on this to scale in place.
void raw_scale(double *out, double s, const double *x, int n) {
    for (int i = 0; i < n; i++)
        out[i] = s * x[i];
}

void raw_add(double *out, const double *a, const double *b, int n) {
    for (int i = 0; i < n; i++)
        out[i] = a[i] + b[i];
}

void raw_sub(double *out, const double *a, const double *b, int n) {
    for (int i = 0; i < n; i++)
        out[i] = a[i] - b[i];
}

void raw_clear(double *x, int n) {
    // A negative n would turn into a huge byte count in the cast to size_t.
    if (n > 0)
        std::memset(x, 0, static_cast<size_t>(n) * sizeof(double));
}

// ---- vectors

double _in_prod(const Vec *x, const Vec *y, int i0) {
    if (!x || !y)
        ERR_RAISE(ERR_NULL, "_in_prod");
    // The vectors may differ in length; the sum stops at the shorter one. With dims 5 and 3, i0 =
    // 3 gives 0.0 and i0 = 4 raises ERR_INDEX.
    int n = x->dim < y->dim ? x->dim : y->dim;
    if (i0 > n || i0 < 0)
        ERR_RAISE(ERR_INDEX, "_in_prod");
    if (i0 == n)
        return 0.0;
    return raw_dot(x->values + i0, y->values + i0, n - i0);
}

Vec *sv_mlt(double s, const Vec *x, Vec *out) {
    if (!x)
        ERR_RAISE(ERR_NULL, "sv_mlt");
    if (!out || out->dim != x->dim)
        out = v_resize(out, x->dim);
    // x is not read here, so an infinity or NaN in it does not become NaN in the result, as a
    // multiplication by zero would make it.
    if (s == 0.0)
        return v_zero(out);
    if (s == 1.0)
        return _v_copy(x, out, 0);
    raw_scale(out->values, s, x->values, x->dim);
    return out;
}

Vec *v_add(const Vec *x, const Vec *y, Vec *out) {
    if (!x || !y)
        ERR_RAISE(ERR_NULL, "v_add");
    if (x->dim != y->dim)
        ERR_RAISE(ERR_SIZES, "v_add");
    // When out is x or y the sizes already agree, so no resize touches an operand and the sum is
    // formed in place.
    if (!out || out->dim != x->dim)
        out = v_resize(out, x->dim);
    raw_add(out->values, x->values, y->values, x->dim);
    return out;
}

Vec *v_sub(const Vec *x, const Vec *y, Vec *out) {
    if (!x || !y)
        ERR_RAISE(ERR_NULL, "v_sub");
    if (x->dim != y->dim)
        ERR_RAISE(ERR_SIZES, "v_sub");
    if (!out || out->dim != x->dim)
        out = v_resize(out, x->dim);
    raw_sub(out->values, x->values, y->values, x->dim);
    return out;
}

Vec *v_mltadd(const Vec *x, const Vec *y, double s, Vec *out) {
    if (!x || !y)
        ERR_RAISE(ERR_NULL, "v_mltadd");
    if (x->dim != y->dim)
        ERR_RAISE(ERR_SIZES, "v_mltadd");
    if (s == 0.0)
        return _v_copy(x, out, 0);
    if (s == 1.0)
        return v_add(x, y, out);

    // With y apart from out, x can be copied into out first and s*y added on top. If x is already
    // out, the copy returns at once.
    if (y != out) {
        // A local catch scope: an error of the copy is raised again under our name.
        try {
            out = _v_copy(x, out, 0);
        } catch (const SolverError &e) {
            err_reraise(e, "v_mltadd");
        }
        raw_axpy(out->values, s, y->values, x->dim);
        return out;
    }
    if (x == out) {
        // x, y and out are one vector: scaling first would change x as well.
        raw_scale(out->values, 1.0 + s, x->values, x->dim);
        return out;
    }
    // Here out is y but not x, so y is scaled where it stands and x added afterwards. For x = 2, y
    // = 3, s = 4, out goes from 3 to 12 to 14; copying x first would have destroyed y.
    try {
        out = sv_mlt(s, y, out);
    } catch (const SolverError &e) {
        err_reraise(e, "v_mltadd");
    }
    return v_add(x, out, out);
}

double v_min(const Vec *x, int *index) {
    if (!x)
        ERR_RAISE(ERR_NULL, "v_min");
    if (x->dim <= 0)
        ERR_RAISE(ERR_SIZES, "v_min");
    int best = 0;
    // The strict comparison keeps the first of equal minima: {3, 1, 1} yields index 1.
    for (int i = 1; i < x->dim; i++)
        if (x->values[i] < x->values[best])
            best = i;
    if (index)
        *index = best;
    return x->values[best];
}

double v_max(const Vec *x, int *index) {
    if (!x)
        ERR_RAISE(ERR_NULL, "v_max");
    if (x->dim <= 0)
        ERR_RAISE(ERR_SIZES, "v_max");
    int best = 0;
    for (int i = 1; i < x->dim; i++)
        if (x->values[i] > x->values[best])
            best = i;
    if (index)
        *index = best;
    return x->values[best];
}

Vec *_v_copy(const Vec *x, Vec *out, int i0) {
    if (!x)
        ERR_RAISE(ERR_NULL, "_v_copy");
    if (x == out)
        return out;
    // i0 equal to x->dim is allowed and copies nothing.
    if (i0 < 0 || i0 > x->dim)
        ERR_RAISE(ERR_INDEX, "_v_copy");
    // Only a missing or shorter out is resized; a longer one keeps its length and its entries past
    // x->dim.
    if (!out || out->dim < x->dim)
        out = v_resize(out, x->dim);
    if (x->dim > i0)
        std::memmove(out->values + i0, x->values + i0,
                     static_cast<size_t>(x->dim - i0) * sizeof(double));
    return out;
}

IntVec *iv_copy(const IntVec *x, IntVec *out) {
    if (!x)
        ERR_RAISE(ERR_NULL, "iv_copy");
    if (x == out)
        return out;
    out = iv_resize(out, x->dim);
    if (x->dim > 0)
        std::memcpy(out->values, x->values, static_cast<size_t>(x->dim) * sizeof(int));
    return out;
}

Mat *sm_mlt(double s, const Mat *a, Mat *out) {
    if (!a)
        ERR_RAISE(ERR_NULL, "sm_mlt");
    if (!out || out->m != a->m || out->n != a->n)
        out = m_resize(out, a->m, a->n);
    for (int i = 0; i < a->m; i++)
        raw_scale(out->rows[i], s, a->rows[i], a->n);
    return out;
}

void v_output(PrintState &ps, const Vec *x) {
    if (!x) {
        print_fmt(ps, "Vector: NULL\n");
        return;
    }
    print_fmt(ps, "Vector: dim: %d\n", x->dim);
    if (!x->values) {
        print_fmt(ps, "NULL\n");
        return;
    }
    for (int i = 0; i < x->dim; i++) {
        print_fmt(ps, "%14.9g ", x->values[i]);
        // Five values go on a line. The break after the loop closes only a partly filled line: it
        // is printed for 7 entries but not for 10.
        if (i % 5 == 4)
            print_fmt(ps, "\n");
    }
    if (x->dim % 5 != 0)
        print_fmt(ps, "\n");
}

double spv_dot(int count, const int *indices, const double *values, const Vec *x) {
    // The indices are 0-based and not checked against x->dim, so the caller must keep them in
    // range. A repeated index contributes each time.
    double sum = 0.0;
    for (int k = 0; k < count; k++)
        sum += values[k] * x->values[indices[k]];
    return sum;
}

// ---- norms and bounds

double _v_norm2(const Vec *x, const Vec *scale) {
    if (!x)
        ERR_RAISE(ERR_NULL, "_v_norm2");
    if (!scale)
        return std::sqrt(raw_dot(x->values, x->values, x->dim));
    if (scale->dim < x->dim)
        ERR_RAISE(ERR_SIZES, "_v_norm2");
    double sum = 0.0;
    for (int i = 0; i < x->dim; i++) {
        double s = scale->values[i];
        // A zero scale leaves its entry undivided: x = {3, 8} with scale = {0, 2} gives 3 and 4,
        // hence norm 5.
        double v = s == 0.0 ? x->values[i] : x->values[i] / s;
        sum += v * v;
    }
    return std::sqrt(sum);
}

double v_norm2_plain(const Vec *x) {
    // Null or empty input counts as norm 0 here, whereas _v_norm2 raises on null.
    if (!x || x->dim <= 0)
        return 0.0;
    return std::sqrt(raw_dot(x->values, x->values, x->dim));
}

double v_norm2_indexed(const double *a, const int *index, int count) {
    double sum = 0.0;
    for (int k = 0; k < count; k++)
        sum += a[index[k]] * a[index[k]];
    return std::sqrt(sum);
}

double m_diag_norm(const Mat *a, int packed) {
    if (!a)
        return 0.0;
    double sum = 0.0;
    for (int i = 0; i < a->m; i++) {
        // In packed storage row i follows i * (i + 1) / 2 earlier entries and ends with its
        // diagonal, which puts the diagonals at 0, 2, 5, 9.
        double d = packed ? a->base[i * (i + 1) / 2 + i] : a->rows[i][i];
        sum += d * d;
    }
    return std::sqrt(sum);
}

namespace {

// Entry (i, j) of a symmetric matrix of which only one triangle is stored.
inline double sym_entry(const Mat *a, int i, int j, int upper) {
    // Only the value 1 selects the upper triangle; anything else reads the lower. An entry on the
    // unstored side comes from its mirror, so (2, 0) is read from rows[0][2].
    if (upper == 1)
        return i <= j ? a->rows[i][j] : a->rows[j][i];
    return i >= j ? a->rows[i][j] : a->rows[j][i];
}

} // namespace

double m_norm_inf(const Mat *a, int upper) {
    if (!a)
        ERR_RAISE(ERR_NULL, "m_norm_inf");
    double best = 0.0;
    for (int i = 0; i < a->m; i++) {
        double sum = 0.0;
        for (int j = 0; j < a->m; j++)
            sum += std::fabs(sym_entry(a, i, j, upper));
        if (sum > best)
            best = sum;
    }
    return best;
}

double m_norm_frob(const Mat *a, int upper) {
    if (!a)
        ERR_RAISE(ERR_NULL, "m_norm_frob");
    double diag = 0.0, off = 0.0;
    for (int i = 0; i < a->m; i++) {
        double d = a->rows[i][i];
        diag += d * d;
        if (upper == 1) {
            for (int j = i + 1; j < a->m; j++)
                off += a->rows[i][j] * a->rows[i][j];
        } else {
            for (int j = 0; j < i; j++)
                off += a->rows[i][j] * a->rows[i][j];
        }
    }
    // Each stored off-diagonal entry stands for two. For rows {1, 2} and {2, 3}, diag is 10 and
    // off is 4, giving the root of 18.
    return std::sqrt(diag + 2.0 * off);
}

// Uses Gershgorin discs: every eigenvalue lies within some row's off-diagonal absolute sum of that
// row's diagonal. For rows {2, 1} and {1, 3}, s = 1 gives the upper bound 4 and s = -1 the lower
// bound 1.
double m_eig_bound(const Mat *a, double s, int upper) {
    if (!a)
        ERR_RAISE(ERR_NULL, "m_eig_bound");
    // A positive s looks for the largest value, any other s for the smallest; a matrix of order 0
    // returns this start value.
    double best = s > 0 ? -1e16 : 1e16;
    for (int i = 0; i < a->m; i++) {
        double radius = 0.0;
        for (int j = 0; j < a->m; j++)
            if (j != i)
                radius += std::fabs(sym_entry(a, i, j, upper));
        double v = a->rows[i][i] + s * radius;
        if (s > 0 ? v > best : v < best)
            best = v;
    }
    return best;
}

// ---- integer searches

int iv_bsearch(const int *a, int n, int key) {
    // The array must be in increasing order. For {2, 5, 9, 12} and key 9, mid is 1, then 2, which
    // is returned. Among equal keys the hit need not be the first, and n = 0 gives -1.
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (a[mid] == key)
            return mid;
        if (a[mid] < key)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

int iv_find(const int *a, int n, int key) {
    // Needs no ordering and returns the first match, at the cost of a full scan when the key is
    // absent.
    for (int i = 0; i < n; i++)
        if (a[i] == key)
            return i;
    return -1;
}

} // namespace pbm
