// Host matrix conversion and the readers of the small host arguments.
#include "gateway/host_matrix.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace pbm {


// Frees whatever is still registered, also while a HostError unwinds, so the readers need no
// cleanup on their failure paths. Pointers into these arrays, such as those in BlockData or
// LinearConstraints, must not outlive the call object.
HostCall::~HostCall() {
    for (void *p : arrays)
        mxFree(p);
}

// Throws instead of raising the host's own error, so that destructors run on the way out. The
// formatted text is cut at 511 characters; the prefix is added afterwards and does not count
// towards that.
void host_fail(const HostCall &call, const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    throw HostError(std::string(call.prefix) + text);
}

void host_fail_raw(const char *text) { throw HostError(text); }

namespace {

// Zeroes the memory, and several callers rely on it: bi_dim and row_start are incremented from 0,
// and a missing c vector becomes a zero objective. For n <= 0 nothing is registered and the result
// is null.
void *call_alloc(HostCall &call, long long n, std::size_t size) {
    if (n <= 0)
        return nullptr;
    // Make room first so that a failing push_back cannot lose the array.
    if (call.arrays.size() == call.arrays.capacity())
        call.arrays.reserve(2 * call.arrays.size() + 16);
    void *p = mxCalloc(static_cast<std::size_t>(n), size);
    if (!p)
        host_fail(call, "Could not allocate memory for %lld values.", n);
    call.arrays.push_back(p);
    return p;
}

long long rows_of(const mxArray *a) { return static_cast<long long>(mxGetM(a)); }
// mxGetN asks Octave for the dimension vector, which Octave 7 allocates and, for
// some arrays (seen with cell elements of the constraint structure), never frees:
// 16 bytes lost per call. The element count divided by the rows is the same number.
long long cols_of(const mxArray *a) {
    // A 3 x 4 array has 12 elements, and 12 / 3 gives 4. With zero rows the division is
    // impossible, so only then is mxGetN asked.
    const long long m = rows_of(a);
    if (m > 0)
        return static_cast<long long>(mxGetNumberOfElements(a)) / m;
    return static_cast<long long>(mxGetN(a));
}
long long numel_of(const mxArray *a) { return static_cast<long long>(mxGetNumberOfElements(a)); }

// Walks the upper-triangle entries of A column by column (rows increasing);
// counts them, and with col/row/val given also copies them. Sparse: the leading
// entries of column j with row <= j, whatever their value; dense: the nonzero
// values (i, j), i <= j, i < rows.
long long walk_upper_triangle(const mxArray *A, int *col, int *row, double *val) {
    const long long M = rows_of(A), N = cols_of(A);
    const double *pr = mxGetPr(A);
    long long count = 0;
    // The caller checked that the count, and with it every index, fits an int
    // before it asks for a copy.
    auto take = [&](long long j, long long i, double v) {
        // Without col this is the counting pass. The counter advances in both passes, so the count
        // returned first is the exact room the copy needs.
        if (col) {
            col[count] = static_cast<int>(j);
            row[count] = static_cast<int>(i);
            val[count] = v;
        }
        count++;
    };
    if (mxIsSparse(A)) {
        const mwIndex *ir = mxGetIr(A);
        const mwIndex *jc = mxGetJc(A);
        for (long long j = 0; j < N; j++) {
            for (mwIndex p = jc[j]; p < jc[j + 1]; p++) {
                const long long i = static_cast<long long>(ir[p]);
                // Rows increase within a column, so the first one below the diagonal ends it:
                // column 2 with stored rows 0, 2 and 4 yields two entries.
                if (i > j)
                    break;
                take(j, i, pr[p]);
            }
        }
    } else {
        for (long long j = 0; j < N; j++) {
            // Matrices that are not square get here too, because read_block_terms counts before it
            // compares dimensions. In a 2 x 5 matrix column 4 must stop at row 1, not at row 4.
            const long long last = std::min(j, M - 1);
            for (long long i = 0; i <= last; i++) {
                const double v = pr[j * M + i];
                if (v != 0.0)
                    take(j, i, v);
            }
        }
    }
    return count;
}

} // namespace

int *call_alloc_ints(HostCall &call, long long n) {
    return static_cast<int *>(call_alloc(call, n, sizeof(int)));
}

double *call_alloc_doubles(HostCall &call, long long n) {
    return static_cast<double *>(call_alloc(call, n, sizeof(double)));
}

// Releases a work array before the call ends. It has to leave the list first, or the destructor of
// HostCall would free it a second time.
void call_free(HostCall &call, void *array) {
    if (!array)
        return;
    auto it = std::find(call.arrays.begin(), call.arrays.end(), array);
    if (it != call.arrays.end())
        call.arrays.erase(it);
    mxFree(array);
}

