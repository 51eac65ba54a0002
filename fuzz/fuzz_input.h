// Decoding of a fuzzer's bytes into the arguments of sdp_solve and bmi_solve.
//
// Every byte string decodes to a problem: missing bytes read as 0. The sizes stay
// small (a few variables, blocks of order at most 6) so that one run takes
// milliseconds, while the counts, orders and indices now and then take values that
// the data checks must refuse: negative counts, orders whose packed size does not fit
// an int, indices just outside their range or at the ends of the int range, and arrays
// passed as null although they have entries. The arrays themselves always hold as
// many entries as the counts say (the C interface cannot check array lengths).
//
// Values are finite unless asked for (Bytes::nonfinite; the targets read FUZZ_NONFINITE=1).
#pragma once

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace fuzz {

class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // A count of entries: 0..limit, or (rarely) a negative one.
    int count(int limit) {
        const uint8_t b = byte();
        if (b >= 0xFA) {
            const int bad[] = {-1, -2, INT_MIN, -1, INT_MIN + 1, -1000};
            return bad[b - 0xFA];
        }
        return b % (limit + 1);
    }

    // A block order: 0..6, or one that no block may have.
    int order() {
        const uint8_t b = byte();
        if (b >= 0xF6) {
            // Negative, and orders whose m(m+1) or packed size passes INT_MAX (among
            // them the ones where m + 1 itself overflows).
            const int bad[] = {-1,         INT_MIN,    46341,   65535,   65536,
                               92682,      2147483646, INT_MAX, 1 << 30, -46341};
            return bad[b - 0xF6];
        }
        return b % 7;
    }

    // An index meant for lo..hi: mostly inside, now and then just outside or far off.
    int index(int lo, int hi) {
        const uint8_t b = byte();
        if (b >= 0xF8) {
            const int bad[] = {lo - 1, hi + 1, INT_MIN, INT_MAX, lo - 2, hi + 2, -1, hi + 1000};
            return bad[b - 0xF8];
        }
        if (hi < lo) return lo - 1 - (b & 1); // an empty range has no valid index
        return lo + static_cast<int>(b % static_cast<unsigned>(hi - lo + 1));
    }

    // A finite value: a multiple of 1/16 in -7..7, or an extreme one; with
    // `nonfinite` the three highest codes are NaN, +Inf and -Inf instead.
    double value() {
        const uint8_t b = byte();
        if (nonfinite && b >= 0xFD) {
            const double nonfinite_values[] = {std::nan(""), HUGE_VAL, -HUGE_VAL};
            return nonfinite_values[b - 0xFD];
        }
        if (b >= 0xE0) {
            const double special[] = {0.0,      1e300,   -1e300,   1e-300, -1e-300, 1e8,
                                      -1e8,     1e-8,    -1e-8,    DBL_MAX, -DBL_MAX, DBL_MIN,
                                      4.9e-324, 1e150,   -1e150,   1e16,    -1e16,   0.1,
                                      1e-20,    1e20,    2.0,      -2.0,    3.0,     1e4,
                                      -1e4,     1e-4,    123.456,  -0.5,    0.25,    1e30,
                                      -1e30,    7e-10};
            return special[b - 0xE0];
        }
        return (static_cast<int>(b) - 112) / 16.0;
    }

    bool nonfinite = false;

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// The problem as arrays of the C interface, with the option vectors.
struct Problem {
    int vars = 0, constr = 0, mconstr = 0;
    std::vector<int> msizes;
    std::vector<double> fobj, ci, bi_val, ai_val, x0, uinit;
    std::vector<int> bi_dim, bi_idx, ai_dim, ai_idx, ai_nzs, ai_col, ai_row;
    // bmi_solve only
    int q_nzs = 0;
    std::vector<int> q_col, q_row;
    std::vector<double> q_val;
    bool bilinear = false;
    std::vector<int> ki_dim, ki_idx, kj_idx, ki_nzs, ki_col, ki_row;
    std::vector<double> ki_val;

    std::vector<int> ioptions;
    std::vector<double> foptions;
    bool use_uinit = false;
    int null_array = -1; // which array is passed as null (-1: none)
};

enum ArrayId {
    A_MSIZES, A_FOBJ, A_CI, A_BI_DIM, A_BI_IDX, A_BI_VAL, A_AI_DIM, A_AI_IDX, A_AI_NZS,
    A_AI_VAL, A_AI_COL, A_AI_ROW, A_Q_COL, A_Q_ROW, A_Q_VAL, A_KI_DIM, A_KI_IDX, A_KJ_IDX,
    A_KI_NZS, A_KI_VAL, A_KI_COL, A_KI_ROW, A_COUNT
};

template <class T> const T *array(const Problem &p, const std::vector<T> &v, int id) {
    if (id == p.null_array) return nullptr;
    return v.empty() ? nullptr : v.data();
}

inline int positive(int n) { return n > 0 ? n : 0; }

// Triplets of `n` matrices (counts per matrix) inside a block of order m.
inline void triplets(Bytes &in, int n, int m, std::vector<int> &nzs, std::vector<double> &val,
                     std::vector<int> &col, std::vector<int> &row) {
    for (int t = 0; t < n; ++t) {
        const int c = in.count(5);
        nzs.push_back(c);
        for (int e = 0; e < c; ++e) {
            const int hi = m > 0 && m <= 6 ? m - 1 : 5;
            int r = in.index(0, hi), s = in.index(0, hi);
            // Mostly the upper triangle, sometimes as given (below the diagonal too).
            if ((in.byte() & 3) != 0 && r > s) std::swap(r, s);
            row.push_back(r);
            col.push_back(s);
            val.push_back(in.value());
        }
    }
}

inline Problem decode(Bytes &in, bool bmi) {
    Problem p;
    const uint8_t flags = in.byte();
    p.vars = in.byte() % 9;
    if (flags == 0xFF) p.vars = -1;
    p.constr = in.byte() % 5;
    p.mconstr = in.byte() % 4;
    for (int k = 0; k < p.mconstr; ++k) p.msizes.push_back(in.order());
    for (int j = 0; j < p.vars; ++j) p.fobj.push_back(in.value());

    for (int i = 0; i < p.constr; ++i) {
        p.ci.push_back(in.value());
        const int d = in.count(4);
        p.bi_dim.push_back(d);
        for (int a = 0; a < d; ++a) {
            p.bi_idx.push_back(in.index(0, p.vars - 1));
            p.bi_val.push_back(in.value());
        }
    }
    // A refused count is seen before anything after it is read, so the entries of
    // the lists behind it need not exist.
    for (int k = 0; k < p.mconstr; ++k) {
        const int d = in.count(4);
        p.ai_dim.push_back(d);
        std::vector<int> idx;
        for (int t = 0; t < positive(d); ++t) p.ai_idx.push_back(in.index(0, p.vars));
        triplets(in, positive(d), p.msizes[k], p.ai_nzs, p.ai_val, p.ai_col, p.ai_row);
    }
    if (bmi) {
        p.q_nzs = in.count(4);
        for (int e = 0; e < positive(p.q_nzs); ++e) {
            p.q_row.push_back(in.index(0, p.vars - 1));
            p.q_col.push_back(in.index(0, p.vars - 1));
            p.q_val.push_back(in.value());
        }
        p.bilinear = (flags & 0x10) != 0;
        if (p.bilinear) {
            for (int k = 0; k < p.mconstr; ++k) {
                const int d = in.count(3);
                p.ki_dim.push_back(d);
                for (int t = 0; t < positive(d); ++t) {
                    p.ki_idx.push_back(in.index(1, p.vars));
                    p.kj_idx.push_back(in.index(1, p.vars));
                }
                triplets(in, positive(d), p.msizes[k], p.ki_nzs, p.ki_val, p.ki_col, p.ki_row);
            }
        }
    }
    for (int j = 0; j < p.vars; ++j) p.x0.push_back(in.value());
    p.use_uinit = (flags & 0x20) != 0;
    if (p.use_uinit)
        for (int i = 0; i < p.constr + p.mconstr; ++i) p.uinit.push_back(in.value());
    if (flags & 0x40) p.null_array = in.byte() % A_COUNT;

    // Options: few iterations, output through a sink that drops it, no files; the
    // other switches as the bytes say (now and then one outside its range).
    const int n_ioptions = bmi ? 12 : 15;
    p.ioptions.assign(n_ioptions, 0);
    p.ioptions[0] = 1;
    p.ioptions[1] = 1 + in.byte() % 3;
    p.ioptions[2] = 1 + in.byte() % 30;
    p.ioptions[3] = in.byte() % 4;
    p.ioptions[4] = in.byte() % 3;
    p.ioptions[5] = in.byte() % 2;
    const uint8_t solver = in.byte();
    p.ioptions[8] = solver < 0xF0 ? 0 : solver % 4; // the iterative solvers are not built
    p.ioptions[9] = in.byte() % 5;
    p.ioptions[10] = in.byte() % 2;
    p.ioptions[11] = in.byte() >= 0xF8 ? 1 : 0;
    if (!bmi) {
        p.ioptions[12] = in.byte() % 3;
        p.ioptions[13] = in.byte() % 2;
        p.ioptions[14] = in.byte() % 2;
    }
    if (flags & 0x08) { // one entry outside its range
        const int k = in.byte() % n_ioptions;
        p.ioptions[k] = (in.byte() & 1) ? -1 : 99;
    }
    p.foptions = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};
    if (flags & 0x04) {
        const int n = in.byte() % 4;
        for (int t = 0; t < n; ++t) {
            const int k = in.byte() % 12;
            p.foptions[k] = in.value();
        }
    }
    return p;
}

// Length of the multiplier output for the orders the solver can accept. A refused
// order adds nothing, so a refusal that failed to happen shows as a write past the end.
inline size_t u_length(const Problem &p) {
    size_t n = static_cast<size_t>(p.constr);
    for (int m : p.msizes)
        if (m >= 0 && m <= 6) n += static_cast<size_t>(m) * (m + 1) / 2;
    return n;
}

} // namespace fuzz
