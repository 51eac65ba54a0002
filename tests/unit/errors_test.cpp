// Error table, err_raise and the report of a caught error, print routines, message
// buffer, random source, clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/print.h"
#include "base/random.h"

using namespace pbm;

namespace {

// Collects every piece handed to the host sink.
struct Capture {
    std::vector<std::string> pieces;
    std::string all() const {
        std::string s;
        for (const std::string &p : pieces)
            s += p;
        return s;
    }
};

void capture_sink(const char *text, void *ctx) {
    static_cast<Capture *>(ctx)->pieces.push_back(text);
}

// Raises `number` under "test_routine" and returns what the catch scope receives.
SolverError raise_and_catch(int number) {
    try {
        ERR_RAISE(number, "test_routine");
    } catch (const SolverError &e) {
        return e;
    }
    ADD_FAILURE() << "ERR_RAISE returned";
    return SolverError(12345, "not reached");
}

// A local catch scope as v_mltadd has one: the error of an inner routine is
// raised again under the outer routine's name.
SolverError reraise_and_catch(int number) {
    try {
        try {
            ERR_RAISE(number, "inner_routine");
        } catch (const SolverError &inner) {
            err_reraise(inner, "outer_routine");
        }
    } catch (const SolverError &e) {
        return e;
    }
    ADD_FAILURE() << "the local scope did not raise again";
    return SolverError(12345, "not reached");
}

// A print state of its own per test, its text captured.
class ErrorsTest : public ::testing::Test {
protected:
    Capture out;
    PrintState ps;
    void SetUp() override {
        ps.sink = capture_sink;
        ps.sink_ctx = &out;
    }
};

struct TableRow {
    int number;
    int name; // the ErrorNumber of the row
    const char *message;
    int result_code; // -1: unchanged
};

const TableRow table[] = {
    {0, ERR_UNKNOWN, "Unknown error", 7},
    {1, ERR_IN_SITU_NON_SQUARE, "Can't do operation in situ for non-square matrix.", 7},
    {2, ERR_IN_SITU, "Can't do operation in situ.", 7},
    {3, ERR_SIZES, "Sizes of objects don't match.", 7},
    {4, ERR_INDEX, "Index out of bounds.", 7},
    {5, ERR_NULL, "NULL objects passed.", 7},
    {6, ERR_NEGATIVE, "Negative argument.", 7},
    {7, ERR_HESSIAN_STRUCTURE, "Structure of sparse hessian changed.", 7},
    {8, ERR_CHOLESKY, "Cholesky factorization failed.", 7},
    {9, ERR_EMPTY_COLUMN, "There is an empty column in the matrix.", 7},
    {10, ERR_REORDER, "Reordering failed.", 7},
    {11, ERR_SYMBOLIC, "Symbolic factorization failed.", 7},
    {12, ERR_BLOCK_FACTOR, "Block factorization failed.", 7},
    {13, ERR_MEMORY, "Can't allocate memory.", 6},
    {14, ERR_REALLOC, "Reallocation of structure failed.", 6},
    {15, ERR_WRONG_PARAMETERS, "Wrong parameters.", -1},
    {16, ERR_ITERATION_LIMIT, "Stopped by iterations counter. Result may be wrong.", 4},
    {17, ERR_LINE_SEARCH, "Stopped by linesearch failure. Result may be wrong.", 3},
    {18, ERR_NO_PROGRESS, "No progress.", 2},
    {19, ERR_CHOLESKY_STOP, "Stopped by cholesky failure. Result may be wrong.", 1},
    {20, ERR_PENALTY_UPDATE,
     "Penalty parameter could not be updated, due to numerical difficulties. Result may be "
     "wrong.",
     7},
};

TEST_F(ErrorsTest, TableHas21MessagesAndResultCodes) {
    static_assert(sizeof table / sizeof table[0] == ERR_TABLE_SIZE, "21 entries");
    for (const TableRow &row : table) {
        EXPECT_EQ(row.name, row.number) << "the name of error " << row.number;
        EXPECT_STREQ(err_message(row.number), row.message) << row.number;
        EXPECT_EQ(err_result_code(row.number), row.result_code) << row.number;
    }
    EXPECT_STREQ(err_message(21), "Unknown error");
    EXPECT_STREQ(err_message(-4), "Unknown error");
}

// The raise only throws; the catch scope's report prints the message and the
// failure line and gives the row's result code (-1 for error 15).
TEST_F(ErrorsTest, ReportPrintsMessageAndFailureLineAndReturnsResultCode) {
    ps.output_level = 1;
    for (const TableRow &row : table) {
        out.pieces.clear();
        SolverError e = raise_and_catch(row.number);
        EXPECT_EQ(e.number(), row.number == 0 ? -1 : row.number);
        EXPECT_EQ(e.table_number(), row.number);
        EXPECT_STREQ(e.routine(), "test_routine");
        EXPECT_EQ(e.raises(), 1);
        EXPECT_TRUE(out.pieces.empty()) << "the raise itself printed, error " << row.number;
        EXPECT_EQ(err_report(ps, e), row.result_code) << row.number;
        ASSERT_EQ(out.pieces.size(), 2u) << row.number;
        EXPECT_EQ(out.pieces[0], std::string("MORVIK Error: \n") + row.message + "\n\n");
        EXPECT_EQ(out.pieces[1], "SELKAN failed.\n");
    }
}

TEST_F(ErrorsTest, RaiseOutsideTheTable) {
    ps.output_level = 2;
    SolverError negative = raise_and_catch(-3);
    EXPECT_EQ(negative.number(), -1); // taken as 0, delivered as -1
    EXPECT_EQ(err_report(ps, negative), 7);
    ASSERT_FALSE(out.pieces.empty());
    EXPECT_EQ(out.pieces[0], "MORVIK Error: \nUnknown error\n\n");
    out.pieces.clear();
    SolverError beyond = raise_and_catch(42);
    EXPECT_EQ(beyond.number(), 42);
    EXPECT_EQ(err_report(ps, beyond), 7);
    ASSERT_FALSE(out.pieces.empty());
    EXPECT_EQ(out.pieces[0], "MORVIK Error: \nUnknown error\n\n");
}

TEST_F(ErrorsTest, OutputLevelZeroIsSilentButStillGivesCodeAndUnwinds) {
    ps.output_level = 0;
    SolverError e = raise_and_catch(17);
    EXPECT_EQ(e.number(), 17);
    EXPECT_EQ(err_report(ps, e), 3);
    EXPECT_EQ(err_report_number(ps, 13), 6);
    EXPECT_TRUE(out.pieces.empty());
}

TEST_F(ErrorsTest, HostSwitchZeroSuppressesAllText) {
    ps.output_level = 3;
    ps.output_switch = 0;
    SolverError e = raise_and_catch(13);
    EXPECT_EQ(e.number(), 13);
    EXPECT_EQ(err_report(ps, e), 6);
    print_text(ps, "hello");
    print_error(ps, "bad");
    print_fmt(ps, "%d", 5);
    print_at(ps, 0, "level %d", 0);
    EXPECT_TRUE(out.pieces.empty());
}

TEST_F(ErrorsTest, BmiFailureLine) {
    ps.output_level = 1;
    ps.failure_line = "MORVIK failed.\n";
    err_report(ps, raise_and_catch(18));
    ASSERT_EQ(out.pieces.size(), 2u);
    EXPECT_EQ(out.pieces[0], "MORVIK Error: \nNo progress.\n\n");
    EXPECT_EQ(out.pieces[1], "MORVIK failed.\n");
}

// One print for every raise the error went through: a local scope that raises
// again (as v_mltadd's does) makes the report print the message twice.
TEST_F(ErrorsTest, ReraiseFromLocalScopePrintsOncePerRaise) {
    ps.output_level = 1;
    SolverError e = reraise_and_catch(ERR_MEMORY);
    EXPECT_EQ(e.number(), 13);
    EXPECT_STREQ(e.routine(), "outer_routine");
    EXPECT_EQ(e.raises(), 2);
    EXPECT_TRUE(out.pieces.empty());
    EXPECT_EQ(err_report(ps, e), 6);
    const std::string once = "MORVIK Error: \nCan't allocate memory.\n\nSELKAN failed.\n";
    EXPECT_EQ(out.all(), once + once);
    ASSERT_EQ(out.pieces.size(), 4u);

    // Error 0 keeps travelling as -1 through the second raise.
    out.pieces.clear();
    SolverError unknown = reraise_and_catch(ERR_UNKNOWN);
    EXPECT_EQ(unknown.number(), -1);
    EXPECT_EQ(unknown.raises(), 2);
    EXPECT_EQ(err_report(ps, unknown), 7);
    EXPECT_EQ(out.pieces.size(), 4u);

    // Silent at level 0 whatever the number of raises.
    out.pieces.clear();
    ps.output_level = 0;
    EXPECT_EQ(err_report(ps, reraise_and_catch(ERR_LINE_SEARCH)), 3);
    EXPECT_TRUE(out.pieces.empty());
}

TEST_F(ErrorsTest, RaiseWithAMessageOfItsOwn) {
    ps.output_level = 1;
    const char *text = "Could not open libmwlapack";
    try {
        err_raise_text(ERR_SIZES, "binding", text);
        ADD_FAILURE() << "err_raise_text returned";
    } catch (const SolverError &e) {
        EXPECT_EQ(e.number(), 3);
        EXPECT_STREQ(e.routine(), "binding");
        EXPECT_EQ(e.text(), text);
        EXPECT_STREQ(e.what(), text);
        EXPECT_EQ(e.raises(), 1);
        EXPECT_EQ(err_report(ps, e), 7); // the code is the table's
    }
    ASSERT_EQ(out.pieces.size(), 2u);
    EXPECT_EQ(out.pieces[0], "MORVIK Error: \nCould not open libmwlapack\n\n");
    EXPECT_EQ(out.pieces[1], "SELKAN failed.\n");

    // Number 0 travels as -1, like a table raise; the text survives a re-raise.
    out.pieces.clear();
    try {
        try {
            err_raise_text(ERR_UNKNOWN, "inner", text);
        } catch (const SolverError &inner) {
            err_reraise(inner, "outer");
        }
    } catch (const SolverError &e) {
        EXPECT_EQ(e.number(), -1);
        EXPECT_STREQ(e.what(), text);
        EXPECT_EQ(e.raises(), 2);
        EXPECT_EQ(err_report(ps, e), 7);
    }
    EXPECT_EQ(out.all(), "MORVIK Error: \nCould not open libmwlapack\n\nSELKAN failed.\n"
                         "MORVIK Error: \nCould not open libmwlapack\n\nSELKAN failed.\n");
}

// A failure that did not come through err_raise is reported as a table number.
TEST_F(ErrorsTest, ReportOfAForeignFailure) {
    ps.output_level = 1;
    EXPECT_EQ(err_report_number(ps, ERR_MEMORY), 6);
    ASSERT_EQ(out.pieces.size(), 2u);
    EXPECT_EQ(out.pieces[0], "MORVIK Error: \nCan't allocate memory.\n\n");
    EXPECT_EQ(out.pieces[1], "SELKAN failed.\n");
    out.pieces.clear();
    EXPECT_EQ(err_report_number(ps, ERR_WRONG_PARAMETERS), -1);
    EXPECT_EQ(out.all(), "MORVIK Error: \nWrong parameters.\n\nSELKAN failed.\n");
}

TEST_F(ErrorsTest, SolverErrorWhatNamesTheMessage) {
    SolverError e(-1, "r");
    EXPECT_STREQ(e.what(), "Unknown error");
    EXPECT_EQ(e.table_number(), 0);
    SolverError f(8, "r");
    EXPECT_STREQ(f.what(), "Cholesky factorization failed.");
    EXPECT_EQ(f.text(), nullptr);
}

TEST_F(ErrorsTest, PrintTextIsVerbatimAndIgnoresNull) {
    print_text(ps, "50% done\n");
    print_text(ps, nullptr);
    print_error(ps, nullptr);
    print_error(ps, "x %d\n");
    ASSERT_EQ(out.pieces.size(), 2u);
    EXPECT_EQ(out.pieces[0], "50% done\n");
    EXPECT_EQ(out.pieces[1], "MORVIK Error: x %d\n");
}

TEST_F(ErrorsTest, NullSinkPrintsToStandardOutput) {
    ps.sink = nullptr;
    testing::internal::CaptureStdout();
    print_text(ps, "line one\n");
    print_error(ps, "two\n");
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, "line one\nMORVIK Error: two\n");
}

