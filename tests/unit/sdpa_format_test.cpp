// SDPA reader: the arrays of a hand-worked problem in both layouts, the mapping checked
// on SDPLIB files against an independent evaluation of F(x), a table of broken inputs,
// and damaged files that must give an error rather than a crash.
#include "cli/sdpa_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace pbm;

namespace {

// Parses text held in memory, choosing the reader by the flag. Since no path is involved, messages
// from here begin directly with "line N: ", which the broken-input and damage tests rely on.
bool read_text(const std::string &text, SdpaProblem &p, std::string &error, bool dense = false) {
    std::istringstream in(text);
    return dense ? sdpa_read_dense_stream(in, p, error) : sdpa_read_stream(in, p, error);
}

// Reads a whole file into one string. A file that cannot be opened gives an empty string and no
// error, so the caller first lets sdpa_read_file succeed on the same path.
std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Two variables; blocks: dense 2x2, diagonal of 2, dense 1x1. Comments, braces, commas
// and annotations after the header numbers all occur; one explicit zero is stored.
const char *kSmallSparse =
    "\"a comment line\n"
    "* another comment\n"
    "2 =mdim\n"
    "3 =nblocks\n"
    "{2, -2, 1}\n"
    "{1.0, -2.5}\n"
    "0 1 1 1 1.0\n"
    "0 1 1 2 0.5\n"
    "1 1 1 1 2.0\n"
    "\n"
    "1 1 2 2 -1.0\n"
    "2 1 1 2 3.0\n"
    "0 2 1 1 4.0\n"
    "1 2 1 1 1.5\n"
    "2 2 2 2 -2.0\n"
    "2 3 1 1 7.0\n"
    "0 1 2 2 0\n";

// The same data as kSmallSparse with the zeros written out: one line per matrix F_0, F_1, F_2,
// dense blocks with both triangles, the diagonal block as its two diagonal values.
const char *kSmallDense =
    "2\n3\n2 -2 1\n1.0 -2.5\n"
    "{ {1.0, 0.5}, {0.5, 0} } {4.0, 0} {0}\n"
    "{ {2.0, 0}, {0, -1.0} } {1.5, 0} {0}\n"
    "{ {0, 3.0}, {3.0, 0} } {0, -2.0} {7.0}\n";

// Worked by hand: A_0 = F_0, A_i = -F_i on the dense blocks; the diagonal block gives
// g_0 = 4 - 1.5 x_0 (b = -4, a = -1.5) and g_1 = 0 + 2 x_1 (b = 0, a = 2).
void expect_small_problem(const SdpaProblem &p) {
    EXPECT_EQ(p.vars, 2);
    EXPECT_EQ(p.constr, 2);
    EXPECT_EQ(p.mconstr, 2);
    // Dense block orders in file order. The diagonal block is absent here because its two entries
    // became scalar constraints, while sdpa_struct below keeps the sizes as given, sign included.
    EXPECT_EQ(p.msizes, (std::vector<int>{2, 1}));
    EXPECT_EQ(p.sdpa_struct, (std::vector<int>{2, -2, 1}));
    EXPECT_EQ(p.fobj, (std::vector<double>{1.0, -2.5}));
    EXPECT_EQ(p.ci, (std::vector<double>{-4.0, 0.0}));
    // One term per constraint. bi_idx counts variables from 0, so {0, 1} means the first
    // constraint uses x_0 and the second x_1.
    EXPECT_EQ(p.bi_dim, (std::vector<int>{1, 1}));
    EXPECT_EQ(p.bi_idx, (std::vector<int>{0, 1}));
    EXPECT_EQ(p.bi_val, (std::vector<double>{-1.5, 2.0}));
    // The 2x2 block has three matrices (A_0, A_1, A_2), the 1x1 block just A_2. In ai_idx, 0 is
    // the constant matrix and i is the i-th variable counted from 1, unlike bi_idx.
    EXPECT_EQ(p.ai_dim, (std::vector<int>{3, 1}));
    EXPECT_EQ(p.ai_idx, (std::vector<int>{0, 1, 2, 2}));
    // Nonzeros per matrix, in the order of ai_idx. F_0 has three entry lines in the first block,
    // but the (2,2) one is zero and is dropped, so its count is 2.
    EXPECT_EQ(p.ai_nzs, (std::vector<int>{2, 2, 1, 1}));
    // Values run on over matrices and blocks: A_0 gives 1.0, 0.5; A_1 gives -2.0, 1.0; A_2 gives
    // -3.0; then the 1x1 block gives -7.0. Rows and columns below are counted from 0, upper
    // triangle.
    EXPECT_EQ(p.ai_val, (std::vector<double>{1.0, 0.5, -2.0, 1.0, -3.0, -7.0}));
    EXPECT_EQ(p.ai_row, (std::vector<int>{0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(p.ai_col, (std::vector<int>{0, 1, 0, 1, 1, 0}));
    // Two diagonal constraints, then packed triangles: 2*3/2 = 3 for the 2x2 block and 1 for the
    // 1x1 block.
    EXPECT_EQ(sdpa_u_length(p), 2 + 3 + 1);
}

TEST(SdpaRead, SparseSmallProblemGivesHandWorkedArrays) {
    SdpaProblem p;
    std::string error;
    ASSERT_TRUE(read_text(kSmallSparse, p, error)) << error;
    // Success must leave the message empty, not merely return true.
    EXPECT_TRUE(error.empty());
    expect_small_problem(p);
}

TEST(SdpaRead, DenseLayoutGivesTheSameArrays) {
    SdpaProblem p;
    std::string error;
    ASSERT_TRUE(read_text(kSmallDense, p, error, true)) << error;
    expect_small_problem(p);
}

TEST(SdpaRead, EntryOrderInTheFileDoesNotMatter) {
    // The entry lines of the small problem, reversed.
    std::istringstream in(kSmallSparse);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::string text;
    // The first six lines are the two comments and the four header lines; these keep their place
    // because the reader needs the header in order.
    for (int k = 0; k < 6; ++k) text += lines[k] + "\n";
    // The test compares k before decrementing it, so the body sees size-1 down to 6 and the
    // unsigned counter does not wrap. The blank line between entries moves along with them.
    for (size_t k = lines.size(); k-- > 6;) text += lines[k] + "\n";
    SdpaProblem p;
    std::string error;
    ASSERT_TRUE(read_text(text, p, error)) << error;
    expect_small_problem(p);
}

TEST(SdpaRead, ProblemWithoutEntriesHasNoData) {
    SdpaProblem p;
    std::string error;
    // One variable, a diagonal block of 3 and a dense 2x2 block, and no entry lines after the
    // objective. This is valid input: all matrices are zero.
    ASSERT_TRUE(read_text("1\n2\n-3 2\n5\n", p, error)) << error;
    EXPECT_EQ(p.constr, 3);
    EXPECT_EQ(p.mconstr, 1);
    EXPECT_EQ(p.ci, (std::vector<double>(3, 0.0)));
    EXPECT_EQ(p.bi_dim, (std::vector<int>(3, 0)));
    // The dense block still has its slot in ai_dim, with a count of 0. Loops over mconstr index
    // this array, so an empty block must not be left out.
    EXPECT_EQ(p.ai_dim, (std::vector<int>{0}));
    EXPECT_TRUE(p.ai_val.empty());
    // Three constraints plus the packed 2x2 triangle: the length depends on the block structure
    // and not on the stored entries.
    EXPECT_EQ(sdpa_u_length(p), 3 + 3);
}

TEST(SdpaRead, FileDispatchAndMissingFile) {
    // The ending of the path picks the layout: ".dat" is dense, while ".dat-s" and a name without
    // an ending are sparse.
    EXPECT_TRUE(sdpa_is_dense_path("a/b/problem.dat"));
    EXPECT_FALSE(sdpa_is_dense_path("a/b/problem.dat-s"));
    EXPECT_FALSE(sdpa_is_dense_path("problem"));

    SdpaProblem p;
    std::string error;
    EXPECT_FALSE(sdpa_read_file("/nonexistent/dir/x.dat-s", p, error));
    EXPECT_NE(error.find("/nonexistent/dir/x.dat-s"), std::string::npos) << error;
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;

    error.clear();
    ASSERT_TRUE(sdpa_read_file(std::string(TEST_DATA_DIR) + "/truss1.dat-s", p, error)) << error;
    EXPECT_EQ(p.vars, 6);
}

// ---------------------------------------------------------------------------------------
// Broken inputs: each must fail with a message naming the expected line.

struct BrokenCase {
    const char *name;
    const char *text;
    bool dense;
    // Line number expected in the message, counted from 1 with comment lines included.
    int line;
    const char *needle; // part of the message
};

// Header used by most cases: 2 variables, one dense 2x2 block. Entries start on line 5.
#define HDR "2\n1\n2\n1 1\n"
#define DIAG_HDR "2\n1\n-2\n1 1\n"

const BrokenCase kBroken[] = {
    {"empty input", "", false, 1, "end of file while reading mDIM"},
    {"only comments", "\"c\n* d\n", false, 2, "end of file while reading mDIM"},
    {"mdim not a number", "x2\n1\n2\n1 1\n", false, 1, "bad mDIM"},
    {"mdim fractional", "2.5\n1\n2\n1 1\n", false, 1, "bad mDIM"},
    {"mdim beyond int", "99999999999\n1\n2\n1 1\n", false, 1, "bad mDIM"},
    {"mdim zero", "0\n1\n2\n\n", false, 1, "mDIM must be at least 1"},
    {"nblock missing", "2\n", false, 1, "end of file while reading nBLOCK"},
    {"nblock negative", "2\n-1\n2\n1 1\n", false, 2, "nBLOCK must be at least 1"},
    {"block size zero", "2\n2\n2 0\n1 1\n", false, 3, "block 2 has size 0"},
    {"block size junk", "2\n2\n2 q\n1 1\n", false, 3, "bad block size 'q'"},
    {"block structure truncated", "2\n3\n2 2\n", false, 3, "block structure (2 of 3"},
    {"blocks too large", "2\n1\n99999999\n1 1\n", false, 3, "too large"},
    // s + 1 overflows an int; computed there, the packed size came out negative.
    {"block order INT_MAX", "2\n1\n2147483647\n1 1\n", false, 3, "too large"},
    {"block order INT_MAX dense", "2\n1\n2147483647\n1 1\n", true, 3, "too large"},
    {"block order INT_MAX after others", "2\n3\n2 -3 2147483647\n1 1\n", false, 3,
     "too large"},
    {"diagonal block of order INT_MIN", "2\n1\n-2147483648\n1 1\n", false, 3, "too large"},
    {"objective truncated", "2\n1\n2\n1\n", false, 4, "objective vector (1 of 2"},
    {"objective bad number", "2\n1\n2\n1 abc\n", false, 4, "bad number 'abc'"},
    {"objective nan", "2\n1\n2\n1 nan\n", false, 4, "bad number 'nan'"},
    {"entry with four fields", HDR "0 1 1 1 1\n0 1 1 2\n", false, 6, "found 4"},
    {"entry with six fields", HDR "0 1 1 1 1 9\n", false, 5, "found 6"},
    {"matrix number too large", HDR "3 1 1 1 1.0\n", false, 5, "matrix number 3 out of range"},
    {"matrix number negative", HDR "-1 1 1 1 1.0\n", false, 5, "matrix number -1 out of range"},
    {"block number too large", HDR "0 2 1 1 1.0\n", false, 5, "block number 2 out of range"},
    {"block number zero", HDR "0 0 1 1 1.0\n", false, 5, "block number 0 out of range"},
    {"block number fractional", HDR "0 1.5 1 1 1.0\n", false, 5, "bad block number"},
    {"row index zero", HDR "0 1 0 1 1.0\n", false, 5, "out of range 1..2"},
    {"column index too large", HDR "1 1 1 3 1.0\n", false, 5, "out of range 1..2"},
    {"below the diagonal", HDR "0 1 1 1 1\n1 1 2 1 1.0\n", false, 6, "below the diagonal"},
    {"bad value", HDR "0 1 1 1 1.0x\n", false, 5, "bad value '1.0x'"},
    {"infinite value", HDR "0 1 1 1 1e999\n", false, 5, "bad value"},
    {"repeated entry", HDR "0 1 1 2 1.0\n1 1 1 1 1\n0 1 1 2 2.0\n", false, 7,
     "given twice (first on line 5)"},
    {"repeated zero entry", HDR "0 1 1 2 0\n0 1 1 2 0\n", false, 6, "given twice"},
    {"off-diagonal in diagonal block", DIAG_HDR "0 1 1 2 1.0\n", false, 5,
     "off-diagonal entry (1,2) in diagonal block 1"},
    {"repeated diagonal entry", DIAG_HDR "2 1 2 2 1.0\n2 1 2 2 1.0\n", false, 6, "given twice"},
    {"dense truncated", "1\n1\n2\n1\n{{1, 2}, {2, 1}}\n{{0, 1}}\n", true, 6, "end of file"},
    {"dense not symmetric", "1\n1\n2\n1\n{{1, 2},\n {3, 1}}\n{{0, 0}, {0, 0}}\n", true, 6,
     "not symmetric at (1,2)"},
    {"dense trailing data", "1\n1\n-1\n1\n{1}\n{2}\n{3}\n", true, 7, "unexpected data '3'"},
    {"dense bad value", "1\n1\n-1\n1\n{1}\n{two}\n", true, 6, "bad value 'two'"},
};

TEST(SdpaRead, BrokenInputsNameTheLine) {
    for (const BrokenCase &c : kBroken) {
        SCOPED_TRACE(c.name);
        SdpaProblem p;
        p.vars = 77; // must stay untouched on failure
        std::string error;
        EXPECT_FALSE(read_text(c.text, p, error, c.dense));
        std::string want_line = "line " + std::to_string(c.line) + ": ";
        // rfind with start position 0 can match only at the very front, so this is a prefix test:
        // the line number must open the message.
        EXPECT_EQ(error.rfind(want_line, 0), 0u) << error;
        EXPECT_NE(error.find(c.needle), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(p.vars, 77);
    }
}

TEST(SdpaRead, FileErrorsCarryThePath) {
    std::string path = ::testing::TempDir() + "sdpa_broken.dat-s";
    {
        // The inner scope closes the stream, which flushes the text to disk before the reader
        // opens the file.
        std::ofstream out(path);
        out << HDR "0 1 2 1 1.0\n";
    }
    SdpaProblem p;
    std::string error;
    EXPECT_FALSE(sdpa_read_file(path, p, error));
    // The file reader puts the path and ": " in front of the message that the stream reader
    // produces. The whole text is compared, so a change of wording must be made here as well.
    EXPECT_EQ(error, path + ": line 5: entry (2,1) below the diagonal; give the upper triangle (i <= j)");
    std::remove(path.c_str());
}

// Damage a valid file in many ways (cut at every position, bytes overwritten with
// seeded random junk): the reader either succeeds or reports a line; it never crashes,
// and what it accepts is internally consistent.
void expect_consistent(const SdpaProblem &p) {
    // The size checks come first because the loops below index by vars, constr and mconstr. A
    // failing ASSERT leaves this helper, not the test that called it.
    ASSERT_EQ(static_cast<int>(p.fobj.size()), p.vars);
    ASSERT_EQ(static_cast<int>(p.msizes.size()), p.mconstr);
    ASSERT_EQ(static_cast<int>(p.ci.size()), p.constr);
    ASSERT_EQ(static_cast<int>(p.bi_dim.size()), p.constr);
    size_t nb = 0;
    for (int d : p.bi_dim) nb += d;
    ASSERT_EQ(nb, p.bi_idx.size());
    ASSERT_EQ(nb, p.bi_val.size());
    for (int idx : p.bi_idx) ASSERT_TRUE(idx >= 0 && idx < p.vars);
    ASSERT_EQ(static_cast<int>(p.ai_dim.size()), p.mconstr);
    // t walks the matrices and e the nonzeros. Neither is reset between blocks, since the arrays
    // are stored end to end for all blocks.
    size_t t = 0, e = 0;
    for (int k = 0; k < p.mconstr; ++k) {
        for (int q = 0; q < p.ai_dim[k]; ++q, ++t) {
            ASSERT_LT(t, p.ai_idx.size());
            // The upper bound is inclusive: 0 stands for the constant matrix, so the variables
            // take 1 to vars.
            ASSERT_TRUE(p.ai_idx[t] >= 0 && p.ai_idx[t] <= p.vars);
            for (int z = 0; z < p.ai_nzs[t]; ++z, ++e) {
                ASSERT_LT(e, p.ai_val.size());
                ASSERT_LE(0, p.ai_row[e]);
                // Entries lie in the upper triangle. Together with the neighbouring checks this
                // gives 0 <= row <= col < block order.
                ASSERT_LE(p.ai_row[e], p.ai_col[e]);
                ASSERT_LT(p.ai_col[e], p.msizes[k]);
            }
        }
    }
    // Reaching the exact ends shows that the counts account for all stored data, with nothing left
    // over.
    ASSERT_EQ(t, p.ai_idx.size());
    ASSERT_EQ(t, p.ai_nzs.size());
    ASSERT_EQ(e, p.ai_val.size());
    ASSERT_EQ(e, p.ai_row.size());
    ASSERT_EQ(e, p.ai_col.size());
}

TEST(SdpaRead, DamagedFilesNeverCrash) {
    std::vector<std::pair<std::string, bool>> sources = {{kSmallSparse, false},
                                                        {kSmallDense, true}};
    // The fixed seed makes a failure repeatable, as the output sequence of mt19937 is set by the
    // C++ standard.
    std::mt19937 rng(12345);
    // Characters that occur in the formats plus a few stray letters, so that damaged text often
    // gets past the first checks. The terminating zero is excluded below by sizeof(junk) - 1.
    const char junk[] = "0123456789-+.eE{}(), \n\t\"*xnan";
    for (const auto &src : sources) {
        const std::string &text = src.first;
        // Runs from the empty string up to the undamaged text. A cut may leave a valid problem,
        // for instance sparse text that stops between two entry lines, hence both outcomes are
        // accepted.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            SdpaProblem p;
            std::string error;
            if (read_text(text.substr(0, cut), p, error, src.second))
                expect_consistent(p);
            else
                EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
        }
        for (int trial = 0; trial < 2000; ++trial) {
            std::string damaged = text;
            // One to four overwritten bytes. Positions may coincide and a byte may be replaced by
            // itself, so a trial can leave the text unchanged; its length stays the same.
            int hits = 1 + static_cast<int>(rng() % 4);
            for (int h = 0; h < hits; ++h)
                damaged[rng() % damaged.size()] = junk[rng() % (sizeof(junk) - 1)];
            SdpaProblem p;
            std::string error;
            if (read_text(damaged, p, error, src.second))
                expect_consistent(p);
            else
                EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
        }
    }
}

// ---------------------------------------------------------------------------------------
// SDPLIB files: the arrays, evaluated at a random point, must reproduce -(sum F_i x_i - F_0)
// as computed here from a separate, naive reading of the same file.

struct NaiveSdpa {
    int m = 0;
    // Sizes with the file's sign: negative for a diagonal block.
    std::vector<int> sizes;
    std::vector<double> c;
    // F(x) = sum_i F_i x_i - F_0 per block, dense, full symmetric.
    std::vector<std::vector<double>> fx;
};

// Sums the entries straight into full matrices, sharing no code with the reader under test so that
// a mapping mistake there shows up. It checks nothing itself and is called after sdpa_read_file
// has accepted the file.
NaiveSdpa naive_eval(const std::string &text, const std::vector<double> &x) {
    std::string body;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        size_t k = l.find_first_not_of(" \t");
        if (k != std::string::npos && (l[k] == '"' || l[k] == '*')) continue;
        for (char &ch : l)
            if (ch == ',' || ch == '{' || ch == '}' || ch == '(' || ch == ')') ch = ' ';
        body += l + "\n";
    }
    // Formatted input ignores line breaks, so the header must hold bare numbers: an annotation
    // such as "2 =mdim" would stop the extraction.
    std::istringstream in(body);
    NaiveSdpa n;
    int nblock = 0;
    in >> n.m >> nblock;
    n.sizes.resize(nblock);
    for (int &s : n.sizes) in >> s;
    n.c.resize(n.m);
    for (double &v : n.c) in >> v;
    // Diagonal blocks get a full square too, of order |s|, so that one indexing rule serves both
    // kinds. The cast makes the product a size_t.
    for (int s : n.sizes) n.fx.emplace_back(static_cast<size_t>(s < 0 ? -s : s) * (s < 0 ? -s : s), 0.0);
    int mat, blk, i, j;
    double v;
    while (in >> mat >> blk >> i >> j >> v) {
        int s = std::abs(n.sizes[blk - 1]);
        // Matrix 0 is F_0 and enters with -1; matrix i is weighted by x[i-1]. In the small
        // problem, entry (1,1) of block 1 becomes 2*x_0 - 1.
        double w = (mat == 0 ? -1.0 : x[mat - 1]) * v;
        n.fx[blk - 1][(i - 1) * s + (j - 1)] += w;
        // The file gives the upper triangle, so an off-diagonal entry is mirrored; a diagonal one
        // must not be added twice.
        if (i != j) n.fx[blk - 1][(j - 1) * s + (i - 1)] += w;
    }
    return n;
}

TEST(SdpaRead, SdplibFilesMatchAnIndependentEvaluation) {
    const char *names[] = {"truss1", "control1", "hinf1", "qap5", "gpp100", "arch0"};
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    for (const char *name : names) {
        SCOPED_TRACE(name);
        std::string path = std::string(TEST_DATA_DIR) + "/" + name + ".dat-s";
        SdpaProblem p;
        std::string error;
        ASSERT_TRUE(sdpa_read_file(path, p, error)) << error;
        expect_consistent(p);

        std::vector<double> x(p.vars);
        for (double &v : x) v = uni(rng);
        NaiveSdpa n = naive_eval(file_text(path), x);
        ASSERT_EQ(n.m, p.vars);
        // Exact equality is intended: both sides convert the same decimal text with no arithmetic
        // in between.
        EXPECT_EQ(n.c, p.fobj);
        EXPECT_EQ(n.sizes, p.sdpa_struct);

        // A_k(x) from the arrays.
        std::vector<std::vector<double>> ax;
        for (int s : p.msizes) ax.emplace_back(static_cast<size_t>(s) * s, 0.0);
        // As in expect_consistent, t and e run on through all blocks.
        size_t t = 0, e = 0;
        for (int k = 0; k < p.mconstr; ++k) {
            int s = p.msizes[k];
            for (int q = 0; q < p.ai_dim[k]; ++q, ++t) {
                // Index 0 is the constant matrix with weight 1, any other index i is weighted by
                // x[i-1].
                double coef = p.ai_idx[t] == 0 ? 1.0 : x[p.ai_idx[t] - 1];
                for (int z = 0; z < p.ai_nzs[t]; ++z, ++e) {
                    int r = p.ai_row[e], c = p.ai_col[e];
                    ax[k][r * s + c] += coef * p.ai_val[e];
                    if (r != c) ax[k][c * s + r] += coef * p.ai_val[e];
                }
            }
        }
        // g(x) from the arrays.
        std::vector<double> gx(p.constr);
        size_t pos = 0;
        for (int i = 0; i < p.constr; ++i) {
            // ci holds the b of a*x - b, so it is subtracted. For the small problem this gives g_0
            // = 4 - 1.5 x_0.
            double g = -p.ci[i];
            // No shift on bi_idx, which counts variables from 0. pos runs on over all constraints.
            for (int d = 0; d < p.bi_dim[i]; ++d, ++pos) g += p.bi_val[pos] * x[p.bi_idx[pos]];
            gx[i] = g;
        }
        // k counts dense blocks and row counts diagonal entries, both following the file's block
        // order. They advance separately because the two kinds end up in separate arrays.
        int k = 0, row = 0;
        for (size_t b = 0; b < n.sizes.size(); ++b) {
            int s = n.sizes[b];
            if (s > 0) {
                // The arrays hold the negated matrices, hence the minus sign. The two sums add
                // their terms in different orders, so rounding is allowed for: 1e-12 absolute near
                // zero, relative for large values.
                for (int q = 0; q < s * s; ++q)
                    ASSERT_NEAR(ax[k][q], -n.fx[b][q], 1e-12 * (1 + std::fabs(n.fx[b][q])))
                        << "block " << b + 1 << " entry " << q;
                ++k;
            } else {
                // s is negative here, so -s is the order and d * -s + d is the position of entry
                // (d,d) in the full square.
                for (int d = 0; d < -s; ++d, ++row)
                    ASSERT_NEAR(gx[row], -n.fx[b][d * -s + d], 1e-12 * (1 + std::fabs(gx[row])))
                        << "block " << b + 1 << " diagonal " << d + 1;
            }
        }
        // Both counters must end at the totals; otherwise the reader would have produced blocks or
        // constraints that the comparison did not visit.
        EXPECT_EQ(k, p.mconstr);
        EXPECT_EQ(row, p.constr);
    }
}

} // namespace
