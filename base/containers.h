// Dense and sparse containers of the solver core and their life-cycle routines.
//
// Routines (inputs before outputs):
//   v_get, v_resize, v_resize2, v_free, v_zero, v_ones, v_rand      dense double vectors
//   iv_get, iv_resize, iv_free, iv_zero                             dense int vectors
//   m_get, m_get_packed, m_resize, m_resize3, m_resize_zero,
//   m_free, m_zero                                                  dense matrices (full/packed)
//   sprow_get, sprow_find, sprow_set_val, sprow_free                sparse rows
//   sp_get, sp_set_val, sp_merge_row, sp_free                       sparse matrices (row arrays)
//   aiv_get2, aiv_get, aiv_get_nolists, aiv_append, aiv_free        arrays of int vectors
//   am_get, am_set_diag, am_free                                    per-block matrix arrays
//
// Every creation routine returns a heap record owned by the caller; storage is
// zero-filled. Failures raise numbered errors (errors.h): 6 for negative sizes,
// 13 for exhausted memory, 5 for null containers, 14 for v_resize2/m_resize3 of null.
// m_resize_zero always leaves a cleared matrix, also when it has to grow.
// Release routines never raise; they return -1 for a null record and 0 otherwise.
#pragma once

namespace pbm {

struct RandState;

struct Vec {
    int dim;        // entries in use
    int max_dim;    // entries allocated
    double *values; // null for a vector created with dimension 0
};

struct IntVec {
    int dim;
    int max_dim;
    int *values; // always allocated, even for dimension 0
};

// Full form: row i starts at base + i*n, rows[i] points there.
// Packed form (order k): base holds k(k+1)/2 doubles, element (r, c), r <= c, at
// c(c+1)/2 + r; rows is null (max_m 0).
struct Mat {
    int m, n;
    int max_m;    // row pointers allocated
    int max_n;    // largest column count the storage was laid out for
    int max_size; // doubles allocated in base
    double **rows;
    double *base;
};

struct SparseRowEntry {
    int col;
    int next_row;
    int next_idx;
    double value;
};

struct SparseRow {
    int len;
    int maxlen;
    int diag; // index of the diagonal entry, -1 when not located
    SparseRowEntry *entries;
};

struct SparseMat {
    int m, n;
    int max_m, max_n;
    unsigned char col_ordered, diag_ordered;
    SparseRow *rows; // max_m rows stored inline
    int *start_row;  // n column-chain heads, -1 at creation
    int *start_idx;
};

struct IntVecArray {
    int count;
    IntVec *fill;    // per list: number of integers appended (or the sizes)
    IntVec **lists;  // count lists
    IntVec **lists2; // second lists (variants built from a count), null otherwise
};

struct MatArray {
    int count;
    IntVec *sizes;
    Mat **mats; // packed blocks are packed Mats (or null when not allocated)
};

// ---- Vec
Vec *v_get(int size);
Vec *v_resize(Vec *x, int size);
Vec *v_resize2(Vec *x, int size);
int v_free(Vec *x);
Vec *v_zero(Vec *x);
Vec *v_ones(Vec *x);
Vec *v_rand(RandState &rs, Vec *x); // entries from the solve's random source

// ---- IntVec
IntVec *iv_get(int size);
IntVec *iv_resize(IntVec *x, int size);
int iv_free(IntVec *x);
IntVec *iv_zero(IntVec *x);

// ---- Mat
Mat *m_get(int rows, int cols);
Mat *m_get_packed(int k);
Mat *m_resize(Mat *a, int rows, int cols);
Mat *m_resize3(Mat *a, int rows, int cols);
Mat *m_resize_zero(Mat *a, int rows, int cols);
int m_free(Mat *a);
Mat *m_zero(Mat *a);

// ---- sparse rows and matrices
SparseRow *sprow_get(int maxlen);
int sprow_find(const SparseRow *r, int col);
double sprow_set_val(SparseRow *r, int col, double value);
int sprow_free(SparseRow *r);
SparseMat *sp_get(int rows, int cols, int maxlen);
double sp_set_val(SparseMat *a, int i, int j, double value);
// Adds the columns cols[0..n-1] (increasing, each once) to row i with the value 0
// where the row has no entry yet, in one merge: what sp_set_val(a, i, c, 0) for the
// missing ones gives, without a search and a shift per column.
void sp_merge_row(SparseMat *a, int i, const int *cols, int n);
int sp_free(SparseMat *a);

// ---- arrays
IntVecArray *aiv_get2(const IntVec *sizes);
IntVecArray *aiv_get(int count, int list_size);
IntVecArray *aiv_get_nolists(int count);
void aiv_append(IntVecArray *a, int k, int value);
int aiv_free(IntVecArray *a);

MatArray *am_get(const IntVec *sizes, const int *packed_flags, int packed_alloc);
void am_set_diag(MatArray *a, const Vec *diag, const int *packed_flags);
int am_free(MatArray *a);

// Packed-position helper: element (r, c) of a packed symmetric matrix.
inline int packed_pos(int r, int c) {
    return r <= c ? c * (c + 1) / 2 + r : r * (r + 1) / 2 + c;
}

} // namespace pbm
