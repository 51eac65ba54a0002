// Solves on several threads at once through the two C libraries, both loaded in one
// process: every result must be bitwise equal to that of the same problem solved
// alone. A solve keeps all its state in its own context, so nothing one thread does
// may show in another thread's answer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bmi_problem.h"
#include "cli/sdpa_format.h"
#include "morvik.h"
#include "selkan.h"

namespace {

using pbm::SdpaProblem;

const int gateway_ioptions[15] = {1, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const double gateway_foptions[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14,
                                     0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};

// What a solve returns; compared bit for bit (the elapsed seconds, iresults(4),
// are left out).
struct Outcome {
    int status = 0, info = -1;
    double f = 0.0;
    std::vector<double> x, u;
    int counts[3] = {0, 0, 0};
    double fresults[5] = {0, 0, 0, 0, 0};
};

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same(const Outcome &a, const Outcome &b) {
    return a.status == b.status && a.info == b.info &&
           std::memcmp(&a.f, &b.f, sizeof a.f) == 0 && same_bits(a.x, b.x) &&
           same_bits(a.u, b.u) && std::memcmp(a.counts, b.counts, sizeof a.counts) == 0 &&
           std::memcmp(a.fresults, b.fresults, sizeof a.fresults) == 0;
}

template <typename T> const T *data_or_null(const std::vector<T> &v) {
    return v.empty() ? nullptr : v.data();
}
double *data_or_null(std::vector<double> &v) { return v.empty() ? nullptr : v.data(); }

Outcome solve_sdp(const SdpaProblem &p, const int *ioptions = gateway_ioptions) {
    Outcome o;
    o.x.assign(p.vars, 0.0);
    o.u.assign(pbm::sdpa_u_length(p), 0.0);
    int iresults[4] = {0, 0, 0, 0};
    o.status = sdp_solve(p.vars, p.constr, p.mconstr, data_or_null(p.msizes), &o.f, o.x.data(),
                         nullptr, data_or_null(o.u), data_or_null(p.fobj), data_or_null(p.ci),
                         data_or_null(p.bi_dim), data_or_null(p.bi_idx), data_or_null(p.bi_val),
                         data_or_null(p.ai_dim), data_or_null(p.ai_idx), data_or_null(p.ai_nzs),
                         data_or_null(p.ai_val), data_or_null(p.ai_col), data_or_null(p.ai_row),
                         ioptions, gateway_foptions, iresults, o.fresults, &o.info);
    std::memcpy(o.counts, iresults, sizeof o.counts);
    return o;
}

Outcome solve_bmi(const bmi::BmiProblem &p, const std::vector<double> &x0) {
    bmi::BmiResult r = bmi::solve(p, x0);
    Outcome o;
    o.status = r.status;
    o.info = r.info;
    o.f = r.f;
    o.x = r.x;
    o.u = r.u;
    std::memcpy(o.counts, r.iresults, sizeof o.counts);
    std::memcpy(o.fresults, r.fresults, sizeof o.fresults);
    return o;
}

// One job: an SDPLIB problem through libselkan or a BMI problem through libmorvik.
struct Job {
    std::string name;
    bool is_bmi = false;
    SdpaProblem sdp;
    bmi::BmiProblem bmi;
    std::vector<double> x0;
    Outcome alone; // solved on its own, before any thread runs
    Outcome run() const { return is_bmi ? solve_bmi(bmi, x0) : solve_sdp(sdp); }
};

// Small problems of tests/data (dense and sparse blocks, linear constraints) and
// the two BMI problems of the suite.
std::vector<Job> &jobs() {
    static std::vector<Job> list;
    return list;
}

class Threads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        selkan_set_output(0, nullptr, nullptr);
        morvik_set_output(0, nullptr, nullptr);
        const char *names[] = {"control1", "hinf1", "hinf2", "truss1", "truss4",
                               "theta1",   "qap5",  "mcp100"};
        for (const char *name : names) {
            Job j;
            j.name = name;
            std::string error;
            ASSERT_TRUE(pbm::sdpa_read_file(std::string(TEST_DATA_DIR) + "/" + name + ".dat-s",
                                            j.sdp, error))
                << error;
            jobs().push_back(j);
        }
        Job h;
        h.name = "hyperbola";
        h.is_bmi = true;
        h.bmi = bmi::hyperbola();
        h.x0 = {2.0, 0.5};
        jobs().push_back(h);
        Job s;
        s.name = "static output feedback";
        s.is_bmi = true;
        s.bmi = bmi::static_output_feedback();
        s.x0 = {0.0, 1.0, 0.0, 1.0};
        jobs().push_back(s);
        for (Job &j : jobs()) {
            j.alone = j.run();
            ASSERT_EQ(j.alone.info, 0) << j.name;
        }
    }
    static void TearDownTestSuite() { jobs().clear(); }
};