TEST_F(ErrorsTest, MessageBufferTruncatesAtItsSize) {
    std::string big(1000, 'a');
    const char *s = msg_format(ps, "%s|%d", big.c_str(), 7);
    EXPECT_EQ(s, ps.buffer);
    EXPECT_EQ(std::strlen(s), static_cast<size_t>(MSG_BUFFER_SIZE - 1));
    EXPECT_EQ(std::string(s), big.substr(0, MSG_BUFFER_SIZE - 1));

    print_fmt(ps, "%s", big.c_str());
    ASSERT_EQ(out.pieces.size(), 1u);
    EXPECT_EQ(out.pieces[0].size(), static_cast<size_t>(MSG_BUFFER_SIZE - 1));

    EXPECT_STREQ(msg_format(ps, "%5.2f|%s", 3.14159, "x"), " 3.14|x");
}

TEST_F(ErrorsTest, MessageBufferMayBeAnArgumentOfItself) {
    msg_format(ps, "abc");
    EXPECT_STREQ(msg_format(ps, "[%s]", ps.buffer), "[abc]");
}

TEST_F(ErrorsTest, PrintAtHonoursTheOutputLevel) {
    ps.output_level = 2;
    print_at(ps, 3, "hidden %d\n", 3);
    print_at(ps, 2, "shown %d\n", 2);
    print_at(ps, 0, "always\n");
    EXPECT_EQ(out.all(), "shown 2\nalways\n");
}

