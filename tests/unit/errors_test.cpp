// Error table, err_raise, print routines, message buffer, random source, clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "linalg/errors.h"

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

class ErrorsTest : public ::testing::Test {
protected:
    Capture out;
    void SetUp() override {
        print_state_reset();
        error_state_reset();
        PrintState &ps = print_state();
        ps.output_switch = 1;
        ps.sink = capture_sink;
        ps.sink_ctx = &out;
    }
    void TearDown() override {
        PrintState &ps = print_state();
        ps.sink = nullptr;
        ps.sink_ctx = nullptr;
        ps.output_switch = 1;
        print_state_reset();
        error_state_reset();
    }
    // Raises `number` and returns the number the catch scope receives.
    static int raise_and_catch(int number) {
        try {
            ERR_RAISE(number, "test_routine");
        } catch (const SolverError &e) {
            EXPECT_STREQ(e.routine(), "test_routine");
            return e.number();
        }
        return 12345; // not reached
    }
};

struct TableRow {
    int number;
    const char *message;
    int result_code; // -1: unchanged
};

const TableRow table[] = {
    {0, "Unknown error", 7},
    {1, "Can't do operation in situ for non-square matrix.", 7},
    {2, "Can't do operation in situ.", 7},
    {3, "Sizes of objects don't match.", 7},
    {4, "Index out of bounds.", 7},
    {5, "NULL objects passed.", 7},
    {6, "Negative argument.", 7},
    {7, "Structure of sparse hessian changed.", 7},
    {8, "Cholesky factorization failed.", 7},
    {9, "There is an empty column in the matrix.", 7},
    {10, "Reordering failed.", 7},
    {11, "Symbolic factorization failed.", 7},
    {12, "Block factorization failed.", 7},
    {13, "Can't allocate memory.", 6},
    {14, "Reallocation of structure failed.", 6},
    {15, "Wrong parameters.", -1},
    {16, "Stopped by iterations counter. Result may be wrong.", 4},
    {17, "Stopped by linesearch failure. Result may be wrong.", 3},
    {18, "No progress.", 2},
    {19, "Stopped by cholesky failure. Result may be wrong.", 1},
    {20, "Penalty parameter could not be updated, due to numerical difficulties. Result may be "
         "wrong.",
     7},
};

TEST_F(ErrorsTest, TableHas21MessagesAndResultCodes) {
    static_assert(sizeof table / sizeof table[0] == ERR_TABLE_SIZE, "21 entries");
    for (const TableRow &row : table) {
        EXPECT_STREQ(err_message(row.number), row.message) << row.number;
        EXPECT_EQ(err_result_code(row.number), row.result_code) << row.number;
    }
    EXPECT_STREQ(err_message(21), "Unknown error");
    EXPECT_STREQ(err_message(-4), "Unknown error");
}

TEST_F(ErrorsTest, RaisePrintsMessageAndFailureLineAndSetsResultCode) {
    for (const TableRow &row : table) {
        out.pieces.clear();
        print_state().output_level = 1;
        error_state().result_code = 99;
        int got = raise_and_catch(row.number);
        EXPECT_EQ(got, row.number == 0 ? -1 : row.number);
        ASSERT_EQ(out.pieces.size(), 2u) << row.number;
        EXPECT_EQ(out.pieces[0], std::string("MORVIK Error: \n") + row.message + "\n\n");
        EXPECT_EQ(out.pieces[1], "SELKAN failed.\n");
        EXPECT_EQ(error_state().result_code, row.result_code < 0 ? 99 : row.result_code)
            << row.number;
    }
}

TEST_F(ErrorsTest, RaiseOutsideTheTable) {
    print_state().output_level = 2;
    EXPECT_EQ(raise_and_catch(-3), -1); // taken as 0, delivered as -1
    EXPECT_EQ(out.pieces[0], "MORVIK Error: \nUnknown error\n\n");
    out.pieces.clear();
    EXPECT_EQ(raise_and_catch(42), 42);
    EXPECT_EQ(out.pieces[0], "MORVIK Error: \nUnknown error\n\n");
    EXPECT_EQ(error_state().result_code, 7);
}

TEST_F(ErrorsTest, OutputLevelZeroIsSilentButStillSetsCodeAndUnwinds) {
    print_state().output_level = 0;
    EXPECT_EQ(raise_and_catch(17), 17);
    EXPECT_TRUE(out.pieces.empty());
    EXPECT_EQ(error_state().result_code, 3);
}

TEST_F(ErrorsTest, HostSwitchZeroSuppressesAllText) {
    print_state().output_level = 3;
    print_state().output_switch = 0;
    EXPECT_EQ(raise_and_catch(13), 13);
    print_text("hello");
    print_error("bad");
    print_fmt("%d", 5);
    EXPECT_TRUE(out.pieces.empty());
    EXPECT_EQ(error_state().result_code, 6);
}

TEST_F(ErrorsTest, BmiFailureLine) {
    print_state().output_level = 1;
    print_state().failure_line = "MORVIK failed.\n";
    raise_and_catch(18);
    ASSERT_EQ(out.pieces.size(), 2u);
    EXPECT_EQ(out.pieces[0], "MORVIK Error: \nNo progress.\n\n");
    EXPECT_EQ(out.pieces[1], "MORVIK failed.\n");
}

