// End-to-end tests of the command line and of the C example: the programs are run as a
// user runs them; exit status, summary, solution file and JSON are checked against the
// known answers of the bundled examples (not against the solver's own figures). The
// answer check is followed through to the exit status, and every problem of tests/data
// is run to see that it is classified.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The build compiles these paths in. kExamples has to be absolute, because run() changes into the
// test directory before it starts a program and a relative path would then point elsewhere.
const std::string kBin = SELKAN_BIN;
const std::string kExamples = EXAMPLES_DIR;
// The Lovasz number theta of the five-cycle; the primal objective, x_0 and the sum of all entries
// of the multiplier are each compared with it.
const double kSqrt5 = 2.23606797749979;

// Outcome of one run. status stays -1 when popen fails or the shell does not exit normally, so
// such a run cannot pass for any exit status the tests expect.
struct Exec {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string instead of an error. parse_solution then
// fails at its first line and json_value returns "", so a missing output file shows up as a failed
// check.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// stat follows symbolic links, so a link whose target is gone counts as absent. The test with
// planted links uses lstat because it has to see the link itself.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A fresh working directory per test, so that x.dat and u.dat land there.
class Cli : public ::testing::Test {
protected:
    // mkdtemp overwrites the six X characters in place, which is why the template is copied into a
    // writable buffer with its own terminating zero. A fatal failure here keeps the test body from
    // running.
    void SetUp() override {
        std::string templ = ::testing::TempDir() + "selkan_cli_XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // args goes into the shell command unescaped. Callers therefore quote paths themselves, and
    // they can also pass redirections, as the standard input test does with "<". Relative output
    // names such as sol.txt land in dir_ because of the leading cd.
    Exec run(const std::string &args, const std::string &program = kBin) const {
        // popen captures only standard output, so standard error is sent to a file in the test
        // directory; every call overwrites it.
        std::string err = path("stderr.txt");
        std::string cmd = "cd '" + dir_ + "' && " + program + " " + args + " 2>'" + err + "'";
        Exec r;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return r;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        // pclose comes after the pipe has been read to its end and waits for the shell to finish,
        // so the error file is complete when it is read below. Its value is in wait() form and
        // needs the macros to yield an exit status.
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.err = slurp(err);
        return r;
    }

    std::string dir_;
};

// One multiplier line of the solution file: block number, row and column, all counted from 1, then
// the value. The tests expect the upper triangle only, i <= j.
struct Entry {
    int block, i, j;
    double v;
};

// What parse_solution collects. The NaN and -1 defaults match no expected value, so a field that
// was never filled fails its comparison.
struct Solution {
    int result = -1;
    double objective = std::nan("");
    std::vector<double> x;
    std::vector<Entry> multipliers;
    double accuracy = std::nan("");
    std::vector<double> dimacs;
    std::string cls;
};

// Reads the documented solution-file format; false when it does not follow it.
bool parse_solution(const std::string &file, Solution &s) {
    // The sections must come in a fixed order: result, objective, x, multipliers, accuracy,
    // dimacs, class. On failure s keeps whatever was read so far, so it is only meaningful after a
    // true return.
    std::istringstream in(slurp(file));
    std::string line, word;
    // Loads the next line that is neither blank nor a # comment into ls and returns false at the
    // end of the file. clear() is needed because reading the previous line to its end leaves the
    // stream in a state where further extraction fails, and str() does not reset that.
    auto next = [&](std::istringstream &ls) {
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            ls.clear();
            ls.str(line);
            return true;
        }
        return false;
    };
    std::istringstream ls;
    if (!next(ls) || !(ls >> word >> s.result) || word != "result") return false;
    if (!next(ls) || !(ls >> word) || word != "objective") return false;
    // Read as a word and converted by strtod, which accepts "nan"; extracting a double from the
    // stream would fail on it. The dimacs values are read the same way.
    std::string obj;
    ls >> obj;
    s.objective = std::strtod(obj.c_str(), nullptr);
    // The count on the header line says how many lines follow. With "x 0" the loop does not run,
    // so a solution file without results still parses. With too few lines the next keyword line
    // fails to convert to a number and the file is refused.
    size_t n = 0;
    if (!next(ls) || !(ls >> word >> n) || word != "x") return false;
    for (size_t k = 0; k < n; ++k) {
        double v;
        if (!next(ls) || !(ls >> v)) return false;
        s.x.push_back(v);
    }
    if (!next(ls) || !(ls >> word >> n) || word != "multipliers") return false;
    for (size_t k = 0; k < n; ++k) {
        Entry e;
        if (!next(ls) || !(ls >> e.block >> e.i >> e.j >> e.v)) return false;
        s.multipliers.push_back(e);
    }
    // The answer check: the target, six measures ("nan" without results), the class.
    if (!next(ls) || !(ls >> word >> s.accuracy) || word != "accuracy") return false;
    if (!next(ls) || !(ls >> word) || word != "dimacs") return false;
    while (ls >> word) s.dimacs.push_back(std::strtod(word.c_str(), nullptr));
    // Exactly six measures are required, also for a run without results, where each of them is
    // written as nan.
    if (s.dimacs.size() != 6) return false;
    if (!next(ls) || !(ls >> word) || word != "class") return false;
    // The class may hold a space, as in "reduced accuracy", so the rest of the line is taken after
    // skipping the blanks in front of it.
    std::getline(ls >> std::ws, s.cls);
    // Any further content line after the class makes the file invalid.
    return !next(ls);
}

// Smallest eigenvalue bound: Y + shift*I must admit a Cholesky factorization.
bool cholesky_ok(std::vector<double> a, int n, double shift) {
    // Adding shift to the diagonal raises every eigenvalue by shift. With shift 1e-6 a matrix with
    // eigenvalue 0 still factorizes, while one with eigenvalue -1e-5 does not.
    for (int k = 0; k < n; ++k) a[k * n + k] += shift;
    for (int j = 0; j < n; ++j) {
        // The matrix is row-major, and the factor overwrites the lower triangle of the local copy,
        // column by column. d is the pivot left after subtracting the squares already computed in
        // row j. A pivot that is not positive means the shifted matrix is not positive definite,
        // and the test must come before the square root.
        double d = a[j * n + j];
        for (int k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
        if (d <= 0) return false;
        d = std::sqrt(d);
        a[j * n + j] = d;
        for (int i = j + 1; i < n; ++i) {
            double s = a[i * n + j];
            for (int k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
            a[i * n + j] = s / d;
        }
    }
    return true;
}

// The pentagon: x_0 = theta = sqrt(5); the multiplier is SDPA's dual Y with tr Y = 1,
// Y_ij = 0 on the five edges, Y positive semidefinite and sum of all entries sqrt(5).
void expect_pentagon_solution(const Solution &s) {
    EXPECT_EQ(s.result, 0);
    EXPECT_NEAR(s.objective, kSqrt5, 1e-6);
    ASSERT_EQ(s.x.size(), 6u);
    EXPECT_NEAR(s.x[0], kSqrt5, 1e-6);
    // 15 = 5*6/2, the upper triangle of a 5x5 block with its diagonal, zeros included.
    ASSERT_EQ(s.multipliers.size(), 15u);
    std::vector<double> y(25, 0.0);
    for (const Entry &e : s.multipliers) {
        // Both checks are fatal because the indices address y just below; a bad one would write
        // outside its 25 elements.
        ASSERT_EQ(e.block, 1);
        ASSERT_TRUE(e.i >= 1 && e.i <= e.j && e.j <= 5);
        // Mirrors the entry into both triangles of the 0-based row-major matrix. Entry (2,5), for
        // example, goes to y[9] and y[21].
        y[(e.i - 1) * 5 + (e.j - 1)] = y[(e.j - 1) * 5 + (e.i - 1)] = e.v;
    }
    double trace = 0, total = 0;
    for (int i = 0; i < 5; ++i) {
        trace += y[i * 5 + i];
        for (int j = 0; j < 5; ++j) total += y[i * 5 + j];
    }
    EXPECT_NEAR(trace, 1.0, 1e-6);
    EXPECT_NEAR(total, kSqrt5, 1e-5);
    const int edges[5][2] = {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {1, 5}};
    for (const auto &e : edges) EXPECT_NEAR(y[(e[0] - 1) * 5 + (e[1] - 1)], 0.0, 1e-6);
    // The optimal Y may have zero eigenvalues, which rounding can push slightly below zero; the
    // shift of 1e-6 allows for that.
    EXPECT_TRUE(cholesky_ok(y, 5, 1e-6));
}

TEST_F(Cli, PentagonSolvesToSqrt5WithReportSummaryAndSolutionFile) {
    Exec r = run("'" + kExamples + "/pentagon.dat-s' sol.txt");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("SELKAN"), std::string::npos) << "solver report missing:\n" << r.out;
    EXPECT_NE(r.out.find("selkan: result 0 (success)"), std::string::npos) << r.out;
    // Only the leading digits are compared, so the test does not depend on how many digits the
    // summary prints.
    EXPECT_NE(r.out.find("  objective         2.236067"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  iterations        outer "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  time              "), std::string::npos) << r.out;
    Solution s;
    ASSERT_TRUE(parse_solution(path("sol.txt"), s)) << slurp(path("sol.txt"));
    expect_pentagon_solution(s);
}

TEST_F(Cli, DenseFormatAndStandardInputGiveTheSameAnswer) {
    Exec r = run("-q '" + kExamples + "/pentagon.dat' dense.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ""); // quiet: neither report nor summary
    Solution s;
    ASSERT_TRUE(parse_solution(path("dense.txt"), s));
    expect_pentagon_solution(s);

    // The "-" stands for standard input, which the shell redirects from the sparse file.
    r = run("-q - stdin.txt < '" + kExamples + "/pentagon.dat-s'");
    EXPECT_EQ(r.status, 0) << r.err;
    Solution t;
    ASSERT_TRUE(parse_solution(path("stdin.txt"), t));
    expect_pentagon_solution(t);
}

// Pulls the numbers of a JSON array "key": [ ... ] (flat or nested) out of the text.
std::vector<double> json_numbers(const std::string &text, const std::string &key) {
    std::vector<double> out;
    // The search includes the quotes, the colon, one space and the bracket, so it depends on the
    // exact spacing of the JSON writer. A missing key or a value that is not an array gives an
    // empty vector.
    size_t k = text.find("\"" + key + "\": [");
    if (k == std::string::npos) return out;
    k = text.find('[', k);
    int depth = 0;
    std::string num;
    for (; k < text.size(); ++k) {
        char ch = text[k];
        if (ch == '[') ++depth;
        // Each separator ends the number collected so far. A comma followed by a space would give
        // an empty one, which is dropped. Nested arrays come out flattened: [[1, 1, 1, 0.25], [1,
        // 1, 2, -0.5]] becomes eight numbers.
        if (ch == ']' || ch == ',' || ch == '[' || ch == ' ' || ch == '\n') {
            if (!num.empty()) out.push_back(std::strtod(num.c_str(), nullptr));
            num.clear();
            // The number before a closing bracket is stored first; the scan stops only when the
            // outermost array closes, so inner brackets do not cut the list short.
            if (ch == ']' && --depth == 0) break;
        } else {
            num += ch;
        }
    }
    return out;
}

TEST_F(Cli, HyperbolaMultipliersAndJson) {
    Exec r = run("--output-level 0 '" + kExamples + "/hyperbola.dat-s' sol.txt --json out.json");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Solution s;
    ASSERT_TRUE(parse_solution(path("sol.txt"), s));
    EXPECT_EQ(s.result, 0);
    EXPECT_NEAR(s.objective, 2.5, 1e-6);
    ASSERT_EQ(s.x.size(), 2u);
    EXPECT_NEAR(s.x[0], 2.0, 1e-6);
    EXPECT_NEAR(s.x[1], 0.5, 1e-6);
    // Block 1 (2x2): Y = [0.25 -0.5; -0.5 1]; block 2 (diagonal, x1 >= 2): 0.75.
    ASSERT_EQ(s.multipliers.size(), 4u);
    // Three entries for the upper triangle of the 2x2 block and one for the diagonal block, in the
    // order the file must list them.
    const Entry want[] = {{1, 1, 1, 0.25}, {1, 1, 2, -0.5}, {1, 2, 2, 1.0}, {2, 1, 1, 0.75}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(s.multipliers[k].block, want[k].block);
        EXPECT_EQ(s.multipliers[k].i, want[k].i);
        EXPECT_EQ(s.multipliers[k].j, want[k].j);
        EXPECT_NEAR(s.multipliers[k].v, want[k].v, 1e-5) << "entry " << k;
    }

    std::string json = slurp(path("out.json"));
    EXPECT_NE(json.find("\"result_code\": 0,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"exit_status\": 0,"), std::string::npos) << json;
    std::vector<double> x = json_numbers(json, "x");
    ASSERT_EQ(x.size(), 2u) << json;
    // Both files must print enough digits for the value to read back as practically the same
    // double.
    EXPECT_DOUBLE_EQ(x[0], s.x[0]);
    EXPECT_DOUBLE_EQ(x[1], s.x[1]);
    std::vector<double> ir = json_numbers(json, "iresults");
    ASSERT_EQ(ir.size(), 4u);
    EXPECT_GE(ir[0], 1);
    EXPECT_GE(ir[1], ir[0]);
    EXPECT_EQ(json_numbers(json, "fresults").size(), 5u);
    // Four multipliers of four numbers each: block, row, column and value, flattened by
    // json_numbers.
    EXPECT_EQ(json_numbers(json, "multipliers").size(), 16u);
}

TEST_F(Cli, SolverResultCodesBecomeExitStatus) {
    // One outer iteration cannot finish: result code 4, results still written.
    Exec r = run("-q --max-outer 1 '" + kExamples + "/pentagon.dat-s' sol.txt --json r.json");
    // 10 + result code 4, the status of a failed answer.
    EXPECT_EQ(r.status, 14) << r.err;
    Solution s;
    ASSERT_TRUE(parse_solution(path("sol.txt"), s));
    EXPECT_EQ(s.result, 4);
    EXPECT_EQ(s.x.size(), 6u);
    EXPECT_NE(slurp(path("r.json")).find("\"exit_status\": 14,"), std::string::npos);

    // The raw vector goes to the solver unchecked; an invalid preconditioner is code 5.
    r = run("--ioptions 1,50,100,0,0,0,0,0,0,5 '" + kExamples + "/pentagon.dat-s' sol5.txt");
    EXPECT_EQ(r.status, 15) << r.out << r.err;
    EXPECT_NE(r.out.find("selkan: result 5 (invalid ioptions)"), std::string::npos) << r.out;
    Solution t;
    ASSERT_TRUE(parse_solution(path("sol5.txt"), t));
    EXPECT_EQ(t.result, 5);
    // A run without results still writes a complete solution file, with an x count of 0, so
    // parsing succeeds and the vector is empty.
    EXPECT_TRUE(t.x.empty());
}

// A run that ends by the give-up rule of the error measures is a success only while its
// own measures are within 1e-3: hinf7 gives up with err1 near 1 and ends with result 2
// ("no progress"), its results written and classed failed (exit status 12); hinf1 gives
// up within that bound and stays a success of reduced accuracy (exit status 20).
TEST_F(Cli, GivingUpFarFromTheAnswerIsNoSuccess) {
    struct Case {
        const char *name;
        int result;
        const char *cls;
        int status;
    };
    for (const Case &c : {Case{"hinf7", 2, "failed", 12}, Case{"hinf1", 0, "reduced accuracy", 20}}) {
        SCOPED_TRACE(c.name);
        Exec r = run(std::string("--output-level 1 '") + TEST_DATA_DIR + "/" + c.name +
                     ".dat-s' sol.txt --json r.json");
        EXPECT_NE(r.out.find("GAVE UP"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        Solution s;
        ASSERT_TRUE(parse_solution(path("sol.txt"), s)) << slurp(path("sol.txt"));
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.cls, c.cls);
        EXPECT_EQ(s.x.size(), 13u);
    }
}

// The value of a one-line JSON key: a string without its quotes, or the literal text
// (a number, null); "" when the key is missing.
std::string json_value(const std::string &text, const std::string &key) {
    size_t k = text.find("\"" + key + "\": ");
    if (k == std::string::npos) return "";
    // Skips the key with its two quotes, the colon and the space: 5 + 4 = 9 characters for
    // "class".
    k += key.size() + 4;
    // A string ends at the next quote and escapes are not interpreted, so this suits only values
    // that contain no quote. Other values end at a comma or at the end of the line.
    if (text[k] == '"') return text.substr(k + 1, text.find('"', k + 1) - k - 1);
    return text.substr(k, text.find_first_of(",\n", k) - k);
}

// The exit status the documented table gives a class and a result code.
int status_of_class(const std::string &cls, int result) {
    // An optimal answer gives 0 whatever the result code. Otherwise the code is added to a base:
    // reduced accuracy with result 0 gives 20, failed with result 4 gives 14.
    if (cls == "optimal") return 0;
    if (cls == "reduced accuracy") return 20 + result;
    return 10 + result;
}

// The measures that miss a bound (1-based), by the documented rule |err| <= bound.
std::vector<double> missing(const std::vector<double> &err, double bound) {
    // The comparison below is negated so that a NaN measure counts as missing its bound; a plain
    // "greater than" would let it through. The indices are stored as doubles so that the list
    // compares directly with what json_numbers returns for "missed".
    std::vector<double> out;
    for (size_t k = 0; k < err.size(); ++k)
        if (!(std::fabs(err[k]) <= bound)) out.push_back(static_cast<double>(k + 1));
    return out;
}

// The solution file and the JSON record of one run tell the same answer check, and the
// class follows from the measures by the documented rule.
void expect_consistent_check(const Solution &s, const std::string &json, int status) {
    EXPECT_EQ(json_value(json, "class"), s.cls);
    EXPECT_EQ(json_value(json, "exit_status"), std::to_string(status));
    EXPECT_EQ(status, status_of_class(s.cls, s.result)) << s.cls << ", result " << s.result;
    // Compared exactly, as are the measures below: both files must print numbers that read back as
    // the same double.
    EXPECT_EQ(std::strtod(json_value(json, "accuracy").c_str(), nullptr), s.accuracy);
    std::vector<double> missed = json_numbers(json, "missed");
    // From result 5 on there are no results. The JSON record then holds null instead of an array,
    // the solution file holds six nan, and no measure is listed as missed.
    if (s.result >= 5) { // no results: nothing to measure
        EXPECT_EQ(s.cls, "failed");
        EXPECT_EQ(json_value(json, "dimacs"), "null");
        for (double e : s.dimacs) EXPECT_TRUE(std::isnan(e));
        EXPECT_TRUE(missed.empty());
        return;
    }
    std::vector<double> dimacs = json_numbers(json, "dimacs");
    ASSERT_EQ(dimacs.size(), 6u) << json;
    for (int k = 0; k < 6; ++k) EXPECT_EQ(dimacs[k], s.dimacs[k]) << "err" << k + 1;
    if (s.cls == "optimal") {
        EXPECT_TRUE(missing(s.dimacs, s.accuracy).empty());
        EXPECT_TRUE(missed.empty());
    } else if (s.cls == "reduced accuracy") {
        // Reduced accuracy means that every measure is within 1e-3 but at least one misses the
        // target. With target 1e-6, a largest measure of 2e-4 falls here and one of 5e-3 is
        // failed.
        EXPECT_TRUE(missing(s.dimacs, 1e-3).empty());
        EXPECT_FALSE(missing(s.dimacs, s.accuracy).empty());
        EXPECT_EQ(missed, missing(s.dimacs, s.accuracy));
    } else {
        EXPECT_EQ(s.cls, "failed");
        EXPECT_FALSE(missing(s.dimacs, 1e-3).empty());
        // For a failed answer the list names the measures above 1e-3, not those above the target;
        // one that lies between the two bounds is left out.
        EXPECT_EQ(missed, missing(s.dimacs, 1e-3));
    }
}

// One run of the pentagon with the exit status, result code, class and summary text it must
// produce. answer is only a prefix, since the measures printed after it vary.
struct ClassRun {
    const char *args; // before the pentagon example
    int status;
    int result;
    const char *cls;
    const char *answer; // start of the summary's answer line
};

// The pentagon solves to about 1e-10 in every measure; a target of 1e-14 cannot be met,
// three outer iterations leave it far from the optimum, and an invalid preconditioner
// gives no results at all.
const ClassRun kClassRuns[] = {
    {"", 0, 0, "optimal", "optimal (all DIMACS errors <= 1e-06)"},
    {"--accuracy 1e-14", 20, 0, "reduced accuracy", "reduced accuracy (err"},
    {"--max-outer 3", 14, 4, "failed", "failed (err"},
    {"--ioptions 1,50,100,0,0,0,0,0,0,5", 15, 5, "failed", "failed (no results)"},
};

TEST_F(Cli, AnswerClassDecidesTheExitStatus) {
    for (const ClassRun &c : kClassRuns) {
        SCOPED_TRACE(c.args);
        Exec r = run(std::string("--output-level 0 ") + c.args + " '" + kExamples +
                     "/pentagon.dat-s' sol.txt --json r.json");
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // The leading newline ties the match to the start of a summary line.
        EXPECT_NE(r.out.find(std::string("\n  answer            ") + c.answer), std::string::npos)
            << r.out;
        // Compares two truth values: the line of DIMACS errors must be absent exactly when the run
        // has no results.
        EXPECT_EQ(r.out.find("  DIMACS errors     err1 ") == std::string::npos, c.result >= 5)
            << r.out;
        Solution s;
        ASSERT_TRUE(parse_solution(path("sol.txt"), s)) << slurp(path("sol.txt"));
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.cls, c.cls);
        std::string json = slurp(path("r.json"));
        expect_consistent_check(s, json, r.status);
        if (c.status == 0) {
            // Only the row without extra options exits with 0, so this checks the default target.
            EXPECT_EQ(s.accuracy, 1e-6);
            // The dual value <F_0,Y> of the check is theta(C5) too.
            EXPECT_NEAR(std::strtod(json_value(json, "dual_objective").c_str(), nullptr), kSqrt5,
                        1e-6);
        }
    }
}

TEST_F(Cli, WritesXAndUFilesOnRequest) {
    Exec r = run("-q --write-x --write-u '" + kExamples + "/hyperbola.dat-s'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(path("x.dat")));
    EXPECT_TRUE(exists(path("u.dat")));
    EXPECT_FALSE(slurp(path("x.dat")).empty());
}

// x.dat and u.dat replace links planted under their names; what the links point to
// stays as it was.
TEST_F(Cli, PlantedLinksAtXAndUFilesAreNotFollowed) {
    {
        std::ofstream out(path("victim"));
        out << "keep\n";
    }
    ASSERT_EQ(symlink(path("victim").c_str(), path("x.dat").c_str()), 0);
    ASSERT_EQ(symlink(path("victim").c_str(), path("u.dat").c_str()), 0);
    Exec r = run("-q --write-x --write-u '" + kExamples + "/hyperbola.dat-s'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(path("victim")), "keep\n");
    struct stat st;
    // lstat looks at the name itself. stat would follow a surviving link and report the regular
    // file behind it, so the check would pass wrongly.
    ASSERT_EQ(lstat(path("x.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat(path("u.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // rfind with position 0 can match only at the start, which makes it a prefix test; an empty
    // file would fail it too.
    EXPECT_EQ(slurp(path("x.dat")).rfind("   1 ", 0), 0u);
}

// One bad call. needle must occur somewhere in the single error line.
struct ErrorCase {
    const char *args; // {P} is replaced by the pentagon example, {D} by the test directory
    int status;
    const char *needle;
};

const ErrorCase kErrors[] = {
    {"", 64, "no problem file given"},
    {"--bogus {P}", 64, "unknown option '--bogus'"},
    {"-x {P}", 64, "unknown option '-x'"},
    {"--max-outer abc {P}", 64, "option --max-outer: 'abc' is not an integer"},
    {"--output-level 7 {P}", 64, "option --output-level: 7 is outside 0..3"},
    {"--hessian fancy {P}", 64, "is not one of auto|dense|sparse"},
    {"--precond=9 {P}", 64, "is not one of none|diag|lbfgs|ainv|sgs"},
    {"--alpha nan {P}", 64, "option --alpha: 'nan' is not a finite number"},
    {"--pbm-eps 1e-7x {P}", 64, "is not a finite number"},
    {"--ioptions 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16 {P}", 64, "at most 15 entries, found 16"},
    {"--ioptions 1,,3 {P}", 64, "entry 2 '' is not an integer"},
    {"--foptions 1,x {P}", 64, "entry 2 'x' is not a finite number"},
    {"--write-x=1 {P}", 64, "option --write-x takes no value"},
    {"--no-dimacs=1 {P}", 64, "option --no-dimacs takes no value"},
    {"--library-defaults=1 {P}", 64, "option --library-defaults takes no value"},
    // only flags have a negation
    {"--no-max-outer 5 {P}", 64, "unknown option '--no-max-outer'"},
    {"--no-json x.json {P}", 64, "unknown option '--no-json'"},
    {"--no-no-dimacs {P}", 64, "unknown option '--no-no-dimacs'"},
    {"{P} --max-outer", 64, "option --max-outer needs N"},
    {"{P} a.txt b.txt", 64, "too many arguments: 'b.txt'"},
    {"/nonexistent/problem.dat-s", 66, "cannot open '/nonexistent/problem.dat-s'"},
    {"{D}", 66, "is a directory"},
    {"{D}/broken.dat-s", 65, "broken.dat-s: line 5: entry (2,1) below the diagonal"},
    // m + 1 overflows for this order; the reader used to let it through and the command
    // line then zero-filled gigabytes before running out of memory.
    {"{D}/huge_block.dat-s", 65, "huge_block.dat-s: line 3: the blocks are too large"},
    {"--accuracy 0 {P}", 64, "option --accuracy: '0' is not a positive number"},
    {"--accuracy=-1e-6 {P}", 64, "option --accuracy: '-1e-6' is not a positive number"},
    {"{P} /nonexistent/dir/sol.txt", 73, "cannot create '/nonexistent/dir/sol.txt'"},
    {"--json /nonexistent/dir/r.json {P}", 73, "cannot create '/nonexistent/dir/r.json'"},
    {"--max-memory 5X {P}", 64, "option --max-memory: '5X' is not a size"},
    {"--threads 0 {P}", 64, "option --threads: '0' is not a thread count from 1 to 4096"},
    {"{D}/nan.dat-s", 65, "nan.dat-s: line 4: bad number 'nan' in the objective vector"},
    {"{D}/inf.dat-s", 65, "inf.dat-s: line 5: bad value 'inf'"},
};

TEST_F(Cli, BadCommandLinesAndFilesGiveOneLineAndSysexits) {
    {
        std::ofstream out(path("broken.dat-s"));
        out << "2\n1\n2\n1 1\n0 1 2 1 1.0\n";
    }
    {
        std::ofstream out(path("nan.dat-s"));
        out << "2\n1\n2\nnan 1\n0 1 1 1 1.0\n";
    }
    {
        std::ofstream out(path("inf.dat-s"));
        out << "2\n1\n2\n1 1\n0 1 1 1 inf\n";
    }
    {
        std::ofstream out(path("huge_block.dat-s"));
        out << "1\n1\n2147483647\n1\n0 1 1 1 1.0\n";
    }
    for (const ErrorCase &c : kErrors) {
        std::string args = c.args;
        // Replaces until no placeholder is left, which ends only because the inserted path does
        // not contain the placeholder itself. {P} brings its own quotes, while {D} is inserted
        // bare so that a file name can follow it directly.
        for (size_t k; (k = args.find("{P}")) != std::string::npos;)
            args.replace(k, 3, "'" + kExamples + "/pentagon.dat-s'");
        for (size_t k; (k = args.find("{D}")) != std::string::npos;) args.replace(k, 3, dir_);
        SCOPED_TRACE(args);
        Exec r = run(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        // Fatal, because the newline check below uses size() - 1, which would wrap around for an
        // empty string.
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.rfind("selkan: ", 0), 0u) << r.err;
        // The first newline must also be the last character, so the message is exactly one
        // terminated line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
    }
}

// The run's memory estimate is printed at output level 2, and a limit below it ends
// the run with result 6 and both figures before anything large is allocated.
TEST_F(Cli, MemoryEstimateAndLimit) {
    const std::string pentagon = "'" + kExamples + "/pentagon.dat-s'";
    Exec r = run("--output-level 2 " + pentagon);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Memory estimate: "), std::string::npos) << r.out;
    r = run("--max-memory 1K " + pentagon);
    // 10 + result code 6. The limit of 1K is far below what even this small problem needs.
    EXPECT_EQ(r.status, 16) << r.out << r.err;
    EXPECT_NE(r.out.find("The run needs about"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("result 6 (out of memory)"), std::string::npos) << r.out;
    // the thread count does not change the answer
    r = run("--threads 3 " + pentagon);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Cli, HelpDescribesEveryOptionWithItsDefault) {
    Exec r = run("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const char *names[] = {"--output-level", "--max-outer", "--max-inner", "--hessian",
                           "--line-search", "--write-x", "--write-u", "--newton-solver",
                           "--precond", "--dimacs", "--trust-region", "--pbm-eps", "--alpha",
                           "--p0", "--ioptions", "--foptions", "--json", "--accuracy",
                           "--version"};
    for (const char *n : names) EXPECT_NE(r.out.find(n), std::string::npos) << n;
    const char *defaults[] = {"ioptions(2) [default: 50]", "ioptions(3) [default: 40, library: 100]",
                              "ioptions(4) [default: 2]", "foptions(4) [default: 1e-07]",
                              "foptions(7) [default: 0.01]", "foptions(8) [default: 1.1]",
                              "ioptions(5) [default: auto]", "(auto|dense|sparse)",
                              "(auto|cholesky|cg-hessian|cg-fd|cg-hvp)",
                              "ioptions(9) [default: auto, library: cholesky]",
                              "1e-3 [default: 1e-06]",
                              "ioptions(11) [default: on, library: off]",
                              "foptions(11) [default: 1e-08, library: 1e-07]",
                              "--no-NAME", "--library-defaults"};
    for (const char *d : defaults) EXPECT_NE(r.out.find(d), std::string::npos) << d;
    EXPECT_NE(r.out.find("10 + r"), std::string::npos);
    EXPECT_NE(r.out.find("  0        the answer is optimal"), std::string::npos);
    EXPECT_NE(r.out.find("  20 + r   the answer is of reduced accuracy"), std::string::npos);
    EXPECT_NE(r.out.find("64       bad command line"), std::string::npos);
    EXPECT_NE(r.out.find("66       problem file cannot be opened"), std::string::npos);

    r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("selkan 2.2", 0), 0u) << r.out;
}

// The option vectors that reach the solver, from the JSON record: the command line's own
// defaults, the library's vectors with --library-defaults (wherever it stands, so that it
// never undoes an option given before it), and the negation of a flag. Output level 0
// comes from -q.
struct OptionsCase {
    const char *args;
    std::vector<double> ioptions, foptions;
};

TEST_F(Cli, DefaultsAndLibraryDefaultsReachTheSolver) {
    const std::vector<double> own_i = {1, 50, 40, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    const std::vector<double> own_f = {1, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0, 1, 1e-8, 0.05};
    const std::vector<double> lib_i = {1, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<double> lib_f = {1, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0, 1, 1e-7, 0.05};
    auto with = [](std::vector<double> v, int entry, double value) {
        v[entry - 1] = value;
        return v;
    };
    const OptionsCase cases[] = {
        {"", own_i, own_f},
        {"--library-defaults", lib_i, lib_f},
        {"--alpha 0.5 --library-defaults", lib_i, with(lib_f, 7, 0.5)},
        {"--library-defaults --dimacs", with(lib_i, 11, 1), lib_f},
        {"--no-dimacs", with(own_i, 11, 0), own_f},
        {"--write-x --no-write-x --trust-region", with(own_i, 12, 1), own_f},
        {"--ioptions 1,50,20 --library-defaults", with(lib_i, 3, 20), lib_f},
    };
    for (const OptionsCase &c : cases) {
        SCOPED_TRACE(c.args);
        Exec r = run(std::string("-q ") + c.args + " '" + kExamples +
                     "/pentagon.dat-s' --json r.json");
        EXPECT_EQ(r.status, 0) << r.err;
        std::string json = slurp(path("r.json"));
        EXPECT_EQ(json_numbers(json, "ioptions"), c.ioptions) << json;
        EXPECT_EQ(json_numbers(json, "foptions"), c.foptions) << json;
    }
}

// The Lovasz theta problem of a graph on `n` vertices, in SDPA form: minimize x_1
// subject to x_1 I + sum over the edges ij of x_ij (E_ij + E_ji) - J positive
// semidefinite. Vertices i < j are joined unless j - i is a multiple of 7, so that the
// graph has many edges against its order, the shape of the SDPLIB theta problems; with
// max_edges, the first of them in that order.
std::string theta_problem(int n, size_t max_edges = SIZE_MAX) {
    std::vector<std::pair<int, int>> edges;
    for (int i = 1; i <= n; i++)
        for (int j = i + 1; j <= n && edges.size() < max_edges; j++)
            if ((j - i) % 7 != 0) edges.push_back({i, j});
    std::ostringstream f;
    f << edges.size() + 1 << "\n1\n" << n << "\n1";
    for (size_t e = 0; e < edges.size(); e++) f << " 0";
    f << "\n";
    for (int i = 1; i <= n; i++)
        for (int j = i; j <= n; j++) f << "0 1 " << i << " " << j << " 1\n";
    for (int i = 1; i <= n; i++) f << "1 1 " << i << " " << i << " 1\n";
    for (size_t e = 0; e < edges.size(); e++)
        f << e + 2 << " 1 " << edges[e].first << " " << edges[e].second << " 1\n";
    return f.str();
}

// --newton-solver auto, the command line's default: conjugate gradients with
// Hessian-vector products, L-BFGS and the frozen fallback for a theta problem with
// 1000 variables or more (50 vertices: 1072), Cholesky below (48 vertices: 988); the
// conjugate gradients on the formed Newton matrix, with the same preconditioner and
// fallback, for 2000 variables whose block is too large for the products (order 601,
// more than 0.3 times the variables); with the library's vectors and wherever the user
// names the solver; a fallback given explicitly stays. The runs that only show the
// vectors stop after two outer steps (the large one after two Newton steps).
TEST_F(Cli, AutomaticNewtonSolverFollowsTheProblemsShape) {
    std::ofstream(path("theta48.dat-s")) << theta_problem(48);
    std::ofstream(path("theta50.dat-s")) << theta_problem(50);
    std::ofstream(path("wide.dat-s")) << theta_problem(601, 1999);
    struct Case {
        std::string args;
        std::vector<double> solver; // ioptions(9), (10), (13) given to the solver
        bool full_run;              // solved to the end: the answer must be optimal
        bool chosen;                // the summary names the automatic choice
    };
    const std::string brief = "--max-outer 2 ";
    const Case cases[] = {
        {"theta50.dat-s", {3, 2, 2}, true, true},
        {"theta48.dat-s", {0, 0, 0}, true, false},
        {"--max-outer 1 --max-inner 2 wide.dat-s", {1, 2, 2}, false, true},
        {"--max-outer 1 --max-inner 2 --precond diag wide.dat-s", {1, 1, 2}, false, true},
        {"--max-outer 1 --max-inner 2 --newton-solver cholesky wide.dat-s", {0, 0, 0}, false,
         false},
        {brief + "--library-defaults --newton-solver auto theta50.dat-s", {3, 2, 2}, false, true},
        {brief + "--direct-restart diag theta50.dat-s", {3, 2, 1}, false, true},
        {brief + "--newton-solver cholesky theta50.dat-s", {0, 0, 0}, false, false},
        {brief + "--newton-solver cg-hessian theta50.dat-s", {1, 0, 0}, false, false},
        {brief + "--library-defaults theta50.dat-s", {0, 0, 0}, false, false},
        {brief + "--ioptions 1,50,40,2,0,0,0,0,0 theta50.dat-s", {0, 0, 0}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Exec r = run("--output-level 0 " + c.args + " --json r.json");
        std::vector<double> iopt = json_numbers(slurp(path("r.json")), "ioptions");
        ASSERT_EQ(iopt.size(), 15u) << r.out << r.err;
        EXPECT_EQ(std::vector<double>({iopt[8], iopt[9], iopt[12]}), c.solver);
        const bool chosen = r.out.find("  Newton systems    chosen for the problem's shape") !=
                            std::string::npos;
        EXPECT_EQ(chosen, c.chosen) << r.out;
        if (c.full_run) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
    }
}

// Every SDPLIB problem of tests/data, one ctest entry each (see cli/CMakeLists.txt).
std::vector<std::string> test_data_problems() {
    // Called while the parameterized tests are being registered, before any test runs, and again
    // by the list test at the end. A directory that cannot be opened makes the iterator throw.
    std::vector<std::string> names;
    for (const auto &f : std::filesystem::directory_iterator(TEST_DATA_DIR)) {
        std::string name = f.path().filename().string();
        const std::string ext = ".dat-s";
        // For a name shorter than the extension this unsigned difference wraps around. The length
        // test comes first in the condition below, so the wrapped value is never used. For
        // "theta1.dat-s" it is 12 - 6 = 6, which leaves "theta1".
        size_t stem = name.size() - ext.size();
        if (name.size() > ext.size() && name.compare(stem, ext.size(), ext) == 0)
            names.push_back(name.substr(0, stem));
    }
    // Directory iteration has no defined order; sorting keeps the test order the same on every
    // machine.
    std::sort(names.begin(), names.end());
    return names;
}

// Adds the problem name as a parameter to the Cli fixture, so each problem also gets its own
// working directory.
class CliData : public Cli, public ::testing::WithParamInterface<std::string> {};

TEST_P(CliData, AnswerIsClassified) {
    const std::string name = GetParam();
    // No fixed exit status is expected, since some problems have no optimal answer; the status
    // only has to agree with the class and result code that were written.
    Exec r = run("-q '" + std::string(TEST_DATA_DIR) + "/" + name +
                 ".dat-s' sol.txt --json r.json");
    EXPECT_EQ(r.err, "");
    Solution s;
    ASSERT_TRUE(parse_solution(path("sol.txt"), s)) << slurp(path("sol.txt"));
    EXPECT_TRUE(s.cls == "optimal" || s.cls == "reduced accuracy" || s.cls == "failed") << s.cls;
    expect_consistent_check(s, slurp(path("r.json")), r.status);
    // No point of an infeasible problem can pass the check.
    if (name == "infp1" || name == "infd1") {
        EXPECT_NE(s.cls, "optimal");
    }
    std::printf("[ class    ] %s: %s (result %d, exit %d)\n", name.c_str(), s.cls.c_str(),
                s.result, r.status);
}

INSTANTIATE_TEST_SUITE_P(TestData, CliData, ::testing::ValuesIn(test_data_problems()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             // The file stem becomes part of the test name. GoogleTest requires
                             // such names to be unique and to consist of letters, digits and
                             // underscores, which a new data file has to respect.
                             return info.param;
                         });

TEST(CliDataList, HoldsTheSdplibProblems) {
    std::vector<std::string> names = test_data_problems();
    // With an empty or wrong directory CliData would have few or no cases and nothing would fail
    // there; this test makes that visible.
    EXPECT_GE(names.size(), 15u);
    for (const char *n : {"infp1", "infd1", "theta1", "truss1"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

// The C example prints its results; they must be the known answer.
void expect_c_example_output(const Exec &r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    double f = 0, x0 = 0, x1 = 0, u = 0, u00 = 0, u01 = 0, u10 = 0, u11 = 0;
    // Parsing starts at the result line, so anything the solver printed before it is skipped.
    size_t k = r.out.find("f = ");
    ASSERT_NE(k, std::string::npos) << r.out;
    // sscanf stops at the first mismatch, so eight conversions mean that the literal text up to
    // the last number matched as well. White space in the format matches any run of blanks or
    // newlines.
    ASSERT_EQ(std::sscanf(r.out.c_str() + k, "f = %lf\nx = %lf %lf\nu = %lf (linear); U = [%lf %lf; %lf %lf]",
                          &f, &x0, &x1, &u, &u00, &u01, &u10, &u11),
              8)
        << r.out;
    // The same optimum and multipliers as in the hyperbola test.
    EXPECT_NEAR(f, 2.5, 1e-6);
    EXPECT_NEAR(x0, 2.0, 1e-6);
    EXPECT_NEAR(x1, 0.5, 1e-6);
    EXPECT_NEAR(u, 0.75, 1e-5);
    EXPECT_NEAR(u00, 0.25, 1e-5);
    EXPECT_NEAR(u01, -0.5, 1e-5);
    EXPECT_NEAR(u11, 1.0, 1e-5);
}

TEST_F(Cli, CExampleGivesTheKnownAnswer) { expect_c_example_output(run("", C_EXAMPLE_BIN)); }

TEST_F(Cli, CExampleBuildsWithTheReadmeCommand) {
    // README_COMPILE is set by the build; when it is 0 the test ends here as skipped.
    if (!README_COMPILE) GTEST_SKIP() << "sanitizer build: the library needs the sanitizer runtime";
    std::string lib = SELKAN_LIB_DIR;
    // The library follows the source file because linkers may resolve symbols from left to right.
    // The rpath records its directory in the program, which can then find a shared library without
    // any environment setting.
    std::string cmd = std::string("cd '") + dir_ + "' && " + C_COMPILER + " -I'" + INCLUDE_DIR +
                      "' '" + kExamples + "/sdp_example.c' -L'" + lib + "' -lselkan -Wl,-rpath,'" +
                      lib + "' -o sdp_example 2>cc.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(path("cc.txt"));
    // The relative program path works because run() first changes into dir_, where the compiler
    // put the executable.
    expect_c_example_output(run("", "./sdp_example"));
}

} // namespace
