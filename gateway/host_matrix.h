// Conversion of Octave (MEX) arrays into the flat problem arrays of sdp_solve and
// bmi_solve, and the readers of the small host arguments.
//
// Routines (inputs before outputs):
//   host_fail(call, fmt, ...)                      end the call with a prefixed message
//   call_alloc_ints(call, n), call_alloc_doubles(call, n)   mxCalloc arrays owned by the call
//   count_matlab_triu_nnz(call, A) -> entries of the upper triangle
//   copy_zor_matlab_matrix(call, A, col, row, val) -> entries written
//   read_linear_constraints(call, A, b) -> LinearConstraints
//   read_output_switch(arg) -> switch              the host output switch of the call
//   read_start_point(call, x0, out, n)
//   read_options(call, io, fo, idef, fdef)
//   read_objective(call, c) -> Objective           (selkan)
//   read_quadratic_objective(call, F, c) -> Objective   (morvik)
//   read_block_terms(call, S, e, mfield, ifield, k, sink) -> TermCount
//   read_constraint_blocks(call, S) -> BlockData  (Q/Qidx only)
//   read_bmi_constraint_blocks(call, S) -> BlockData   (Q/Qidx and K/Kidx)
//   get_field_checked(call, P, name, L), get_double_field, get_int_field,
//   get_int_scalar, copy_double_field                   validating field getters
//
// Failures never call mexErrMsgTxt here: host_fail throws a HostError carrying the
// full message, and the outermost frame of mexFunction raises the host error only
// after every C++ object of the call has been destroyed and the BLAS/LAPACK binding
// released. A host error that unwound (or jumped) through these frames would skip
// destructors and leave the binding in place.
//
// Counts and indices of the host are 64-bit (mwSize/mwIndex); the solver takes
// 32-bit integers. Every narrowing goes through a check that ends the call with a
// message instead of wrapping.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "mex.h"

namespace pbm {

// One host call of a plug-in: the message prefix and the arrays obtained with
// mxCalloc during the call. The destructor gives the arrays back with mxFree, on
// the normal path and when a check fails alike.
struct HostCall {
    const char *prefix;   // "SELKAN mex: Error: " or "MORVIK mex: Error: "
    const char *bare_prefix; // "SELKAN mex: Error" (the two option messages lack the colon)
    int n_ioptions;       // 15 (selkan) or 12 (morvik)
    std::vector<void *> arrays;