// A fresh print state is what a solve starts with; two print states share nothing
// (level, failure line, buffer, sink).
TEST_F(ErrorsTest, PrintStatesAreValuesOfTheirSolve) {
    PrintState fresh;
    EXPECT_EQ(fresh.output_level, 0);
    EXPECT_STREQ(fresh.failure_line, "SELKAN failed.\n");
    EXPECT_EQ(fresh.output_switch, 1);
    EXPECT_EQ(fresh.sink, nullptr);
    EXPECT_EQ(fresh.sink_ctx, nullptr);
    EXPECT_STREQ(fresh.buffer, "");

    Capture other_out;
    PrintState other;
    other.sink = capture_sink;
    other.sink_ctx = &other_out;
    ps.output_level = 3;
    ps.failure_line = "MORVIK failed.\n";
    msg_format(ps, "first");
    msg_format(other, "second");
    EXPECT_STREQ(ps.buffer, "first");
    EXPECT_STREQ(other.buffer, "second");
    print_at(other, 1, "hidden\n"); // other's level is still 0
    print_at(ps, 3, "shown\n");
    EXPECT_TRUE(other_out.pieces.empty());
    EXPECT_EQ(out.all(), "shown\n");
    out.pieces.clear();
    other.output_level = 1;
    EXPECT_EQ(err_report(other, raise_and_catch(ERR_NO_PROGRESS)), 2);
    EXPECT_TRUE(out.pieces.empty());
    ASSERT_EQ(other_out.pieces.size(), 2u);
    EXPECT_EQ(other_out.pieces[1], "SELKAN failed.\n");
}

