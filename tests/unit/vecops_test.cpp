// Vector and matrix operations, checked against direct elementwise computation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/alloc_hook.h"
#include "base/errors.h"
#include "base/print.h"
#include "linalg/vecops.h"

using namespace pbm;

namespace {

// Runs f and turns its outcome into a number: the code of the SolverError it threw, or 0 when it
// returned normally. A check for code 5 therefore also fails when nothing is thrown. Exceptions of
// other types pass through and fail the test.
template <class F> int raised(F f) {
    try {
        f();
    } catch (const SolverError &e) {
        return e.number();
    }
    return 0;
}

// Appends rather than replaces, so text builds up over calls, and a test that checks several
// outputs clears the string in between. ctx must point to a std::string.
void capture_sink(const char *text, void *ctx) { *static_cast<std::string *>(ctx) += text; }

// The caller owns the result and releases it with v_free. An empty list would give a vector of
// dimension 0.
Vec *vec(std::initializer_list<double> v) {
    Vec *x = v_get(static_cast<int>(v.size()));
    int i = 0;
    for (double d : v)
        x->values[i++] = d;
    return x;
}

// Copies exactly dim entries, so comparing two results checks the length as well as the contents.
// x must not be null.
std::vector<double> values(const Vec *x) { return std::vector<double>(x->values, x->values + x->dim); }

// Deterministic pseudo-random values for test data (independent of the library).
double test_value(int k) { return std::sin(1.7 * k + 0.3) * 3.0; }

// GoogleTest builds a new fixture object for each test, so out starts empty. ps keeps a raw
// pointer to out, and both live as long as the fixture.
class VecopsTest : public ::testing::Test {
protected:
    std::string out;
    PrintState ps; // the printer of a fresh solve, its text captured
    void SetUp() override {
        // Reset here and again in TearDown, so an allocation failure armed by one test cannot
        // reach into another.
        alloc_fail_after(0);
        ps.sink = capture_sink;
        ps.sink_ctx = &out;
    }
    void TearDown() override { alloc_fail_after(0); }
};

TEST_F(VecopsTest, InProdFromStartIndex) {
    Vec *x = vec({1, 2, 3, 4});
    Vec *y = vec({5, 6, 7});
    // The sum stops at the shorter length: 1*5 + 2*6 + 3*7, with the fourth entry of x unused.
    EXPECT_EQ(_in_prod(x, y, 0), 5 + 12 + 21);
    EXPECT_EQ(_in_prod(x, y, 1), 12 + 21);
    // A start index equal to the shorter length, 3, is a valid empty sum; one step further raises
    // error 4.
    EXPECT_EQ(_in_prod(x, y, 3), 0.0);
    EXPECT_EQ(raised([&] { _in_prod(x, y, 4); }), 4);
    EXPECT_EQ(raised([&] { _in_prod(nullptr, y, 0); }), 5);
    EXPECT_EQ(raised([&] { _in_prod(x, nullptr, 0); }), 5);
    v_free(x);
    v_free(y);
}

TEST_F(VecopsTest, SvMltCases) {
    Vec *x = vec({1, -2, 3});
    Vec *z = sv_mlt(0.0, x, nullptr);
    EXPECT_EQ(values(z), (std::vector<double>{0, 0, 0}));
    Vec *c = sv_mlt(1.0, x, nullptr);
    // Scaling by 1 with a null output must still give a separate vector, as both x and c are freed
    // below.
    EXPECT_NE(c, x);
    EXPECT_EQ(values(c), values(x));
    Vec *o = vec({9, 9, 9, 9, 9});
    // The returned pointer has to replace o, because resizing may hand back a different vector.
    o = sv_mlt(-2.5, x, o); // wrong size: resized
    EXPECT_EQ(values(o), (std::vector<double>{-2.5, 5, -7.5}));
    sv_mlt(2.0, x, x); // in place
    EXPECT_EQ(values(x), (std::vector<double>{2, -4, 6}));
    EXPECT_EQ(raised([] { sv_mlt(2.0, nullptr, nullptr); }), 5);
    v_free(x);
    v_free(z);
    v_free(c);
    v_free(o);
}

TEST_F(VecopsTest, AddSubChecksSizes) {
    Vec *x = vec({1, 2, 3});
    Vec *y = vec({10, 20, 30});
    Vec *s = v_add(x, y, nullptr);
    Vec *d = v_sub(x, y, nullptr);
    EXPECT_EQ(values(s), (std::vector<double>{11, 22, 33}));
    EXPECT_EQ(values(d), (std::vector<double>{-9, -18, -27}));
    Vec *w = vec({1, 2});
    // The mismatch is tried with the longer operand first and then with the shorter one first.
    EXPECT_EQ(raised([&] { v_add(x, w, nullptr); }), 3);
    EXPECT_EQ(raised([&] { v_sub(w, x, nullptr); }), 3);
    EXPECT_EQ(raised([&] { v_add(nullptr, x, nullptr); }), 5);
    EXPECT_EQ(raised([&] { v_sub(x, nullptr, nullptr); }), 5);
    for (Vec *v : {x, y, s, d, w})
        v_free(v);
}

// out = x + s*y for every value of s and every aliasing of the output.
TEST_F(VecopsTest, MltaddMatchesElementwiseFormulaForAllAliasings) {
    // A scale of 0 reduces the formula to x and a scale of 1 to the plain sum; the other two need
    // the full product.
    const double scales[] = {0.0, 1.0, -0.5, 3.0};
    enum Alias { FRESH, NULL_OUT, OUT_IS_X, OUT_IS_Y, ALL_SAME };
    for (double s : scales) {
        for (int alias = FRESH; alias <= ALL_SAME; alias++) {
            // Inputs are rebuilt for each combination because the aliased cases overwrite them.
            Vec *x = vec({1, 2, 3, 4});
            // With ALL_SAME the formula becomes (1 + s) * x, so s = 3 turns {1, 2, 3, 4} into {4,
            // 8, 12, 16}.
            Vec *y = alias == ALL_SAME ? x : vec({-1, 0.5, 2, 8});
            // Computed before the call, since afterwards x or y may already hold the result.
            std::vector<double> expect(4);
            for (int i = 0; i < 4; i++)
                expect[i] = x->values[i] + s * y->values[i];
            Vec *out = alias == FRESH ? v_get(4)
                       : alias == NULL_OUT ? nullptr
                       : alias == OUT_IS_X || alias == ALL_SAME ? x
                                                                 : y;
            Vec *r = v_mltadd(x, y, s, out);
            // A supplied output of the right size must be the one returned; with a null output
            // there is no pointer to compare.
            if (out) {
                EXPECT_EQ(r, out);
            }
            ASSERT_EQ(r->dim, 4);
            for (int i = 0; i < 4; i++)
                EXPECT_DOUBLE_EQ(r->values[i], expect[i]) << "s=" << s << " alias=" << alias;
            // r may be x or y, and y may be x, so these guards free each distinct vector exactly
            // once.
            if (r != x && r != y)
                v_free(r);
            if (y != x)
                v_free(y);
            v_free(x);
        }
    }
}

TEST_F(VecopsTest, MltaddChecks) {
    Vec *x = vec({1, 2});
    Vec *y = vec({1, 2, 3});
    EXPECT_EQ(raised([&] { v_mltadd(x, y, 2.0, nullptr); }), 3);
    EXPECT_EQ(raised([&] { v_mltadd(nullptr, y, 2.0, nullptr); }), 5);
    v_free(x);
    v_free(y);
}

// An error in the inner copy is raised again by v_mltadd under its own name, so
// the catch scope's report prints the message and the failure line twice.
TEST_F(VecopsTest, MltaddReraisesInnerErrorAndPrintsTwice) {
    ps.output_level = 1;
    Vec *x = vec({1, 2});
    Vec *y = vec({3, 4});
    // Armed only after x and y exist; earlier, their own allocations would have taken the failure.
    alloc_fail_after(1); // the output vector cannot be created
    std::string routine;
    int number = 0, raises = 0, code = 0;
    try {
        v_mltadd(x, y, 2.0, nullptr);
    } catch (const SolverError &e) {
        number = e.number();
        routine = e.routine();
        raises = e.raises();
        EXPECT_EQ(out, ""); // raising prints nothing; the report does
        code = err_report(ps, e);
    }
    EXPECT_EQ(number, 13);
    EXPECT_EQ(routine, "v_mltadd");
    // One raise comes from the inner copy and one from v_mltadd. The report prints a full block
    // for each, which is why once appears twice below.
    EXPECT_EQ(raises, 2);
    const std::string once = "MORVIK Error: \nCan't allocate memory.\n\nSELKAN failed.\n";
    EXPECT_EQ(out, once + once);
    EXPECT_EQ(code, 6);

    // The local scope leaves nothing behind: an error v_mltadd raises itself, after
    // the failure above, goes through one raise and prints once.
    out.clear();
    // This allocation has to succeed without another reset, so it relies on the armed failure
    // having been used up above.
    Vec *w = vec({1, 2, 3});
    try {
        v_mltadd(x, w, 2.0, nullptr);
        // Without this line a call that throws nothing would skip the handler and its checks
        // unnoticed.
        ADD_FAILURE() << "sizes 2 and 3 accepted";
    } catch (const SolverError &e) {
        EXPECT_EQ(e.number(), 3);
        EXPECT_EQ(e.raises(), 1);
        EXPECT_EQ(err_report(ps, e), 7);
    }
    EXPECT_EQ(out, "MORVIK Error: \nSizes of objects don't match.\n\nSELKAN failed.\n");
    v_free(x);
    v_free(y);
    v_free(w);
}

TEST_F(VecopsTest, MinMaxReturnFirstIndex) {
    Vec *a = vec({3, 1, 1});
    Vec *b = vec({2, 5, 5});
    // Starts outside the valid range, so the check after v_min shows that the index was written.
    // The minimum 1 occurs at 1 and 2, and the first wins.
    int i = -1;
    EXPECT_EQ(v_min(a, &i), 1.0);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(v_max(b, &i), 5.0);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(v_max(a, nullptr), 3.0);
    // An empty vector has no extremum, so both functions raise the size error 3 instead of
    // returning a value.
    Vec *e = v_get(0);
    EXPECT_EQ(raised([&] { v_min(e, nullptr); }), 3);
    EXPECT_EQ(raised([&] { v_max(e, nullptr); }), 3);
    EXPECT_EQ(raised([] { v_min(nullptr, nullptr); }), 5);
    for (Vec *v : {a, b, e})
        v_free(v);
}

TEST_F(VecopsTest, CopyKeepsLongerOutputAndStartIndex) {
    Vec *x = vec({1, 2, 3});
    Vec *o = vec({9, 9, 9, 9, 9});
    // A longer output keeps its dimension of 5 and its tail, unlike in sv_mlt, where the output
    // shrinks to the size of the input.
    EXPECT_EQ(v_copy(x, o), o);
    EXPECT_EQ(values(o), (std::vector<double>{1, 2, 3, 9, 9}));
    Vec *p = vec({7, 7, 7});
    // Copying from index 1 leaves entry 0 of the output as it was.
    _v_copy(x, p, 1);
    EXPECT_EQ(values(p), (std::vector<double>{7, 2, 3}));
    Vec *n = v_copy(x, nullptr);
    EXPECT_EQ(values(n), values(x));
    EXPECT_EQ(v_copy(x, x), x);
    Vec *shorter = vec({0});
    // The call takes over shorter, so only grown is freed at the end.
    Vec *grown = v_copy(x, shorter);
    EXPECT_EQ(values(grown), values(x));
    EXPECT_EQ(raised([] { v_copy(nullptr, nullptr); }), 5);
    for (Vec *v : {x, o, p, n, grown})
        v_free(v);
}

TEST_F(VecopsTest, IvCopyAndSmMlt) {
    IntVec *a = iv_get(3);
    // Entry 1 is not assigned here, and the checks on the copy read only entries 0 and 2.
    a->values[0] = 4;
    a->values[2] = -1;
    IntVec *b = iv_copy(a, nullptr);
    EXPECT_EQ(b->dim, 3);
    EXPECT_EQ(b->values[0], 4);
    EXPECT_EQ(b->values[2], -1);
    EXPECT_EQ(raised([] { iv_copy(nullptr, nullptr); }), 5);

    Mat *m = m_get(2, 3);
    // 3 * i + j runs from 0 to 5, giving every entry its own argument, so swapped or misplaced
    // entries would show.
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 3; j++)
            m->rows[i][j] = test_value(3 * i + j);
    Mat *o = m_get(1, 1);
    o = sm_mlt(-2.0, m, o);
    ASSERT_EQ(o->m, 2);
    ASSERT_EQ(o->n, 3);
    // Exact comparison is fine because both sides do the same single multiplication.
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(o->rows[i][j], -2.0 * test_value(3 * i + j));
    EXPECT_EQ(raised([] { sm_mlt(1.0, nullptr, nullptr); }), 5);
    iv_free(a);
    iv_free(b);
    m_free(m);
    m_free(o);
}