// Runs `threads` threads at once; thread t solves jobs t, t + 1, ... (`per_thread`
// of them, wrapping around), `rounds` times, so neighbouring threads solve the same
// problem at the same moment. Returns the names of the jobs whose result differed.
std::vector<std::string> run_concurrently(int threads, int per_thread, int rounds,
                                          bool bmi_only_odd_threads) {
    const std::vector<Job> &list = jobs();
    const int n = static_cast<int>(list.size());
    std::vector<std::vector<std::string>> wrong(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; r++)
                for (int k = 0; k < per_thread; k++) {
                    int idx = (t + k + r) % n;
                    // Optionally: even threads solve SDPs, odd threads BMIs.
                    if (bmi_only_odd_threads) {
                        while (list[idx].is_bmi != (t % 2 == 1))
                            idx = (idx + 1) % n;
                    }
                    const Job &j = list[idx];
                    if (!same(j.run(), j.alone))
                        wrong[t].push_back(j.name);
                }
        });
    }
    for (std::thread &th : pool)
        th.join();
    std::vector<std::string> all;
    for (const auto &w : wrong)
        all.insert(all.end(), w.begin(), w.end());
    return all;
}

class ThreadCounts : public Threads, public ::testing::WithParamInterface<int> {};

TEST_P(ThreadCounts, ResultsMatchTheSolveAlone) {
    const int threads = GetParam();
    std::vector<std::string> wrong = run_concurrently(threads, 3, 2, false);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " results differ, first: " << wrong[0];
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadCounts, ::testing::Values(2, 4, 8));

// libselkan and libmorvik in one process, used from different threads at once.
TEST_F(Threads, BothLibrariesAtOnce) {
    std::vector<std::string> wrong = run_concurrently(6, 3, 2, true);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " results differ, first: " << wrong[0];
}

// The threads of one solve's own pool split the Hessian assembly into pieces whose
// results do not depend on which thread runs them: the answer with 1, 2 and 8
// threads (BLAS at one) is the same bit for bit. (A loop takes a thread for every
// share of its work, so the smallest of these run on one thread anyway; control2,
// theta2 and arch0 split their assembly among several, and truss5's 33 blocks have
// their pairs computed side by side and added into the Newton matrix by runs of rows,
// where one thread adds them block after block.)
TEST(ThreadCount, AnswerDoesNotDependOnIt) {
    selkan_set_output(0, nullptr, nullptr);
    for (const char *name :
         {"control2", "theta1", "theta2", "qap5", "truss2", "truss5", "mcp100", "arch0"}) {
        SdpaProblem p;
        std::string error;
        ASSERT_TRUE(pbm::sdpa_read_file(std::string(TEST_DATA_DIR) + "/" + name + ".dat-s", p,
                                        error))
            << error;
        std::vector<Outcome> outcomes;
        for (const char *threads : {"1", "2", "8"}) {
            setenv("SELKAN_THREADS", threads, 1);
            outcomes.push_back(solve_sdp(p));
        }
        unsetenv("SELKAN_THREADS");
        EXPECT_EQ(outcomes[0].info, 0) << name;
        EXPECT_TRUE(same(outcomes[0], outcomes[1])) << name << ": 1 and 2 threads differ";
        EXPECT_TRUE(same(outcomes[0], outcomes[2])) << name << ": 1 and 8 threads differ";
    }
}

// The same with the conjugate gradients: products from the Hessian-vector product with
// L-BFGS and the frozen fallback (the command line's choice for theta problems of 1000
// variables and more), and from the formed Hessian with symmetric Gauss-Seidel and with
// L-BFGS and the frozen fallback (the command line's choice from 2000 variables;
// theta2's Newton matrix of order 498 is large enough for its products to be split
// among the pool).
TEST(ThreadCount, ConjugateGradientAnswerDoesNotDependOnIt) {
    selkan_set_output(0, nullptr, nullptr);
    struct Case {
        const char *name;
        int solver, precond;
    };
    for (const Case &c : {Case{"theta2", 3, 2}, Case{"theta1", 1, 4}, Case{"truss2", 3, 2},
                          Case{"theta2", 1, 2}}) {
        SdpaProblem p;
        std::string error;
        ASSERT_TRUE(pbm::sdpa_read_file(std::string(TEST_DATA_DIR) + "/" + c.name + ".dat-s", p,
                                        error))
            << error;
        int ioptions[15];
        std::memcpy(ioptions, gateway_ioptions, sizeof ioptions);
        ioptions[8] = c.solver;
        ioptions[9] = c.precond;
        ioptions[12] = 2;
        std::vector<Outcome> outcomes;
        for (const char *threads : {"1", "2", "8"}) {
            setenv("SELKAN_THREADS", threads, 1);
            outcomes.push_back(solve_sdp(p, ioptions));
        }
        unsetenv("SELKAN_THREADS");
        EXPECT_TRUE(same(outcomes[0], outcomes[1])) << c.name << ": 1 and 2 threads differ";
        EXPECT_TRUE(same(outcomes[0], outcomes[2])) << c.name << ": 1 and 8 threads differ";
    }
}