// Several callers drop the result and use this only as a range check, before they cast or add up
// in int.
int count_to_int(const HostCall &call, long long n, const char *what) {
    if (n < 0 || n > INT_MAX)
        host_fail(call, "%s (%lld) does not fit a 32-bit integer.", what, n);
    return static_cast<int>(n);
}

// Truncates toward zero before the range test, so 2.9 becomes 2 and 2147483647.5 is still
// accepted. Positions count from 1; position 0 marks a single value and leaves the position out of
// the message.
int value_to_int(const HostCall &call, double v, const char *what, long long position) {
    const double t = std::trunc(v);
    // Written so that NaN fails too.
    if (!(t >= static_cast<double>(INT_MIN) && t <= static_cast<double>(INT_MAX))) {
        char shown[32];
        if (std::isnan(v))
            std::snprintf(shown, sizeof shown, "NaN");
        else
            std::snprintf(shown, sizeof shown, "%g", v);
        if (position > 0)
            host_fail(call, "Value %s at position %lld of %s does not fit a 32-bit integer.",
                      shown, position, what);
        host_fail(call, "Value %s of %s does not fit a 32-bit integer.", shown, what);
    }
    return static_cast<int>(t);
}

// A sparse matrix of doubles also has class double, so this one test covers both layouts. Callers
// that need dense storage ask mxIsSparse separately.
bool is_double_or_sparse(const mxArray *a) { return mxIsDouble(a); }

// Stricter than value_to_int, which the integer options use directly and which drops a fraction.
// NaN and infinities bypass the fraction test so that value_to_int reports them as out of range.
int index_to_int(const HostCall &call, double v, const char *what, long long position) {
    // An index or a count of 1.5 is a mistake of the caller, not a 1: truncating
    // it would solve another problem than the one meant.
    if (std::isfinite(v) && v != std::trunc(v)) {
        if (position > 0)
            host_fail(call, "Value %.17g at position %lld of %s is not an integer.", v, position,
                      what);
        host_fail(call, "Value %.17g of %s is not an integer.", v, what);
    }
    return value_to_int(call, v, what, position);
}

// Null, empty and real non-double arrays pass without a look at their values, so callers must test
// presence and type themselves. For a sparse matrix the stored entries below the diagonal are
// examined too, although the triangle walk ignores them.
void check_real_values(const HostCall &call, const mxArray *a, const char *what) {
    if (!a || mxIsEmpty(a))
        return;
    // The host hands over the real part only; the imaginary part would be lost
    // without a word.
    if (mxIsComplex(a))
        host_fail(call, "%s is complex; only real values are accepted.", what);
    if (!mxIsDouble(a))
        return;
    // A sparse array holds only its stored entries, and the last column pointer gives their
    // number. A 1000 x 1000 matrix with 5 stored entries has 5 values to read, not a million.
    const long long n = mxIsSparse(a) ? static_cast<long long>(mxGetJc(a)[cols_of(a)])
                                      : numel_of(a);
    const double *pr = mxGetPr(a);
    for (long long i = 0; i < n; i++) {
        if (std::isfinite(pr[i]))
            continue;
        const char *shown = std::isnan(pr[i]) ? "NaN" : (pr[i] > 0 ? "Inf" : "-Inf");
        if (mxIsSparse(a))
            host_fail(call, "%s holds a non-finite value (%s) at its stored entry %lld.", what,
                      shown, i + 1);
        host_fail(call, "%s holds a non-finite value (%s) at position %lld.", what, shown, i + 1);
    }
}

// First half of a pair: the caller sizes col, row and val with this count, then calls
// copy_zor_matlab_matrix on the same matrix. A null pointer is refused, whereas an empty matrix
// counts 0.
int count_matlab_triu_nnz(const HostCall &call, const mxArray *A) {
    if (!A)
        host_fail(call, "Unexpected NULL pointer in count_matlab_triu_nnz.");
    if (!is_double_or_sparse(A))
        host_fail(call, "Matrix in count_matlab_triu_nnz was not of type double.");
    if (mxIsEmpty(A))
        return 0;
    const long long n = walk_upper_triangle(A, nullptr, nullptr, nullptr);
    return count_to_int(call, n, "Number of entries of a constraint matrix");
}

