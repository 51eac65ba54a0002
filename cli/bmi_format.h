// Reader and writer of BMI problems in the SDPA-based format of morvik (".dat-b").
//
// Routines:
//   bmi_read_stream(in, out, error)      the format below
//   bmi_read_dense_stream(in, out, error) dense SDPA format: a problem without bilinear data
//   bmi_read_file(path, out, error)      by extension: ".dat" dense SDPA (no bilinear data),
//                                        otherwise the format below; errors carry the path
//   bmi_write_stream(out, problem, error) the format below, every value exact (%.17g)
//   bmi_is_bmi_path(path)                true for names ending in ".dat-b"
//   bmi_arrays_consistent(problem, error) counts, lengths and index ranges agree
//   bmi_block_structure(problem, sizes, error) the SDPA block structure of the problem
//   bmi_has_terms(problem)               true when there is any bilinear term
//   bmi_term_count(problem)              number of bilinear terms (matrices K)
//
// A file is a sparse SDPA file (header, then "matno blkno i j value" lines) followed by
// optional sections, each opened by a line holding only its keyword:
//
//   bilinear              lines "i j blkno r c value", 1 <= i <= j <= m: entry (r,c) of the
//                         matrix F_ij that multiplies x_i*x_j (x_i^2 when i = j)
//   quadratic             lines "r c value", r <= c: entry (r,c) of the symmetric Q of the
//                         objective term x'Qx (an entry off the diagonal stands for both)
//   start                 lines "j value": entry j of the starting point (others 0)
//
// The problem is
//   minimize    c'x + x'Qx
//   subject to  sum_j x_j F_j + sum_{i<=j} x_i x_j F_ij - F_0  positive semidefinite
// per dense block, and the scalar inequalities of the diagonal blocks, which are linear
// (a bilinear entry in a diagonal block is refused). The linear part is read by the SDPA
// reader itself (cli/sdpa_format.h), so its mapping is exactly that of an SDPA file; the
// bilinear matrices follow the same sign rule as the variable matrices: the solver's
// constraint A(x) = A_0 + sum_j x_j A_j + sum x_i x_j K_ij negative semidefinite has
// K_ij = -F_ij. Q and the starting point are taken as they stand.
//
// Every section keyword at most once, in any order, after the SDPA part. Comment and blank
// lines and the separators are those of the SDPA reader. A keyword line is not a number,
// so an SDPA reader refuses a BMI file at its first section instead of silently solving
// the linear part alone.
//
// Malformed input never crashes: the readers return false and put into `error` one line
// naming the input line ("line 12: ..."), in the style of the SDPA reader; `out` is then
// untouched.
#pragma once

#include "cli/sdpa_format.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace pbm {

struct BmiProblem {
    // Everything an SDPA file holds, mapped onto the arguments of sdp_solve: sizes,
    // objective vector, linear constraints, the linear matrix terms and the block
    // structure as written (sdpa_struct).
    SdpaProblem sdp;

    // The quadratic objective x'Qx: one triangle of Q, 0-based (the q_* arguments of
    // bmi_solve). The reader stores the upper triangle.
    std::vector<int> q_row, q_col;
    std::vector<double> q_val;

    // The bilinear terms in the arrays of bmi_solve: ki_dim per matrix block (length
    // sdp.mconstr), the variable pair of each term 1-based (ki_idx <= kj_idx), each
    // matrix K as its upper triangle 0-based.
    std::vector<int> ki_dim, ki_idx, kj_idx, ki_nzs, ki_col, ki_row;
    std::vector<double> ki_val;

    // The starting point (length sdp.vars; zeros unless the file has a start section).
    std::vector<double> x0;
};

bool bmi_read_stream(std::istream &in, BmiProblem &out, std::string &error);
bool bmi_read_dense_stream(std::istream &in, BmiProblem &out, std::string &error);
bool bmi_read_file(const std::string &path, BmiProblem &out, std::string &error);

// Writes p in the format above; false (nothing useful written) with `error` set when the
// arrays are inconsistent, or when the problem has no constraint block at all (an SDPA
// header needs at least one). Without sdp.sdpa_struct the matrix blocks are written in
// order, followed by one diagonal block holding every linear constraint.
bool bmi_write_stream(std::ostream &out, const BmiProblem &p, std::string &error);

// True when every count matches its arrays, every index lies in range and every matrix
// entry in the upper triangle of its block (what the reader guarantees; problems built by
// hand are checked before they are written or evaluated).
bool bmi_arrays_consistent(const BmiProblem &p, std::string &error);

// The SDPA block structure: sdp.sdpa_struct when given (checked against msizes and
// constr), otherwise the matrix blocks followed by one diagonal block of every linear
// constraint. False with `error` set when it does not match or there is no block at all.
bool bmi_block_structure(const BmiProblem &p, std::vector<int> &sizes, std::string &error);

bool bmi_is_bmi_path(const std::string &path);
bool bmi_has_terms(const BmiProblem &p);
int bmi_term_count(const BmiProblem &p);

} // namespace pbm
