// The DIMACS error measures of an SDPA answer (definitions and mapping in the header).
//
// The problem arrives as the arrays of sdp_solve; they are turned back into SDPA's F_i
// here (A_0 = F_0, A_i = -F_i on the dense blocks; on the diagonal blocks b = -F_0,dd and
// a_i = -F_i,dd) so that every formula below reads as in SDPA's convention. X and Y are
// held block by block: a diagonal block as its diagonal, a dense block as its full
// symmetric matrix in column-major order, the layout dsyevr takes.
#include "cli/dimacs_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace pbm {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Where the parts of each SDPA block sit in the solver's arrays.
struct Layout {
    std::vector<int> order;        // per SDPA block
    std::vector<bool> diagonal;    // per SDPA block
    std::vector<int> first_row;    // diagonal blocks: first linear constraint; else -1
    std::vector<int> row_block;    // per linear constraint: its SDPA block
    std::vector<int> matrix_block; // per matrix constraint: its SDPA block
};

bool make_layout(const SdpaProblem &p, Layout &L, std::string &error) {
    for (size_t b = 0; b < p.sdpa_struct.size(); ++b) {
        int s = p.sdpa_struct[b];
        L.order.push_back(s < 0 ? -s : s);
        L.diagonal.push_back(s < 0);
        L.first_row.push_back(s < 0 ? static_cast<int>(L.row_block.size()) : -1);
        if (s < 0) {
            L.row_block.insert(L.row_block.end(), static_cast<size_t>(-s), static_cast<int>(b));
        } else {
            if (static_cast<size_t>(p.mconstr) <= L.matrix_block.size() ||
                p.msizes.size() <= L.matrix_block.size() ||
                p.msizes[L.matrix_block.size()] != s) {
                error = "the block structure does not match the matrix constraints";
                return false;
            }
            L.matrix_block.push_back(static_cast<int>(b));
        }
    }
    if (L.row_block.size() != static_cast<size_t>(p.constr) ||
        L.matrix_block.size() != static_cast<size_t>(p.mconstr)) {
        error = "the block structure does not match the constraint counts";
        return false;
    }
    return true;
}

// The coordinate arrays must be as long as their counts say and point inside the problem;
// the reader guarantees it, but the check also takes problems built by hand.
bool arrays_consistent(const SdpaProblem &p, const Layout &L, std::string &error) {
    error = "the problem arrays are inconsistent";
    if (p.fobj.size() != static_cast<size_t>(p.vars) || p.ci.size() != L.row_block.size() ||
        p.bi_dim.size() != L.row_block.size() || p.ai_dim.size() != L.matrix_block.size())
        return false;
    int64_t lin = 0, mats = 0, entries = 0;
    for (int d : p.bi_dim) lin += d;
    for (int d : p.ai_dim) mats += d;
    if (static_cast<size_t>(lin) != p.bi_idx.size() || p.bi_val.size() != p.bi_idx.size() ||
        static_cast<size_t>(mats) != p.ai_idx.size() || p.ai_nzs.size() != p.ai_idx.size())
        return false;
    for (int n : p.ai_nzs) entries += n;
    if (static_cast<size_t>(entries) != p.ai_val.size() || p.ai_row.size() != p.ai_val.size() ||
        p.ai_col.size() != p.ai_val.size())
        return false;
    for (int j : p.bi_idx)
        if (j < 0 || j >= p.vars) return false;
    for (int j : p.ai_idx)
        if (j < 0 || j > p.vars) return false;
    size_t mat = 0, entry = 0;
    for (size_t k = 0; k < L.matrix_block.size(); ++k) {
        int n = L.order[L.matrix_block[k]];
        for (int t = 0; t < p.ai_dim[k]; ++t, ++mat)
            for (int e = 0; e < p.ai_nzs[mat]; ++e, ++entry)
                if (p.ai_row[entry] < 0 || p.ai_row[entry] >= n || p.ai_col[entry] < 0 ||
                    p.ai_col[entry] >= n)
                    return false;
    }
    error.clear();
    return true;
}