// Writes 0-based indices and does not check the room in the arrays, so count_matlab_triu_nnz must
// have been called first. That call also established that the returned count fits an int.
int copy_zor_matlab_matrix(const HostCall &call, const mxArray *A, int *col, int *row,
                           double *val) {
    if (!A)
        host_fail(call, "Unexpected NULL pointer in copy_zor_matlab_matrix.");
    if (!is_double_or_sparse(A))
        host_fail(call, "Matrix in copy_zor_matlab_matrix was not of type double.");
    if (mxIsEmpty(A))
        return 0;
    return static_cast<int>(walk_upper_triangle(A, col, row, val));
}

// Turns the column storage of A into row lists: bi_dim[i] coefficients for row i, with 0-based
// columns in bi_idx and values in bi_val. For A = [1 0 2; 0 3 0] this gives bi_dim 2, 1, bi_idx 0,
// 2, 1 and bi_val 1, 2, 3.
LinearConstraints read_linear_constraints(HostCall &call, const mxArray *A, const mxArray *b) {
    if (!A)
        host_fail(call, "NULL pointer to A matrix.");
    if (!b)
        host_fail(call, "NULL pointer to b vector.");
    if (!is_double_or_sparse(A))
        host_fail(call, "Constraint matrix A is not of type double.");
    if (!is_double_or_sparse(b))
        host_fail(call, "Right hand side vector b is not of type double.");
    if (mxIsSparse(b))
        host_fail(call, "Right hand side vector b is sparse.");
    check_real_values(call, A, "Constraint matrix A");
    check_real_values(call, b, "Right hand side vector b");

    LinearConstraints lc;
    const long long M = rows_of(A), N = cols_of(A);
    lc.constr = count_to_int(call, M, "Number of rows of A");
    lc.columns = count_to_int(call, N, "Number of columns of A");
    // Only the element count is compared, so b may be a row or a column.
    if (numel_of(b) != M)
        host_fail(call, "Dimensions of constraint matrix and right hand side vector do not match.");
    // A matrix with rows but no columns also counts as no constraints. The field columns is
    // already set and keeps N, while the array pointers are not filled in.
    if (M == 0 || N == 0) {
        lc.constr = 0;
        return lc;
    }
    // Points into the host's b without a copy; it is not registered with the call and must not be
    // passed to call_free.
    lc.ci = mxGetPr(b);
    lc.bi_dim = call_alloc_ints(call, M);
    const double *pr = mxGetPr(A);

    if (!mxIsSparse(A)) {
        long long nnz = 0;
        for (long long p = 0; p < M * N; p++)
            if (pr[p] != 0.0)
                nnz++;
        // Has to precede the allocation and the filling, since the sparse branch below and this
        // one both index their lists by a number that must fit an int.
        count_to_int(call, nnz, "Number of nonzeros of A");
        lc.bi_idx = call_alloc_ints(call, nnz);
        lc.bi_val = call_alloc_doubles(call, nnz);
        long long t = 0;
        // Rows form the outer loop although the storage runs by columns. That keeps each row's
        // coefficients contiguous, with columns increasing, as bi_dim requires.
        for (long long i = 0; i < M; i++) {
            for (long long k = 0; k < N; k++) {
                const double v = pr[k * M + i];
                if (v != 0.0) {
                    lc.bi_dim[i]++;
                    lc.bi_idx[t] = static_cast<int>(k);
                    lc.bi_val[t] = v;
                    t++;
                }
            }
        }
        return lc;
    }

    // Sparse A: compressed columns become row lists; walking the columns in order
    // leaves every row with its columns increasing.
    const mwIndex *ir = mxGetIr(A);
    const mwIndex *jc = mxGetJc(A);
    const long long nnz = static_cast<long long>(jc[N]);
    count_to_int(call, nnz, "Number of nonzeros of A");
    lc.bi_idx = call_alloc_ints(call, nnz);
    lc.bi_val = call_alloc_doubles(call, nnz);
    // Holds the number of entries per row at first, then is overwritten with the offset of each
    // row's first slot.
    int *row_start = call_alloc_ints(call, M);
    for (long long p = 0; p < nnz; p++)
        row_start[ir[p]]++;
    // Running sum over the rows: counts 2, 1, 3 become offsets 0, 2, 3. It cannot overflow,
    // because the total nnz was checked above.
    int start = 0;
    for (long long r = 0; r < M; r++) {
        const int c = row_start[r];
        row_start[r] = start;
        start += c;
    }
    for (long long j = 0; j < N; j++) {
        for (mwIndex p = jc[j]; p < jc[j + 1]; p++) {
            const mwIndex r = ir[p];
            // bi_dim[r] doubles as the fill position within row r. It starts at 0, and once all
            // columns are walked it equals the row's length.
            const int slot = row_start[r] + lc.bi_dim[r];
            lc.bi_idx[slot] = static_cast<int>(j);
            lc.bi_val[slot] = pr[p];
            lc.bi_dim[r]++;
        }
    }
    call_free(call, row_start);
    return lc;
}

