// Containers: creation, resizing, sparse insertion, arrays, release.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <thread>
#include <vector>

#include "base/alloc_hook.h"
#include "base/containers.h"
#include "base/errors.h"
#include "base/print.h"
#include "base/random.h"

using namespace pbm;

namespace {

// Runs `f` and returns the error number it raised (0 when it raised nothing).
template <class F> int raised(F f) {
    // Only a SolverError is turned into a number. An exception of another type passes through to
    // GoogleTest, so it cannot be mistaken for the 0 that means nothing was raised.
    try {
        f();
    } catch (const SolverError &e) {
        return e.number();
    }
    return 0;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own `rs`.
// The failure countdown lives outside the fixture and would carry over, hence it is disarmed both
// before and after: a test cut short by an ASSERT must not make allocations fail in the next one.
class ContainersTest : public ::testing::Test {
protected:
    RandState rs; // the random source of a fresh solve
    void SetUp() override { alloc_fail_after(0); }
    void TearDown() override { alloc_fail_after(0); }
};

// ---- Vec and IntVec

TEST_F(ContainersTest, VGetZeroHasNoStorageAndResizeReturnsNewVector) {
    Vec *x = v_get(0);
    EXPECT_EQ(x->dim, 0);
    EXPECT_EQ(x->max_dim, 0);
    EXPECT_EQ(x->values, nullptr);
    // Growing a vector without storage does not reuse its record, so the caller ends up holding
    // two records and must free both. A caller that dropped the returned pointer would still be
    // looking at the empty one.
    Vec *y = v_resize(x, 4);
    EXPECT_NE(y, x);
    EXPECT_EQ(y->dim, 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(y->values[i], 0.0);
    EXPECT_EQ(x->dim, 0); // the old record stays with its owner, unchanged
    v_free(x);
    v_free(y);
}

TEST_F(ContainersTest, VResizeGrowsExactlyZeroesNewEntriesNeverShrinksStorage) {
    Vec *x = v_get(3);
    for (int i = 0; i < 3; i++)
        x->values[i] = i + 1.0;
    EXPECT_EQ(v_resize(x, 3), x);
    // Growth is exact: asking for 5 gives a capacity of 5, with no spare room. A record that
    // already has storage is kept, so here the returned pointer is the old one.
    Vec *y = v_resize(x, 5);
    ASSERT_EQ(y, x);
    EXPECT_EQ(x->dim, 5);
    EXPECT_EQ(x->max_dim, 5);
    double expect_grown[5] = {1, 2, 3, 0, 0};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(x->values[i], expect_grown[i]);
    // Puts a non-zero value in a slot that the shrink to 2 is about to hide. Without it, slot 3
    // would be 0 anyway and the regrowth check below would prove nothing for it.
    x->values[3] = 7.0;
    v_resize(x, 2);
    EXPECT_EQ(x->dim, 2);
    EXPECT_EQ(x->max_dim, 5);
    v_resize(x, 4); // regrown entries come back as 0, not as the stale 3 and 7
    EXPECT_EQ(x->values[2], 0.0);
    EXPECT_EQ(x->values[3], 0.0);
    EXPECT_EQ(x->values[1], 2.0);
    v_free(x);
    // A null vector is a valid argument here and makes the call act as a creation, whereas
    // v_resize2 raises 14 for it.
    Vec *z = v_resize(nullptr, 2);
    EXPECT_EQ(z->dim, 2);
    v_free(z);
}

TEST_F(ContainersTest, VResize2ClearsWithinCapacityAndKeepsWhenGrowing) {
    Vec *x = v_get(4);
    v_ones(x);
    // The new size 3 fits the capacity of 4, and on this path even the entries that survive are
    // cleared. v_resize would have kept them.
    v_resize2(x, 3);
    EXPECT_EQ(x->dim, 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(x->values[i], 0.0);
    v_ones(x);
    // 6 exceeds the capacity of 4, so this call takes the growing path: the three ones are kept
    // and the rest read 0. That includes slot 3, which the first v_ones had set while the vector
    // still had 4 entries.
    v_resize2(x, 6);
    EXPECT_EQ(x->dim, 6);
    double expect[6] = {1, 1, 1, 0, 0, 0};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(x->values[i], expect[i]);
    v_free(x);
    EXPECT_EQ(raised([] { v_resize2(nullptr, 3); }), 14);
    EXPECT_EQ(raised([] { m_resize3(nullptr, 3, 3); }), 14);
}

TEST_F(ContainersTest, NegativeSizesRaise6) {
    Vec *x = v_get(2);
    IntVec *iv = iv_get(2);
    Mat *a = m_get(2, 2);
    struct Case {
        const char *what;
        // std::function gives the lambdas with a capture and those without one a common type, so
        // that one table can hold both.
        std::function<void()> call;
    } cases[] = {
        {"v_get", [] { v_get(-1); }},
        {"iv_get", [] { iv_get(-1); }},
        {"m_get rows", [] { m_get(-1, 2); }},
        {"m_get cols", [] { m_get(2, -1); }},
        {"m_get_packed", [] { m_get_packed(-3); }},
        {"sprow_get", [] { sprow_get(-1); }},
        {"sp_get", [] { sp_get(-1, 2, 3); }},
        {"v_resize", [x] { v_resize(x, -1); }},
        {"iv_resize", [iv] { iv_resize(iv, -1); }},
        {"m_resize", [a] { m_resize(a, 2, -1); }},
    };
    // The refused resizes leave the three records with this test, which is why they are still
    // released below.
    for (const Case &c : cases)
        EXPECT_EQ(raised(c.call), 6) << c.what;
    v_free(x);
    iv_free(iv);
    m_free(a);
}

TEST_F(ContainersTest, ZeroOnesRandAndNullContainers) {
    Vec *x = v_get(3);
    v_ones(x);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(x->values[i], 1.0);
    v_zero(x);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(x->values[i], 0.0);
    v_rand(rs, x);
    // `same` starts in the same default state as `rs`, which nothing has drawn from before v_rand.
    // The exact comparison therefore requires one draw per entry, taken in index order; an
    // additional draw inside v_rand would break it.
    RandState same; // the entries are the next draws of the source handed in
    for (int i = 0; i < 3; i++) {
        EXPECT_GE(x->values[i], 0.0);
        EXPECT_LT(x->values[i], 1.0);
        EXPECT_EQ(x->values[i], rand_next(same));
    }
    v_free(x);
    // Filling a null container raises 5, a different number from the 14 that v_resize2 and
    // m_resize3 raise for null.
    EXPECT_EQ(raised([] { v_zero(nullptr); }), 5);
    EXPECT_EQ(raised([] { v_ones(nullptr); }), 5);
    EXPECT_EQ(raised([this] { v_rand(rs, nullptr); }), 5);
    EXPECT_EQ(raised([] { iv_zero(nullptr); }), 5);
    EXPECT_EQ(raised([] { m_zero(nullptr); }), 5);
}

TEST_F(ContainersTest, IntVecAllocatesForZeroAndResizes) {
    // Unlike v_get(0), a zero-length integer vector does get storage, so its `values` pointer can
    // be relied on not to be null.
    IntVec *x = iv_get(0);
    EXPECT_NE(x->values, nullptr);
    x = iv_resize(x, 3);
    x->values[0] = 4;
    x->values[2] = 6;
    // Shrinking to 1 hides the 6 in slot 2, and growing back to 3 must show 0 there while slot 0
    // keeps its 4. Both calls stay within the capacity of 3.
    iv_resize(x, 1);
    iv_resize(x, 3);
    EXPECT_EQ(x->values[0], 4);
    EXPECT_EQ(x->values[1], 0);
    EXPECT_EQ(x->values[2], 0);
    EXPECT_EQ(x->max_dim, 3);
    iv_zero(x);
    EXPECT_EQ(x->values[0], 0);
    iv_free(x);
}

TEST_F(ContainersTest, ReleaseRoutinesReturnMinusOneForNull) {
    EXPECT_EQ(v_free(nullptr), -1);
    EXPECT_EQ(iv_free(nullptr), -1);
    EXPECT_EQ(m_free(nullptr), -1);
    EXPECT_EQ(sprow_free(nullptr), -1);
    EXPECT_EQ(sp_free(nullptr), -1);
    EXPECT_EQ(aiv_free(nullptr), -1);
    EXPECT_EQ(am_free(nullptr), -1);
    // Releasing a real record returns 0, which sets it apart from the -1 for null.
    EXPECT_EQ(v_free(v_get(2)), 0);
    EXPECT_EQ(m_free(m_get(2, 3)), 0);
}

// ---- Mat

void fill_pattern(Mat *a) {
    // Entry (1, 2) becomes 13. No entry is 0, so a cleared entry can be told from a kept one, and
    // values stay distinct for up to 10 columns. The matrix must have row pointers, which a packed
    // one lacks.
    for (int i = 0; i < a->m; i++)
        for (int j = 0; j < a->n; j++)
            a->rows[i][j] = 10 * i + j + 1;
}

TEST_F(ContainersTest, MGetLaysOutRowsContiguously) {
    Mat *a = m_get(3, 4);
    EXPECT_EQ(a->max_size, 12);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(a->rows[i], a->base + 4 * i);
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(a->rows[i][j], 0.0);
    }
    m_free(a);
    Mat *p = m_get_packed(4);
    EXPECT_EQ(p->m, 4);
    EXPECT_EQ(p->n, 4);
    // A packed matrix of order 4 stores one triangle with its diagonal: 4 * 5 / 2 = 10 entries,
    // where a full one needs 16.
    EXPECT_EQ(p->max_size, 10);
    EXPECT_EQ(p->rows, nullptr); // addressed through packed_pos only
    EXPECT_EQ(p->max_m, 0);
    for (int k = 0; k < 10; k++)
        EXPECT_EQ(p->base[k], 0.0);
    m_free(p);
}

// Every entry of the overlap keeps its value, every other entry is 0, and the
// record stays a consistent full matrix.
TEST_F(ContainersTest, MResizeKeepsOverlapAndClearsTheRest) {
    // The sizes change columns only, rows only, both together, in opposite directions, to and from
    // empty, and not at all. A change of column count is the delicate one: going from 3 to 5
    // columns moves the start of row 1 from base + 3 to base + 5, so kept entries have to move
    // too.
    struct Case {
        int r0, c0, r1, c1;
    } cases[] = {{3, 3, 3, 5}, {3, 3, 3, 2}, {3, 3, 5, 3}, {3, 3, 2, 3}, {3, 3, 4, 6},
                 {4, 5, 2, 2}, {2, 2, 5, 1}, {1, 3, 4, 4}, {0, 0, 2, 3}, {3, 3, 0, 0},
                 {3, 4, 3, 4}};
    for (const Case &c : cases) {
        Mat *a = m_get(c.r0, c.c0);
        fill_pattern(a);
        Mat *b = m_resize(a, c.r1, c.c1);
        // The record is reused even when it starts as 0 x 0, unlike v_resize on a vector of length
        // 0.
        ASSERT_EQ(b, a);
        EXPECT_EQ(b->m, c.r1);
        EXPECT_EQ(b->n, c.c1);
        EXPECT_GE(b->max_m, c.r1);
        EXPECT_GE(b->max_size, b->max_m * b->max_n);
        for (int i = 0; i < c.r1; i++) {
            // Rows are spaced by the current column count, not by max_n, so they stay contiguous
            // after a shrink as well.
            EXPECT_EQ(b->rows[i], b->base + i * c.c1);
            for (int j = 0; j < c.c1; j++) {
                // For 2x2 -> 5x1, entry (1, 0) lies in both shapes and stays 11, while (2, 0) is a
                // new row and must be 0.
                double expect = (i < c.r0 && j < c.c0) ? 10 * i + j + 1 : 0.0;
                EXPECT_EQ(b->rows[i][j], expect)
                    << c.r0 << "x" << c.c0 << " -> " << c.r1 << "x" << c.c1 << " at (" << i
                    << "," << j << ")";
            }
        }
        m_free(b);
    }
}

TEST_F(ContainersTest, MResizeRoundTripClearsStaleColumns) {
    Mat *a = m_get(3, 4);
    fill_pattern(a);
    // Row 1 goes from 11, 12, 13, 14 to 11, 12 and then to 11, 12, 0, 0. The narrow layout packs
    // the rows closer together, so widening again must both spread them out and clear what older
    // values remain.
    m_resize(a, 3, 2);
    m_resize(a, 3, 4);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(a->rows[i][j], j < 2 ? 10 * i + j + 1 : 0.0);
    m_free(a);
    Mat *n = m_resize(nullptr, 2, 2);
    EXPECT_EQ(n->m, 2);
    m_free(n);
}

TEST_F(ContainersTest, MResize3ReusesStorageWithoutClearing) {
    Mat *a = m_get(3, 4);
    // Numbers the storage itself, not the rows, so that a value tells which slot of `base` a row
    // pointer leads to.
    for (int k = 0; k < 12; k++)
        a->base[k] = k + 1;
    double *base = a->base;
    EXPECT_EQ(m_resize3(a, 2, 3), a);
    EXPECT_EQ(a->base, base);
    EXPECT_EQ(a->m, 2);
    EXPECT_EQ(a->n, 3);
    EXPECT_EQ(a->max_n, 4);
    EXPECT_EQ(a->rows[1], a->base + 3);
    // With 3 columns, row 1 starts at base[3], which holds 4; under the old 4 columns it started
    // at base[4], which holds 5. Callers must therefore overwrite the whole matrix after this
    // call, as old values turn up at other positions.
    EXPECT_EQ(a->rows[1][0], 4.0); // re-laid over the old contents, nothing cleared
    EXPECT_EQ(a->rows[1][2], 6.0);
    // cols 4 > max_n 3: falls back to m_resize
    Mat *b = m_get(2, 2);
    m_resize3(b, 2, 3);
    EXPECT_EQ(b->max_n, 3);
    EXPECT_EQ(b->n, 3);
    m_free(a);
    m_free(b);
}

TEST_F(ContainersTest, MResizeZeroClearsOnBothPaths) {
    // The first three shapes fit in the 9 entries of a 3x3 matrix. The last two need 16 and 10
    // entries and so force larger storage.
    struct Case {
        int r1, c1;
    } cases[] = {{2, 2}, {3, 3}, {1, 3}, {4, 4}, {5, 2}};
    for (const Case &c : cases) {
        Mat *a = m_get(3, 3);
        fill_pattern(a);
        a = m_resize_zero(a, c.r1, c.c1);
        EXPECT_EQ(a->m, c.r1);
        EXPECT_EQ(a->n, c.c1);
        for (int i = 0; i < c.r1; i++)
            for (int j = 0; j < c.c1; j++)
                EXPECT_EQ(a->rows[i][j], 0.0) << c.r1 << "x" << c.c1;
        m_free(a);
    }
    Mat *n = m_resize_zero(nullptr, 2, 3);
    EXPECT_EQ(n->m, 2);
    m_free(n);
}

TEST_F(ContainersTest, MZeroClearsRowsInUse) {
    Mat *a = m_get(2, 3);
    fill_pattern(a);
    m_zero(a);
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(a->base[k], 0.0);
    m_free(a);
    // A packed matrix has no row pointers, so m_zero cannot go through `rows` here and has to
    // clear all 3 * 4 / 2 = 6 entries through `base`.
    Mat *p = m_get_packed(3);
    for (int k = 0; k < 6; k++)
        p->base[k] = k + 1.0;
    EXPECT_EQ(m_zero(p), p);
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(p->base[k], 0.0);
    m_free(p);
}

// ---- sparse rows and matrices

SparseRow *row_with(std::initializer_list<int> cols) {
    // The row gets room for exactly the listed columns. With distinct columns it is full on
    // return, so the next new column has to grow it; FailedGrowthLeavesRecordIntact depends on
    // that.
    SparseRow *r = sprow_get(static_cast<int>(cols.size()));
    for (int c : cols)
        sprow_set_val(r, c, c * 0.5);
    return r;
}

TEST_F(ContainersTest, SprowFindReturnsIndexOrEncodedInsertionPoint) {
    SparseRow *r = row_with({2, 5, 9});
    struct Case {
        int col, expect;
    } cases[] = {{2, 0}, {5, 1}, {9, 2}, {7, -4}, {1, -2}, {3, -3}, {10, -5}};
    for (const Case &c : cases)
        EXPECT_EQ(sprow_find(r, c.col), c.expect) << "column " << c.col;
    SparseRow *empty = sprow_get(3);
    EXPECT_EQ(sprow_find(empty, 4), -2);
    sprow_free(r);
    sprow_free(empty);
}

TEST_F(ContainersTest, SprowSetValGrowthRule) {
    struct Case {
        // The new capacity is 2 * maxlen + 1, but at least 5: 4 gives 9 and 7 gives 15, while 0
        // and 1 would give 1 and 3 and are raised to 5.
        int maxlen, grown;
    } cases[] = {{0, 5}, {1, 5}, {2, 5}, {4, 9}, {7, 15}};
    for (const Case &c : cases) {
        SparseRow *r = sprow_get(c.maxlen);
        for (int k = 0; k < c.maxlen; k++)
            sprow_set_val(r, 2 * k, 1.0);
        EXPECT_EQ(r->maxlen, c.maxlen);
        // Column 100 lies beyond the even columns 0 to 12 used at most above, so it is a new entry
        // in a full row and not an overwrite.
        sprow_set_val(r, 100, 2.0);
        EXPECT_EQ(r->maxlen, c.grown) << "from " << c.maxlen;
        EXPECT_EQ(r->len, c.maxlen + 1);
        sprow_free(r);
    }
}

TEST_F(ContainersTest, SprowSetValKeepsColumnsSortedAndOverwrites) {
    SparseRow *r = sprow_get(1);
    int order[] = {7, 3, 9, 1, 5};
    for (int c : order)
        EXPECT_EQ(sprow_set_val(r, c, c + 0.25), c + 0.25);
    // Column 3 is already present, so only its value changes and the length stays at 5.
    EXPECT_EQ(sprow_set_val(r, 3, -1.0), -1.0);
    ASSERT_EQ(r->len, 5);
    int expect_cols[] = {1, 3, 5, 7, 9};
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(r->entries[k].col, expect_cols[k]);
        EXPECT_EQ(r->entries[k].value, expect_cols[k] == 3 ? -1.0 : expect_cols[k] + 0.25);
        // The links to the next entry in the column stay at -1: setting a value in a row does not
        // build the column chains.
        EXPECT_EQ(r->entries[k].next_row, -1);
        EXPECT_EQ(r->entries[k].next_idx, -1);
    }
    EXPECT_EQ(raised([] { sprow_set_val(nullptr, 1, 1.0); }), 5);
    sprow_free(r);
}

TEST_F(ContainersTest, SpGetInitialState) {
    SparseMat *a = sp_get(3, 4, 0);
    EXPECT_EQ(a->m, 3);
    EXPECT_EQ(a->n, 4);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(a->rows[i].len, 0);
        // A requested row capacity of 0 is raised to 1, so each row starts with room for one
        // entry.
        EXPECT_EQ(a->rows[i].maxlen, 1);
        EXPECT_EQ(a->rows[i].diag, -1);
    }
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(a->start_row[j], -1);
        EXPECT_EQ(a->start_idx[j], -1);
    }
    sp_free(a);
}

