// Whole solves with the truncated Newton inner method (ioptions(9) = 1, 2, 3: products
// from the formed Hessian, finite differences of the gradient, the Hessian-vector
// product) through the public C interface of libselkan.so:
// - every SDPLIB problem of tests/data either reaches its reference value within the
//   tolerance of tests/data/README.md at an independently checked feasible point, or
//   ends with a nonzero result code (never a success away from the answer); the two
//   infeasible ones are never reported solved;
// - the direct fallback (ioptions(13) = 1, 2) takes over when the CG hits its limit,
//   with the preconditioner it names;
// - the command line reaches every variant through its options, and a solve at output
//   level 3 writes no file and reads nothing from standard input.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

#include "check.h"
#include "cli/sdpa_format.h"
#include "sdpa_run.h"
#include "selkan.h"

using namespace pbm;

namespace {

struct Reference {
    const char *name;
    double value;     // NAN: infeasible
    double tolerance; // on |f - ref| / max(1, |ref|)
};

const Reference kReferences[] = {
    {"arch0", 5.665173e-01, 1e-6},       {"control1", 1.7784627142e+01, 1e-6},
    {"control2", 8.3000000444e+00, 1e-6}, {"control3", 1.3633266477e+01, 1e-6},
    {"gpp100", -4.4943550633e+01, 1e-6}, {"hinf1", 2.03264e+00, 1e-4},
    {"hinf2", 1.09671e+01, 1e-4},         {"mcp100", 2.2615735173e+02, 1e-6},
    {"qap5", -4.3600000000e+02, 1e-6},   {"theta1", 2.3000000000e+01, 1e-6},
    {"theta2", 3.2879169054e+01, 1e-6},   {"truss1", -8.9999963000e+00, 1e-6},
    {"truss2", -1.2338036000e+02, 1e-6}, {"truss4", -9.0099963000e+00, 1e-6},
    {"truss7", -9.0000142119e+02, 1e-6}, {"infp1", NAN, 0.0},
    {"infd1", NAN, 0.0},
};

const Reference &reference(const std::string &name) {
    for (const Reference &r : kReferences)
        if (name == r.name)
            return r;
    ADD_FAILURE() << "no reference for " << name;
    return kReferences[0];
}

using namespace sdpa_run;

// 1e-6 relative to 1 + the largest absolute constant of the data.
double feasibility_tol(const SdpaProblem &p) { return 1e-6 * constant_scale(p); }

std::vector<double> default_foptions() { return {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05}; }


// ioptions: the gateway defaults with the Newton-system solver, preconditioner,
// fallback and output level given.
std::vector<int> iterative_ioptions(int solver, int precond, int restart = 0, int output_level = 0) {
    std::vector<int> io = {1, 50, 100, output_level, 0, 0, 0, 0, solver, precond, 0, 0, restart, 0, 0};
    return io;
}

// ---------------------------------------------------------------- SDPLIB
struct SolveCase {
    const char *problem;
    int solver;       // ioptions(9)
    int precond;      // ioptions(10)
    int max_outer;    // ioptions(2) (50 unless a run must be kept short)
};

void PrintTo(const SolveCase &c, std::ostream *os) { *os << c.problem << "/" << c.solver; }

class IterativeSdplib : public ::testing::TestWithParam<SolveCase> {};

// L-BFGS from CG pairs is the preconditioner that serves all three sources (the
// others need a formed Hessian). The outcome of each run goes to the test's
// properties: "outcome" is "reference" (within tolerance) or the result code.
TEST_P(IterativeSdplib, ReachesTheReferenceOrSaysItDidNot) {
    const SolveCase &c = GetParam();
    const Reference &ref = reference(c.problem);
    SdpaProblem p = read_problem(c.problem);
    selkan_set_output(0, nullptr, nullptr);
    std::vector<int> io = iterative_ioptions(c.solver, c.precond);
    io[1] = c.max_outer;
    Solution s = solve_sdp(p, io, default_foptions());
    RecordProperty("info", s.info);
    RecordProperty("f", std::to_string(s.f));
    RecordProperty("outer", s.iresults[0]);
    RecordProperty("inner", s.iresults[1]);
    std::printf("OUTCOME %s solver=%d precond=%d info=%d f=%.10e\n", c.problem, c.solver, c.precond, s.info, s.f);

    EXPECT_GE(s.info, 0);
    EXPECT_LE(s.info, 4) << "only outcomes of the method, no internal failure";
    if (std::isnan(ref.value)) {
        EXPECT_NE(s.info, 0) << c.problem << " is infeasible but was reported solved, f = " << s.f;
        return;
    }
    if (s.info != 0) {
        EXPECT_EQ(s.status, -1);
        return;
    }
    EXPECT_EQ(s.status, 0);
    const double rel = std::fabs(s.f - ref.value) / std::max(1.0, std::fabs(ref.value));
    EXPECT_LE(rel, ref.tolerance) << "reported solved at f = " << s.f << ", reference " << ref.value;
    const double blk = check::largest_block_eigenvalue(blocks_of(p), s.x.data());
    const double lin = check::largest_linear_value(p.bi_dim, p.bi_idx, p.bi_val, p.ci, s.x.data());
    EXPECT_LE(blk, feasibility_tol(p));
    EXPECT_LE(lin, feasibility_tol(p));
    double fx = 0.0;
    for (int j = 0; j < p.vars; j++)
        fx += p.fobj[j] * s.x[j];
    EXPECT_NEAR(s.f, fx, 1e-9 * std::max(1.0, std::fabs(fx)));
}

// Finite differences cost one evaluation of F and its gradient per CG iteration; on
// arch0 a whole run takes minutes, so it is held to a few outer steps there (and ends
// with the iteration-limit result).
const SolveCase kCases[] = {
    {"arch0", 1, 2, 50},   {"arch0", 2, 2, 4},     {"arch0", 3, 2, 50},
    {"control1", 1, 2, 50}, {"control1", 2, 2, 50}, {"control1", 3, 2, 50},
    {"control2", 1, 2, 50}, {"control2", 2, 2, 50}, {"control2", 3, 2, 50},
    {"control3", 1, 2, 50}, {"control3", 2, 2, 50}, {"control3", 3, 2, 50},
    {"gpp100", 1, 2, 50},  {"gpp100", 2, 2, 50},   {"gpp100", 3, 2, 50},
    {"hinf1", 1, 2, 50},   {"hinf1", 2, 2, 50},    {"hinf1", 3, 2, 50},
    {"hinf2", 1, 2, 50},   {"hinf2", 2, 2, 50},    {"hinf2", 3, 2, 50},
    {"mcp100", 1, 2, 50},  {"mcp100", 2, 2, 50},   {"mcp100", 3, 2, 50},
    {"qap5", 1, 2, 50},    {"qap5", 2, 2, 50},     {"qap5", 3, 2, 50},
    {"theta1", 1, 2, 50},  {"theta1", 2, 2, 50},   {"theta1", 3, 2, 50},
    {"theta2", 1, 2, 50},  {"theta2", 2, 2, 50},   {"theta2", 3, 2, 50},
    {"truss1", 1, 2, 50},  {"truss1", 2, 2, 50},   {"truss1", 3, 2, 50},
    {"truss2", 1, 2, 50},  {"truss2", 2, 2, 50},   {"truss2", 3, 2, 50},
    {"truss4", 1, 2, 50},  {"truss4", 2, 2, 50},   {"truss4", 3, 2, 50},
    {"truss7", 1, 2, 50},  {"truss7", 2, 2, 50},   {"truss7", 3, 2, 50},
    {"infp1", 1, 2, 50},   {"infp1", 2, 2, 50},    {"infp1", 3, 2, 50},
    {"infd1", 1, 2, 50},   {"infd1", 2, 2, 50},    {"infd1", 3, 2, 50},
    // The preconditioners that need the formed Hessian, on problems they serve.
    {"theta2", 1, 4, 50},  {"qap5", 1, 4, 50},     {"control1", 1, 4, 50},
    {"truss1", 1, 3, 50},  {"mcp100", 1, 1, 50},   {"theta1", 1, 0, 50},
};

const char *kSolverNames[] = {"cholesky", "hessian", "fd", "hvp"};
const char *kPrecNames[] = {"none", "diag", "lbfgs", "ainv", "sgs"};

INSTANTIATE_TEST_SUITE_P(All, IterativeSdplib, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SolveCase> &i) {
                             return std::string(i.param.problem) + "_" + kSolverNames[i.param.solver] + "_" +
                                    kPrecNames[i.param.precond];
                         });