// ---- random source

// Reference values computed independently (arbitrary-precision arithmetic reduced
// to 32-bit two's complement) for the first draws after seeding.
const double first_draws[] = {0.846186767260631,  0.46831436570189633, 0.23691746277591094,
                              0.6569680295218565, 0.9101270334376613,  0.7334777930441675};

TEST(RandomSource, FirstDrawsMatchIndependentComputation) {
    RandState rs;
    for (double e : first_draws)
        EXPECT_DOUBLE_EQ(rand_next(rs), e); // seeds itself with 3127 on the first draw
    EXPECT_EQ(rs.seeded, 1);

    RandState seeded;
    rand_seed(seeded, 3127);
    double v[6];
    rand_fill(seeded, v, 6);
    for (int i = 0; i < 6; i++)
        EXPECT_DOUBLE_EQ(v[i], first_draws[i]);
}

TEST(RandomSource, SeedingWrapsProductsIn32Bits) {
    // The seed chain as a 32-bit machine computes it, with 64-bit arithmetic
    // reduced by hand.
    long long t = 0;
    int table[55];
    for (int i = 0; i < 55; i++) {
        long long prod = (i == 0 ? 3127LL : t) * 123413LL;
        long long wrapped = prod & 0xffffffffLL;
        if (wrapped >= 0x80000000LL)
            wrapped -= 0x100000000LL;
        t = wrapped % 2147483647LL; // C++ remainder truncates toward zero
        table[i] = static_cast<int>(t);
    }
    bool some_negative = false;
    for (int i = 0; i < 55; i++)
        some_negative = some_negative || table[i] < 0;
    EXPECT_TRUE(some_negative); // the wrap-around matters for this seed

    // Replay the generator from this table and compare with the library.
    int a = 0, b = 31;
    auto draw = [&]() {
        a = a == 54 ? 0 : a + 1;
        b = b == 54 ? 0 : b + 1;
        long long v = static_cast<long long>(table[a]) - table[b];
        v &= 0xffffffffLL;
        if (v >= 0x80000000LL)
            v -= 0x100000000LL;
        if (v < 0)
            v += 2147483647LL;
        table[a] = static_cast<int>(v);
        return static_cast<double>(v) * 4.656612875245797e-10;
    };
    for (int i = 0; i < 3025; i++)
        draw();
    RandState rs;
    rand_seed(rs, 3127);
    for (int i = 0; i < 100; i++)
        ASSERT_DOUBLE_EQ(rand_next(rs), draw()) << "draw " << i;
}