TEST_F(ContainersTest, SpSetValInsertsClearsFlagsAndChecksBounds) {
    SparseMat *a = sp_get(3, 3, 2);
    // Sets the flags by hand, only to see whether the insertion clears them. A new entry shifts
    // its row and is not linked into a column chain, so information about the old structure no
    // longer holds.
    a->col_ordered = a->diag_ordered = 1;
    sp_set_val(a, 1, 2, 4.0);
    EXPECT_EQ(a->col_ordered, 0);
    EXPECT_EQ(a->diag_ordered, 0);
    a->col_ordered = a->diag_ordered = 1;
    sp_set_val(a, 1, 2, 5.0); // overwrite: structure unchanged, flags kept
    EXPECT_EQ(a->col_ordered, 1);
    EXPECT_EQ(a->rows[1].len, 1);
    EXPECT_EQ(a->rows[1].entries[0].value, 5.0);
    sp_set_val(a, 1, 0, 1.0);
    sp_set_val(a, 1, 1, 2.0);
    EXPECT_EQ(a->rows[1].len, 3);
    // The third entry does not fit the capacity of 2, and growth gives 2 * 2 + 1 = 5, as for a
    // single row.
    EXPECT_EQ(a->rows[1].maxlen, 5);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(a->rows[1].entries[k].col, k);

    struct Case {
        int i, j;
    } outside[] = {{3, 0}, {-1, 0}, {0, 3}, {0, -1}};
    for (const Case &c : outside)
        EXPECT_EQ(raised([&] { sp_set_val(a, c.i, c.j, 1.0); }), 3) << c.i << "," << c.j;
    EXPECT_EQ(raised([] { sp_set_val(nullptr, 0, 0, 1.0); }), 5);
    sp_free(a);
}