TEST_F(VecopsTest, VOutputLayout) {
    v_output(ps, nullptr);
    EXPECT_EQ(out, "Vector: NULL\n");
    out.clear();
    Vec *e = v_get(0);
    v_output(ps, e);
    EXPECT_EQ(out, "Vector: dim: 0\nNULL\n");
    out.clear();
    Vec *x = vec({1, 2, 3, 4, 5, 6, 7});
    v_output(ps, x);
    std::string expect = "Vector: dim: 7\n";
    char buf[64];
    // Five entries go on a line, each padded to 14 characters and followed by a space. Seven
    // entries thus give a line of five and a line of two.
    for (int i = 0; i < 7; i++) {
        std::snprintf(buf, sizeof buf, "%14.9g ", i + 1.0);
        expect += buf;
        if (i == 4)
            expect += "\n";
    }
    expect += "\n";
    EXPECT_EQ(out, expect);
    out.clear();
    Vec *five = vec({1, 2, 3, 4, 5});
    v_output(ps, five);
    // When the last line is exactly full, no second newline follows it, so there is no blank line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2); // header + one full line
    for (Vec *v : {e, x, five})
        v_free(v);
}

TEST_F(VecopsTest, SpvDot) {
    Vec *x = vec({1, 2, 3, 4});
    int idx[] = {3, 0};
    double val[] = {0.5, -2};
    // Each val[k] is paired with x[idx[k]], here 0.5 * x[3] and -2 * x[0]; the indices need not be
    // ascending.
    EXPECT_EQ(spv_dot(2, idx, val, x), 0.5 * 4 - 2 * 1);
    EXPECT_EQ(spv_dot(0, idx, val, x), 0.0);
    // A negative count is treated like an empty sparse vector.
    EXPECT_EQ(spv_dot(-1, idx, val, x), 0.0);
    v_free(x);
}