// Never fails: a null, empty, sparse or non-double argument gives 0, and only the first element of
// a longer array counts.
int read_output_switch(const mxArray *arg) {
    int value = 0;
    if (arg && !mxIsEmpty(arg) && !mxIsSparse(arg) && mxIsDouble(arg)) {
        // No error path here: values beyond the int range are clamped, NaN is 0.
        const double t = std::trunc(mxGetPr(arg)[0]);
        // Clamping comes before the cast because converting a double outside the int range is
        // undefined in C++.
        if (t >= static_cast<double>(INT_MAX))
            value = INT_MAX;
        else if (t <= static_cast<double>(INT_MIN))
            value = INT_MIN;
        else if (t == t)
            value = static_cast<int>(t);
    }
    return value;
}

// Copies into `out`, which must have room for n values, so the caller's own x0 is not the array
// the solver works on. Either orientation is accepted, since only the element count is compared.
void read_start_point(const HostCall &call, const mxArray *x0, double *out, int n) {
    if (!x0)
        host_fail(call, "NULL pointer to initial x vector.");
    if (!is_double_or_sparse(x0))
        host_fail(call, "Initial x vector is not of type double.");
    if (mxIsSparse(x0))
        host_fail(call, "Initial x vector x0 is sparse.");
    if (numel_of(x0) != n)
        host_fail(call, "Length of initial x vector is not the number of variables.");
    check_real_values(call, x0, "Initial x vector x0");
    if (n > 0)
        std::memcpy(out, mxGetPr(x0), sizeof(double) * static_cast<std::size_t>(n));
}

namespace {

// Overwrites only the leading slots, so idef must already hold the defaults: a vector of 3 options
// leaves slot 3 and later unchanged. Elements beyond n_ioptions are ignored, and an empty vector
// changes nothing.
void copy_int_options(const HostCall &call, const mxArray *io, int *idef) {
    const long long m = std::min<long long>(numel_of(io), call.n_ioptions);
    const double *pr = mxGetPr(io);
    for (long long i = 0; i < m; i++)
        idef[i] = value_to_int(call, pr[i], "ioptions", i + 1);
}

// Values are taken over as they are, NaN and infinities included. The limit of 12 is the length of
// the foptions array in ProblemArrays.
void copy_real_options(const mxArray *fo, double *fdef) {
    const long long m = std::min<long long>(numel_of(fo), 12);
    const double *pr = mxGetPr(fo);
    for (long long i = 0; i < m; i++)
        fdef[i] = pr[i];
}

// Builds the message from bare_prefix and a space, without the colon that the ordinary prefix
// carries, and therefore goes through host_fail_raw to avoid a second prefix.
[[noreturn]] void fail_bare(const HostCall &call, const char *text) {
    host_fail_raw((std::string(call.bare_prefix) + " " + text).c_str());
}

} // namespace

// Type and storage of both vectors are checked before either is copied. Sparse vectors are refused
// because the copy loops read by position, while a sparse array stores only some of its elements.
void read_options(const HostCall &call, const mxArray *io, const mxArray *fo, int *idef,
                  double *fdef) {
    if (!io)
        host_fail(call, "NULL pointer to ioptions vector.");
    if (!fo)
        host_fail(call, "NULL pointer to foptions vector.");
    if (!is_double_or_sparse(io))
        host_fail(call, "Option vector ioptions is not of type double.");
    if (!is_double_or_sparse(fo))
        host_fail(call, "Option vector foptions is not of type double.");
    if (mxIsSparse(io))
        fail_bare(call, "Option vector ioptions is sparse.");
    if (mxIsSparse(fo))
        fail_bare(call, "Option vector foptions is sparse.");
    copy_int_options(call, io, idef);
    copy_real_options(fo, fdef);
}

// Structure-form counterpart of read_options: a missing field leaves its defaults in place instead
// of failing. Here ioptions is copied before foptions is looked at.
void read_option_fields(const HostCall &call, const mxArray *P, int *idef, double *fdef) {
    // The option fields are optional and their values are judged by the solver;
    // only what would make reading them unsafe is refused here.
    const mxArray *io = mxGetField(P, 0, "ioptions");
    if (io) {
        if (!is_double_or_sparse(io))
            host_fail(call, "Option vector ioptions is not of type double.");
        if (mxIsSparse(io))
            fail_bare(call, "Option vector ioptions is sparse.");
        copy_int_options(call, io, idef);
    }
    const mxArray *fo = mxGetField(P, 0, "foptions");
    if (fo) {
        if (!is_double_or_sparse(fo))
            host_fail(call, "Option vector foptions is not of type double.");
        if (mxIsSparse(fo))
            fail_bare(call, "Option vector foptions is sparse.");
        copy_real_options(fo, fdef);
    }
}