// A merge of sorted columns into a row gives the row that inserting the missing
// ones one by one gives: existing entries keep their values, new ones are 0, the
// row stays sorted, and a list out of order or outside the matrix is refused.
TEST_F(ContainersTest, SpMergeRowMatchesInsertingTheMissingColumns) {
    struct Case {
        std::vector<int> before, cols;
    } cases[] = {
        {{}, {0, 3, 7}},             // empty row
        {{2, 5}, {0, 1, 9}},         // all new, before, between and after
        {{1, 4, 6}, {1, 4, 6}},      // nothing new
        {{0, 3, 8, 9}, {1, 3, 4, 9}}, // mixed
        {{5}, {}},                   // no columns
    };
    for (const Case &c : cases) {
        SparseMat *merged = sp_get(2, 10, 2), *one_by_one = sp_get(2, 10, 2);
        for (int col : c.before) {
            sp_set_val(merged, 1, col, 1.0 + col);
            sp_set_val(one_by_one, 1, col, 1.0 + col);
        }
        // For an empty column list, data() may be null. The call must then rely on the count of 0
        // and not reject the pointer.
        sp_merge_row(merged, 1, c.cols.data(), (int)c.cols.size());
        // Inserts only what sprow_find reports as missing. Setting every listed column would
        // overwrite existing values with 0, and the reference row would no longer show that a
        // merge keeps them.
        for (int col : c.cols)
            if (sprow_find(&one_by_one->rows[1], col) < 0) sp_set_val(one_by_one, 1, col, 0.0);
        const SparseRow &a = merged->rows[1], &b = one_by_one->rows[1];
        ASSERT_EQ(a.len, b.len);
        ASSERT_LE(a.len, a.maxlen);
        for (int k = 0; k < a.len; ++k) {
            EXPECT_EQ(a.entries[k].col, b.entries[k].col) << k;
            EXPECT_EQ(a.entries[k].value, b.entries[k].value) << k;
            EXPECT_EQ(a.entries[k].next_row, -1);
        }
        // The merge works on row 1 alone, so row 0 must still be empty.
        EXPECT_EQ(merged->rows[0].len, 0);
        sp_free(merged);
        sp_free(one_by_one);
    }
    SparseMat *a = sp_get(2, 4, 2);
    const int unsorted[] = {2, 1}, repeated[] = {1, 1}, outside[] = {1, 4};
    EXPECT_EQ(raised([&] { sp_merge_row(a, 0, unsorted, 2); }), 3);
    EXPECT_EQ(raised([&] { sp_merge_row(a, 0, repeated, 2); }), 3);
    EXPECT_EQ(raised([&] { sp_merge_row(a, 0, outside, 2); }), 3);
    // With a count of 1 only column 1 is read, which is valid. The error therefore comes from row
    // 2, as the matrix has rows 0 and 1.
    EXPECT_EQ(raised([&] { sp_merge_row(a, 2, outside, 1); }), 3);
    // Each refused list began with a valid column, yet nothing of it may remain in the row: a
    // refused merge leaves the row as it was.
    EXPECT_EQ(a->rows[0].len, 0);
    sp_free(a);
}