// ---------------------------------------------------------------- direct fallback
// control1 without a preconditioner: CG directions hit the limit of 50 iterations
// (the cap with the fallback) in later outer steps; each such step takes a Cholesky
// direction and the preconditioner of the option follows.
TEST(IterativeFallback, CholeskyDirectionAndItsPreconditionerAfterCgFailure) {
    struct Case {
        int restart;
        const char *after;
    };
    for (const Case &c : {Case{1, "PCGM (diag)"}, Case{2, "(PCGM) Frozen Cholesky"}}) {
        SCOPED_TRACE(c.restart);
        SdpaProblem p = read_problem("control1");
        std::string out;
        selkan_set_output(1, collect, &out);
        Solution s = solve_sdp(p, iterative_ioptions(1, 0, c.restart, 3), default_foptions());
        selkan_set_output(0, nullptr, nullptr);
        const size_t fail = out.find("MAXITER_DIR reached (tol ");
        ASSERT_NE(fail, std::string::npos);
        // The preconditioner first shows after the failure: in a later direction of the
        // same inner minimization ("in 7 iter (PCGM) Frozen Cholesky") or in the start
        // of a later one.
        const size_t in_direction = out.find(std::string(" iter ") + c.after);
        const size_t at_start = out.find(std::string("started with ") + c.after);
        const size_t first_use = std::min(in_direction, at_start);
        ASSERT_NE(first_use, std::string::npos);
        EXPECT_GT(first_use, fail);
        if (s.info == 0) {
            const Reference &ref = reference("control1");
            EXPECT_LE(std::fabs(s.f - ref.value) / std::fabs(ref.value), ref.tolerance) << s.f;
        }
        std::printf("OUTCOME control1 fallback=%d info=%d f=%.10e\n", c.restart, s.info, s.f);
        // The workspace went with the run: a second solve in the same process gives
        // the same answer.
        Solution again = solve_sdp(p, iterative_ioptions(1, 0, c.restart, 0), default_foptions());
        EXPECT_EQ(again.info, s.info);
        EXPECT_EQ(again.f, s.f);
    }
}

