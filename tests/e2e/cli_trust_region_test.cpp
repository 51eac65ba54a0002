// The command line with the trust-region inner method: build/bin/selkan is run as a
// user runs it, with --trust-region (or the raw ioptions vector), on the bundled
// examples (and one SDPLIB problem of tests/data); exit status, the JSON result and the printed inner-method blocks are
// checked against the examples' known answers.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kBin = SELKAN_BIN;
const std::string kExamples = EXAMPLES_DIR;
const double kSqrt5 = 2.23606797749979;

struct Exec {
    int status = -1;
    std::string out;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int count_of(const std::string &s, const std::string &what) {
    int k = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        k++;
    return k;
}

// The number after "key": in the JSON text (NAN when absent).
double json_number(const std::string &json, const std::string &key) {
    const size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos)
        return NAN;
    return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

// The entries of the array after "key": [ ... ] (one level, numbers only).
std::vector<double> json_array(const std::string &json, const std::string &key) {
    std::vector<double> v;
    size_t at = json.find("\"" + key + "\": [");
    if (at == std::string::npos)
        return v;
    const char *p = json.c_str() + at + key.size() + 5;
    while (*p && *p != ']') {
        char *end = nullptr;
        const double d = std::strtod(p, &end);
        if (end == p) {
            p++;
            continue;
        }
        v.push_back(d);
        p = end;
    }
    return v;
}

class CliTrustRegion : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = ::testing::TempDir() + "selkan_tr_XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir_;
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    Exec run(const std::string &args) const {
        std::string cmd = "cd '" + dir_ + "' && OPENBLAS_NUM_THREADS=1 " + kBin + " " + args + " 2>&1";
        Exec r;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p)
            return r;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            r.out.append(buf, n);
        const int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    std::string dir_;
};

struct CliCase {
    const char *name;
    const char *args;    // options before the problem file
    const char *problem; // file in examples/
    double objective;
    std::vector<double> x; // known solution (empty: not checked)
};

void PrintTo(const CliCase &c, std::ostream *os) { *os << c.name; }

class CliTrustRegionCases : public CliTrustRegion, public ::testing::WithParamInterface<CliCase> {};

// Every inner minimization of the run goes to the trust region (its start block
// prints "delta", the Newton method's "PMIN: "), and the run ends at the known answer.
TEST_P(CliTrustRegionCases, SolvesWithTheTrustRegion) {
    const CliCase &c = GetParam();
    const Exec r = run(std::string(c.args) + " --output-level 3 --json out.json " + kExamples + "/" + c.problem);
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 4000);
    const std::string json = slurp(path("out.json"));
    EXPECT_EQ(json_number(json, "result_code"), 0.0) << json;
    EXPECT_NEAR(json_number(json, "objective"), c.objective, 1e-7 * std::max(1.0, std::fabs(c.objective)));
    const std::vector<double> x = json_array(json, "x");
    if (!c.x.empty()) {
        ASSERT_EQ(x.size(), c.x.size()) << json;
        for (size_t i = 0; i < x.size(); i++)
            EXPECT_NEAR(x[i], c.x[i], 1e-6) << "x[" << i << "]";
    }
    const std::vector<double> iresults = json_array(json, "iresults");
    ASSERT_EQ(iresults.size(), 4u) << json;
    EXPECT_EQ(count_of(r.out, "\ndelta             : "), (int)iresults[0]) << r.out.substr(0, 4000);
    EXPECT_EQ(count_of(r.out, "\nPMIN: "), 0);
    EXPECT_GT(count_of(r.out, "\nRHO "), 0);
    EXPECT_NE(r.out.find("selkan: result 0 (success)"), std::string::npos);
}

const double kY = -1.3819660112501051; // the edge variables of the pentagon's theta

INSTANTIATE_TEST_SUITE_P(
    Examples, CliTrustRegionCases,
    ::testing::Values(
        CliCase{"PentagonFlag", "--trust-region", "pentagon.dat-s", kSqrt5, {kSqrt5, kY, kY, kY, kY, kY}},
        CliCase{"PentagonDenseFormat", "--trust-region", "pentagon.dat", kSqrt5, {kSqrt5, kY, kY, kY, kY, kY}},
        CliCase{"PentagonDenseHessian", "--trust-region --hessian dense", "pentagon.dat-s", kSqrt5, {}},
        CliCase{"PentagonSparseHessian", "--trust-region --hessian sparse", "pentagon.dat-s", kSqrt5, {}},
        CliCase{"PentagonRawIoptions", "--ioptions 1,50,100,0,0,0,0,0,0,0,0,1", "pentagon.dat-s", kSqrt5, {}},
        CliCase{"HyperbolaFlag", "--trust-region", "hyperbola.dat-s", 2.5, {2.0, 0.5}}),
    [](const ::testing::TestParamInfo<CliCase> &i) { return std::string(i.param.name); });

// Without the flag the same run uses the Newton method with its line search.
TEST_F(CliTrustRegion, WithoutTheFlagTheNewtonMethodRuns) {
    const Exec r = run("--output-level 3 " + kExamples + "/pentagon.dat-s");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.out, "\ndelta             : "), 0);
    EXPECT_GT(count_of(r.out, "\nPMIN: "), 0);
}

// A negative --alphamin switches the trust region on during the run (control1 of
// SDPLIB reduces ALPHA, where the switch happens, well before its end).
TEST_F(CliTrustRegion, NegativeAlphaminSwitchesDuringTheRun) {
    const Exec r = run("--output-level 3 --alphamin -1e-7 --json out.json " + std::string(TEST_DATA_DIR) +
                       "/control1.dat-s");
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 4000);
    const size_t first_tr = r.out.find("\ndelta             : ");
    ASSERT_NE(first_tr, std::string::npos) << "never switched";
    EXPECT_NE(r.out.rfind("\nPMIN: ", first_tr), std::string::npos) << "no Newton call before the switch";
    EXPECT_EQ(r.out.find("\nPMIN: ", first_tr), std::string::npos) << "switched back";
    EXPECT_NEAR(json_number(slurp(path("out.json")), "objective"), 1.7784627142e+01, 1e-6 * 17.8);
}

} // namespace