// ---- arrays

TEST_F(ContainersTest, AivGet2CopiesSizes) {
    IntVec *sizes = iv_get(3);
    sizes->values[0] = 2;
    sizes->values[1] = 0;
    sizes->values[2] = 4;
    IntVecArray *a = aiv_get2(sizes);
    EXPECT_EQ(a->count, 3);
    EXPECT_EQ(a->lists2, nullptr);
    int expect_dims[] = {2, 1, 4};
    // A size of 0 still gets a list with one entry, while `fill` records the 0 that was asked for.
    // Code that needs the requested size must read `fill`, not the `dim` of the list.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(a->fill->values[i], sizes->values[i]);
        EXPECT_EQ(a->lists[i]->dim, expect_dims[i]);
        for (int k = 0; k < expect_dims[i]; k++)
            EXPECT_EQ(a->lists[i]->values[k], 0);
    }
    aiv_free(a);
    // The array and `sizes` are released separately, so `fill` has to be a copy and not the vector
    // passed in.
    iv_free(sizes);
}

TEST_F(ContainersTest, AivGetAndAppendDoublesLists) {
    IntVecArray *a = aiv_get(2, 2);
    EXPECT_EQ(a->count, 2);
    ASSERT_NE(a->lists2, nullptr);
    EXPECT_EQ(a->lists2[0], nullptr);
    EXPECT_EQ(a->fill->dim, 2);
    for (int v = 1; v <= 5; v++)
        aiv_append(a, 1, 10 * v);
    aiv_append(a, 2, 99);  // outside the array: ignored
    aiv_append(a, -1, 99); // likewise
    EXPECT_EQ(a->fill->values[0], 0);
    EXPECT_EQ(a->fill->values[1], 5);
    EXPECT_EQ(a->lists[1]->dim, 8); // 2 -> 4 -> 8
    for (int v = 1; v <= 5; v++)
        EXPECT_EQ(a->lists[1]->values[v - 1], 10 * v);
    aiv_free(a);

    // Even with no lists asked for, one list of one entry exists although `count` is 0.
    IntVecArray *z = aiv_get(0, 0);
    EXPECT_EQ(z->count, 0);
    EXPECT_EQ(z->fill->dim, 1);
    ASSERT_NE(z->lists[0], nullptr);
    EXPECT_EQ(z->lists[0]->dim, 1);
    aiv_free(z);
}