TEST_F(VecopsTest, VectorNorms) {
    Vec *x = vec({4, 3});
    Vec *scale = vec({2, 0});
    // Entries are divided by their scale, but a scale of 0 leaves the entry unscaled: (4 / 2)^2 +
    // 3^2 = 13.
    EXPECT_DOUBLE_EQ(_v_norm2(x, scale), std::sqrt(13.0));
    EXPECT_DOUBLE_EQ(v_norm2(x), 5.0);
    EXPECT_DOUBLE_EQ(v_norm2_plain(x), 5.0);
    Vec *short_scale = vec({1});
    EXPECT_EQ(raised([&] { _v_norm2(x, short_scale); }), 3);
    EXPECT_EQ(raised([] { _v_norm2(nullptr, nullptr); }), 5);
    Vec *e = v_get(0);
    EXPECT_EQ(v_norm2_plain(e), 0.0);
    double a[] = {1, 2, 3, 4};
    int idx[] = {1, 3};
    // The indices select a[1] = 2 and a[3] = 4, so the sum of squares is 4 + 16.
    EXPECT_DOUBLE_EQ(v_norm2_indexed(a, idx, 2), std::sqrt(20.0));
    for (Vec *v : {x, scale, short_scale, e})
        v_free(v);
}

// A symmetric matrix stored in one triangle; the other triangle holds junk that
// the routines must not read.
Mat *one_triangle(const std::vector<std::vector<double>> &full, int upper) {
    int n = static_cast<int>(full.size());
    Mat *a = m_get(n, n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            // The diagonal counts as stored in both layouts. Test values stay within 3 in
            // magnitude, so a single junk entry of 1e6 that was read would swamp the result.
            bool stored = upper == 1 ? i <= j : i >= j;
            a->rows[i][j] = stored ? full[i][j] : 1e6;
        }
    return a;
}

