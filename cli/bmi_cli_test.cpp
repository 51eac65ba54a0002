// End-to-end tests of the morvik command line: the BMI example files solved as a user
// runs them, the answers checked independently (the closed loops of the feedback
// examples are shown stable from the returned gain with LAPACK's dgeev), the result code,
// the exit status, the solution file and the JSON record; SDPA files and standard input;
// the refusals of bad files and options; the parts of --help that differ from selkan's.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" void dgeev_(const char *jobvl, const char *jobvr, const int *n, double *a,
                       const int *lda, double *wr, double *wi, double *vl, const int *ldvl,
                       double *vr, const int *ldvr, double *work, const int *lwork, int *info,
                       size_t jobvl_len, size_t jobvr_len);

namespace {

const std::string kMorvik = MORVIK_BIN;
const std::string kSelkan = SELKAN_BIN;
const std::string kExamples = EXAMPLES_DIR;

struct Exec {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh working directory per test.
class MorvikCli : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = ::testing::TempDir() + "morvik_cli_XXXXXX";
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

    Exec run(const std::string &args, const std::string &program = kMorvik) const {
        std::string err = path("stderr.txt");
        std::string cmd = "cd '" + dir_ + "' && " + program + " " + args + " 2>'" + err + "'";
        Exec r;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return r;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.err = slurp(err);
        return r;
    }

    void write(const std::string &name, const std::string &text) const {
        std::ofstream out(path(name));
        out << text;
    }

    std::string dir_;
};

struct Entry {
    int block, i, j;
    double v;
};

// morvik's solution file: as selkan's, with "feasibility <BMI> <LI>" instead of the
// DIMACS line.
struct Solution {
    int result = -1;
    double objective = std::nan("");
    std::vector<double> x;
    std::vector<Entry> multipliers;
    double accuracy = std::nan("");
    std::vector<double> feasibility;
    std::string cls;
};

bool parse_solution(const std::string &file, Solution &s) {
    std::istringstream in(slurp(file));
    std::string line, word;
    std::istringstream ls;
    auto next = [&]() {
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            ls.clear();
            ls.str(line);
            return true;
        }
        return false;
    };
    if (!next() || !(ls >> word >> s.result) || word != "result") return false;
    if (!next() || !(ls >> word) || word != "objective") return false;
    ls >> word;
    s.objective = std::strtod(word.c_str(), nullptr);
    size_t n = 0;
    if (!next() || !(ls >> word >> n) || word != "x") return false;
    for (size_t k = 0; k < n; ++k) {
        double v;
        if (!next() || !(ls >> v)) return false;
        s.x.push_back(v);
    }
    if (!next() || !(ls >> word >> n) || word != "multipliers") return false;
    for (size_t k = 0; k < n; ++k) {
        Entry e;
        if (!next() || !(ls >> e.block >> e.i >> e.j >> e.v)) return false;
        s.multipliers.push_back(e);
    }
    if (!next() || !(ls >> word >> s.accuracy) || word != "accuracy") return false;
    if (!next() || !(ls >> word) || word != "feasibility") return false;
    while (ls >> word) s.feasibility.push_back(std::strtod(word.c_str(), nullptr));
    if (s.feasibility.size() != 2) return false;
    if (!next() || !(ls >> word) || word != "class") return false;
    std::getline(ls >> std::ws, s.cls);
    return !next();
}

// The value of a one-line JSON key: a string without its quotes, or the literal text.
std::string json_value(const std::string &text, const std::string &key) {
    size_t k = text.find("\"" + key + "\": ");
    if (k == std::string::npos) return "";
    k += key.size() + 4;
    if (text[k] == '"') return text.substr(k + 1, text.find('"', k + 1) - k - 1);
    return text.substr(k, text.find_first_of(",\n", k) - k);
}

// The numbers of a JSON array "key": [ ... ] (flat or nested).
std::vector<double> json_numbers(const std::string &text, const std::string &key) {
    std::vector<double> out;
    size_t k = text.find("\"" + key + "\": [");
    if (k == std::string::npos) return out;
    k = text.find('[', k);
    int depth = 0;
    std::string num;
    for (; k < text.size(); ++k) {
        char ch = text[k];
        if (ch == '[') ++depth;
        if (ch == ']' || ch == ',' || ch == '[' || ch == ' ' || ch == '\n') {
            if (!num.empty()) out.push_back(std::strtod(num.c_str(), nullptr));
            num.clear();
            if (ch == ']' && --depth == 0) break;
        } else {
            num += ch;
        }
    }
    return out;
}

