// Internal problem model built by init_data from the entry-function arguments,
// and the two record types it is made of.
//
// Routines:
//   spv2_get(count), spv2_wrap(count, values, indices), spv2_free(M, v)
//   spm2_get(count), spmv2_get(count, values, col, row, form), spmv2_free(rec, form),
//   spm2_free(M, rec)
//   init_data(ctx, ...)     builds the solve's model (raises on failure)
//   model_release(M)        releases every item of the model (used by pbm_cleanup)
//
// Ownership: every record reachable from the model belongs to the model and is
// released only by model_release() (pbm_cleanup calls it; init_data calls it
// first, so a model left by a failed setup is not leaked, and the context's
// destructor calls it last). Other areas may keep copies of these pointers for one
// run but never free them (this includes the sparse block records in
// block_records).
#pragma once

#include <vector>

#include "base/containers.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

namespace pbm {

struct ModelContext;
struct ProblemModel;

// A sparse vector: `count` entries (0-based index, value).
struct SparseVec {
    int count;
    int *indices; // 0-based positions
    double *values;
    int owns;     // 1: arrays owned by the record; 0: wraps caller arrays
};

enum CoordForm { COORD_PLAIN = 0, COORD_PACKED = 1, COORD_POSITION = 2 };

// A list of `count` triplets (row, col, value).
struct CoordMat {
    int count;
    int *col;
    int *row;
    double *values;
    int form;            // CoordForm
    int owns_triplets;   // col/row/values owned: plain records, and matrices or terms
                         // whose caller triplets had to be normalized (see init_data)
    int owns_values;     // values alone owned (doubled copy of an equal-variable term)
    // packed form: one entry per distinct nonzero position, increasing position,
    // remaining slots (up to count) position 0 and value 0
    double *packed_values;
    int *packed_pos;
    int packed_count;    // number of distinct positions actually stored
    // position form: index of each triplet in the derivative record of the
    // triplet's first / second variable
    int *pos1;
    int *pos2;
    // full m x m copy (both triangles, row-major) of a matrix of a dense block
    // with many entries (problems without bilinear data), owned by the record;
    // null for the others. It replaces a scatter in block_value and in the
    // Hessian's products.
    double *full;
    // cover form of a matrix of a dense block (problems without bilinear data): a
    // set S of cover_count indices such that every stored entry (r, c) has r or c
    // in S, when that set is small against the block order. Then A = E_S B1 + B' E_S'
    // (B the rows of S, B1 the same with the columns of S cleared) has rank at most
    // 2|S|, and the Hessian forms D A Z^-1 from it at a cost of order |S| m^2 instead
    // of two m^3 products. Owned by the record; null without one.
    int cover_count;
    int *cover;
    // rank-one form of a dense matrix of a dense block without a cover (problems
    // without bilinear data): A = rank1_sign * v v' with v = rank1 (m values), as the
    // all-ones matrix of the graph-partition problems. The Hessian then forms
    // D A Z^-1 = sign (D v)(Z^-1 v)' in m^2 operations instead of two m^3 products.
    // Owned by the record; null without one.
    double *rank1;
    double rank1_sign;
};

// Record routines. Creation raises 6 for a negative count and 13 for exhausted
// memory. The releases never raise; they return -1 for a null record (or a
// negative count) and 0 otherwise. spv2_free and spm2_free do nothing while
// their release gate (in the model M) is closed, which it is during a run.
SparseVec *spv2_get(int count);                              // null for count 0
SparseVec *spv2_wrap(int count, double *values, int *indices); // a record, also for 0
int spv2_free(const ProblemModel &M, SparseVec *v);
CoordMat *spm2_get(int count);                               // plain, null for count 0
CoordMat *spmv2_get(int count, double *values, int *col, int *row, int form);
int spm2_free(const ProblemModel &M, CoordMat *m);
int spmv2_free(CoordMat *m, int form);                       // never the caller's arrays

// The problem model of one solve. Index conventions: blocks k = 0..mconstr-1,
// matrices t = 0..(total)-1 in the order of ai_idx, terms likewise in the order
// of ki_idx; variables in ai_idx / ki_idx / kj_idx / block_vars are 1-based
// (ai_idx 0 = constant term), in SparseVec indices 0-based.
struct ProblemModel {
    int vars = 0, constr = 0, mconstr = 0;
    std::vector<int> msizes;           // own copy of the block orders
    int max_order = 0;                 // largest block order (0 without blocks)
    SparseVec *obj = nullptr;          // nonzero entries of fobj, increasing index (count 0 when none)
    CoordMat *quad = nullptr;          // plain, 1-based row/col, values 2*q; null when q_nzs <= 0
    std::vector<SparseVec *> lin_rows; // constr records wrapping bi_idx/bi_val
    const double *ci = nullptr;        // caller's right-hand sides
    IntVec *mat_start = nullptr;       // mconstr+1: matrices of block k are
                                       // mat_start[k] .. mat_start[k+1]-1; null without blocks
    const int *ai_dim = nullptr, *ai_idx = nullptr; // caller's arrays (validated)
    // One record per matrix, in ai_idx order. Triplets are 0-based, row <= col, each
    // position at most once (init_data normalizes the caller's data into an owned
    // copy where needed). Without bilinear data the records are in packed form
    // (packed_values/packed_pos/packed_count: position c(c+1)/2 + r, off-diagonal
    // values times sqrt(2)); with bilinear data in position form (pos1 = index of
    // each triplet in deriv[k][t] of the matrix's variable).
    std::vector<CoordMat *> mats;
    std::vector<int> mat_block_order;  // order of the block of each matrix
    std::vector<int> mat_block;        // block of each matrix
    std::vector<int> mat_lookup;       // per block, its matrix numbers sorted by ai_idx
                                       // (same ranges as mat_start); used by block_derivative
    int total_mats = 0;
    IntVec *bil_start = nullptr;       // mconstr+1, like mat_start for the terms (bilinear only)
    const int *ki_dim = nullptr, *ki_idx = nullptr, *kj_idx = nullptr; // caller's (1-based)
    // One position-form record per bilinear term: triplets normalized like mats;
    // the values of a term with ki_idx == kj_idx are a model-owned copy times 2;
    // pos1 / pos2: index of each triplet in the derivative record of the first /
    // second variable (pos1 unused for equal variables).
    std::vector<CoordMat *> terms;
    int total_terms = 0;
    int linear_problem = 1;            // 1 when there is no bilinear data
    int has_bilinear = 0;              // all seven k* arrays given and at least one term
    std::vector<IntVec *> block_vars;  // bilinear: 1-based variables of each block, increasing
    // bilinear: deriv[k][t] = plain record of dA_k/dx_l for l = block_vars[k][t]:
    // union pattern (0-based, row <= col, rows in order, columns increasing), values
    // filled by block_derivative; null when the pattern is empty.
    std::vector<std::vector<CoordMat *>> deriv;
    std::vector<int> pair_table;       // bilinear, mconstr < 2, vars < 2000: vars*vars term
                                       // numbers of block 0 at (i*vars + j), 0-based vars, -1 none
    // bilinear, without the pair table: per block (the term range of bil_start) the
    // keys min(i,j)*vars + max(i,j) of its terms (0-based vars) in increasing order,
    // ties in term order, and beside each key its term number. The second-derivative
    // callback is asked for every pair of a block's variables; a search of the sorted
    // keys keeps that at log(terms) per pair instead of a scan of all terms.
    std::vector<long long> pair_keys;
    std::vector<int> pair_terms;
    std::vector<NgPeyton *> block_records; // per block sparse record or null (owned here)
    std::vector<int> packed_flags;     // 1 when the block has a record
    Mat *dense_work = nullptr;         // work matrix of block_value (largest dense order), or null
    double data_norm = 1.0, robust_shift = 0.0;
    int sqrt_switch = 0, nonlinear = 0;
    double c_norm = 1.0, b_norm = 1.0; // error normalizers (linear problems; 1.0 otherwise);
                                       // meaningful only while the DIMACS stop is on
    // 1 + the largest absolute constant of the data (constant block matrices and the
    // right-hand sides of the linear constraints), every problem: the scale of the
    // feasibility a run must reach to end as a success.
    double constant_scale = 1.0;
    // Storage of the dense block values handed out by block_value: 2 both triangles.
    int block_storage_mode = 2;
    Vec *grad_work = nullptr;          // obj_gradient cache
    SparseVec *grad_pattern = nullptr;
    int gate_spv_open = 0, gate_spm_open = 0; // release gates (closed = 0 during the run)
};
// Releases every item of the model (opens the gates, releases, closes them
// again) and leaves it empty. Safe to call on an empty model. Never raises.
void model_release(ProblemModel &M);

// Builds the model. The quadratic group (q_*) and the bilinear group (k*_) may be
// null. Before anything is evaluated the encodings are checked: an index outside
// its range, a negative count or block order (or one whose packed size
// m(m+1)/2 exceeds the int range) raises 4 ("Index out of bounds."),
// a null array that must hold entries raises 5. Entries below the diagonal are
// taken as their mirror and a position stored twice in one matrix or term is the
// sum of the two. A matrix index listed twice in one block, a bilinear pair listed
// twice in one block and a variable listed twice in one linear constraint also
// stand for the sum: the first record holds it, the repeats are empty records.
// Raises 13 for exhausted memory.
// Prints under the output level of ctx.print; the NORMS line also needs
// ioptions(1) = ioptions(11) = 1 in the option state.
// Refuses a NaN or an infinity among the n values of the caller's array `name`:
// raises with a message that names the array and the position (from 0).
void check_finite(const double *a, long long n, const char *name, const char *routine);

// Refuses a problem with a variable that appears in no constraint and not in the
// quadratic objective term (its row of the Newton matrix would be zero), naming
// it. The arrays are those init_data has accepted.
void check_variables_used(int vars, int constr, int mconstr, int q_nzs, const int *q_col,
                          const int *q_row, const int *bi_dim, const int *bi_idx,
                          const int *ai_dim, const int *ai_idx, const int *ai_nzs,
                          bool bilinear, const int *ki_dim, const int *ki_idx,
                          const int *kj_idx);

void init_data(ModelContext &ctx, int vars, int constr, int mconstr, const int *msizes, const double *fobj,
               int q_nzs, const int *q_col, const int *q_row, const double *q_val,
               const double *ci, const int *bi_dim, const int *bi_idx, const double *bi_val,
               const int *ai_dim, const int *ai_idx, const int *ai_nzs, const double *ai_val,
               const int *ai_col, const int *ai_row, const int *ki_dim, const int *ki_idx,
               const int *kj_idx, const int *ki_nzs, const double *ki_val, const int *ki_col,
               const int *ki_row);

} // namespace pbm