// Fills the upper triangle and mirrors it, which makes the symmetry exact. The same n and seed
// always give the same matrix.
std::vector<std::vector<double>> random_symmetric(int n, int seed) {
    std::vector<std::vector<double>> s(n, std::vector<double>(n));
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++)
            s[i][j] = s[j][i] = test_value(seed + 7 * i + 13 * j);
    return s;
}

TEST_F(VecopsTest, SymmetricNormsAgainstFullMatrix) {
    for (int n : {0, 1, 2, 5}) {
        auto s = random_symmetric(n, n);
        // For n = 0 the loops do nothing, and these starting values are themselves the results
        // expected from the library.
        double inf = 0, frob = 0, upper_bound = -1e16, lower_bound = 1e16;
        for (int i = 0; i < n; i++) {
            // row sums the whole row in absolute value, while radius leaves out the diagonal. By
            // Gershgorin's theorem all eigenvalues lie between the smallest s[i][i] - radius and
            // the largest s[i][i] + radius.
            double row = 0, radius = 0;
            for (int j = 0; j < n; j++) {
                row += std::fabs(s[i][j]);
                frob += s[i][j] * s[i][j];
                if (j != i)
                    radius += std::fabs(s[i][j]);
            }
            inf = std::max(inf, row);
            upper_bound = std::max(upper_bound, s[i][i] + radius);
            lower_bound = std::min(lower_bound, s[i][i] - radius);
        }
        // Both storage forms describe the same matrix, so one set of expected values serves for
        // either triangle.
        for (int upper : {1, 0}) {
            Mat *a = one_triangle(s, upper);
            EXPECT_NEAR(m_norm_inf(a, upper), inf, 1e-12) << n << " " << upper;
            EXPECT_NEAR(m_norm_frob(a, upper), std::sqrt(frob), 1e-12) << n << " " << upper;
            // The sign of the second argument picks the side: 1.0 gives the upper bound, -1.0 the
            // lower.
            EXPECT_NEAR(m_eig_bound(a, 1.0, upper), upper_bound, 1e-12);
            EXPECT_NEAR(m_eig_bound(a, -1.0, upper), lower_bound, 1e-12);
            m_free(a);
        }
    }
    EXPECT_EQ(raised([] { m_norm_inf(nullptr, 1); }), 5);
    EXPECT_EQ(raised([] { m_norm_frob(nullptr, 1); }), 5);
    EXPECT_EQ(raised([] { m_eig_bound(nullptr, 1.0, 1); }), 5);
}