TEST_F(ContainersTest, AivGetNolistsHasNullListsAndAppendCreatesThem) {
    IntVecArray *a = aiv_get_nolists(3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(a->lists[i], nullptr);
        EXPECT_EQ(a->lists2[i], nullptr);
    }
    // The first append meets a null list and has to create it; the second adds 8 after the 7.
    aiv_append(a, 0, 7);
    aiv_append(a, 0, 8);
    ASSERT_NE(a->lists[0], nullptr);
    EXPECT_EQ(a->lists[0]->values[0], 7);
    EXPECT_EQ(a->lists[0]->values[1], 8);
    a->lists2[2] = iv_get(3); // filled by the user, released by aiv_free
    aiv_free(a);
}

TEST_F(ContainersTest, AmGetAndSetDiag) {
    IntVec *sizes = iv_get(3);
    sizes->values[0] = 2;
    sizes->values[1] = 3;
    sizes->values[2] = 2;
    // A non-zero flag marks a block as packed, so block 0 is full and blocks 1 and 2 are packed.
    // The last argument of am_get decides whether packed blocks are allocated: with 0 they stay
    // null, with 1 they exist.
    int packed[] = {0, 1, 1};
    MatArray *none = am_get(sizes, packed, 0);
    EXPECT_NE(none->mats[0], nullptr);
    EXPECT_EQ(none->mats[1], nullptr);
    EXPECT_EQ(none->mats[2], nullptr);
    am_free(none);

    MatArray *a = am_get(sizes, packed, 1);
    EXPECT_EQ(a->count, 3);
    EXPECT_EQ(a->mats[0]->max_size, 4);
    EXPECT_EQ(a->mats[1]->max_size, 6);
    EXPECT_EQ(a->sizes->values[1], 3);
    // Plants values in two blocks, one full and one packed, so that the checks below show
    // am_set_diag clearing old contents and not just writing the diagonal.
    a->mats[0]->rows[0][1] = 9.0;
    a->mats[1]->base[1] = 9.0;
    Vec *d = v_get(3);
    d->values[0] = 2.0;
    d->values[1] = 3.0;
    d->values[2] = 4.0;
    am_set_diag(a, d, packed);
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++)
            EXPECT_EQ(a->mats[0]->rows[i][j], i == j ? 2.0 : 0.0);
    // Only positions with r <= c are visited: 3 + 2 + 1 = 6, which covers the whole packed block
    // of order 3.
    for (int r = 0; r < 3; r++)
        for (int c = r; c < 3; c++)
            EXPECT_EQ(a->mats[1]->base[packed_pos(r, c)], r == c ? 3.0 : 0.0);
    EXPECT_EQ(a->mats[2]->base[packed_pos(1, 1)], 4.0);
    v_free(d);
    am_free(a);
    iv_free(sizes);
}