// ---------------------------------------------------------------- command line
struct Exec {
    int status = -1;
    std::string out;
};

// Runs the command line in `dir` with standard input closed; standard output and
// error are collected.
Exec run_cli(const std::string &dir, const std::string &args) {
    Exec e;
    const std::string cmd = "cd '" + dir + "' && " + SELKAN_BIN + " " + args + " 2>&1 0<&-";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return e;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
        e.out.append(buf, got);
    const int st = pclose(f);
    e.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return e;
}

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> v;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                v.push_back(e->d_name);
        closedir(d);
    }
    return v;
}

TEST(IterativeCli, OptionsReachEveryVariant) {
    char dir_template[] = "/tmp/selkan_iterative_cliXXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string problem = std::string(TEST_DATA_DIR) + "/theta1.dat-s";
    struct Case {
        const char *args;
        const char *started; // preconditioner named at the start of every inner call
        bool warning;        // the preconditioner was refused for the product source
        bool solves;         // theta1 is solved to its optimum
    };
    const Case cases[] = {
        {"--newton-solver cg-hessian --precond none", "CGM (prec.off)", false, true},
        {"--newton-solver cg-hessian --precond diag", "PCGM (diag)", false, true},
        {"--newton-solver cg-hessian --precond lbfgs", "PCGM (LBFGS)", false, true},
        {"--newton-solver cg-hessian --precond ainv", "PCGM (AINV)", false, true},
        {"--newton-solver cg-hessian --precond sgs", "PCGM (SGS)", false, true},
        {"--newton-solver cg-fd --precond lbfgs", "PCGM (LBFGS)", false, true},
        // Finite differences without a preconditioner end in a line-search failure.
        {"--newton-solver cg-fd --precond diag", "CGM (prec.off)", true, false},
        {"--newton-solver cg-hvp --precond lbfgs", "PCGM (LBFGS)", false, true},
        {"--newton-solver cg-hvp --precond sgs --direct-restart frozen --cg-tol-dir 0.01", "CGM (prec.off)", true,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // Output level 3: the per-step lines of the inner method; standard input closed.
        const Exec e = run_cli(dir, std::string("--output-level 3 ") + c.args + " " + problem);
        if (c.solves) {
            EXPECT_EQ(e.status, 0) << e.out.substr(e.out.size() > 2000 ? e.out.size() - 2000 : 0);
        }
        EXPECT_NE(e.out.find(std::string("\n-->unconstr_min() started with ") + c.started + " ...\n"),
                  std::string::npos);
        EXPECT_NE(e.out.find("CG steps"), std::string::npos);
        EXPECT_EQ(e.out.find("Warning: ioptions(10) replaced by PRECTYPE = 0") != std::string::npos, c.warning);
        EXPECT_EQ(e.out.find("answer            optimal") != std::string::npos, c.solves);
        // Nothing written where it ran (no diagnostic dump, no x.dat/u.dat).
        EXPECT_EQ(entries(dir), std::vector<std::string>());
    }
    // Cholesky: no inner CG at all.
    const Exec e = run_cli(dir, "--output-level 3 --newton-solver cholesky " + problem);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out.find("unconstr_min()"), std::string::npos);
    rmdir(dir_template);
}

} // namespace
