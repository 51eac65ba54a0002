// The context of one solve as the augmented Lagrangian sees it: the model-level
// context, the penalized problem of the current outer step (penalties,
// multipliers, block storage, Hessian maps), the timers of the run, and the work
// areas of the value, gradient and Hessian.
#pragma once

#include <vector>

#include "core/model/callbacks.h"
#include "core/model/model_context.h"

namespace pbm {

// Seconds spent per activity of the run (elapsed time, see base/clock).
struct Timers {
    double unconstr_min = 0;
    double feval = 0, feval_sparse = 0;
    double geval = 0;
    double heval = 0, heval_sparse = 0;
    double feas_dense = 0, feas_sparse = 0; // factorization seconds inside block_shift_bound
    double eigen = 0;
    double mult_update = 0, pen_update = 0, feas_check = 0;
};

// The penalized problem the inner minimizers work on: set up by the outer method
// at the start of the run and released by its clean-up.
struct AuglagState {
    ProblemCallbacks cb = {};
    int vars = 0, constr = 0, mconstr = 0;
    Vec *p = nullptr;        // penalties: constr linear, then mconstr block ones
    Vec *u = nullptr;        // multipliers of the linear constraints
    Vec *slopes = nullptr;   // linear slopes phi_slope(g_i/p_i) of the last gradient
    MatArray *U = nullptr, *D = nullptr; // block multipliers and block weights
                                         // (packed for sparse blocks)
    MatArray *barrier = nullptr;         // dense blocks: Z_j, then Z_j^-1
    Mat *work1 = nullptr, *work2 = nullptr; // largest block order squared
    IntVec *fail_list = nullptr;         // failing-block list
    IntVecArray *block_vars = nullptr;     // per block: variables with a nonempty derivative
    IntVecArray *block_patterns = nullptr; // per block: row and column lists of the pattern
    std::vector<NgPeyton *> sparse_records; // per block (null for dense blocks; the model's)
    // Positions of every contribution in the sparse Newton matrix's values.
    IntVecArray *map_triplet = nullptr, *map_outer = nullptr, *map_block = nullptr;
    IntVec *count_triplet = nullptr, *count_outer = nullptr, *count_block = nullptr;
};

// A block's sparse derivative matrices gathered into contiguous arrays: matrix s is
// list position pos[s], entries start[s] .. start[s+1]-1, diagonal ones first,
// off-diagonal ones from split[s].
struct SparseGather {
    std::vector<int> pos, start, split, row, col;
    std::vector<double> val;
    // per gathered matrix of a single entry: its row, column and value, halved for a
    // diagonal entry (the pair loop reads it as an off-diagonal one); run[s] is the
    // first matrix from s on with more than one entry (ns when none)
    std::vector<int> r1, c1, run;
    std::vector<double> v1;
    // per gathered matrix: products of its two-triangle expansion (diagonal entries 1,
    // off-diagonal 2), its distinct indices (idx from istart[s]) and its entries in
    // both triangles with row and column local to that list
    std::vector<int> weight, istart, idx, xstart, xrow, xcol;
    std::vector<double> xval;
    // per gathered matrix that is sigma v v' (the theta problems' all-ones
    // sub-blocks, and one diagonal entry sigma e_i e_i'): rsign[s] = sigma (0 for any
    // other matrix) and v over its distinct indices (rvec from istart[s])
    std::vector<double> rsign, rvec;
    // for the tables of single entries (single_entry_table): per row r of the block
    // the span se_lo[r] .. se_hi[r] of the columns of the matrices' single entries in
    // row r (of each matrix's first entry), and each matrix's place r m + c (se_at)
    std::vector<int> se_lo, se_hi, se_at;