TEST(RandomSource, DrawsStayInUnitIntervalAndContinueAcrossCalls) {
    RandState rs;
    double first = rand_next(rs);
    double second = rand_next(rs);
    RandState again;
    rand_next(again);
    // No reseeding between draws: the second draw continues the sequence.
    EXPECT_EQ(rand_next(again), second);
    EXPECT_NE(first, second);
    for (int i = 0; i < 10000; i++) {
        double v = rand_next(again);
        ASSERT_GE(v, 0.0);
        ASSERT_LE(v, 1.0);
    }
}

// Each solve draws from its own source: draws, seeding and filling through one
// RandState leave another where it was.
TEST(RandomSource, TwoRandStatesAreIndependent) {
    RandState a, b;
    for (int i = 0; i < 1000; i++)
        rand_next(a);
    EXPECT_EQ(b.seeded, 0);
    EXPECT_DOUBLE_EQ(rand_next(b), first_draws[0]);

    // Interleaved draws give each source the sequence it gives alone.
    RandState c, d;
    std::vector<double> from_c, from_d;
    for (int i = 0; i < 6; i++) {
        from_c.push_back(rand_next(c));
        from_d.push_back(rand_next(d));
        rand_next(d); // d runs ahead two draws at a time
    }
    for (int i = 0; i < 6; i++)
        EXPECT_DOUBLE_EQ(from_c[i], first_draws[i]);
    for (int i = 0; i < 3; i++)
        EXPECT_DOUBLE_EQ(from_d[i], first_draws[2 * i]);

    // Seeding one source differently does not touch the other.
    RandState e, f;
    rand_seed(e, 3127);
    rand_seed(f, 99);
    double filled[6];
    rand_fill(f, filled, 6);
    for (int i = 0; i < 6; i++)
        EXPECT_DOUBLE_EQ(rand_next(e), first_draws[i]);
    EXPECT_NE(filled[0], first_draws[0]);
}

// ---- clock

TEST(Clock, MillisecondTicksNeverDecrease) {
    double last = clock_seconds();
    EXPECT_GE(last, 0.0);
    for (int i = 0; i < 1000; i++) {
        double now = clock_seconds();
        ASSERT_GE(now, last);
        double ms = now * 1000.0;
        ASSERT_NEAR(ms, std::round(ms), 1e-6);
        last = now;
    }
}

} // namespace