// Calls visit(mat, block, i, j, value) for every stored entry of F_0 ... F_m in SDPA's
// terms: matrix number, SDPA block, 0-based row and column within the block, value.
template <class Visit> void for_each_entry(const SdpaProblem &p, const Layout &L, Visit visit) {
    size_t pos = 0;
    for (size_t r = 0; r < L.row_block.size(); ++r) {
        int b = L.row_block[r];
        int d = static_cast<int>(r) - L.first_row[b];
        if (p.ci[r] != 0.0) visit(0, b, d, d, -p.ci[r]);
        for (int e = 0; e < p.bi_dim[r]; ++e, ++pos)
            visit(p.bi_idx[pos] + 1, b, d, d, -p.bi_val[pos]);
    }
    size_t mat = 0, entry = 0;
    for (size_t k = 0; k < L.matrix_block.size(); ++k) {
        int b = L.matrix_block[k];
        for (int t = 0; t < p.ai_dim[k]; ++t, ++mat) {
            int idx = p.ai_idx[mat];
            double sign = idx == 0 ? 1.0 : -1.0;
            for (int e = 0; e < p.ai_nzs[mat]; ++e, ++entry)
                visit(idx, b, p.ai_row[entry], p.ai_col[entry], sign * p.ai_val[entry]);
        }
    }
}

struct Block {
    int n = 0;
    bool diagonal = false;
    std::vector<double> X, Y; // n entries (diagonal) or n*n column-major (dense)

    size_t at(int i, int j) const {
        return diagonal ? static_cast<size_t>(i) : static_cast<size_t>(j) * n + i;
    }
    double y(int i, int j) const { return Y[at(i, j)]; }
    void add_x(int i, int j, double v) {
        X[at(i, j)] += v;
        if (!diagonal && i != j) X[at(j, i)] += v;
    }
};

// Y block by block from u: the linear multipliers first, then each dense block's upper
// triangle row by row.
std::vector<Block> blocks_from_multipliers(const Layout &L, const std::vector<double> &u) {
    std::vector<Block> blocks(L.order.size());
    size_t mat = L.row_block.size();
    for (size_t b = 0; b < blocks.size(); ++b) {
        Block &B = blocks[b];
        B.n = L.order[b];
        B.diagonal = L.diagonal[b];
        size_t size = B.diagonal ? static_cast<size_t>(B.n) : static_cast<size_t>(B.n) * B.n;
        B.X.assign(size, 0.0);
        B.Y.assign(size, 0.0);
        if (B.diagonal) {
            for (int d = 0; d < B.n; ++d) B.Y[d] = u[L.first_row[b] + d];
            continue;
        }
        for (int i = 0; i < B.n; ++i)
            for (int j = i; j < B.n; ++j) B.Y[B.at(i, j)] = B.Y[B.at(j, i)] = u[mat++];
    }
    return blocks;
}

bool all_finite(const std::vector<double> &v) {
    return std::all_of(v.begin(), v.end(), [](double a) { return std::isfinite(a); });
}

// min that lets a NaN through, so that a block that could not be judged spoils the whole.
double lower(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return kNaN;
    return std::min(a, b);
}

double violation(double lambda_min) {
    if (std::isnan(lambda_min)) return kNaN;
    return lambda_min < 0 ? -lambda_min : 0.0;
}

// Smallest eigenvalue of a block; NaN for a block with non-finite entries (LAPACK's
// behaviour on those is undefined). False when dsyevr reports a failure; the message of
// the first failure is kept.
bool smallest_eigenvalue(const Block &B, const std::vector<double> &a, DsyevrFn dsyevr,
                         double &lambda, std::string &error) {
    lambda = kNaN;
    if (!all_finite(a)) return true;
    if (B.diagonal || B.n == 1) { // the entries are the eigenvalues
        lambda = a.empty() ? std::numeric_limits<double>::infinity()
                           : *std::min_element(a.begin(), a.end());
        return true;
    }
    std::vector<double> work_a(a); // dsyevr overwrites its matrix
    const int n = B.n, one = 1;
    const double unused = 0.0, abstol = 0.0; // abstol 0: LAPACK's default, eps * ||T||
    int found = 0, info = 0, isuppz[2] = {0, 0}, lwork = -1, liwork = -1, iwork_query = 0;
    // w takes n values although one eigenvalue is asked for: dsyevr works in it.
    std::vector<double> w(static_cast<size_t>(n));
    double z[1] = {0.0}, work_query = 0.0;
    dsyevr("N", "I", "U", &n, work_a.data(), &n, &unused, &unused, &one, &one, &abstol, &found,
           w.data(), z, &one, isuppz, &work_query, &lwork, &iwork_query, &liwork, &info, 1, 1,
           1);
    if (info == 0) {
        lwork = std::max(1, static_cast<int>(work_query));
        liwork = std::max(1, iwork_query);
        std::vector<double> work(static_cast<size_t>(lwork));
        std::vector<int> iwork(static_cast<size_t>(liwork));
        dsyevr("N", "I", "U", &n, work_a.data(), &n, &unused, &unused, &one, &one, &abstol,
               &found, w.data(), z, &one, isuppz, work.data(), &lwork, iwork.data(), &liwork,
               &info, 1, 1, 1);
    }
    if (info != 0 || found != 1) {
        if (!error.empty()) return false;
        error = "dsyevr failed (info " + std::to_string(info) + ") on a block of order " +
                std::to_string(n);
        return false;
    }
    lambda = w[0];
    return true;
}

} // namespace