// ---- memory exhaustion

TEST_F(ContainersTest, ExhaustedMemoryRaises13WithResultCode6) {
    try {
        // This asks for about 4.6e18 entries, which no machine can supply, so the error comes from
        // a real shortage and not from the countdown.
        m_get(INT_MAX, INT_MAX);
        ADD_FAILURE() << "m_get(INT_MAX, INT_MAX) returned";
    } catch (const SolverError &e) {
        EXPECT_EQ(e.number(), 13);
        PrintState silent; // output level 0: the report prints nothing
        EXPECT_EQ(err_report(silent, e), 6);
    }

    IntVec *sizes = iv_get(2);
    sizes->values[0] = sizes->values[1] = 2;
    // Fail each allocation of a creation routine in turn: every one raises 13
    // (the sanitizer build also checks that nothing obtained before leaks).
    struct Case {
        const char *what;
        // The larger counts build on the smaller ones. The 9 of aiv_get include 2 for `fill` and 2
        // for each of the two lists; aiv_get2 has no `lists2` array and needs one less. Adding an
        // allocation to a creation routine means updating its count here.
        int allocations;
        std::function<void()> make;
    } cases[] = {
        {"v_get", 2, [] { v_free(v_get(3)); }},
        {"iv_get", 2, [] { iv_free(iv_get(3)); }},
        {"m_get", 3, [] { m_free(m_get(2, 2)); }},
        {"m_get_packed", 2, [] { m_free(m_get_packed(3)); }}, // no row pointers
        {"sprow_get", 2, [] { sprow_free(sprow_get(3)); }},
        {"sp_get", 6, [] { sp_free(sp_get(2, 2, 2)); }},
        {"aiv_get", 9, [] { aiv_free(aiv_get(2, 2)); }},
        {"aiv_get2", 8, [sizes] { aiv_free(aiv_get2(sizes)); }},
        {"am_get", 10, [sizes] { am_free(am_get(sizes, nullptr, 0)); }},
    };
    for (const Case &c : cases) {
        for (int k = 1; k <= c.allocations; k++) {
            alloc_fail_after(k);
            int number = raised(c.make);
            // A pending count of 0 shows that the countdown was used up. It is disarmed again
            // before the next check, so a count that was not reached cannot disturb later
            // allocations.
            EXPECT_EQ(alloc_fail_pending(), 0) << c.what << " failing allocation " << k;
            alloc_fail_after(0);
            EXPECT_EQ(number, 13) << c.what << " failing allocation " << k;
        }
        // Those were all of its allocations: one more to go leaves it intact.
        alloc_fail_after(c.allocations + 1);
        // Success with exactly 1 left proves the listed count is not too small; the loop above
        // proves it is not too large.
        EXPECT_EQ(raised(c.make), 0) << c.what;
        EXPECT_EQ(alloc_fail_pending(), 1) << c.what;
        alloc_fail_after(0);
    }
    iv_free(sizes);
}