// The class the documented rule gives the two violations.
std::string class_of(const std::vector<double> &v, double accuracy) {
    if (v.size() != 2) return "failed";
    if (std::fabs(v[0]) <= accuracy && std::fabs(v[1]) <= accuracy) return "feasible";
    if (std::fabs(v[0]) <= 1e-3 && std::fabs(v[1]) <= 1e-3) return "reduced accuracy";
    return "failed";
}

// morvik's exit status: only a success is confirmed.
int status_of(const std::string &cls, int result) {
    if (result != 0) return 10 + result;
    if (cls == "feasible") return 0;
    if (cls == "reduced accuracy") return 20;
    return 10;
}

// Solution file and JSON record tell the same answer, and class and exit status follow
// the documented rules.
void expect_consistent(const Solution &s, const std::string &json, int status) {
    EXPECT_EQ(json_value(json, "solver"), "morvik 2.1");
    EXPECT_EQ(json_value(json, "result_code"), std::to_string(s.result));
    EXPECT_EQ(json_value(json, "exit_status"), std::to_string(status));
    EXPECT_EQ(json_value(json, "class"), s.cls);
    EXPECT_EQ(json_value(json, "dimacs"), "null"); // not defined for BMI problems
    EXPECT_EQ(status, status_of(s.cls, s.result)) << s.cls << ", result " << s.result;
    if (s.result >= 5) {
        EXPECT_EQ(s.cls, "failed");
        EXPECT_EQ(json_value(json, "feasibility"), "null");
        EXPECT_TRUE(std::isnan(s.feasibility[0]) && std::isnan(s.feasibility[1]));
        EXPECT_TRUE(s.x.empty());
        return;
    }
    std::vector<double> feas = json_numbers(json, "feasibility");
    EXPECT_EQ(feas, s.feasibility);
    EXPECT_EQ(s.cls, class_of(s.feasibility, s.accuracy));
    EXPECT_EQ(json_numbers(json, "x"), s.x);
    EXPECT_EQ(std::strtod(json_value(json, "objective").c_str(), nullptr), s.objective);
    // The objective recomputed by the check from the file's data agrees with the solver's.
    double f = std::strtod(json_value(json, "check_objective").c_str(), nullptr);
    EXPECT_NEAR(f, s.objective, 1e-9 * (1 + std::fabs(s.objective)));
}

// Real parts of the eigenvalues of the n x n matrix M (row-major), from LAPACK's dgeev.
std::vector<double> real_parts(int n, const std::vector<double> &M) {
    std::vector<double> a(static_cast<size_t>(n) * n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) a[c * n + r] = M[r * n + c];
    std::vector<double> wr(n), wi(n), work(8 * n);
    int lwork = 8 * n, info = 0, one = 1;
    double dummy = 0;
    dgeev_("N", "N", &n, a.data(), &n, wr.data(), wi.data(), &dummy, &one, &dummy, &one,
           work.data(), &lwork, &info, 1, 1);
    EXPECT_EQ(info, 0);
    return wr;
}

// A + B K C for row-major A (n x n), B (n x nu), K (nu x ny), C (ny x n).
std::vector<double> closed_loop(int n, int nu, int ny, const std::vector<double> &A,
                                const std::vector<double> &B, const std::vector<double> &K,
                                const std::vector<double> &C) {
    std::vector<double> M = A;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            for (int i = 0; i < nu; ++i)
                for (int j = 0; j < ny; ++j)
                    M[r * n + c] += B[r * nu + i] * K[i * ny + j] * C[j * n + c];
    return M;
}

