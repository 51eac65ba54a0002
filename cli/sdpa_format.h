// Reader for problems in SDPA format, producing the argument arrays of sdp_solve.
//
// Routines:
//   sdpa_read_file(path, out, error)          by extension: ".dat" dense, otherwise sparse
//   sdpa_read_stream(in, out, error)          sparse SDPA format (.dat-s)
//   sdpa_read_dense_stream(in, out, error)    dense SDPA format (.dat)
//   sdpa_is_dense_path(path)                  true for names ending in ".dat"
//   sdpa_u_length(problem)                    length of the multiplier vector u
//
// SDPA states:  minimize c'x  subject to  X = sum_i F_i x_i - F_0  positive semidefinite.
// sdp_solve states:  minimize c'x  subject to  A(x) = A_0 + sum_i x_i A_i  negative
// semidefinite and g(x) <= 0. The two agree with A_0 = F_0 and A_i = -F_i. A diagonal
// block (negative size -k in the block structure) is k scalar inequalities, and each
// becomes one linear constraint: entry d gives g_d(x) = F_0,dd - sum_i F_i,dd x_i <= 0,
// that is coefficients -F_i,dd and right-hand side b_d = -F_0,dd.
//
// Dense SDPA blocks become the matrix constraints in file order; the diagonal entries of
// the diagonal blocks become the linear constraints in file order (block, then entry).
// With that order the multipliers returned by sdp_solve are SDPA's dual matrix Y block by
// block; sdpa_struct keeps the original block structure so callers can map them back.
//
// Malformed input never crashes: the functions return false and put into `error` one
// line naming the input line ("line 7: ..."; sdpa_read_file prefixes the path).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace pbm {

struct SdpaProblem {
    // The arguments of sdp_solve, with the same names and meaning.
    int vars = 0;
    int constr = 0;
    int mconstr = 0;
    std::vector<int> msizes;
    std::vector<double> fobj, ci, bi_val, ai_val;
    std::vector<int> bi_dim, bi_idx, ai_dim, ai_idx, ai_nzs, ai_col, ai_row;

    // The block structure as written in the file (negative: diagonal block).
    std::vector<int> sdpa_struct;
};

bool sdpa_read_file(const std::string &path, SdpaProblem &out, std::string &error);
bool sdpa_read_stream(std::istream &in, SdpaProblem &out, std::string &error);
bool sdpa_read_dense_stream(std::istream &in, SdpaProblem &out, std::string &error);
bool sdpa_is_dense_path(const std::string &path);

// constr + sum of m_k (m_k + 1) / 2; the reader guarantees that it fits in an int.
int sdpa_u_length(const SdpaProblem &p);

} // namespace pbm