bool dimacs_errors(const SdpaProblem &p, const std::vector<double> &x,
                   const std::vector<double> &u, DsyevrFn dsyevr, DimacsErrors &out) {
    out = DimacsErrors();
    std::fill(out.err, out.err + 6, kNaN);
    out.primal_objective = out.dual_objective = out.min_eig_x = out.min_eig_y = kNaN;

    Layout L;
    if (!make_layout(p, L, out.error) || !arrays_consistent(p, L, out.error)) return false;
    if (x.size() != static_cast<size_t>(p.vars)) {
        out.error = "x has " + std::to_string(x.size()) + " entries, the problem " +
                    std::to_string(p.vars) + " variables";
        return false;
    }
    if (u.size() != static_cast<size_t>(sdpa_u_length(p))) {
        out.error = "u has " + std::to_string(u.size()) + " entries, the problem " +
                    std::to_string(sdpa_u_length(p)) + " multipliers";
        return false;
    }

    // One pass over the data: <F_i, Y> for i = 0..m, X = sum_i F_i x_i - F_0, ||F_0||_1.
    // Entries off the diagonal stand for themselves and their mirror image, hence weight 2.
    std::vector<Block> blocks = blocks_from_multipliers(L, u);
    std::vector<double> fy(static_cast<size_t>(p.vars) + 1, 0.0);
    double f0_norm1 = 0.0;
    for_each_entry(p, L, [&](int mat, int b, int i, int j, double v) {
        Block &B = blocks[b];
        double weight = i == j ? 1.0 : 2.0;
        fy[mat] += weight * v * B.y(i, j);
        if (mat == 0) {
            f0_norm1 += weight * std::fabs(v);
            B.add_x(i, j, -v);
        } else {
            B.add_x(i, j, x[mat - 1] * v);
        }
    });

    double cx = 0.0, c_norm1 = 0.0, residual2 = 0.0;
    for (int i = 0; i < p.vars; ++i) {
        cx += p.fobj[i] * x[i];
        c_norm1 += std::fabs(p.fobj[i]);
        double r = fy[i + 1] - p.fobj[i];
        residual2 += r * r;
    }
    double xy = 0.0; // <X, Y> over the full symmetric blocks
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    bool complete = true;
    for (const Block &B : blocks) {
        for (size_t k = 0; k < B.X.size(); ++k) xy += B.X[k] * B.Y[k];
        double lx = kNaN, ly = kNaN;
        complete = smallest_eigenvalue(B, B.X, dsyevr, lx, out.error) && complete;
        complete = smallest_eigenvalue(B, B.Y, dsyevr, ly, out.error) && complete;
        min_x = lower(min_x, lx);
        min_y = lower(min_y, ly);
    }

    const double nb = 1.0 + c_norm1, nc = 1.0 + f0_norm1;
    const double ng = 1.0 + std::fabs(cx) + std::fabs(fy[0]);
    out.primal_objective = cx;
    out.dual_objective = fy[0];
    out.min_eig_x = min_x;
    out.min_eig_y = min_y;
    out.err[0] = std::sqrt(residual2) / nb;
    out.err[1] = violation(min_y) / nb;
    out.err[2] = all_finite(x) ? 0.0 : kNaN;
    out.err[3] = violation(min_x) / nc;
    out.err[4] = (cx - fy[0]) / ng;
    out.err[5] = xy / ng;
    return complete;
}

} // namespace pbm