TEST_F(ContainersTest, FailedGrowthLeavesRecordIntact) {
    Vec *x = v_get(2);
    x->values[1] = 3.0;
    alloc_fail_after(1);
    EXPECT_EQ(raised([x] { v_resize(x, 10); }), 13);
    EXPECT_EQ(x->dim, 2);
    EXPECT_EQ(x->values[1], 3.0);
    SparseRow *r = row_with({1});
    // Armed only after row_with has finished, since its own allocations would otherwise use up the
    // countdown. The row holds one entry in a capacity of 1, so column 4 needs more storage.
    alloc_fail_after(1);
    EXPECT_EQ(raised([r] { sprow_set_val(r, 4, 1.0); }), 13);
    EXPECT_EQ(r->len, 1);
    EXPECT_EQ(r->maxlen, 1);
    v_free(x);
    sprow_free(r);
}

TEST_F(ContainersTest, FailCountdownCountsAllocationsDown) {
    alloc_fail_after(3);
    EXPECT_EQ(alloc_fail_pending(), 3);
    Vec *x = v_get(2); // two allocations: the record and the entries
    EXPECT_EQ(alloc_fail_pending(), 1);
    // A vector of length 0 has no entries to allocate, but its record still takes one allocation,
    // and that is the one left on the countdown.
    EXPECT_EQ(raised([] { v_get(0); }), 13); // the third fails
    EXPECT_EQ(alloc_fail_pending(), 0);
    Vec *y = v_get(4); // disarmed once it has fired
    alloc_fail_after(-5); // a negative countdown disables it
    EXPECT_EQ(alloc_fail_pending(), 0);
    Vec *z = v_get(1);
    for (Vec *v : {x, y, z})
        v_free(v);
}