// The length of c defines the number of variables. The returned fobj points into the host's array,
// so it is valid only as long as that argument is.
Objective read_objective(const HostCall &call, const mxArray *c) {
    if (!c)
        host_fail(call, "NULL pointer to c vector.");
    if (!is_double_or_sparse(c))
        host_fail(call, "Linear function coefficient vector c is not of type double.");
    if (mxIsSparse(c))
        host_fail(call, "Linear function coefficient vector c is sparse.");
    if (mxIsEmpty(c))
        host_fail(call, "Linear function coefficient vector c is empty.");
    check_real_values(call, c, "Linear function coefficient vector c");
    Objective obj;
    obj.vars = count_to_int(call, numel_of(c), "Number of variables");
    obj.fobj = mxGetPr(c);
    return obj;
}

// Either F or c may be empty, but not both, since one of them must supply the number of variables.
// When both are given, the length of c must equal the order of F.
Objective read_quadratic_objective(HostCall &call, const mxArray *F, const mxArray *c) {
    if (!F)
        host_fail(call, "NULL pointer to F matrix.");
    if (!c)
        host_fail(call, "NULL pointer to c vector.");
    if (!is_double_or_sparse(F))
        host_fail(call, "Quadratic function coefficient matrix F is not of type double.");
    if (!is_double_or_sparse(c))
        host_fail(call, "Linear function coefficient vector c is not of type double.");
    if (mxIsSparse(c))
        host_fail(call, "Linear function coefficient vector c is sparse.");
    const bool f_empty = mxIsEmpty(F), c_empty = mxIsEmpty(c);
    if (f_empty && c_empty)
        host_fail(call, "At least one of F and c must be non-empty.");
    if (!f_empty && rows_of(F) != cols_of(F))
        host_fail(call, "The F matrix is not a square matrix.");
    if (!f_empty && !c_empty && numel_of(c) != rows_of(F))
        host_fail(call, "Dimensions of c and F do not match.");
    check_real_values(call, F, "Quadratic function coefficient matrix F");
    check_real_values(call, c, "Linear function coefficient vector c");

    Objective obj;
    if (!c_empty) {
        obj.vars = count_to_int(call, numel_of(c), "Number of variables");
        obj.fobj = mxGetPr(c);
    } else {
        obj.vars = count_to_int(call, rows_of(F), "Number of variables");
        // The zero fill of the allocation is the objective here: a 3 x 3 F with an empty c gives
        // vars = 3 and fobj = 0, 0, 0. Unlike the branch above, this array belongs to the call.
        obj.fobj = call_alloc_doubles(call, obj.vars);
    }
    if (!f_empty) {
        // Only the upper triangle is taken. F = [2 1; 1 4] gives three entries, with columns 0, 1,
        // 1, rows 0, 0, 1 and values 2, 1, 4; the lower 1 is not read as a separate term.
        obj.q_nzs = count_matlab_triu_nnz(call, F);
        if (obj.q_nzs > 0) {
            obj.q_val = call_alloc_doubles(call, obj.q_nzs);
            obj.q_col = call_alloc_ints(call, obj.q_nzs);
            obj.q_row = call_alloc_ints(call, obj.q_nzs);
            copy_zor_matlab_matrix(call, F, obj.q_col, obj.q_row, obj.q_val);
        }
    }
    return obj;
}

