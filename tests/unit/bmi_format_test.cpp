// BMI file reader and writer: the arrays of a hand-worked file, the round trip through
// the writer, SDPA files read as BMI problems, a table of broken files, damaged files
// that must give an error rather than a crash, and the example files checked against
// the problems they were written from (evaluated here from the control data).
#include "cli/bmi_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace pbm;

namespace {

// Hands back the reader's result unchecked, because the tests of broken input expect false and
// then inspect the error text.
bool read_text(const std::string &text, BmiProblem &p, std::string &error) {
    std::istringstream in(text);
    return bmi_read_stream(in, p, error);
}

// For problems that must be writable; refusals are tested by calling bmi_write_stream directly,
// where a false result is expected.
std::string write_text(const BmiProblem &p) {
    std::ostringstream out;
    std::string error;
    EXPECT_TRUE(bmi_write_stream(out, p, error)) << error;
    return out.str();
}

// Three variables; blocks: dense 2x2, diagonal of 2, dense 1x1. Comments, braces, commas,
// blank lines and annotations occur; the bilinear lines are out of order, one has i = j
// and one an explicit zero.
const char *kHandWritten =
    "\"hand-written BMI file\n"
    "3 =mdim\n"
    "3 =nblocks\n"
    "{2, -2, 1}\n"
    "{1.0, -2.5, 0}\n"
    "0 1 1 1 1.0\n"
    "1 1 1 2 0.5\n"
    "2 2 1 1 4.0\n"
    "0 2 2 2 -3.0\n"
    "3 3 1 1 7.0\n"
    "bilinear\n"
    "* pairs in any order\n"
    "2 3 1 1 2 1.5\n"
    "1 1 1 2 2 -2.0\n"
    "\n"
    "(1, 2) 3 1 1 0.25\n"
    "2 3 1 2 2 4.0\n"
    "1 3 3 1 1 0\n"
    "quadratic\n"
    "1 1 2.0\n"
    "1 3 -0.5\n"
    "start\n"
    "3 1.25\n"
    "1 -1\n";

// Worked by hand. Linear part as an SDPA file: A_0 = F_0, A_j = -F_j; the diagonal block
// gives g_0 = 4 x_2 - 0 (a = -4) and g_1 = -3 - 0 (b = 3). Bilinear: K = -F_ij, sorted
// by block, pair and position; the zero entry makes no term.
void expect_hand_worked(const BmiProblem &p) {
    const SdpaProblem &s = p.sdp;
    EXPECT_EQ(s.vars, 3);
    // The diagonal block of size 2 becomes two scalar constraints and leaves the list of matrix
    // blocks. Matrix arrays therefore number the file's blocks 1 and 3 as 0 and 1, and only
    // sdpa_struct keeps the file's layout.
    EXPECT_EQ(s.constr, 2);
    EXPECT_EQ(s.mconstr, 2);
    EXPECT_EQ(s.msizes, (std::vector<int>{2, 1}));
    EXPECT_EQ(s.sdpa_struct, (std::vector<int>{2, -2, 1}));
    EXPECT_EQ(s.fobj, (std::vector<double>{1.0, -2.5, 0.0}));
    // Signs flip on the way in: the constant -3 of the second diagonal entry is stored as 3 in ci,
    // and the coefficient 4 of the first as -4 in bi_val.
    EXPECT_EQ(s.ci, (std::vector<double>{0.0, 3.0}));
    EXPECT_EQ(s.bi_dim, (std::vector<int>{1, 0}));
    // Index bases differ between the arrays: bi_idx counts variables from 0, so 1 means x_2, while
    // ai_idx counts them from 1 and keeps 0 for the constant matrix. Rows and columns count from 0
    // in both ai_* and ki_*.
    EXPECT_EQ(s.bi_idx, (std::vector<int>{1}));
    EXPECT_EQ(s.bi_val, (std::vector<double>{-4.0}));
    EXPECT_EQ(s.ai_dim, (std::vector<int>{2, 1}));
    EXPECT_EQ(s.ai_idx, (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(s.ai_nzs, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(s.ai_val, (std::vector<double>{1.0, -0.5, -7.0}));
    EXPECT_EQ(s.ai_row, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(s.ai_col, (std::vector<int>{0, 1, 0}));

    // ki_dim counts terms per matrix block and ki_nzs counts entries per term. Block 0 holds the
    // pairs (1,1) and (2,3) with 1 and 2 entries, and block 1 holds (1,2) with one entry, so the
    // value array has 1 + 2 + 1 = 4 elements.
    EXPECT_EQ(p.ki_dim, (std::vector<int>{2, 1}));
    EXPECT_EQ(p.ki_idx, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(p.kj_idx, (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(p.ki_nzs, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(p.ki_val, (std::vector<double>{2.0, -1.5, -4.0, -0.25}));
    EXPECT_EQ(p.ki_row, (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(p.ki_col, (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(bmi_term_count(p), 3);

    // Quadratic entries keep their sign, unlike the constraint data, and both of their indices
    // count from 0.
    EXPECT_EQ(p.q_row, (std::vector<int>{0, 0}));
    EXPECT_EQ(p.q_col, (std::vector<int>{0, 2}));
    EXPECT_EQ(p.q_val, (std::vector<double>{2.0, -0.5}));
    // The file gives start values for variables 3 and 1 only; x_2 takes the default 0.
    EXPECT_EQ(p.x0, (std::vector<double>{-1.0, 0.0, 1.25}));
}

// Compares each array with exact equality, doubles included, so a value that loses even its last
// digit in the text makes a round trip fail.
void expect_same(const BmiProblem &a, const BmiProblem &b) {
    EXPECT_EQ(a.sdp.vars, b.sdp.vars);
    EXPECT_EQ(a.sdp.constr, b.sdp.constr);
    EXPECT_EQ(a.sdp.mconstr, b.sdp.mconstr);
    EXPECT_EQ(a.sdp.msizes, b.sdp.msizes);
    EXPECT_EQ(a.sdp.sdpa_struct, b.sdp.sdpa_struct);
    EXPECT_EQ(a.sdp.fobj, b.sdp.fobj);
    EXPECT_EQ(a.sdp.ci, b.sdp.ci);
    EXPECT_EQ(a.sdp.bi_dim, b.sdp.bi_dim);
    EXPECT_EQ(a.sdp.bi_idx, b.sdp.bi_idx);
    EXPECT_EQ(a.sdp.bi_val, b.sdp.bi_val);
    EXPECT_EQ(a.sdp.ai_dim, b.sdp.ai_dim);
    EXPECT_EQ(a.sdp.ai_idx, b.sdp.ai_idx);
    EXPECT_EQ(a.sdp.ai_nzs, b.sdp.ai_nzs);
    EXPECT_EQ(a.sdp.ai_val, b.sdp.ai_val);
    EXPECT_EQ(a.sdp.ai_row, b.sdp.ai_row);
    EXPECT_EQ(a.sdp.ai_col, b.sdp.ai_col);
    EXPECT_EQ(a.ki_dim, b.ki_dim);
    EXPECT_EQ(a.ki_idx, b.ki_idx);
    EXPECT_EQ(a.kj_idx, b.kj_idx);
    EXPECT_EQ(a.ki_nzs, b.ki_nzs);
    EXPECT_EQ(a.ki_val, b.ki_val);
    EXPECT_EQ(a.ki_row, b.ki_row);
    EXPECT_EQ(a.ki_col, b.ki_col);
    EXPECT_EQ(a.q_row, b.q_row);
    EXPECT_EQ(a.q_col, b.q_col);
    EXPECT_EQ(a.q_val, b.q_val);
    EXPECT_EQ(a.x0, b.x0);
}

TEST(BmiRead, HandWrittenFileGivesHandWorkedArrays) {
    BmiProblem p;
    std::string error;
    ASSERT_TRUE(read_text(kHandWritten, p, error)) << error;
    EXPECT_TRUE(error.empty());
    expect_hand_worked(p);
    EXPECT_TRUE(bmi_has_terms(p));
}

TEST(BmiRead, SectionsMayComeInAnyOrder) {
    // The start section first, then quadratic, then bilinear.
    std::string text = kHandWritten;
    // The cuts rely on kHandWritten listing bilinear, quadratic and start in that order: each
    // section runs from its keyword to the next one, and start runs to the end of the text.
    size_t bil = text.find("bilinear\n"), quad = text.find("quadratic\n"),
           start = text.find("start\n");
    // Every piece ends with a newline, so the pieces can be joined directly without fusing two
    // lines.
    std::string reordered = text.substr(0, bil) + text.substr(start) +
                            text.substr(quad, start - quad) + text.substr(bil, quad - bil);
    BmiProblem p;
    std::string error;
    ASSERT_TRUE(read_text(reordered, p, error)) << error;
    expect_hand_worked(p);
}

// Starts from text in free order with comments and an explicit zero, so the first writing
// normalizes it. Only the second writing can be compared as text, since the writer need not
// reproduce the original layout.
TEST(BmiWrite, RoundTripGivesTheSameProblemAndText) {
    BmiProblem p;
    std::string error;
    ASSERT_TRUE(read_text(kHandWritten, p, error)) << error;
    std::string written = write_text(p);
    BmiProblem q;
    ASSERT_TRUE(read_text(written, q, error)) << error << "\n" << written;
    expect_same(p, q);
    expect_hand_worked(q);
    // Written again, the text is the same: the writer's order is the reader's.
    EXPECT_EQ(write_text(q), written);
}

TEST(BmiWrite, ValuesSurviveExactly) {
    // Values that need all 17 digits, tiny and huge magnitudes, and negative zero.
    BmiProblem p;
    std::string error;
    ASSERT_TRUE(read_text("2\n1\n2\n0.1 -3e-300\n"
                          "0 1 1 1 0.30000000000000004\n"
                          "1 1 1 2 1e300\n"
                          "bilinear\n1 2 1 2 2 -2.2250738585072014e-308\n"
                          "quadratic\n2 2 3.141592653589793\n"
                          "start\n1 -0.0\n2 0.1\n",
                          p, error))
        << error;
    BmiProblem q;
    ASSERT_TRUE(read_text(write_text(p), q, error)) << error;
    expect_same(p, q);
    EXPECT_EQ(q.sdp.fobj[1], -3e-300);
    // The sign is positive because the reader stores K = -F_ij; the writer has to negate it again.
    // The magnitude is the smallest normal double, where a loss of digits would show at once.
    EXPECT_EQ(q.ki_val[0], 2.2250738585072014e-308);
}

// A problem built in the solver's arrays (no block structure): the writer puts the matrix
// blocks first and one diagonal block of the linear constraints after them.
TEST(BmiWrite, ArraysWithoutBlockStructure) {
    // The arrays describe 1 - x_1 x_2 <= 0 as a 1x1 matrix block, with -x_1 <= 0 and -x_2 + 0.5 <=
    // 0 as linear constraints. sdpa_struct and x0 stay empty, so the writer has to derive the
    // block sizes itself.
    BmiProblem p;
    SdpaProblem &s = p.sdp;
    s.vars = 2;
    s.constr = 2;
    s.mconstr = 1;
    s.msizes = {1};
    s.fobj = {1.0, 1.0};
    s.ci = {0.0, -0.5};
    s.bi_dim = {1, 1};
    s.bi_idx = {0, 1};
    s.bi_val = {-1.0, -1.0};
    s.ai_dim = {1};
    s.ai_idx = {0};
    s.ai_nzs = {1};
    s.ai_val = {1.0};
    s.ai_row = {0};
    s.ai_col = {0};
    p.ki_dim = {1};
    p.ki_idx = {2}; // the pair in the other order is the same term
    p.kj_idx = {1};
    p.ki_nzs = {1};
    p.ki_val = {-1.0};
    p.ki_row = {0};
    p.ki_col = {0};
    p.q_row = {1}; // Q by its lower triangle
    p.q_col = {0};
    p.q_val = {0.5};
    std::string text = write_text(p);
    // The matrix block is number 1 although the entries of diagonal block 2 are printed first. The
    // right-hand side -0.5 comes out as the constant 0.5, a zero right-hand side gets no line, and
    // the empty x0 gives no start section.
    EXPECT_EQ(text,
              "2\n2\n1 -2\n1 1\n"
              "1 2 1 1 1\n"
              "0 2 2 2 0.5\n"
              "2 2 2 2 1\n"
              "0 1 1 1 1\n"
              "bilinear\n1 2 1 1 1 1\n"
              "quadratic\n1 2 0.5\n");
    BmiProblem q;
    std::string error;
    ASSERT_TRUE(read_text(text, q, error)) << error;
    EXPECT_EQ(q.sdp.sdpa_struct, (std::vector<int>{1, -2}));
    EXPECT_EQ(q.sdp.ci, s.ci);
    EXPECT_EQ(q.sdp.bi_val, s.bi_val);
    // Reading back shows the normal form: the pair (2,1) has become (1,2), and the lower-triangle
    // entry of Q has moved to row 0, column 1. The full comparison by expect_same would not hold
    // here, since p keeps its own order.
    EXPECT_EQ(q.ki_idx, (std::vector<int>{1}));
    EXPECT_EQ(q.kj_idx, (std::vector<int>{2}));
    EXPECT_EQ(q.q_row, (std::vector<int>{0}));
    EXPECT_EQ(q.q_col, (std::vector<int>{1}));
    // Without a start section the reader still fills x0, with one zero for each variable.
    EXPECT_EQ(q.x0, (std::vector<double>{0.0, 0.0}));
}

// damage is a plain function pointer, so the lambdas in the table must not capture anything.
// needle is a part of the expected message that names the offending arrays.
struct WriteRefusal {
    const char *name;
    void (*damage)(BmiProblem &);
    const char *needle;
};

// Each damage breaks one rule of the hand-worked problem. It has 3 variables, so index 4 is out of
// range; its blocks hold 2 + 1 terms, so raising the first count to 3 asks for a fourth term; and
// a diagonal size of 1 disagrees with its two linear constraints.
const WriteRefusal kRefusals[] = {
    {"no block at all",
     [](BmiProblem &p) {
         // vars and fobj are set to agree with each other and the remaining arrays are emptied, so
         // that the lack of blocks is what the writer reports and not a length mismatch.
         p.sdp = SdpaProblem();
         p.sdp.vars = 1;
         p.sdp.fobj = {1.0};
         p.ki_dim.clear();
         p.ki_idx.clear(), p.kj_idx.clear(), p.ki_nzs.clear(), p.ki_val.clear();
         p.ki_row.clear(), p.ki_col.clear(), p.q_row.clear(), p.q_col.clear(), p.q_val.clear();
         p.x0.clear();
     },
     "no constraint block"},
    {"variable index beyond vars", [](BmiProblem &p) { p.sdp.ai_idx[1] = 4; }, "ai_idx"},
    {"entry below the diagonal",
     [](BmiProblem &p) { std::swap(p.sdp.ai_row[1], p.sdp.ai_col[1]); }, "ai_*"},
    {"term count too large", [](BmiProblem &p) { p.ki_dim[0] = 3; }, "ki_*"},
    {"pair index zero", [](BmiProblem &p) { p.ki_idx[0] = 0; }, "ki_idx"},
    {"start of the wrong length", [](BmiProblem &p) { p.x0.push_back(1.0); }, "x0"},
    {"block structure mismatch", [](BmiProblem &p) { p.sdp.sdpa_struct = {2, -1, 1}; },
     "constraint counts"},
};

TEST(BmiWrite, InconsistentArraysAreRefused) {
    for (const WriteRefusal &c : kRefusals) {
        SCOPED_TRACE(c.name);
        BmiProblem p;
        std::string error;
        // The problem is read afresh for each case, so one damage does not carry over into the
        // next.
        ASSERT_TRUE(read_text(kHandWritten, p, error)) << error;
        c.damage(p);
        std::ostringstream out;
        EXPECT_FALSE(bmi_write_stream(out, p, error));
        EXPECT_NE(error.find(c.needle), std::string::npos) << error;
    }
}

// An SDPA file is a BMI file without sections: the same arrays as the SDPA reader's.
TEST(BmiRead, SdpaFilesAreProblemsWithoutBilinearData) {
    for (const char *name : {"pentagon.dat-s", "hyperbola.dat-s", "pentagon.dat"}) {
        SCOPED_TRACE(name);
        std::string path = std::string(EXAMPLES_DIR) + "/" + name;
        SdpaProblem s;
        BmiProblem p;
        std::string error;
        ASSERT_TRUE(sdpa_read_file(path, s, error)) << error;
        ASSERT_TRUE(bmi_read_file(path, p, error)) << error;
        // The expected problem is the SDPA reader's result plus the defaults of the added arrays:
        // a term count of 0 for every matrix block and a start value of 0 for every variable. The
        // other arrays stay empty.
        BmiProblem want;
        want.sdp = s;
        want.ki_dim.assign(s.mconstr, 0);
        want.x0.assign(s.vars, 0.0);
        expect_same(p, want);
        EXPECT_FALSE(bmi_has_terms(p));
    }
    BmiProblem p;
    std::string error;
    EXPECT_FALSE(bmi_read_file("/nonexistent/dir/x.dat-b", p, error));
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(error.rfind("/nonexistent/dir/x.dat-b: cannot open", 0), 0u) << error;
    EXPECT_TRUE(bmi_is_bmi_path("a/b.dat-b"));
    EXPECT_FALSE(bmi_is_bmi_path("a/b.dat-s"));
}

// ---------------------------------------------------------------------------------------
// Broken files: each fails with one line naming the expected input line.

struct BrokenCase {
    const char *name;
    const char *text;
    // Counted from 1 over all physical lines, so comments and blank lines count too.
    int line;
    const char *needle;
};

// Two variables, one dense 2x2 block; the body starts on line 5.
#define HDR "2\n1\n2\n1 1\n"
#define DIAG_HDR "2\n1\n-2\n1 1\n"

const BrokenCase kBroken[] = {
    // Sections and keywords.
    {"keyword instead of a header", "bilinear\n", 1,
     "section keyword 'bilinear' while reading mDIM"},
    {"keyword in the block structure", "2\n1\nbilinear\n", 3,
     "section keyword 'bilinear' while reading the block structure (0 of 1 sizes)"},
    {"keyword in the objective", "2\n1\n2\n1\nquadratic\n", 5,
     "section keyword 'quadratic' while reading the objective vector (1 of 2 values)"},
    {"number word at a line start", "2\n1\n2\nnan 1\n", 4,
     "bad number 'nan' in the objective vector"},
    {"unknown keyword", HDR "0 1 1 1 1\nbilinaer\n", 6,
     "unknown section keyword 'bilinaer' (the sections are bilinear, quadratic and start)"},
    {"unknown keyword after a section", HDR "bilinear\n1 2 1 1 1 1\nquad\n", 7,
     "unknown section keyword 'quad'"},
    {"section twice", HDR "quadratic\n1 1 1\nquadratic\n", 7,
     "section 'quadratic' given twice (first on line 5)"},
    {"keyword with a field", HDR "bilinear 3\n", 5,
     "unexpected '3' after the section keyword 'bilinear'"},
    {"bilinear entry without keyword", HDR "1 2 1 1 1 1\n", 5,
     "expected 5 fields (matno blkno i j value), found 6"},
    // The linear part is the SDPA reader's, with its messages and lines.
    {"linear entry below the diagonal", HDR "0 1 2 1 1\nbilinear\n", 5,
     "entry (2,1) below the diagonal; give the upper triangle (i <= j)"},
    {"linear entry repeated", HDR "0 1 1 1 1\n0 1 1 1 2\nbilinear\n1 2 1 1 1 1\n", 6,
     "given twice (first on line 5)"},
    // Bilinear entries.
    {"linear entry in the bilinear section", HDR "bilinear\n0 1 1 1 1\n", 6,
     "expected 6 fields (i j blkno r c value) in the bilinear section, found 5"},
    {"bad first variable", HDR "bilinear\n1.5 2 1 1 1 1\n", 6, "bad first variable index '1.5'"},
    {"bad second variable", HDR "bilinear\n1 2.0 1 1 1 1\n", 6,
     "bad second variable index '2.0'"},
    {"bad block number", HDR "bilinear\n1 2 1e0 1 1 1\n", 6, "bad block number '1e0'"},
    {"bad row index", HDR "bilinear\n1 2 1 - 1 1\n", 6, "bad row index '-'"},
    {"variable zero", HDR "bilinear\n0 1 1 1 1 1\n", 6, "variable index 0 out of range 1..2"},
    {"variable too large", HDR "bilinear\n1 3 1 1 1 1\n", 6, "variable index 3 out of range 1..2"},
    {"pair out of order", HDR "bilinear\n2 1 1 1 1 1\n", 6,
     "variable pair (2,1) out of order; give i <= j"},
    {"block number too large", HDR "bilinear\n1 2 2 1 1 1\n", 6,
     "block number 2 out of range 1..1"},
    {"row out of range", HDR "bilinear\n\"c\n\n1 2 1 3 3 1\n", 8,
     "index (3,3) out of range 1..2 of block 1"},
    {"below the diagonal", HDR "bilinear\n1 2 1 2 1 1\n", 6,
     "entry (2,1) below the diagonal; give the upper triangle (r <= c)"},
    {"bad value", HDR "bilinear\n1 2 1 1 1 abc\n", 6, "bad value 'abc'"},
    {"nan value", HDR "bilinear\n1 2 1 1 1 nan\n", 6, "bad value 'nan'"},
    {"infinite value", HDR "bilinear\n1 2 1 1 1 -1e999\n", 6, "bad value '-1e999'"},
    {"in a diagonal block", DIAG_HDR "bilinear\n1 2 1 1 1 1\n", 6,
     "bilinear entry in diagonal block 1; diagonal blocks are linear constraints"},
    {"bilinear repeated", HDR "bilinear\n1 2 1 1 2 1\n1 1 1 1 1 1\n1 2 1 1 2 3\n", 8,
     "bilinear entry 1 2 1 1 2 given twice (first on line 6)"},
    {"bilinear zero repeated", HDR "bilinear\n2 2 1 2 2 0\n2 2 1 2 2 0\n", 7, "given twice"},
    // Quadratic entries.
    {"quadratic fields", HDR "quadratic\n1 1\n", 6,
     "expected 3 fields (r c value) in the quadratic section, found 2"},
    {"quadratic bad index", HDR "quadratic\n1 x2 1\n", 6, "bad column index 'x2'"},
    {"quadratic index range", HDR "quadratic\n3 3 1\n", 6, "variable index 3 out of range 1..2"},
    {"quadratic below the diagonal", HDR "quadratic\n2 1 1\n", 6,
     "entry (2,1) below the diagonal; give the upper triangle (r <= c)"},
    {"quadratic infinite", HDR "quadratic\n1 1 inf\n", 6, "bad value 'inf'"},
    {"quadratic repeated", HDR "quadratic\n1 2 1\n2 2 1\n1 2 -1\n", 8,
     "quadratic entry 1 2 given twice (first on line 6)"},
    // Start values.
    {"start fields", HDR "start\n1 2 3\n", 6,
     "expected 2 fields (j value) in the start section, found 3"},
    {"start index range", HDR "start\n0 1\n", 6, "variable index 0 out of range 1..2"},
    {"start bad value", HDR "start\n1 1..5\n", 6, "bad value '1..5'"},
    {"start repeated", HDR "start\n1 2\n1 2\n", 7, "start value 1 given twice (first on line 6)"},
    // Of several repeats, the earliest line is named.
    {"malformed lines before repeats", HDR "quadratic\n1 1 1\n1 1 2\n1 1\n", 8,
     "expected 3 fields"},
    {"earliest repeat across sections",
     HDR "quadratic\n1 1 1\n1 1 2\nbilinear\n1 2 1 1 1 1\n1 2 1 1 1 1\n", 7,
     "quadratic entry 1 1 given twice (first on line 6)"},
};

TEST(BmiRead, BrokenFilesNameTheLine) {
    for (const BrokenCase &c : kBroken) {
        SCOPED_TRACE(c.name);
        BmiProblem p;
        p.sdp.vars = 77; // must stay untouched on failure
        std::string error;
        EXPECT_FALSE(read_text(c.text, p, error));
        std::string want_line = "line " + std::to_string(c.line) + ": ";
        EXPECT_EQ(error.rfind(want_line, 0), 0u) << error;
        EXPECT_NE(error.find(c.needle), std::string::npos) << error;
        // The message has to stay on one line, even where it quotes text from the input.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(p.sdp.vars, 77);
    }
}

TEST(BmiRead, FileErrorsCarryThePath) {
    std::string path = ::testing::TempDir() + "bmi_broken.dat-b";
    {
        // The inner scope closes the stream, which flushes the text to disk before bmi_read_file
        // opens the same path.
        std::ofstream out(path);
        out << HDR "bilinear\n2 1 1 1 1 1\n";
    }
    BmiProblem p;
    std::string error;
    EXPECT_FALSE(bmi_read_file(path, p, error));
    // The whole message is compared: the path comes first, followed by the same text that the
    // stream reader gives.
    EXPECT_EQ(error, path + ": line 6: variable pair (2,1) out of order; give i <= j");
    std::remove(path.c_str());
}

// Damage a valid file in many ways (cut at every position, bytes overwritten with seeded
// junk): the reader either succeeds with consistent arrays or names a line; never a crash.
TEST(BmiRead, DamagedFilesNeverCrash) {
    const std::string text = kHandWritten;
    // A fixed seed makes a failing trial repeatable; the damage is the same on each run of the
    // same build.
    std::mt19937 rng(2024);
    // Digits, separators, quotes and letters of the keywords are used so that much of the damage
    // still looks like plausible input and gets past the splitting into fields.
    const char junk[] = "0123456789-+.eE{}(), \n\t\"*xnanbilearqudtsr";
    // Either outcome is acceptable, since a cut or an overwritten byte may leave a valid file.
    // Success obliges the arrays to agree with each other, and failure obliges the message to name
    // a line.
    auto judge = [](const std::string &t) {
        BmiProblem p;
        std::string error;
        if (read_text(t, p, error)) {
            EXPECT_TRUE(bmi_arrays_consistent(p, error)) << error;
            EXPECT_EQ(p.ki_dim.size(), static_cast<size_t>(p.sdp.mconstr));
            EXPECT_EQ(p.x0.size(), static_cast<size_t>(p.sdp.vars));
        } else {
            EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
        }
    };
    // The bound is inclusive, so the cuts run from the empty text to the complete one.
    for (size_t cut = 0; cut <= text.size(); ++cut) judge(text.substr(0, cut));
    for (int trial = 0; trial < 3000; ++trial) {
        std::string damaged = text;
        // One to four bytes are overwritten, and the same position may be hit twice. The length of
        // the array minus one is used for the choice of junk, which keeps the terminating null out
        // of the text.
        int hits = 1 + static_cast<int>(rng() % 4);
        for (int h = 0; h < hits; ++h)
            damaged[rng() % damaged.size()] = junk[rng() % (sizeof(junk) - 1)];
        judge(damaged);
    }
}

// ---------------------------------------------------------------------------------------
// The example files, written by the Octave writer, against the problems they state:
// A_k(x) from the arrays, at random points, equals the block as computed here from the
// control data.

typedef std::vector<double> Dense; // n x n, row-major

// A_k(x) of every matrix block from the arrays (x_i x_j K for each term).
std::vector<Dense> blocks_at(const BmiProblem &p, const std::vector<double> &x) {
    const SdpaProblem &s = p.sdp;
    std::vector<Dense> out;
    // These cursors run on through all blocks and are never reset, because the arrays store the
    // blocks one after another. In the hand-worked problem block 0 uses matrices 0 and 1 and terms
    // 0 and 1, so block 1 starts at matrix 2 and term 2, with ke at 3.
    size_t mat = 0, e = 0, term = 0, ke = 0;
    for (int k = 0; k < s.mconstr; ++k) {
        int n = s.msizes[k];
        Dense a(static_cast<size_t>(n) * n, 0.0);
        // The arrays hold the upper triangle only, so an off-diagonal entry is mirrored; a
        // diagonal one must be added just once or it would count double.
        auto add = [&](int r, int c, double v) {
            a[r * n + c] += v;
            if (r != c) a[c * n + r] += v;
        };
        for (int q = 0; q < s.ai_dim[k]; ++q, ++mat) {
            // Index 0 marks the constant matrix; other indices count variables from 1 and need the
            // shift by one.
            double coef = s.ai_idx[mat] == 0 ? 1.0 : x[s.ai_idx[mat] - 1];
            for (int z = 0; z < s.ai_nzs[mat]; ++z, ++e)
                add(s.ai_row[e], s.ai_col[e], coef * s.ai_val[e]);
        }
        for (int q = 0; q < p.ki_dim[k]; ++q, ++term) {
            // For a pair with i = j this gives x_i squared with no factor 1/2, the same convention
            // that the feasibility check is tested for.
            double coef = x[p.ki_idx[term] - 1] * x[p.kj_idx[term] - 1];
            for (int z = 0; z < p.ki_nzs[term]; ++z, ++ke)
                add(p.ki_row[ke], p.ki_col[ke], coef * p.ki_val[ke]);
        }
        out.push_back(a);
    }
    return out;
}

// (A + B K C)' P + P (A + B K C) + shift I for row-major A (n x n), B (n x nu), C (ny x n).
Dense lyapunov(int n, int nu, int ny, const double *A, const double *B, const double *C,
               const std::vector<double> &K, const Dense &P, double shift) {
    // M starts as a copy of A and collects B K C, so it ends as the closed-loop matrix. With the
    // sof data and K = -3 it is [0 1; -2 -3].
    Dense M(A, A + n * n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            for (int i = 0; i < nu; ++i)
                for (int j = 0; j < ny; ++j)
                    M[r * n + c] += B[r * nu + i] * K[i * ny + j] * C[j * n + c];
    Dense L(static_cast<size_t>(n) * n, 0.0);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            double v = r == c ? shift : 0.0;
            for (int k = 0; k < n; ++k)
                v += M[k * n + r] * P[k * n + c] + P[r * n + k] * M[k * n + c];
            L[r * n + c] = v;
        }
    return L;
}

void expect_near_blocks(const Dense &got, const Dense &want, const char *what) {
    // The sizes must match before the loop, which indexes want by the length of got. The assertion
    // ends this helper only; the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[k], 1e-9 * (1.0 + std::fabs(want[k]))) << what << " entry " << k;
}

// A failed read is recorded but still returns a problem, so the callers assert the variable and
// block counts before they index into the arrays.
BmiProblem read_example(const char *name) {
    BmiProblem p;
    std::string error;
    EXPECT_TRUE(bmi_read_file(std::string(EXAMPLES_DIR) + "/" + name, p, error)) << error;
    return p;
}

TEST(BmiExamples, SofFileIsTheDemoProblem) {
    // examples/morvik_demo.m: A = [0 1; 1 0], B = [0; 1], C = [1 1]; x = (K, p11, p12, p22);
    // minimize K^2 s.t. (A+BKC)'P + P(A+BKC) + I <= 0, P - 10 I <= 0, I - P <= 0.
    const double A[4] = {0, 1, 1, 0}, B[2] = {0, 1}, C[2] = {1, 1};
    BmiProblem p = read_example("sof.dat-b");
    ASSERT_EQ(p.sdp.vars, 4);
    ASSERT_EQ(p.sdp.mconstr, 3);
    EXPECT_EQ(p.sdp.constr, 0);
    // The linear objective is zero; the cost K^2 sits entirely in the single quadratic entry at
    // (0,0).
    EXPECT_EQ(p.sdp.fobj, (std::vector<double>(4, 0.0)));
    EXPECT_EQ(p.q_row, (std::vector<int>{0}));
    EXPECT_EQ(p.q_col, (std::vector<int>{0}));
    EXPECT_EQ(p.q_val, (std::vector<double>{1.0}));
    EXPECT_EQ(p.x0, (std::vector<double>{-3, 2, 0, 2}));
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> uni(-2.0, 2.0);
    // The points need not be feasible: the test compares the matrices as functions of x, so any
    // values will do, and random ones make a wrong coefficient or a swapped variable show up.
    for (int trial = 0; trial < 5; ++trial) {
        std::vector<double> x(4);
        for (double &v : x) v = uni(rng);
        // Rebuilds the full symmetric matrix from its three stored variables; x[2] fills both
        // off-diagonal places.
        Dense P = {x[1], x[2], x[2], x[3]};
        std::vector<Dense> got = blocks_at(p, x);
        expect_near_blocks(got[0], lyapunov(2, 1, 1, A, B, C, {x[0]}, P, 1.0), "Lyapunov block");
        expect_near_blocks(got[1], {P[0] - 10, P[1], P[2], P[3] - 10}, "P <= 10 I");
        expect_near_blocks(got[2], {1 - P[0], -P[1], -P[2], 1 - P[3]}, "P >= I");
    }
}

TEST(BmiExamples, Ac1FileIsTheCompleibSofProblem) {
    // AC1 of COMPleib 1.1 (F. Leibfritz; data of Hung and MacFarlane, 1982), row-major.
    const double A[25] = {0, 0,       1.132,   0,       -1,     //
                          0, -0.0538, -0.1712, 0,       0.0705, //
                          0, 0,       0,       1,       0,      //
                          0, 0.0485,  0,       -0.8556, -1.013, //
                          0, -0.2909, 0,       1.0532,  -0.6859};
    const double B[15] = {0, 0, 0, -0.12, 1, 0, 0, 0, 0, 4.419, 0, -1.665, 1.575, 0, -0.0732};
    const double C[15] = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0};
    BmiProblem p = read_example("ac1.dat-b");
    // x = (K(:) column by column, the upper triangle of P column by column, t).
    ASSERT_EQ(p.sdp.vars, 25);
    ASSERT_EQ(p.sdp.mconstr, 3);
    EXPECT_EQ(p.sdp.msizes, (std::vector<int>{5, 5, 5}));
    std::vector<double> c(25, 0.0);
    c[24] = 1.0;
    EXPECT_EQ(p.sdp.fobj, c);
    EXPECT_TRUE(p.q_val.empty());
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> uni(-3.0, 3.0);
    for (int trial = 0; trial < 5; ++trial) {
        std::vector<double> x(25);
        for (double &v : x) v = uni(rng);
        std::vector<double> K(9);
        // Converts the column order of the file to the row-major order of lyapunov: x[1] is the
        // entry in row 2, column 1 of K and goes to K[3].
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) K[i * 3 + j] = x[j * 3 + i];
        Dense P(25);
        // P starts right after the 9 gain entries. The walk takes x[9] for the first diagonal
        // entry, x[10] for the one above the second and x[11] for the second itself, and stops
        // after x[23].
        int pos = 9;
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i <= j; ++i) P[i * 5 + j] = P[j * 5 + i] = x[pos++];
        double t = x[24];
        Dense upper(25), lower(25);
        for (int k = 0; k < 25; ++k) {
            // In a row-major 5x5 array the diagonal lies at 0, 6, 12, 18 and 24, the multiples of
            // 6.
            bool diag = k % 6 == 0;
            upper[k] = P[k] - (diag ? 1e4 : 0.0);
            lower[k] = (diag ? 1.0 : 0.0) - P[k];
        }
        std::vector<Dense> got = blocks_at(p, x);
        // The shift is -t, so the block reads M'P + PM - t I. The order of the two bounds differs
        // from sof.dat-b: here I - P comes before the upper bound.
        expect_near_blocks(got[0], lyapunov(5, 3, 3, A, B, C, K, P, -t), "Lyapunov block");
        expect_near_blocks(got[1], lower, "I - P <= 0");
        expect_near_blocks(got[2], upper, "P - 1e4 I <= 0");
    }
    // The start: K = 0, P = I, t = 1 + lambda_max(A' + A) > 0.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(p.x0[k], 0.0);
    EXPECT_EQ(p.x0[9], 1.0);
    EXPECT_EQ(p.x0[10], 0.0);
    EXPECT_EQ(p.x0[11], 1.0);
    // A' + A has a zero in its first diagonal place and nonzero entries beside it, so its largest
    // eigenvalue is positive and t exceeds 1.
    EXPECT_GT(p.x0[24], 1.0);
}

// Extends the round trip from the hand-written text to whole example files; equality is exact, so
// no tolerance hides a digit lost in writing.
TEST(BmiExamples, ExamplesSurviveTheRoundTrip) {
    for (const char *name : {"sof.dat-b", "ac1.dat-b", "hyperbola.dat-b"}) {
        SCOPED_TRACE(name);
        BmiProblem p = read_example(name);
        BmiProblem q;
        std::string error;
        ASSERT_TRUE(read_text(write_text(p), q, error)) << error;
        expect_same(p, q);
    }
}

} // namespace