// The countdown belongs to the thread that armed it: an allocation on another
// thread neither fails nor counts it down, and that thread's own countdown does
// not reach this one.
TEST_F(ContainersTest, FailCountdownIsPerThread) {
    alloc_fail_after(1);
    // The starting -1 differs from every expected result, so a thread that did not store its
    // answer would show up as a failure.
    int other_number = -1, other_pending = -1;
    std::thread other([&] {
        other_pending = alloc_fail_pending();
        other_number = raised([] { v_free(v_get(5)); });
    });
    // The thread writes to locals of this test by reference. They may be read only after the join,
    // which also makes its writes visible here.
    other.join();
    EXPECT_EQ(other_pending, 0);
    EXPECT_EQ(other_number, 0);
    EXPECT_EQ(alloc_fail_pending(), 1); // not counted down by the other thread
    // The countdown of 1 armed at the start is still in force on this thread, so the very first
    // allocation fails and v_free is not reached.
    EXPECT_EQ(raised([] { v_free(v_get(5)); }), 13);

    int armed_number = -1;
    std::thread arming([&] {
        alloc_fail_after(2);
        armed_number = raised([] { iv_free(iv_get(3)); }); // its second allocation fails
    });
    arming.join();
    EXPECT_EQ(armed_number, 13);
    EXPECT_EQ(alloc_fail_pending(), 0);
    // The other thread armed its own countdown, so this thread's allocations must all succeed.
    EXPECT_EQ(raised([] { iv_free(iv_get(3)); }), 0);
}

} // namespace