// Reads one element e of the structure array and is run twice: with a null sink it checks and
// counts, with a sink it also copies. Both runs skip the same matrices, so the arrays sized from
// the first fit the second. The returned counts cover this element alone.
TermCount read_block_terms(const HostCall &call, const mxArray *S, int e, const char *mfield,
                           const char *ifield, int k, TermSink *sink) {
    TermCount tc;
    const mxArray *mats = mxGetField(S, e, mfield);
    const mxArray *index = mxGetField(S, e, ifield);
    // Terms are optional: both fields missing, or both empty, means none of this kind. If only one
    // is empty, the size comparisons below refuse it.
    if (!mats && !index)
        return tc;
    if (mats && !index)
        host_fail(call, "No index array %s found for BMI constraint %i.", ifield, e + 1);
    if (!mats && index)
        host_fail(call, "No matrix cell-array %s found for BMI constraint %i.", mfield, e + 1);
    if (mxIsEmpty(mats) && mxIsEmpty(index))
        return tc;
    if (cols_of(index) != k)
        host_fail(call, "Number of columns in the %s index array must be %i", ifield, k);
    const long long cells = numel_of(mats);
    const long long index_rows = rows_of(index);
    if (index_rows != cells)
        host_fail(call,
                  "Lengths of index array %s and matrix cell-array %s in BMI constraint %i do "
                  "not match.",
                  ifield, mfield, e + 1);
    // Reading cells of a non-cell or the values of a non-double index array would
    // make the host raise its own error inside this frame, or read past the array.
    if (!mxIsCell(mats))
        host_fail(call, "Field %s in BMI constraint %i is not a cell array.", mfield, e + 1);
    if (!mxIsDouble(index) || mxIsSparse(index))
        host_fail(call, "Index array %s in BMI constraint %i is not a dense array of type double.",
                  ifield, e + 1);
    if (mxIsComplex(index))
        host_fail(call, "Index array %s in BMI constraint %i is complex; only real values are "
                  "accepted.", ifield, e + 1);

    const double *idx = mxGetPr(index);
    for (long long i = 0; i < cells; i++) {
        const mxArray *A = mxGetCell(mats, static_cast<mwIndex>(i));
        // Values are checked in the counting pass only, as the filling pass meets the same
        // matrices. A null cell is left to count_matlab_triu_nnz, which refuses it.
        if (A && !sink) {
            char what[96];
            std::snprintf(what, sizeof what, "Matrix %lld in %s in BMI constraint %i", i + 1,
                          mfield, e + 1);
            check_real_values(call, A, what);
        }
        // Counting precedes the dimension test, so a matrix without upper-triangle entries is
        // passed over: it does not fix the order, its shape is not compared and its index is not
        // converted.
        const int n = count_matlab_triu_nnz(call, A);
        if (n == 0)
            continue;
        const long long M = rows_of(A), N = cols_of(A);
        // Order 0 means that no matrix with entries has been met yet. The first one sets the
        // order, and later ones must match it.
        if (tc.order == 0) {
            if (M != N)
                host_fail(call, "Matrix %lld in %s in BMI constraint %i is not a square matrix.",
                          i + 1, mfield, e + 1);
            tc.order = count_to_int(call, M, "Order of a constraint matrix");
        } else if (M != N || M != tc.order) {
            host_fail(call,
                      "Matrix %lld in %s in BMI constraint %i is not a square matrix or has not "
                      "the same dimensions as the matrix before in %s.",
                      i + 1, mfield, e + 1, mfield);
        }
        if (sink) {
            // The positions run on across elements. If the first element has two matrices with 3
            // and 1 entries, they start at entries 0 and 3, and the next element begins at matrix
            // 2, entry 4.
            const long long t = sink->next_matrix, p = sink->next_entry;
            copy_zor_matlab_matrix(call, A, sink->col + p, sink->row + p, sink->val + p);
            sink->nzs[t] = n;
            sink->idx[t] = index_to_int(call, idx[i], ifield, i + 1);
            // The index array is stored by columns, so the partner of row i lies index_rows
            // further on: with 3 pairs, the first pair is idx[0] and idx[3].
            if (k == 2)
                sink->idx2[t] = index_to_int(call, idx[index_rows + i], ifield, index_rows + i + 1);
            sink->next_matrix++;
            sink->next_entry += n;
        }
        tc.matrices++;
        tc.entries += n;
    }
    // Repeats are looked for only once the indices are stored, and only among this element's own:
    // with next_matrix at 5 and 2 matrices read, the slice starts at 3. The same index in another
    // element is allowed.
    if (sink) {
        const long long t0 = sink->next_matrix - tc.matrices;
        int a, b;
        if (find_repeated_index(sink->idx + t0, k == 2 ? sink->idx2 + t0 : nullptr, tc.matrices,
                                &a, &b)) {
            if (k == 2)
                host_fail(call, "Pair (%i, %i) occurs twice in %s in BMI constraint %i.", a, b,
                          ifield, e + 1);
            host_fail(call, "Index %i occurs twice in %s in BMI constraint %i.", a, ifield, e + 1);
        }
    }
    return tc;
}

// Sorts a copy, so that equal entries become neighbours and the caller's order is kept. As pairs,
// (3, 1) and (1, 3) both become (1, 3) and count as a repeat. The outputs are written only when
// the result is true; for single indices `second` is then 0.
bool find_repeated_index(const int *idx, const int *idx2, long long n, int *first, int *second) {
    std::vector<std::pair<int, int>> v;
    v.reserve(static_cast<std::size_t>(n));
    for (long long t = 0; t < n; t++) {
        if (idx2) // a pair's order does not matter
            v.emplace_back(std::min(idx[t], idx2[t]), std::max(idx[t], idx2[t]));
        else
            v.emplace_back(idx[t], 0);
    }
    std::sort(v.begin(), v.end());
    for (std::size_t t = 1; t < v.size(); t++) {
        if (v[t] == v[t - 1]) {
            *first = v[t].first;
            *second = v[t].second;
            return true;
        }
    }
    return false;
}