TEST_F(MorvikCli, SofExampleGivesAStabilizingGain) {
    Exec r = run("'" + kExamples + "/sof.dat-b' sol.txt --json r.json");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("MORVIK"), std::string::npos) << "solver report missing:\n" << r.out;
    EXPECT_NE(r.out.find("morvik: result 0 (success)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  answer            feasible (violations <= 1e-06)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  DIMACS errors     not computed"), std::string::npos) << r.out;
    Solution s;
    ASSERT_TRUE(parse_solution(path("sol.txt"), s)) << slurp(path("sol.txt"));
    std::string json = slurp(path("r.json"));
    expect_consistent(s, json, r.status);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.cls, "feasible");
    ASSERT_EQ(s.x.size(), 4u);
    EXPECT_EQ(s.multipliers.size(), 9u); // three 2x2 blocks
    const double K = s.x[0];
    EXPECT_NEAR(s.objective, K * K, 1e-9);
    // The closed loop of A = [0 1; 1 0], B = [0; 1], C = [1 1] is stable.
    std::vector<double> wr = real_parts(2, closed_loop(2, 1, 1, {0, 1, 1, 0}, {0, 1}, {K}, {1, 1}));
    for (double w : wr) EXPECT_LT(w, 0.0) << "K = " << K;
    // And P is its certificate: I <= P <= 10 I and (A+BKC)'P + P(A+BKC) + I <= 0 (2x2
    // eigenvalues in closed form), to the accuracy of the check.
    auto lambda_max = [](double a, double b, double d) {
        return 0.5 * (a + d) + std::sqrt(0.25 * (a - d) * (a - d) + b * b);
    };
    auto lambda_min = [](double a, double b, double d) {
        return 0.5 * (a + d) - std::sqrt(0.25 * (a - d) * (a - d) + b * b);
    };
    const double p11 = s.x[1], p12 = s.x[2], p22 = s.x[3], tol = 1e-6 * 11;
    EXPECT_GE(lambda_min(p11, p12, p22), 1.0 - tol);
    EXPECT_LE(lambda_max(p11, p12, p22), 10.0 + tol);
    // M = [0 1; 1+K K]; L = M'P + PM + I.
    const double m11 = 0, m12 = 1, m21 = 1 + K, m22 = K;
    const double l11 = 2 * (m11 * p11 + m21 * p12) + 1;
    const double l12 = m11 * p12 + m21 * p22 + p11 * m12 + p12 * m22;
    const double l22 = 2 * (m12 * p12 + m22 * p22) + 1;
    EXPECT_LE(lambda_max(l11, l12, l22), tol);
}

TEST_F(MorvikCli, HyperbolaExampleGivesTheKnownAnswer) {
    // minimize x1^2 + x2^2 s.t. x1 x2 >= 1, x >= 0: x = (1, 1), f = 2, multiplier 2 of the
    // bilinear constraint (2 x1 = y x2), 0 for the inactive signs.
    Exec r = run("--output-level 0 '" + kExamples + "/hyperbola.dat-b' sol.txt --json r.json");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Solution s;
    ASSERT_TRUE(parse_solution(path("sol.txt"), s)) << slurp(path("sol.txt"));
    expect_consistent(s, slurp(path("r.json")), r.status);
    ASSERT_EQ(s.x.size(), 2u);
    EXPECT_NEAR(s.x[0], 1.0, 1e-6);
    EXPECT_NEAR(s.x[1], 1.0, 1e-6);
    EXPECT_NEAR(s.objective, 2.0, 1e-6);
    ASSERT_EQ(s.multipliers.size(), 3u);
    const Entry want[] = {{1, 1, 1, 2.0}, {2, 1, 1, 0.0}, {2, 2, 2, 0.0}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(s.multipliers[k].block, want[k].block);
        EXPECT_EQ(s.multipliers[k].i, want[k].i);
        EXPECT_EQ(s.multipliers[k].j, want[k].j);
        EXPECT_NEAR(s.multipliers[k].v, want[k].v, 1e-5) << "entry " << k;
    }
}