    // Empties every array and keeps its storage (a gathering inside a Newton step
    // allocates nothing once the arrays have grown).
    void clear() {
        for (std::vector<int> *v : {&pos, &start, &split, &row, &col, &r1, &c1, &run, &weight,
                                    &istart, &idx, &xstart, &xrow, &xcol, &se_lo, &se_hi, &se_at})
            v->clear();
        for (std::vector<double> *v : {&val, &v1, &xval, &rsign, &rvec}) v->clear();
    }
};

// Work storage of the Hessian assembly that only grows while the solve runs: the
// derivative matrices of the block in hand, a vector and a packed matrix of the
// largest block order, and a third square work matrix.
struct AuglagWork {
    std::vector<CoordMat *> dmats;
    std::vector<unsigned char> dsparse;
    // the block's sparse derivative matrices gathered into contiguous arrays
    // (gather_sparse), and the pair values and variables of the block in hand
    SparseGather sp;
    std::vector<double> sp_q;
    std::vector<int> sp_var; // the variable of each gathered matrix
    // one first entry's products with the positions of a small block, m by m
    // (single_entry_table)
    std::vector<double> se_table;
    // Linear problems: every block's gathered arrays as its first assembly made them,
    // with the matrices they came from; the derivative matrices of a linear problem are
    // the model's own and never change, so a later assembly of the block copies them
    // back instead of gathering again.
    struct GatheredBlock {
        bool valid = false;
        int ns = 0;
        std::vector<const CoordMat *> from; // per list position: the sparse matrix or null
        SparseGather arrays;
    };
    std::vector<GatheredBlock> gathered;
    int fsmax = 0;                        // longest index list of the block in hand
    int index_blocks = 0;                 // blocks of the last assembly done by index sets
    // Small blocks whose pairs the pool computes side by side, one block a piece (see
    // batch_small_blocks): per block a flag, per batched block its number, its
    // derivative matrices (from batch_mat_start) and the start of its pair values.
    std::vector<unsigned char> batched;
    std::vector<int> batch_blocks, batch_mat_start;
    std::vector<size_t> batch_q_start;
    std::vector<CoordMat *> batch_mats;
    std::vector<double> batch_q;
    std::vector<int> mark;                // -1 between uses: local number of an index
    std::vector<double> fbuf;             // factor F of the first matrix and scratch
    std::vector<double> ebuf;             // transposed factors E of all gathered matrices
    std::vector<const double *> zrow;     // rows of Z named by S_k (see index_pairs)
    // packed sqrt(2)-forms of all derivative matrices of the block, gathered the
    // same way: matrix k at pk_start[k] .. pk_end[k]-1 (-1 without packed form)
    std::vector<int> pk_start, pk_end, pk_pos;
    std::vector<double> pk_val;
    // the two s x m factors of a matrix's cover form (see cover_weighted_product)
    std::vector<double> cover_t1, cover_t2;
    // D v and Z^-1 v of a rank-one matrix's product (see rank_one_weighted_product)
    std::vector<double> rank1_dv, rank1_zv;
    // packed sqrt(2)-forms of the products W of a chunk of dense matrices of a sparse
    // block, one row per packed position (the chunk's matrices side by side), and the
    // four partial sums of one matrix's contraction with all of them; a dense block's
    // piece keeps the products of its group of matrices the same way in wgroup
    std::vector<double> wchunk, wacc, wgroup;
    std::vector<int> dense_list;
    Vec *col = nullptr;   // one column of the largest block order
    Vec *wpack = nullptr; // packed sqrt(2)-form of a work matrix
    Mat *work3 = nullptr; // E of the bilinear Hessian-vector product
    // a worker's own W = D A Z^-1 and the intermediate product of the dense path (the
    // calling thread uses the run's work1 and work2)
    Mat *wmat = nullptr, *tmat = nullptr;
    // the value and gradient's per-block pieces: the dense blocks in order, each
    // block's share of the value and whether its Z_j failed to factor
    std::vector<int> dense_blocks;
    std::vector<double> block_part;
    std::vector<unsigned char> block_bad;
    // Per block of the factored weights (see dense_block_weights): the multiplier
    // U_j the factor was made from, its Cholesky factor R (U_j = R'R, the strict other
    // triangle zero), and whether the factorization succeeded. U_j changes only
    // between inner minimizations, so most gradients find it unchanged.
    struct MultiplierFactor {
        std::vector<double> u, r;
        bool ok = false;
    };
    std::vector<MultiplierFactor> multiplier_factors;
};

// Eigenvalue workspace of the BMI solver, grown to the largest order asked for.
struct EigenWork {
    int exists = 0;
    int order = 0;            // order the blocks were made for
    double *work = nullptr;   // max(38 m, 2 m (m + 3) + 1)
    int *iwork = nullptr;     // 10 m + 3
    int *supp = nullptr;      // 2 m (failure indices of dsyevx)
    double *arrr = nullptr;   // m * m, full symmetric copy of the matrix
    double *wvals = nullptr;  // m, eigenvalue output of dsyevx (it may write past the two asked for)
    double abstol = 2e-16;
};

struct AuglagContext : ModelContext {
    AuglagState al;
    Timers timers;
    AuglagWork aw;
    // the work areas of the pool's other workers (worker w > 0 uses worker_work[w])
    std::vector<AuglagWork> worker_work;
    EigenWork eig;

    AuglagContext() = default;
    ~AuglagContext();
};

// The scratch of a worker of the pool: the calling thread's is the context's own.
// prepare_workers sizes the list for the pool before any parallel piece runs.
AuglagWork &worker_scratch(AuglagContext &ctx, int worker);
void prepare_workers(AuglagContext &ctx);

} // namespace pbm