// Applies the repeat check to each group of a flat index array. The dims must be non-negative and
// sum to no more than the length of idx, which get_int_field ensures for the structure readers.
// With dims 2, 3 the groups start at 0 and 2.
void check_block_indices(const HostCall &call, int groups, const int *dims, const int *idx,
                         const int *idx2, const char *field, const char *group) {
    if (!dims || !idx)
        return;
    long long start = 0;
    for (int k = 0; k < groups; k++) {
        int a, b;
        if (find_repeated_index(idx + start, idx2 ? idx2 + start : nullptr, dims[k], &a, &b)) {
            if (idx2)
                host_fail(call, "Pair (%i, %i) occurs twice in %s of %s %i.", a, b, field, group,
                          k + 1);
            host_fail(call, "Index %i occurs twice in %s of %s %i.", a, field, group, k + 1);
        }
        start += dims[k];
    }
}

namespace {

// Both constraint readers: counting pass, allocation, filling pass. With `bmi`
// the K/Kidx terms are read beside Q/Qidx.
BlockData read_blocks(HostCall &call, const mxArray *S, bool bmi) {
    BlockData bd;
    const long long E = S ? numel_of(S) : 0;
    if (E == 0)
        return bd;
    if (!mxIsStruct(S))
        host_fail(call, "BMI constraint is not a structure.");
    const int elements = count_to_int(call, E, "Number of BMI constraints");

    // One slot per element is an upper bound: elements without entries are left out, so the used
    // part may be shorter and ends at mconstr.
    bd.msizes = call_alloc_ints(call, elements);
    bd.ai_dim = call_alloc_ints(call, elements);
    if (bmi)
        bd.ki_dim = call_alloc_ints(call, elements);
    long long q_matrices = 0, q_entries = 0, k_matrices = 0, k_entries = 0;
    int pos = 0;
    for (int e = 0; e < elements; e++) {
        const TermCount q = read_block_terms(call, S, e, "Q", "Qidx", 1, nullptr);
        TermCount kt;
        if (bmi) {
            kt = read_block_terms(call, S, e, "K", "Kidx", 2, nullptr);
            // An order of 0 means that side has no terms, so the orders are compared only when
            // both sides have some.
            if (q.order != 0 && kt.order != 0 && q.order != kt.order)
                host_fail(call, "Dimensions of matrices in K and Q for constraint %i do not match!",
                          e + 1);
        }
        // At this point the two orders are equal or at least one is 0, so the maximum picks the
        // one that is set. A block with only K terms keeps its order and gets ai_dim 0.
        const int order = std::max(q.order, kt.order);
        // An element without entries takes no block: orders 3, 0, 5 become msizes 3, 5 with
        // mconstr 2. Error messages still use the element's own number e + 1, not its position
        // after this compaction.
        if (order == 0)
            continue;
        bd.msizes[pos] = order;
        bd.ai_dim[pos] = static_cast<int>(q.matrices);
        if (bmi)
            bd.ki_dim[pos] = static_cast<int>(kt.matrices);
        pos++;
        q_matrices += q.matrices;
        q_entries += q.entries;
        k_matrices += kt.matrices;
        k_entries += kt.entries;
    }
    // These totals bound the per-block counts stored above and all positions the filling pass will
    // use, so the checks must come before the allocations.
    count_to_int(call, q_matrices, "Number of constraint matrices");
    count_to_int(call, q_entries, "Number of constraint matrix entries");
    count_to_int(call, k_matrices, "Number of bilinear matrices");
    count_to_int(call, k_entries, "Number of bilinear matrix entries");

    TermSink qs, ks;
    // The sinks share the arrays that bd hands out, so filling a sink fills the result. Without
    // matrices of a kind, its pointers stay null and its filling pass is skipped.
    if (q_matrices > 0) {
        bd.ai_idx = qs.idx = call_alloc_ints(call, q_matrices);
        bd.ai_nzs = qs.nzs = call_alloc_ints(call, q_matrices);
        bd.ai_val = qs.val = call_alloc_doubles(call, q_entries);
        bd.ai_col = qs.col = call_alloc_ints(call, q_entries);
        bd.ai_row = qs.row = call_alloc_ints(call, q_entries);
    }
    if (k_matrices > 0) {
        bd.ki_idx = ks.idx = call_alloc_ints(call, k_matrices);
        bd.kj_idx = ks.idx2 = call_alloc_ints(call, k_matrices);
        bd.ki_nzs = ks.nzs = call_alloc_ints(call, k_matrices);
        bd.ki_val = ks.val = call_alloc_doubles(call, k_entries);
        bd.ki_col = ks.col = call_alloc_ints(call, k_entries);
        bd.ki_row = ks.row = call_alloc_ints(call, k_entries);
    }
    // Must visit the elements in the same order as the counting pass, because only the order ties
    // the matrices to their blocks through ai_dim and ki_dim. Elements skipped above add nothing
    // here either.
    for (int e = 0; e < elements; e++) {
        if (q_matrices > 0)
            read_block_terms(call, S, e, "Q", "Qidx", 1, &qs);
        if (bmi && k_matrices > 0)
            read_block_terms(call, S, e, "K", "Kidx", 2, &ks);
    }
    bd.mconstr = pos;
    return bd;
}

} // namespace