TEST_F(MorvikCli, Ac1ExampleGivesAStabilizingGain) {
    // COMPleib AC1 (F. Leibfritz; Hung and MacFarlane, 1982), row-major; x = (K(:) column
    // by column, the upper triangle of P, t).
    const std::vector<double> A = {0, 0,       1.132,   0,       -1,     //
                                   0, -0.0538, -0.1712, 0,       0.0705, //
                                   0, 0,       0,       1,       0,      //
                                   0, 0.0485,  0,       -0.8556, -1.013, //
                                   0, -0.2909, 0,       1.0532,  -0.6859};
    const std::vector<double> B = {0,     0, 0,       //
                                   -0.12, 1, 0,       //
                                   0,     0, 0,       //
                                   4.419, 0, -1.665,  //
                                   1.575, 0, -0.0732};
    const std::vector<double> C = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0};
    // Open loop: an eigenvalue at 0, so K = 0 does not stabilize.
    double open = -1e300;
    for (double w : real_parts(5, A)) open = std::max(open, w);
    EXPECT_GT(open, -1e-9);

    Exec r = run("-q '" + kExamples + "/ac1.dat-b' sol.txt --json r.json");
    Solution s;
    ASSERT_TRUE(parse_solution(path("sol.txt"), s)) << slurp(path("sol.txt")) << r.err;
    expect_consistent(s, slurp(path("r.json")), r.status);
    ASSERT_LE(s.result, 4) << "no point returned";
    EXPECT_EQ(s.cls, "feasible");
    ASSERT_EQ(s.x.size(), 25u);
    const double t = s.x[24];
    EXPECT_LT(t, 0.0); // with P >= I, t < 0 proves the closed loop stable
    std::vector<double> K(9);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) K[i * 3 + j] = s.x[j * 3 + i];
    for (double w : real_parts(5, closed_loop(5, 3, 3, A, B, K, C))) EXPECT_LT(w, 0.0);
    std::printf("[ ac1      ] result %d, t = %.6g, exit %d\n", s.result, t, r.status);
}

TEST_F(MorvikCli, InfeasibleProblemIsNotConfirmed) {
    // x1 x2 >= 1 with x1 <= -1 and x2 >= 1 has no feasible point.
    write("infeasible.dat-b", "2\n2\n1 -2\n1 1\n"
                              "0 1 1 1 1\n0 2 1 1 1\n1 2 1 1 -1\n0 2 2 2 1\n2 2 2 2 1\n"
                              "bilinear\n1 2 1 1 1 1\n");
    Exec r = run("-q infeasible.dat-b sol.txt --json r.json");
    Solution s;
    ASSERT_TRUE(parse_solution(path("sol.txt"), s)) << slurp(path("sol.txt")) << r.err;
    expect_consistent(s, slurp(path("r.json")), r.status);
    EXPECT_NE(s.cls, "feasible");
    EXPECT_NE(r.status, 0);
}

TEST_F(MorvikCli, SdpaFilesAndStandardInput) {
    // An SDPA file is a BMI problem without bilinear terms: the pentagon's theta sqrt 5.
    const double sqrt5 = std::sqrt(5.0);
    for (const char *name : {"pentagon.dat-s", "pentagon.dat"}) {
        SCOPED_TRACE(name);
        Exec r = run("-q '" + kExamples + "/" + name + "' sol.txt");
        EXPECT_EQ(r.status, 0) << r.err;
        Solution s;
        ASSERT_TRUE(parse_solution(path("sol.txt"), s)) << slurp(path("sol.txt"));
        EXPECT_NEAR(s.objective, sqrt5, 1e-6);
        EXPECT_EQ(s.cls, "feasible");
    }
    // A BMI file from standard input gives what the file gives.
    Exec a = run("-q '" + kExamples + "/hyperbola.dat-b' a.txt");
    Exec b = run("-q - b.txt < '" + kExamples + "/hyperbola.dat-b'");
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    Solution sa, sb;
    ASSERT_TRUE(parse_solution(path("a.txt"), sa));
    ASSERT_TRUE(parse_solution(path("b.txt"), sb));
    EXPECT_EQ(sa.x, sb.x);
    EXPECT_EQ(sa.objective, sb.objective);
}

