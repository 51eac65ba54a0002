// Creation, resizing, clearing and release of the containers.
#include "base/containers.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/alloc_hook.h"
#include "base/errors.h"
#include "base/random.h"

namespace pbm {

namespace {

// An injected failure comes back as null, just as calloc reports exhausted memory, so the clean-up
// path a caller has for the real case is the one a test walks.
void *counted_calloc(size_t count, size_t elsize) {
    return alloc_injected_failure() ? nullptr : std::calloc(count, elsize);
}

// When the failure is injected realloc is not called at all, so `p` keeps its address and
// contents, as after a genuine realloc failure. `grow` relies on this.
void *counted_realloc(void *p, size_t bytes) {
    return alloc_injected_failure() ? nullptr : std::realloc(p, bytes);
}

// Zero-filled storage of `count` elements; at least one element is obtained so
// that a record never holds a null array where its users expect one.
void *alloc_zero(long long count, size_t elsize, const char *routine) {
    if (count < 1)
        count = 1;
    void *p = counted_calloc(static_cast<size_t>(count), elsize);
    if (!p)
        ERR_RAISE(ERR_MEMORY, routine);
    return p;
}

// Grows `p` from `old_count` to `new_count` elements, zero-filling the new part.
// On failure the old block stays valid and error `err` is raised.
void *grow(void *p, long long old_count, long long new_count, size_t elsize, int err,
           const char *routine) {
    if (new_count < 1)
        new_count = 1;
    void *q = counted_realloc(p, static_cast<size_t>(new_count) * elsize);
    if (!q)
        ERR_RAISE(err, routine);
    // A negative count would make the memset below start in front of the block.
    if (old_count < 0)
        old_count = 0;
    // realloc leaves the added part undefined. Growing from 3 to 8 elements clears elements 3 to 7
    // and keeps 0 to 2.
    if (new_count > old_count)
        std::memset(static_cast<char *>(q) + old_count * elsize, 0,
                    static_cast<size_t>(new_count - old_count) * elsize);
    return q;
}

// rows * cols as an element count; a product beyond the int range cannot be
// described by the record and counts as exhausted memory.
int checked_product(int rows, int cols, const char *routine) {
    // The product is formed in 64 bits because it can overflow an int before it is tested: 50000 *
    // 50000 is 2500000000, above INT_MAX (2147483647).
    long long size = static_cast<long long>(rows) * cols;
    if (size > INT_MAX)
        ERR_RAISE(ERR_MEMORY, routine);
    return static_cast<int>(size);
}

// Points the first `count` row pointers into `base` at distance `stride`. It has to run again
// whenever `base` moves or the stride changes, and `rows` must already have `count` slots.
void lay_rows(Mat *a, int count, int stride) {
    for (int i = 0; i < count; i++)
        a->rows[i] = a->base + static_cast<long long>(i) * stride;
}

} // namespace

// ---- Vec

Vec *v_get(int size) {
    if (size < 0)
        ERR_RAISE(ERR_NEGATIVE, "v_get");
    Vec *x = static_cast<Vec *>(alloc_zero(1, sizeof(Vec), "v_get"));
    x->dim = x->max_dim = size;
    x->values = nullptr;
    if (size > 0) {
        x->values = static_cast<double *>(counted_calloc(size, sizeof(double)));
        // Nobody else holds the record yet, so it is released here before the raise; otherwise it
        // would be lost.
        if (!x->values) {
            std::free(x);
            ERR_RAISE(ERR_MEMORY, "v_get");
        }
    }
    return x;
}

// Keeps the leading entries and zero-fills the ones that come into use. Callers must go on with
// the returned pointer, because a null or storage-less `x` yields a new record. Shrinking only
// lowers `dim`; the storage and `max_dim` stay for later growth.
Vec *v_resize(Vec *x, int size) {
    if (size < 0)
        ERR_RAISE(ERR_NEGATIVE, "v_resize");
    if (!x)
        return v_get(size);
    if (x->dim == size)
        return x;
    // A vector created without storage (or a record wrapping nothing) is not grown;
    // a new vector takes its place and the old record stays with its owner.
    if (x->max_dim == 0)
        return v_get(size);
    if (x->max_dim < size) {
        // If `grow` raises, neither assignment happens, so `x` still describes its old block with
        // the old capacity.
        x->values = static_cast<double *>(
            grow(x->values, x->max_dim, size, sizeof(double), 13, "v_resize"));
        x->max_dim = size;
    }
    // Entries between `dim` and `max_dim` may hold old values: a vector cut from 5 to 2 entries
    // and then set to 4 would otherwise show its former entries 2 and 3 again.
    if (size > x->dim)
        std::memset(x->values + x->dim, 0, static_cast<size_t>(size - x->dim) * sizeof(double));
    x->dim = size;
    return x;
}

// Needs an existing record. Within the allocated capacity it clears all `size` entries instead of
// keeping them; beyond the capacity it hands over to v_resize, which keeps the entries in use and
// may return another record.
Vec *v_resize2(Vec *x, int size) {
    if (!x)
        ERR_RAISE(ERR_REALLOC, "v_resize2");
    if (size < 0)
        ERR_RAISE(ERR_NEGATIVE, "v_resize2");
    if (size <= x->max_dim) {
        x->dim = size;
        // With size 0 `values` can be null, and memset must not be given a null pointer.
        if (size > 0)
            std::memset(x->values, 0, static_cast<size_t>(size) * sizeof(double));
        return x;
    }
    return v_resize(x, size);
}

// A record with a negative `dim` is refused like a null one: the result is -1 and nothing is
// released.
int v_free(Vec *x) {
    if (!x || x->dim < 0)
        return -1;
    std::free(x->values);
    std::free(x);
    return 0;
}

// Clears the `dim` entries in use only; spare capacity keeps its old values until v_resize brings
// it back into use.
Vec *v_zero(Vec *x) {
    if (!x)
        ERR_RAISE(ERR_NULL, "v_zero");
    if (x->dim > 0)
        std::memset(x->values, 0, static_cast<size_t>(x->dim) * sizeof(double));
    return x;
}

Vec *v_ones(Vec *x) {
    if (!x)
        ERR_RAISE(ERR_NULL, "v_ones");
    for (int i = 0; i < x->dim; i++)
        x->values[i] = 1.0;
    return x;
}

Vec *v_rand(RandState &rs, Vec *x) {
    if (!x)
        ERR_RAISE(ERR_NULL, "v_rand");
    rand_fill(rs, x->values, x->dim);
    return x;
}

// ---- IntVec

IntVec *iv_get(int size) {
    if (size < 0)
        ERR_RAISE(ERR_NEGATIVE, "iv_get");
    IntVec *x = static_cast<IntVec *>(alloc_zero(1, sizeof(IntVec), "iv_get"));
    x->dim = x->max_dim = size;
    // `max_dim` records the requested size, so for size 0 it stays 0 although one int is
    // allocated. The first growth in iv_resize then reallocates this block.
    x->values = static_cast<int *>(counted_calloc(size > 0 ? size : 1, sizeof(int)));
    if (!x->values) {
        std::free(x);
        ERR_RAISE(ERR_MEMORY, "iv_get");
    }
    return x;
}

// Unlike v_resize, this grows an existing record in place even from capacity 0, so only a null `x`
// gives a new record. Pointers taken from `values` can still become stale, because growth may move
// the block.
IntVec *iv_resize(IntVec *x, int size) {
    if (size < 0)
        ERR_RAISE(ERR_NEGATIVE, "iv_resize");
    if (!x)
        return iv_get(size);
    if (x->dim == size)
        return x;
    if (x->max_dim < size) {
        x->values =
            static_cast<int *>(grow(x->values, x->max_dim, size, sizeof(int), 13, "iv_resize"));
        x->max_dim = size;
    }
    if (size > x->dim)
        std::memset(x->values + x->dim, 0, static_cast<size_t>(size - x->dim) * sizeof(int));
    x->dim = size;
    return x;
}

// Null is accepted, which lets the array release routines call this on slots that were never
// filled.
int iv_free(IntVec *x) {
    if (!x)
        return -1;
    std::free(x->values);
    std::free(x);
    return 0;
}

IntVec *iv_zero(IntVec *x) {
    if (!x)
        ERR_RAISE(ERR_NULL, "iv_zero");
    if (x->dim > 0)
        std::memset(x->values, 0, static_cast<size_t>(x->dim) * sizeof(int));
    return x;
}

// ---- Mat

Mat *m_get(int rows, int cols) {
    if (rows < 0 || cols < 0)
        ERR_RAISE(ERR_NEGATIVE, "m_get");
    // The size is tested before anything is allocated, so a raise here has nothing to release.
    int size = checked_product(rows, cols, "m_get");
    Mat *a = static_cast<Mat *>(alloc_zero(1, sizeof(Mat), "m_get"));
    a->rows = static_cast<double **>(counted_calloc(rows > 0 ? rows : 1, sizeof(double *)));
    a->base = static_cast<double *>(counted_calloc(size > 0 ? size : 1, sizeof(double)));
    // Both arrays are requested before either is tested; free ignores null, so one branch covers
    // the failure of either or both.
    if (!a->rows || !a->base) {
        std::free(a->rows);
        std::free(a->base);
        std::free(a);
        ERR_RAISE(ERR_MEMORY, "m_get");
    }
    a->m = a->max_m = rows;
    a->n = a->max_n = cols;
    a->max_size = size;
    lay_rows(a, rows, cols);
    return a;
}

// Order k needs k(k+1)/2 doubles, for example 6 for k = 3. The largest order that fits an int
// count is 65535 (2147450880 doubles); 65536 would need 2147516416 and raises the memory error.
// Errors carry the name m_get, as for the full form.
Mat *m_get_packed(int k) {
    if (k < 0)
        ERR_RAISE(ERR_NEGATIVE, "m_get");
    long long size = static_cast<long long>(k) * (k + 1) / 2;
    if (size > INT_MAX)
        ERR_RAISE(ERR_MEMORY, "m_get");
    Mat *a = static_cast<Mat *>(alloc_zero(1, sizeof(Mat), "m_get"));
    // A packed matrix is addressed through packed_pos only: it has no row pointers.
    a->rows = nullptr;
    a->base = static_cast<double *>(counted_calloc(size > 0 ? size : 1, sizeof(double)));
    if (!a->base) {
        std::free(a);
        ERR_RAISE(ERR_MEMORY, "m_get");
    }
    a->m = a->n = a->max_n = k;
    a->max_m = 0;
    a->max_size = static_cast<int>(size);
    return a;
}

// Keeps the overlapping top left part of the matrix and clears the rest. Since rows lie without
// gaps at a distance of `n`, changing the column count means moving the kept rows inside `base`.
Mat *m_resize(Mat *a, int rows, int cols) {
    if (rows < 0 || cols < 0)
        ERR_RAISE(ERR_NEGATIVE, "m_resize");
    if (!a)
        return m_get(rows, cols);
    if (a->m == rows && a->n == cols)
        return a;

    // Capacity covers the largest row count and the largest column count seen, not just the new
    // shape: a 10 x 2 matrix resized to 3 x 8 gets storage for 10 * 8 = 80 doubles. This is why
    // later calls may accept any shape within `max_m` and `max_n` without testing the product
    // again.
    int old_m = a->m, old_n = a->n;
    int new_max_m = a->max_m > rows ? a->max_m : rows;
    int new_max_n = a->max_n > cols ? a->max_n : cols;
    int new_size = checked_product(new_max_m, new_max_n, "m_resize");

    // The recorded limits change only at the end. If growing `base` raises after `rows` has grown,
    // the row array is merely longer than `max_m` says, and the old rows are still addressed
    // correctly.
    if (a->max_m < rows)
        a->rows = static_cast<double **>(
            grow(a->rows, a->max_m, rows, sizeof(double *), 13, "m_resize"));
    if (a->max_size < new_size)
        a->base = static_cast<double *>(
            grow(a->base, a->max_size, new_size, sizeof(double), 13, "m_resize"));

    // `base` may have moved and the stride may differ, so every pointer is set anew. The moves
    // below compute addresses from `base` with both strides; the clearing of added rows uses these
    // new pointers.
    lay_rows(a, new_max_m, cols);

    // Move the kept rows from the old stride to the new one. Shrinking moves rows
    // towards the front, so it goes upwards; growing goes downwards.
    int keep = old_m < rows ? old_m : rows;
    // Going from 3 x 4 to 3 x 2, row 1 moves from offset 4 to 2, then row 2 from 8 to 4, where old
    // row 1 has already been read. Row 0 stays in place, so the loop starts at 1.
    if (cols < old_n) {
        for (int i = 1; i < keep; i++)
            std::memmove(a->base + static_cast<long long>(i) * cols,
                         a->base + static_cast<long long>(i) * old_n,
                         static_cast<size_t>(cols) * sizeof(double));
    } else if (cols > old_n) {
        // Going from 3 x 2 to 3 x 4, row 2 moves from offset 4 to 8 first, then row 1 from 2 to 4.
        // In the opposite order row 1 would overwrite row 2 before it was moved.
        for (int i = keep - 1; i >= 1; i--) {
            double *dst = a->base + static_cast<long long>(i) * cols;
            std::memmove(dst, a->base + static_cast<long long>(i) * old_n,
                         static_cast<size_t>(old_n) * sizeof(double));
            std::memset(dst + old_n, 0, static_cast<size_t>(cols - old_n) * sizeof(double));
        }
        // Row 0 does not move, but its new columns lie where old row 1 began. They can be cleared
        // only now that the other rows have moved away.
        if (keep >= 1)
            std::memset(a->base + old_n, 0, static_cast<size_t>(cols - old_n) * sizeof(double));
    }
    // Added rows can lie over storage used by an earlier shape or by rows just moved, which `grow`
    // did not clear.
    for (int i = old_m; i < rows; i++)
        std::memset(a->rows[i], 0, static_cast<size_t>(cols) * sizeof(double));

    a->max_m = new_max_m;
    a->max_n = new_max_n;
    a->max_size = new_size > a->max_size ? new_size : a->max_size;
    a->m = rows;
    a->n = cols;
    return a;
}

// Within capacity this changes only the shape and the row pointers; values are neither moved nor
// cleared. A 2 x 3 matrix holding 1 to 6 and set to 2 x 2 reads as (1, 2), (3, 4), where m_resize
// would give (1, 2), (4, 5). Use it when the old contents no longer matter.
Mat *m_resize3(Mat *a, int rows, int cols) {
    if (!a)
        ERR_RAISE(ERR_REALLOC, "m_resize3");
    if (rows < 0 || cols < 0)
        ERR_RAISE(ERR_NEGATIVE, "m_resize3");
    if (rows <= a->max_m && cols <= a->max_n) {
        a->m = rows;
        a->n = cols;
        lay_rows(a, rows, cols);
        return a;
    }
    return m_resize(a, rows, cols);
}

Mat *m_resize_zero(Mat *a, int rows, int cols) {
    // Null and negative arguments fail this test on purpose and go on to m_resize, which creates
    // the matrix or raises.
    if (a && rows >= 0 && cols >= 0 && rows <= a->max_m && cols <= a->max_n) {
        a->m = rows;
        a->n = cols;
        lay_rows(a, rows, cols);
        // One memset is enough because the rows have just been laid without gaps at a distance of
        // `cols`.
        if (rows > 0 && cols > 0)
            std::memset(a->base, 0, static_cast<size_t>(rows) * cols * sizeof(double));
        return a;
    }
    // Growing keeps the overlapping entries; callers ask for a cleared matrix.
    return m_zero(m_resize(a, rows, cols));
}

int m_free(Mat *a) {
    if (!a || a->m < 0 || a->n < 0)
        return -1;
    std::free(a->rows);
    std::free(a->base);
    std::free(a);
    return 0;
}

Mat *m_zero(Mat *a) {
    if (!a)
        ERR_RAISE(ERR_NULL, "m_zero");
    // Null row pointers are the mark of the packed form; a full matrix has them even with 0 rows.
    if (!a->rows) {
        // packed form: the triangle of m(m+1)/2 values
        long long size = static_cast<long long>(a->m) * (a->m + 1) / 2;
        if (size > 0)
            std::memset(a->base, 0, static_cast<size_t>(size) * sizeof(double));
        return a;
    }
    if (a->n > 0)
        for (int i = 0; i < a->m; i++)
            std::memset(a->rows[i], 0, static_cast<size_t>(a->n) * sizeof(double));
    return a;
}

// ---- sparse rows and matrices

SparseRow *sprow_get(int maxlen) {
    if (maxlen < 0)
        ERR_RAISE(ERR_NEGATIVE, "sprow_get");
    SparseRow *r = static_cast<SparseRow *>(alloc_zero(1, sizeof(SparseRow), "sprow_get"));
    r->entries =
        static_cast<SparseRowEntry *>(counted_calloc(maxlen > 0 ? maxlen : 1, sizeof(SparseRowEntry)));
    if (!r->entries) {
        std::free(r);
        ERR_RAISE(ERR_MEMORY, "sprow_get");
    }
    r->len = 0;
    r->maxlen = maxlen;
    r->diag = -1;
    return r;
}

// Binary search; the entries must be sorted by column. A hit returns its index, a miss -(p + 2),
// where p is the position at which the column belongs. With columns 2, 5, 9, a search for 7 ends
// with lo = 2 and returns -4, and callers recover p as -(-4 + 2) = 2. An empty or null row gives
// -2, that is p = 0; -1 is never returned.
int sprow_find(const SparseRow *r, int col) {
    if (!r || r->len <= 0)
        return -2;
    int lo = 0, hi = r->len - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = r->entries[mid].col;
        if (c == col)
            return mid;
        if (c < col)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -(lo + 2);
}

namespace {

// Inserts (col, value) at position p of row r, growing the entry array when full.
void sprow_insert(SparseRow *r, int p, int col, double value, const char *routine) {
    if (r->len >= r->maxlen) {
        // Doubling keeps repeated insertions cheap: a capacity of 1 becomes 5, then 11, then 23.
        int new_max = 2 * r->maxlen + 1;
        if (new_max < 5)
            new_max = 5;
        r->entries = static_cast<SparseRowEntry *>(
            grow(r->entries, r->maxlen, new_max, sizeof(SparseRowEntry), 13, routine));
        r->maxlen = new_max;
    }
    // Entries from `p` on move up by one, starting at the end so that none is overwritten. Their
    // indices change, so an index into this row saved earlier may now name a different entry.
    for (int k = r->len - 1; k >= p; k--)
        r->entries[k + 1] = r->entries[k];
    r->entries[p].col = col;
    r->entries[p].value = value;
    r->entries[p].next_row = -1;
    r->entries[p].next_idx = -1;
    r->len++;
}

} // namespace

// Overwrites the entry if the column exists and otherwise inserts it in sorted position. A lone
// row knows no column count, so `col` is not range-checked.
double sprow_set_val(SparseRow *r, int col, double value) {
    if (!r)
        ERR_RAISE(ERR_NULL, "sprow_set_val");
    int idx = sprow_find(r, col);
    if (idx >= 0) {
        r->entries[idx].value = value;
        return value;
    }
    sprow_insert(r, -(idx + 2), col, value, "sprow_set_val");
    return value;
}

int sprow_free(SparseRow *r) {
    if (!r)
        return -1;
    std::free(r->entries);
    std::free(r);
    return 0;
}

SparseMat *sp_get(int rows, int cols, int maxlen) {
    if (rows < 0 || cols < 0)
        ERR_RAISE(ERR_NEGATIVE, "sp_get");
    if (maxlen < 1)
        maxlen = 1;
    SparseMat *a = static_cast<SparseMat *>(counted_calloc(1, sizeof(SparseMat)));
    if (!a)
        ERR_RAISE(ERR_MEMORY, "sp_get");
    a->rows = static_cast<SparseRow *>(counted_calloc(rows > 0 ? rows : 1, sizeof(SparseRow)));
    a->start_row = static_cast<int *>(counted_calloc(cols > 0 ? cols : 1, sizeof(int)));
    a->start_idx = static_cast<int *>(counted_calloc(cols > 0 ? cols : 1, sizeof(int)));
    // From here the zero-filled record can be given to sp_free at any stage, since arrays and row
    // entries not yet obtained are null. The loop stops at the first row that fails.
    bool ok = a->rows && a->start_row && a->start_idx;
    for (int i = 0; ok && i < rows; i++) {
        a->rows[i].entries =
            static_cast<SparseRowEntry *>(counted_calloc(maxlen, sizeof(SparseRowEntry)));
        a->rows[i].maxlen = maxlen;
        a->rows[i].diag = -1;
        ok = a->rows[i].entries != nullptr;
    }
    // The limits must be set before the failure test, because sp_free walks `max_m` rows to
    // release their entries.
    a->m = a->max_m = rows;
    a->n = a->max_n = cols;
    if (!ok) {
        sp_free(a);
        ERR_RAISE(ERR_MEMORY, "sp_get");
    }
    for (int j = 0; j < cols; j++)
        a->start_row[j] = a->start_idx[j] = -1;
    return a;
}

// Changing an existing value leaves the structure alone, so the ordering flags survive; only an
// insertion resets them.
double sp_set_val(SparseMat *a, int i, int j, double value) {
    if (!a)
        ERR_RAISE(ERR_NULL, "sp_set_val");
    if (i < 0 || i >= a->m || j < 0 || j >= a->n)
        ERR_RAISE(ERR_SIZES, "sp_set_val");
    SparseRow *r = &a->rows[i];
    int idx = sprow_find(r, j);
    if (idx >= 0) {
        r->entries[idx].value = value;
        return value;
    }
    // The insertion shifts entry indices, so anything recorded by index for this row can no longer
    // be relied on. The flags are cleared first and therefore stay cleared if the insertion
    // raises.
    a->col_ordered = 0;
    a->diag_ordered = 0;
    sprow_insert(r, -(idx + 2), j, value, "sp_set_val");
    return value;
}

void sp_merge_row(SparseMat *a, int i, const int *cols, int n) {
    if (!a || (n > 0 && !cols))
        ERR_RAISE(ERR_NULL, "sp_merge_row");
    if (i < 0 || i >= a->m)
        ERR_RAISE(ERR_SIZES, "sp_merge_row");
    SparseRow *r = &a->rows[i];
    // The first pass only checks `cols` and counts the missing columns, so bad input raises before
    // the row is touched. As both sequences increase, `p` never goes back and the pass is linear
    // in their lengths.
    int missing = 0;
    for (int p = 0, q = 0; q < n; ++q) {
        if (cols[q] < 0 || cols[q] >= a->n || (q > 0 && cols[q] <= cols[q - 1]))
            ERR_RAISE(ERR_SIZES, "sp_merge_row");
        while (p < r->len && r->entries[p].col < cols[q]) ++p;
        if (p == r->len || r->entries[p].col != cols[q]) ++missing;
    }
    // With nothing to add the structure is unchanged, and the ordering flags keep their values.
    if (missing == 0)
        return;
    // The row grows to exactly the length needed, not by doubling as in single insertions.
    const int len = r->len + missing;
    if (len > r->maxlen) {
        r->entries = static_cast<SparseRowEntry *>(
            grow(r->entries, r->maxlen, len, sizeof(SparseRowEntry), 13, "sp_merge_row"));
        r->maxlen = len;
    }
    // from the back: the row's entries move up by the new columns before them
    int p = r->len - 1, q = n - 1;
    // `out` stays ahead of `p` by the number of columns still to be added, so no unread entry is
    // overwritten. With columns 1, 4 in the row and 1, 3, 6 to merge, the positions 3 down to 0
    // receive 6, 4, 3, 1; the entries of 1 and 4 keep their values.
    for (int out = len - 1; out >= 0; --out) {
        if (q >= 0 && (p < 0 || cols[q] > r->entries[p].col)) {
            SparseRowEntry &e = r->entries[out];
            e.col = cols[q--];
            e.value = 0.0;
            e.next_row = -1;
            e.next_idx = -1;
        } else {
            if (q >= 0 && cols[q] == r->entries[p].col) --q; // already there
            r->entries[out] = r->entries[p--];
        }
    }
    r->len = len;
    a->col_ordered = 0;
    a->diag_ordered = 0;
}

int sp_free(SparseMat *a) {
    if (!a)
        return -1;
    std::free(a->start_row);
    std::free(a->start_idx);
    // Goes by `max_m`, the number of rows stored, rather than `m`.
    if (a->rows)
        for (int i = 0; i < a->max_m; i++)
            std::free(a->rows[i].entries);
    std::free(a->rows);
    std::free(a);
    return 0;
}

// ---- arrays of int vectors

namespace {

// An IntVecArray record with `count` list slots (at least one) and a zero fill.
IntVecArray *aiv_record(int count, bool with_lists2, const char *routine) {
    if (count < 0)
        ERR_RAISE(ERR_NEGATIVE, routine);
    int slots = count > 0 ? count : 1;
    IntVecArray *a = static_cast<IntVecArray *>(counted_calloc(1, sizeof(IntVecArray)));
    if (!a)
        ERR_RAISE(ERR_MEMORY, routine);
    a->count = count;
    a->lists = static_cast<IntVec **>(counted_calloc(slots, sizeof(IntVec *)));
    if (with_lists2)
        a->lists2 = static_cast<IntVec **>(counted_calloc(slots, sizeof(IntVec *)));
    if (!a->lists || (with_lists2 && !a->lists2)) {
        aiv_free(a);
        ERR_RAISE(ERR_MEMORY, routine);
    }
    // iv_get raises instead of returning null, so the partly built record is released in the
    // handler. The plain rethrow passes the same error on without adding to its count of raises,
    // so it is not reported twice.
    try {
        a->fill = iv_get(slots);
    } catch (const SolverError &) {
        aiv_free(a);
        throw;
    }
    return a;
}

} // namespace

// Here `fill` starts as a copy of the sizes, not at 0. Each list has at least one element, so a
// size of 0 gives fill 0 with a list of dimension 1; take the length from `fill`, not from the
// list.
IntVecArray *aiv_get2(const IntVec *sizes) {
    if (!sizes)
        ERR_RAISE(ERR_NULL, "aiv_get2");
    int count = sizes->dim;
    IntVecArray *a = aiv_record(count, false, "aiv_get2");
    try {
        for (int i = 0; i < count; i++) {
            a->fill->values[i] = sizes->values[i];
            a->lists[i] = iv_get(sizes->values[i] > 1 ? sizes->values[i] : 1);
        }
    } catch (const SolverError &) {
        aiv_free(a);
        throw;
    }
    return a;
}

IntVecArray *aiv_get(int count, int list_size) {
    IntVecArray *a = aiv_record(count, true, "aiv_get");
    if (list_size < 1)
        list_size = 1;
    // A count of 0 still gets one list. aiv_free derives the same number of slots from `count`,
    // and the two must agree.
    int slots = count > 0 ? count : 1;
    try {
        for (int i = 0; i < slots; i++)
            a->lists[i] = iv_get(list_size);
    } catch (const SolverError &) {
        aiv_free(a);
        throw;
    }
    return a;
}

// Leaves the list slots null until aiv_append first uses them. Errors carry the name aiv_get.
IntVecArray *aiv_get_nolists(int count) {
    return aiv_record(count, true, "aiv_get");
}

// Adds `value` at the end of list `k`. An index outside the array is ignored without an error,
// while a null array raises. A list's `dim` serves as its capacity here, and `fill` tells how many
// entries count.
void aiv_append(IntVecArray *a, int k, int value) {
    if (!a)
        ERR_RAISE(ERR_NULL, "aiv_append");
    if (k < 0 || k >= a->count)
        return;
    int n = ++a->fill->values[k];
    IntVec *list = a->lists[k];
    if (!list) {
        // A list slot left empty by aiv_get_nolists gets its storage on first use.
        list = a->lists[k] = iv_get(n);
    } else if (list->dim < n) {
        // Doubling avoids a reallocation for each value: a full list of 4 grows to 8 for the
        // fifth.
        int new_dim = 2 * list->dim;
        if (new_dim < n)
            new_dim = n;
        a->lists[k] = list = iv_resize(list, new_dim);
    }
    list->values[n - 1] = value;
}

int aiv_free(IntVecArray *a) {
    if (!a)
        return -1;
    int slots = a->count > 0 ? a->count : 1;
    if (a->lists)
        for (int i = 0; i < slots; i++)
            iv_free(a->lists[i]);
    if (a->lists2)
        for (int i = 0; i < slots; i++)
            iv_free(a->lists2[i]);
    iv_free(a->fill);
    std::free(a->lists);
    std::free(a->lists2);
    std::free(a);
    return 0;
}

// ---- per-block matrix arrays

MatArray *am_get(const IntVec *sizes, const int *packed_flags, int packed_alloc) {
    if (!sizes)
        ERR_RAISE(ERR_NULL, "am_get");
    int count = sizes->dim;
    MatArray *a = static_cast<MatArray *>(counted_calloc(1, sizeof(MatArray)));
    if (!a)
        ERR_RAISE(ERR_MEMORY, "am_get");
    a->count = count;
    a->mats = static_cast<Mat **>(counted_calloc(count > 0 ? count : 1, sizeof(Mat *)));
    if (!a->mats) {
        std::free(a);
        ERR_RAISE(ERR_MEMORY, "am_get");
    }
    try {
        a->sizes = iv_get(count);
        for (int i = 0; i < count; i++) {
            int k = sizes->values[i];
            a->sizes->values[i] = k;
            // Without `packed_flags` every block is full. A packed block whose storage is not
            // requested (`packed_alloc` other than 1) stays null, which am_set_diag and am_free
            // both accept.
            bool packed = packed_flags && packed_flags[i];
            if (!packed)
                a->mats[i] = m_get(k, k);
            else if (packed_alloc == 1)
                a->mats[i] = m_get_packed(k);
        }
    } catch (const SolverError &) {
        am_free(a);
        throw;
    }
    return a;
}

// Turns block i into diag[i] times the identity. Blocks beyond the length of `diag` and null
// blocks are left alone. `packed_flags` must match the ones given to am_get, since they decide how
// the block is addressed.
void am_set_diag(MatArray *a, const Vec *diag, const int *packed_flags) {
    if (!a || !diag)
        return;
    for (int i = 0; i < a->count && i < diag->dim; i++) {
        Mat *b = a->mats[i];
        if (!b)
            continue;
        double s = diag->values[i];
        if (packed_flags && packed_flags[i]) {
            std::memset(b->base, 0, static_cast<size_t>(b->max_size) * sizeof(double));
            // Diagonal element j of the packed triangle is at j(j+1)/2 + j, so for order 3 at 0, 2
            // and 5.
            for (int j = 0; j < b->m; j++)
                b->base[j * (j + 1) / 2 + j] = s;
        } else {
            m_zero(b);
            for (int j = 0; j < b->m && j < b->n; j++)
                b->rows[j][j] = s;
        }
    }
}

int am_free(MatArray *a) {
    if (!a)
        return -1;
    // Also serves the failure path of am_get: blocks not reached are null, `sizes` may be null
    // too, and the release routines accept both.
    if (a->mats)
        for (int i = 0; i < a->count; i++)
            m_free(a->mats[i]);
    iv_free(a->sizes);
    std::free(a->mats);
    std::free(a);
    return 0;
}

} // namespace pbm