BlockData read_constraint_blocks(HostCall &call, const mxArray *S) {
    return read_blocks(call, S, false);
}

BlockData read_bmi_constraint_blocks(HostCall &call, const mxArray *S) {
    return read_blocks(call, S, true);
}

// Guarantees its callers a dense array of exactly L finite real doubles. The shape is not
// compared, only the element count, and a field of length 0 must still be present.
const mxArray *get_field_checked(const HostCall &call, const mxArray *P, const char *name,
                                 long long L) {
    const mxArray *f = mxGetField(P, 0, name);
    if (!f)
        host_fail(call, "Missing expected field %s.", name);
    const long long count = numel_of(f);
    if (count != L)
        host_fail(call, "Length of field %s should be %lld, but was %lld.", name, L, count);
    if (!mxIsDouble(f))
        host_fail(call, "Field %s should be of type double.", name);
    // A sparse field holds only its nonzeros; reading L values would run past them.
    if (mxIsSparse(f))
        host_fail(call, "Field %s should not be sparse.", name);
    char what[64];
    std::snprintf(what, sizeof what, "Field %s", name);
    check_real_values(call, f, what);
    return f;
}

// The pointer refers to the host's own field and is not owned by the call.
const double *get_double_field(const HostCall &call, const mxArray *P, const char *name,
                               long long L) {
    const mxArray *f = get_field_checked(call, P, name, L);
    return L > 0 ? mxGetPr(f) : nullptr;
}

// Converts a field into an int array owned by the call. With `counts` the returned sum is the
// length of the fields read next: ai_dim = 2, 3 means that ai_idx must have 5 elements. For index
// fields the sum has no such use, and the structure readers ignore it.
long long get_int_field(HostCall &call, const mxArray *P, const char *name, long long L,
                        int **out, bool counts) {
    const mxArray *f = get_field_checked(call, P, name, L);
    *out = nullptr;
    if (L == 0)
        return 0;
    int *values = call_alloc_ints(call, L);
    const double *pr = mxGetPr(f);
    long long sum = 0;
    for (long long i = 0; i < L; i++) {
        values[i] = index_to_int(call, pr[i], name, i + 1);
        // The sums of count fields size the fields read after them, so a negative
        // count would let the solver read past those arrays.
        if (counts && values[i] < 0)
            host_fail(call, "Field %s should hold counts, but entry %lld is %i.", name, i + 1,
                      values[i]);
        sum += values[i];
    }
    *out = values;
    // Later positions and lengths are derived from this sum, so it must fit an int. A sum of
    // indices is not limited this way.
    if (counts)
        count_to_int(call, sum, (std::string("Sum of field ") + name).c_str());
    return sum;
}

// Position 0 keeps a position out of the error text, since the field has a single value. Zero is
// accepted and stands for an absent group, for example no linear constraints.
int get_int_scalar(const HostCall &call, const mxArray *P, const char *name) {
    const mxArray *f = get_field_checked(call, P, name, 1);
    const int v = index_to_int(call, mxGetPr(f)[0], name, 0);
    if (v < 0)
        host_fail(call, "Field %s should hold a count, but is %i.", name, v);
    return v;
}

// With L = 0 the source pointer is null, so the copy is skipped altogether.
void copy_double_field(const HostCall &call, const mxArray *P, const char *name, long long L,
                       double *out) {
    const double *pr = get_double_field(call, P, name, L);
    if (L > 0)
        std::memcpy(out, pr, sizeof(double) * static_cast<std::size_t>(L));
}

} // namespace pbm