TEST_F(ErrorsTest, ErrSetModeReturnsPrevious) {
    EXPECT_EQ(err_set_mode(ERR_MODE_JUMP), ERR_MODE_DEFAULT);
    EXPECT_EQ(err_set_mode(ERR_MODE_DEFAULT), ERR_MODE_JUMP);
    EXPECT_EQ(error_state().mode, ERR_MODE_DEFAULT);
}

TEST_F(ErrorsTest, SolverErrorWhatNamesTheMessage) {
    SolverError e(-1, "r");
    EXPECT_STREQ(e.what(), "Unknown error");
    SolverError f(8, "r");
    EXPECT_STREQ(f.what(), "Cholesky factorization failed.");
}

TEST_F(ErrorsTest, PrintTextIsVerbatimAndIgnoresNull) {
    print_text("50% done\n");
    print_text(nullptr);
    print_error(nullptr);
    print_error("x %d\n");
    ASSERT_EQ(out.pieces.size(), 2u);
    EXPECT_EQ(out.pieces[0], "50% done\n");
    EXPECT_EQ(out.pieces[1], "MORVIK Error: x %d\n");
}

TEST_F(ErrorsTest, NullSinkPrintsToStandardOutput) {
    print_state().sink = nullptr;
    testing::internal::CaptureStdout();
    print_text("line one\n");
    print_error("two\n");
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, "line one\nMORVIK Error: two\n");
}

TEST_F(ErrorsTest, MessageBufferTruncatesAtItsSize) {
    std::string big(1000, 'a');
    const char *s = msg_format("%s|%d", big.c_str(), 7);
    EXPECT_EQ(s, print_state().buffer);
    EXPECT_EQ(std::strlen(s), static_cast<size_t>(MSG_BUFFER_SIZE - 1));
    EXPECT_EQ(std::string(s), big.substr(0, MSG_BUFFER_SIZE - 1));

    print_fmt("%s", big.c_str());
    ASSERT_EQ(out.pieces.size(), 1u);
    EXPECT_EQ(out.pieces[0].size(), static_cast<size_t>(MSG_BUFFER_SIZE - 1));

    EXPECT_STREQ(msg_format("%5.2f|%s", 3.14159, "x"), " 3.14|x");
}

TEST_F(ErrorsTest, MessageBufferMayBeAnArgumentOfItself) {
    msg_format("abc");
    EXPECT_STREQ(msg_format("[%s]", print_state().buffer), "[abc]");
}

TEST_F(ErrorsTest, PrintAtHonoursTheOutputLevel) {
    print_state().output_level = 2;
    print_at(3, "hidden %d\n", 3);
    print_at(2, "shown %d\n", 2);
    print_at(0, "always\n");
    EXPECT_EQ(out.all(), "shown 2\nalways\n");
}

TEST_F(ErrorsTest, PrintStateResetKeepsHostSide) {
    print_state().output_level = 3;
    print_state().failure_line = "MORVIK failed.\n";
    print_state_reset();
    EXPECT_EQ(print_state().output_level, 0);
    EXPECT_STREQ(print_state().failure_line, "SELKAN failed.\n");
    EXPECT_EQ(print_state().sink, capture_sink);
    EXPECT_EQ(print_state().output_switch, 1);
}

// ---- random source

// Reference values computed independently (arbitrary-precision arithmetic reduced
// to 32-bit two's complement) for the first draws after seeding.
TEST(RandomSource, FirstDrawsMatchIndependentComputation) {
    const double expect[] = {0.846186767260631,  0.46831436570189633, 0.23691746277591094,
                             0.6569680295218565, 0.9101270334376613,  0.7334777930441675};
    rand_state_reset();
    for (double e : expect)
        EXPECT_DOUBLE_EQ(rand_next(), e); // seeds itself with 3127 on the first draw
    EXPECT_EQ(rand_state().seeded, 1);

    rand_state_reset();
    rand_seed(3127);
    double v[6];
    rand_fill(v, 6);
    for (int i = 0; i < 6; i++)
        EXPECT_DOUBLE_EQ(v[i], expect[i]);
}

TEST(RandomSource, SeedingWrapsProductsIn32Bits) {
    // The seed chain as a 32-bit machine computes it, with 64-bit arithmetic
    // reduced by hand.
    rand_state_reset();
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
    rand_seed(3127);
    for (int i = 0; i < 100; i++)
        ASSERT_DOUBLE_EQ(rand_next(), draw()) << "draw " << i;
}

TEST(RandomSource, DrawsStayInUnitIntervalAndContinueAcrossCalls) {
    rand_state_reset();
    double first = rand_next();
    double second = rand_next();
    rand_state_reset();
    rand_next();
    // No reseeding between draws: the second draw continues the sequence.
    EXPECT_EQ(rand_next(), second);
    EXPECT_NE(first, second);
    for (int i = 0; i < 10000; i++) {
        double v = rand_next();
        ASSERT_GE(v, 0.0);
        ASSERT_LE(v, 1.0);
    }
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
