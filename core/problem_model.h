// Internal problem model built by init_data from the entry-function arguments,
// and the two record types it is made of.
//
// Routines:
//   spv2_get(count), spv2_wrap(count, values, indices), spv2_free
//   spm2_get(count), spmv2_get(count, values, col, row, form), spmv2_free(rec, form), spm2_free
//   init_data(...)          builds the process-wide model (raises on failure)
//   model_release()         releases every item of the model (used by pbm_cleanup)
//   model()                 the process-wide model
#pragma once

#include <vector>

#include "linalg/containers.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

struct SparseVec {
    int count;
    int *indices; // 0-based positions
    double *values;
    int owns;     // 1: arrays owned by the record; 0: wraps caller arrays
};

enum CoordForm { COORD_PLAIN = 0, COORD_PACKED = 1, COORD_POSITION = 2 };

struct CoordMat {
    int count;
    int *col;
    int *row;
    double *values;
    int form;            // CoordForm
    int owns_triplets;   // plain records own col/row/values
    int owns_values;     // a position-form record may own a doubled copy of the values
    // packed form: one entry per distinct nonzero position, increasing position,
    // remaining slots position 0 and value 0
    double *packed_values;
    int *packed_pos;
    int packed_count;    // number of distinct positions actually stored
    // position form: index of each triplet in the derivative record of the
    // triplet's first / second variable
    int *pos1;
    int *pos2;
};

SparseVec *spv2_get(int count);
SparseVec *spv2_wrap(int count, double *values, int *indices);
int spv2_free(SparseVec *v);
CoordMat *spm2_get(int count);
CoordMat *spmv2_get(int count, double *values, int *col, int *row, int form);
int spm2_free(CoordMat *m);
int spmv2_free(CoordMat *m, int form);

struct ProblemModel {
    int vars, constr, mconstr;
    std::vector<int> msizes;
    int max_order;
    SparseVec *obj;                    // nonzero entries of fobj, increasing index
    CoordMat *quad;                    // 1-based indices, values 2*q, or null
    std::vector<SparseVec *> lin_rows; // wrap bi_idx/bi_val
    const double *ci;
    IntVec *mat_start;                 // mconstr+1
    const int *ai_dim, *ai_idx;
    std::vector<CoordMat *> mats;      // one per matrix, in ai_idx order
    std::vector<int> mat_block_order;  // order of the block of each matrix
    IntVec *bil_start;                 // mconstr+1 (bilinear data only)
    const int *ki_dim, *ki_idx, *kj_idx;
    std::vector<CoordMat *> terms;     // one per bilinear term (position form)
    int linear_problem;                // 1 when there is no bilinear data
    int has_bilinear;                  // bilinear arrays present and at least one term
    std::vector<IntVec *> block_vars;  // bilinear: 1-based variables of each block
    std::vector<std::vector<CoordMat *>> deriv; // bilinear: [block][t] derivative records
    std::vector<int> pair_table;       // bilinear, mconstr < 2, vars < 2000: vars*vars, -1 none
    std::vector<NgPeyton *> block_records; // per block sparse record or null
    std::vector<int> packed_flags;     // 1 when the block has a record
    Mat *dense_work;                   // largest order among dense blocks, or null
    int max_index_count;
    double data_norm, obj_scale, robust_shift;
    int sqrt_switch, nonlinear;
    double c_norm, b_norm;             // error normalizers
    Vec *grad_work;                    // obj_gradient cache
    SparseVec *grad_pattern;
    int gate_spv_open, gate_spm_open;  // release gates (closed = 0 during the run)
    int hessian_map_flag;
    double sqrt2, inv_sqrt2;
    // index of the first matrix of block k with ai_idx == a, or -1 (searched)
    // model-owned copies (values of doubled diagonal bilinear terms)
    std::vector<double *> owned_copies;
};
ProblemModel &model();
// Clears the model to its empty state without releasing anything (start of a call).
void model_clear();
// Releases every item of the model (opens the gates, releases, closes them again).
void model_release();

// Builds the model. The quadratic group (q_*) and the bilinear group (k*_) may be
// null. Raises 4 ("Index out of bounds.") for indices outside their ranges, 6 for
// negative counts, 13 for exhausted memory.
void init_data(int vars, int constr, int mconstr, const int *msizes, const double *fobj,
               int q_nzs, const int *q_col, const int *q_row, const double *q_val,
               const double *ci, const int *bi_dim, const int *bi_idx, const double *bi_val,
               const int *ai_dim, const int *ai_idx, const int *ai_nzs, const double *ai_val,
               const int *ai_col, const int *ai_row, const int *ki_dim, const int *ki_idx,
               const int *kj_idx, const int *ki_nzs, const double *ki_val, const int *ki_col,
               const int *ki_row);