    HostCall(const char *prefix_, const char *bare_prefix_, int n_ioptions_)
        : prefix(prefix_), bare_prefix(bare_prefix_), n_ioptions(n_ioptions_) {}
    ~HostCall();
    HostCall(const HostCall &) = delete;
    HostCall &operator=(const HostCall &) = delete;
};

// The message of a failed check, complete with its prefix.
class HostError : public std::runtime_error {
public:
    explicit HostError(const std::string &message) : std::runtime_error(message) {}
};

// Formats prefix + message and throws HostError.
[[noreturn]] void host_fail(const HostCall &call, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Throws HostError with the text as it stands (no prefix).
[[noreturn]] void host_fail_raw(const char *text);

// mxCalloc arrays released by the call; null for n = 0.
int *call_alloc_ints(HostCall &call, long long n);
double *call_alloc_doubles(HostCall &call, long long n);
// Gives one array back before the end of the call (no-op for null).
void call_free(HostCall &call, void *array);

// A host count narrowed to int; fails with a message naming `what` when it does not fit.
int count_to_int(const HostCall &call, long long n, const char *what);
// A host value truncated toward zero; fails when the result is no 32-bit integer
// (NaN, infinite, out of range). `what` and `position` (1-based, 0: none) name it.
int value_to_int(const HostCall &call, double v, const char *what, long long position);

// The type test of every host matrix: double, dense or sparse. Octave's only
// other sparse class is logical, whose values are bytes; reading them as doubles
// would run past the array, so those are rejected as "not of type double".
bool is_double_or_sparse(const mxArray *a);
// value_to_int for indices and counts: a value with a fraction is refused.
int index_to_int(const HostCall &call, double v, const char *what, long long position);
// Refuses a complex array and a NaN or an infinity among its values, naming the
// argument (`what`) and the position (from 1, as the host counts).
void check_real_values(const HostCall &call, const mxArray *a, const char *what);

int count_matlab_triu_nnz(const HostCall &call, const mxArray *A);
int copy_zor_matlab_matrix(const HostCall &call, const mxArray *A, int *col, int *row,
                           double *val);

struct LinearConstraints {
    int constr = 0;
    int columns = 0;           // columns of A, for the caller's check against vars
    const double *ci = nullptr; // values of b, read in place
    int *bi_dim = nullptr;
    int *bi_idx = nullptr;
    double *bi_val = nullptr;
};
LinearConstraints read_linear_constraints(HostCall &call, const mxArray *A, const mxArray *b);

int read_output_switch(const mxArray *arg);
void read_start_point(const HostCall &call, const mxArray *x0, double *out, int n);
void read_options(const HostCall &call, const mxArray *io, const mxArray *fo, int *idef,
                  double *fdef);

struct Objective {
    int vars = 0;
    const double *fobj = nullptr;
    int q_nzs = 0;
    int *q_col = nullptr;
    int *q_row = nullptr;
    double *q_val = nullptr;
};
Objective read_objective(const HostCall &call, const mxArray *c);
Objective read_quadratic_objective(HostCall &call, const mxArray *F, const mxArray *c);

// Where read_block_terms copies the matrices of one element in the filling pass;
// the cursors advance over the element's matrices and entries.
struct TermSink {
    int *idx = nullptr;  // first index column
    int *idx2 = nullptr; // second index column (k = 2)
    int *nzs = nullptr;
    double *val = nullptr;
    int *col = nullptr;
    int *row = nullptr;
    long long next_matrix = 0;
    long long next_entry = 0;
};

struct TermCount {
    long long matrices = 0;
    long long entries = 0;
    int order = 0; // 0 when no matrix has an entry
};

// One element e of the constraint structure S: matrix cell-array field `mfield`
// with index array `ifield` of k columns. Counts only when `sink` is null.
TermCount read_block_terms(const HostCall &call, const mxArray *S, int e, const char *mfield,
                           const char *ifield, int k, TermSink *sink);

struct BlockData {
    int mconstr = 0;
    int *msizes = nullptr;
    int *ai_dim = nullptr;
    int *ai_idx = nullptr;
    int *ai_nzs = nullptr;
    double *ai_val = nullptr;
    int *ai_col = nullptr;
    int *ai_row = nullptr;
    int *ki_dim = nullptr;
    int *ki_idx = nullptr;
    int *kj_idx = nullptr;
    int *ki_nzs = nullptr;
    double *ki_val = nullptr;
    int *ki_col = nullptr;
    int *ki_row = nullptr;
};
BlockData read_constraint_blocks(HostCall &call, const mxArray *S);
// The solver takes each matrix index (each unordered variable pair) at most once
// per block and computes garbage, reported as success, when one repeats. Finds the
// first repeated value among idx[0..n) (pairs with idx2); false when none.
bool find_repeated_index(const int *idx, const int *idx2, long long n, int *first, int *second);
// The same over every group of the flat arrays (dims: entries per group, a block's
// matrices or a linear constraint's coefficients); ends the call naming the field
// and the 1-based group ("block 2", "constraint 1").
void check_block_indices(const HostCall &call, int groups, const int *dims, const int *idx,
                         const int *idx2, const char *field, const char *group);
BlockData read_bmi_constraint_blocks(HostCall &call, const mxArray *S);

// Validating getters on element 0 of the problem structure P.
// Missing field, wrong element count (L), not double, sparse: the call ends.
const mxArray *get_field_checked(const HostCall &call, const mxArray *P, const char *name,
                                 long long L);
// Pointer to the values (null for L = 0).
const double *get_double_field(const HostCall &call, const mxArray *P, const char *name,
                               long long L);
// New array of L integers (null for L = 0), each value truncated toward zero, into
// *out; returns their sum. With `counts` set every value must be >= 0 (the sums
// size the fields that follow).
long long get_int_field(HostCall &call, const mxArray *P, const char *name, long long L,
                        int **out, bool counts);
// One integer (a count, so >= 0).
int get_int_scalar(const HostCall &call, const mxArray *P, const char *name);
// Copies L doubles of the field into out.
void copy_double_field(const HostCall &call, const mxArray *P, const char *name, long long L,
                       double *out);
// Optional option field of the structure form: its leading values overwrite the
// defaults (at most n_ioptions / 12). A missing field keeps them.
void read_option_fields(const HostCall &call, const mxArray *P, int *idef, double *fdef);

} // namespace pbm