TEST_F(MorvikCli, ResultCodesBecomeExitStatus) {
    struct Case {
        const char *args;
        int result;
        int status;
    };
    // One outer iteration cannot finish (4): the point may be feasible, yet an early
    // stop is never confirmed. An invalid preconditioner (5) gives no point.
    const Case cases[] = {
        {"--max-outer 1", 4, 14},
        {"--ioptions 1,50,100,0,0,0,0,0,0,5", 5, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Exec r = run(std::string("--output-level 0 ") + c.args + " '" + kExamples +
                     "/hyperbola.dat-b' sol.txt --json r.json");
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        Solution s;
        ASSERT_TRUE(parse_solution(path("sol.txt"), s)) << slurp(path("sol.txt"));
        EXPECT_EQ(s.result, c.result);
        expect_consistent(s, slurp(path("r.json")), r.status);
        if (c.result == 5) {
            EXPECT_NE(r.out.find("answer            failed (no results)"), std::string::npos)
                << r.out;
        }
    }
}

struct ErrorCase {
    const char *program; // "m" morvik, "s" selkan
    const char *args;    // {H} the hyperbola example, {D} the test directory
    int status;
    const char *needle;
};

const ErrorCase kErrors[] = {
    {"m", "", 64, "morvik: no problem file given (try 'morvik --help')"},
    {"m", "--auto-scale {H}", 64, "morvik: unknown option '--auto-scale' (try 'morvik --help')"},
    {"m", "--fast-inner {H}", 64, "unknown option '--fast-inner'"},
    {"m", "--direct-restart diag {H}", 64, "unknown option '--direct-restart'"},
    {"m", "--ioptions 1,2,3,4,5,6,7,8,9,10,11,12,13 {H}", 64, "at most 12 entries, found 13"},
    {"m", "{H} a.txt b.txt", 64, "(usage: morvik [options] problem [solution-file])"},
    {"m", "/nonexistent/p.dat-b", 66, "morvik: cannot open '/nonexistent/p.dat-b'"},
    {"m", "{D}/broken.dat-b", 65,
     "/broken.dat-b: line 6: variable pair (2,1) out of order; give i <= j"},
    {"m", "{D}/keyword.dat-b", 65,
     "/keyword.dat-b: line 3: section keyword 'bilinear' while reading the block structure"},
    // selkan refuses a BMI file at its first section and says what it is.
    {"s", "{H}", 65, "line 10: expected 5 fields (matno blkno i j value), found 1 (a BMI file: "
                     "solve it with morvik)"},
};

TEST_F(MorvikCli, BadCommandLinesAndFilesGiveOneLineAndSysexits) {
    write("broken.dat-b", "2\n1\n2\n1 1\nbilinear\n2 1 1 1 1 1\n");
    write("keyword.dat-b", "2\n1\nbilinear\n");
    for (const ErrorCase &c : kErrors) {
        std::string args = c.args;
        for (size_t k; (k = args.find("{H}")) != std::string::npos;)
            args.replace(k, 3, "'" + kExamples + "/hyperbola.dat-b'");
        for (size_t k; (k = args.find("{D}")) != std::string::npos;) args.replace(k, 3, dir_);
        bool morvik = std::string(c.program) == "m";
        SCOPED_TRACE((morvik ? "morvik " : "selkan ") + args);
        Exec r = run(args, morvik ? kMorvik : kSelkan);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.rfind(morvik ? "morvik: " : "selkan: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
    }
}

TEST_F(MorvikCli, HelpDescribesTheBmiProgram) {
    Exec r = run("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char *s : {"Usage: morvik [options] problem.dat-b [solution-file]", "bilinear",
                          "quadratic", "start", "--output-level", "--trust-region",
                          "ioptions(12)", "--ioptions", "--json", "--accuracy",
                          "feasibility <BMI> <LI>", "feasible, reduced accuracy or failed",
                          "the point is feasible when both violations",
                          "  0        r = 0 and the point is feasible",
                          "  20       r = 0 and the point is of reduced accuracy",
                          "  10 + r   otherwise", "65       malformed problem file"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
    // The default of --ioptions lists the 12 entries of morvik's vector.
    size_t k = r.out.find("[default: ", r.out.find("--ioptions LIST"));
    ASSERT_NE(k, std::string::npos);
    std::string list = r.out.substr(k, r.out.find(']', k) - k);
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 11) << list;
    // ioptions has 12 entries in morvik: the options of entries 13 to 15 are not offered.
    for (const char *s : {"--direct-restart", "--auto-scale", "--fast-inner", "DIMACS errors",
                          "up to 15"})
        EXPECT_EQ(r.out.find(s), std::string::npos) << s;
    r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("morvik 2.1", 0), 0u) << r.out;

    // selkan keeps its own.
    r = run("--help", kSelkan);
    EXPECT_NE(r.out.find("Usage: selkan"), std::string::npos);
    EXPECT_NE(r.out.find("--auto-scale"), std::string::npos);
    EXPECT_EQ(r.out.find("feasibility <BMI> <LI>"), std::string::npos);
}

} // namespace