// With SELKAN_BLAS_THREADS_FROM at 400, theta2's Newton matrix (order 498) is factored
// in tiles, on the pool with several threads and on the calling thread with one: the
// answer is the same bit for bit for 1, 2 and 8 threads (the tiles do not depend on the
// count), and agrees within the accuracy target with the answer of the whole-matrix
// dpotrf below that order. Run by its own test entry, without OPENBLAS_NUM_THREADS in
// the environment, as when it was threaded BLAS that factored there.
TEST(ThreadedBlas, AnswerAgreesWithinTheAccuracy) {
    if (std::getenv("OPENBLAS_NUM_THREADS") || std::getenv("OMP_NUM_THREADS"))
        GTEST_SKIP() << "the BLAS thread count is fixed by the environment";
    selkan_set_output(0, nullptr, nullptr);
    SdpaProblem p;
    std::string error;
    ASSERT_TRUE(pbm::sdpa_read_file(std::string(TEST_DATA_DIR) + "/theta2.dat-s", p, error))
        << error;
    setenv("SELKAN_THREADS", "1", 1);
    const Outcome one = solve_sdp(p); // below the order: dpotrf
    setenv("SELKAN_BLAS_THREADS_FROM", "400", 1);
    const Outcome tiled_one = solve_sdp(p);
    setenv("SELKAN_THREADS", "2", 1);
    const Outcome two = solve_sdp(p);
    setenv("SELKAN_THREADS", "8", 1);
    const Outcome eight = solve_sdp(p);
    unsetenv("SELKAN_THREADS");
    unsetenv("SELKAN_BLAS_THREADS_FROM");
    ASSERT_EQ(one.info, 0);
    ASSERT_EQ(eight.info, 0);
    EXPECT_TRUE(same(tiled_one, two)) << "1 and 2 threads differ";
    EXPECT_TRUE(same(tiled_one, eight)) << "1 and 8 threads differ";
    // theta2: optimum 32.879169054 (SDPLIB)
    EXPECT_NEAR(one.f, 32.879169054, 1e-6 * 32.88);
    EXPECT_NEAR(eight.f, one.f, 1e-6 * (1.0 + std::fabs(one.f)));
}

// A sink that starts a solve of its own the first time it is called: the inner call
// runs to its end inside the outer call's printing, and both give their answers.
struct NestedSink {
    const SdpaProblem *problem = nullptr;
    bool started = false;
    Outcome inner;
    std::string text;
    static void print(const char *t, void *ctx) {
        NestedSink *self = static_cast<NestedSink *>(ctx);
        self->text += t;
        if (self->started)
            return;
        self->started = true;
        self->inner = solve_sdp(*self->problem);
    }
};

TEST_F(Threads, SolveFromInsideTheOutputSink) {
    const Job &outer = jobs()[0], &inner = jobs()[1];
    NestedSink sink;
    sink.problem = &inner.sdp;
    selkan_set_output(1, &NestedSink::print, &sink);
    SdpaProblem p = outer.sdp;
    Outcome o;
    o.x.assign(p.vars, 0.0);
    o.u.assign(pbm::sdpa_u_length(p), 0.0);
    int ioptions[15];
    std::memcpy(ioptions, gateway_ioptions, sizeof ioptions);
    ioptions[3] = 1; // the banner and the final report reach the sink
    int iresults[4];
    o.status = sdp_solve(p.vars, p.constr, p.mconstr, data_or_null(p.msizes), &o.f, o.x.data(),
                         nullptr, data_or_null(o.u), data_or_null(p.fobj), data_or_null(p.ci),
                         data_or_null(p.bi_dim), data_or_null(p.bi_idx), data_or_null(p.bi_val),
                         data_or_null(p.ai_dim), data_or_null(p.ai_idx), data_or_null(p.ai_nzs),
                         data_or_null(p.ai_val), data_or_null(p.ai_col), data_or_null(p.ai_row),
                         ioptions, gateway_foptions, iresults, o.fresults, &o.info);
    std::memcpy(o.counts, iresults, sizeof o.counts);
    selkan_set_output(0, nullptr, nullptr);
    ASSERT_TRUE(sink.started);
    EXPECT_TRUE(same(sink.inner, inner.alone)) << inner.name;
    EXPECT_TRUE(same(o, outer.alone)) << outer.name;
    EXPECT_NE(sink.text.find("SELKAN 2.2"), std::string::npos);
}

} // namespace