TEST_F(VecopsTest, EigBoundSmallExample) {
    Mat *a = one_triangle({{1, 1}, {1, 3}}, 1);
    // The rows give the intervals 1 ± 1 and 3 ± 1, so the bounds are max(2, 4) = 4 and min(0, 2) =
    // 0.
    EXPECT_EQ(m_eig_bound(a, 1.0, 1), 4.0);
    EXPECT_EQ(m_eig_bound(a, -1.0, 1), 0.0);
    m_free(a);
    Mat *e = m_get(0, 0);
    EXPECT_EQ(m_eig_bound(e, 1.0, 1), -1e16);
    EXPECT_EQ(m_eig_bound(e, -1.0, 1), 1e16);
    EXPECT_EQ(m_norm_inf(e, 1), 0.0);
    m_free(e);
}

TEST_F(VecopsTest, DiagNormFullAndPacked) {
    Mat *full = m_get(3, 3);
    Mat *packed = m_get_packed(3);
    double d[] = {1, -2, 2};
    for (int i = 0; i < 3; i++) {
        full->rows[i][i] = d[i];
        // Large off-diagonal entries, wrapping round to column 0 in the last row, would spoil the
        // norm sqrt(1 + 4 + 4) = 3 if they were included.
        full->rows[i][(i + 1) % 3] = 50;
        packed->base[packed_pos(i, i)] = d[i];
    }
    packed->base[packed_pos(0, 1)] = 50;
    EXPECT_DOUBLE_EQ(m_diag_norm(full, 0), 3.0);
    // The second argument tells the routine that the matrix is packed, with entries located
    // through packed_pos in base.
    EXPECT_DOUBLE_EQ(m_diag_norm(packed, 1), 3.0);
    m_free(full);
    m_free(packed);
}

TEST_F(VecopsTest, IntegerSearches) {
    int sorted[] = {1, 3, 5, 7, 9, 11};
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(iv_bsearch(sorted, 6, sorted[k]), k);
    // The missing keys lie below the first entry, in a gap between entries and above the last one.
    for (int key : {0, 4, 12})
        EXPECT_EQ(iv_bsearch(sorted, 6, key), -1);
    EXPECT_EQ(iv_bsearch(sorted, 0, 1), -1);
    int a[] = {4, 2, 4, 8};
    // This search needs no sorted input, and for the duplicate 4 it returns the first position.
    EXPECT_EQ(iv_find(a, 4, 4), 0);
    EXPECT_EQ(iv_find(a, 4, 8), 3);
    EXPECT_EQ(iv_find(a, 4, 5), -1);
}

TEST_F(VecopsTest, RawKernels) {
    double x[] = {1, 2, 3};
    double y[] = {4, 5, 6};
    double o[3];
    EXPECT_EQ(raw_dot(x, y, 3), 32.0);
    raw_add(o, x, y, 3);
    EXPECT_EQ(o[2], 9.0);
    raw_sub(o, x, y, 3);
    EXPECT_EQ(o[0], -3.0);
    raw_scale(o, 2.0, x, 3);
    EXPECT_EQ(o[1], 4.0);
    // Adds to what raw_scale left in o, so the order matters: {2, 4, 6} - {4, 5, 6} gives {-2, -1,
    // 0}.
    raw_axpy(o, -1.0, y, 3);
    EXPECT_EQ(o[2], 0.0);
    raw_clear(o, 3);
    EXPECT_EQ(o[0] + o[1] + o[2], 0.0);
}

} // namespace
