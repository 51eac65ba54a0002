// The trust-region inner method against the Newton method with its line search:
// every SDPLIB problem of a directory with at most MAX_M variables, and the BMI
// problems of the test suite, each solved both ways one right after the other
// through libselkan.so / libmorvik.so (the Octave gateway's default options,
// ioptions(12) = 0 and 1). Prints one markdown table: result code, Newton steps,
// seconds of the solve call and relative error against the reference value for each
// variant, and the time ratio; then the counts of problems solved and the geometric
// mean of the ratios.
//
//   trust_region_bench [--max-m M] [--timeout S] SDPLIB_DIR
//
// The problems and their reference values and tolerances are read from the tables
// of SDPLIB_DIR/README.md (columns: problem, m, blocks, ..., reference value,
// relative tolerance). Every solve runs in a child process with a time limit of S
// seconds (default 600), so that a slow one shows as "timeout" instead of holding the
// run.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bmi_problem.h"
#include "cli/sdpa_format.h"
#include "morvik.h"
#include "selkan.h"

using namespace pbm;

namespace {

struct Entry {
    std::string name;
    int m = 0;
    double reference = NAN; // NAN: infeasible or unknown
    double tolerance = 0.0;
};

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The rows of the markdown tables of the collection's README: the first column the
// problem, the second m, the last two the reference value and the tolerance.
std::vector<Entry> read_table(const std::string &readme) {
    std::vector<Entry> out;
    std::ifstream in(readme);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 2 || line[0] != '|')
            continue;
        std::vector<std::string> cols;
        std::stringstream ss(line.substr(1));
        std::string c;
        while (std::getline(ss, c, '|'))
            cols.push_back(trim(c));
        if (cols.size() < 5)
            continue;
        Entry e;
        e.name = cols[0];
        char *end = nullptr;
        e.m = (int)std::strtol(cols[1].c_str(), &end, 10);
        if (end == cols[1].c_str() || e.name == "problem" || e.name.find("---") != std::string::npos)
            continue;
        const std::string &ref = cols[cols.size() - 2], &tol = cols[cols.size() - 1];
        e.reference = std::strtod(ref.c_str(), &end);
        if (end == ref.c_str())
            e.reference = NAN;
        e.tolerance = std::strtod(tol.c_str(), &end);
        if (end == tol.c_str())
            e.tolerance = 0.0;
        out.push_back(e);
    }
    return out;
}

// What a solve reports back to the parent.
struct Outcome {
    int info = -1;
    double f = NAN;
    int newton = 0;
    double seconds = 0.0;
    bool timed_out = false;
};

template <typename T> const T *ptr_or_null(const std::vector<T> &v) { return v.empty() ? nullptr : v.data(); }

Outcome solve_sdp(const SdpaProblem &p, int trust_region) {
    int io[15] = {1, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    io[11] = trust_region;
    const double fo[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};
    std::vector<double> x(p.vars, 0.0), u(sdpa_u_length(p) + 1, 0.0);
    int iresults[4] = {0, 0, 0, 0};
    double fresults[5] = {0, 0, 0, 0, 0};
    Outcome o;
    const auto t0 = std::chrono::steady_clock::now();
    sdp_solve(p.vars, p.constr, p.mconstr, ptr_or_null(p.msizes), &o.f, x.data(), nullptr, u.data(),
              p.fobj.data(), ptr_or_null(p.ci), ptr_or_null(p.bi_dim), ptr_or_null(p.bi_idx), ptr_or_null(p.bi_val),
              ptr_or_null(p.ai_dim), ptr_or_null(p.ai_idx), ptr_or_null(p.ai_nzs), ptr_or_null(p.ai_val),
              ptr_or_null(p.ai_col), ptr_or_null(p.ai_row), io, fo, iresults, fresults, &o.info);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    o.newton = iresults[1];
    return o;
}

Outcome solve_bmi(const bmi::BmiProblem &p, const std::vector<double> &x0, int trust_region) {
    int io[12];
    for (int k = 0; k < 12; k++)
        io[k] = bmi::bmi_ioptions[k];
    io[11] = trust_region;
    const check::Blocks &b = p.blocks;
    int ntri = 0;
    for (int m : b.msizes)
        ntri += m * (m + 1) / 2;
    std::vector<double> x = x0, u(p.ci.size() + ntri + 1, 0.0);
    int iresults[4] = {0, 0, 0, 0};
    double fresults[5] = {0, 0, 0, 0, 0};
    const bool terms = !b.ki_idx.empty();
    using bmi::ptr;
    Outcome o;
    const auto t0 = std::chrono::steady_clock::now();
    bmi_solve(p.vars, (int)p.ci.size(), (int)b.msizes.size(), ptr(b.msizes), &o.f, x.data(), nullptr, u.data(),
              p.fobj.data(), (int)p.q_val.size(), ptr(p.q_col), ptr(p.q_row), ptr(p.q_val), ptr(p.ci), ptr(p.bi_dim),
              ptr(p.bi_idx), ptr(p.bi_val), ptr(b.ai_dim), ptr(b.ai_idx), ptr(b.ai_nzs), ptr(b.ai_val),
              ptr(b.ai_col), ptr(b.ai_row), terms ? ptr(b.ki_dim) : nullptr, terms ? ptr(b.ki_idx) : nullptr,
              terms ? ptr(b.kj_idx) : nullptr, terms ? ptr(b.ki_nzs) : nullptr, terms ? ptr(b.ki_val) : nullptr,
              terms ? ptr(b.ki_col) : nullptr, terms ? ptr(b.ki_row) : nullptr, io, bmi::bmi_foptions, iresults,
              fresults, &o.info);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    o.newton = iresults[1];
    return o;
}

// Runs `work` in a child process under a time limit and returns what it reported.
template <typename Work> Outcome in_child(Work work, int timeout) {
    int fd[2];
    if (pipe(fd) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        alarm((unsigned)timeout);
        Outcome o = work();
        if (write(fd[1], &o, sizeof o) != (ssize_t)sizeof o)
            _exit(2);
        _exit(0);
    }
    close(fd[1]);
    Outcome o;
    const ssize_t got = read(fd[0], &o, sizeof o);
    close(fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (got != (ssize_t)sizeof o) {
        o = Outcome{};
        o.timed_out = WIFSIGNALED(st) && WTERMSIG(st) == SIGALRM;
        o.seconds = timeout;
    }
    return o;
}

bool solved(const Outcome &o, double ref, double tol) {
    return !o.timed_out && o.info == 0 && std::isfinite(ref) &&
           std::fabs(o.f - ref) / std::max(1.0, std::fabs(ref)) <= tol;
}

std::string cell_code(const Outcome &o) {
    if (o.timed_out)
        return "timeout";
    return std::to_string(o.info);
}

std::string cell_err(const Outcome &o, double ref) {
    if (o.timed_out || !std::isfinite(ref) || !std::isfinite(o.f))
        return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.1e", std::fabs(o.f - ref) / std::max(1.0, std::fabs(ref)));
    return b;
}

struct Totals {
    int problems = 0, ls_ok = 0, tr_ok = 0, both = 0;
    double log_ratio = 0.0; // time TR/LS over problems both solved
    long ls_newton = 0, tr_newton = 0;
};

void row(const std::string &name, int m, double ref, double tol, const Outcome &ls, const Outcome &tr,
         Totals &t) {
    const bool a = solved(ls, ref, tol), b = solved(tr, ref, tol);
    char ratio[32] = "-";
    if (!ls.timed_out && !tr.timed_out && ls.seconds > 0)
        std::snprintf(ratio, sizeof ratio, "%.2f", tr.seconds / ls.seconds);
    std::printf("| %s | %d | %s | %d | %.3f | %s | %s | %d | %.3f | %s | %s |\n", name.c_str(), m,
                cell_code(ls).c_str(), ls.newton, ls.seconds, cell_err(ls, ref).c_str(), cell_code(tr).c_str(),
                tr.newton, tr.seconds, cell_err(tr, ref).c_str(), ratio);
    std::fflush(stdout);
    t.problems++;
    t.ls_ok += a;
    t.tr_ok += b;
    if (a && b) {
        t.both++;
        t.log_ratio += std::log(tr.seconds / ls.seconds);
        t.ls_newton += ls.newton;
        t.tr_newton += tr.newton;
    }
}

bmi::BmiProblem unconstrained_quadratic() {
    bmi::BmiProblem p;
    p.vars = 2;
    p.fobj = {-1.0, -2.0};
    p.q_row = {0, 0, 1};
    p.q_col = {0, 1, 1};
    p.q_val = {2.0, 0.5, 1.0};
    return p;
}

} // namespace

int main(int argc, char **argv) {
    int max_m = 500, timeout = 600;
    std::string dir;
    for (int a = 1; a < argc; a++) {
        std::string s = argv[a];
        if (s == "--max-m" && a + 1 < argc)
            max_m = std::atoi(argv[++a]);
        else if (s == "--timeout" && a + 1 < argc)
            timeout = std::atoi(argv[++a]);
        else
            dir = s;
    }
    if (dir.empty()) {
        std::fprintf(stderr, "usage: %s [--max-m M] [--timeout S] SDPLIB_DIR\n", argv[0]);
        return 64;
    }
    std::vector<Entry> entries = read_table(dir + "/README.md");
    if (entries.empty()) {
        std::fprintf(stderr, "no problem table in %s/README.md\n", dir.c_str());
        return 66;
    }
    selkan_set_output(0, nullptr, nullptr);
    morvik_set_output(0, nullptr, nullptr);

    const char *threads = std::getenv("OPENBLAS_NUM_THREADS");
    std::printf("SDPLIB problems of %s with m <= %d and the BMI problems of the test suite; "
                "LS = Newton with line search, TR = trust region (ioptions(12) = 1); BLAS threads %s; "
                "time limit %d s per solve.\n\n",
                dir.c_str(), max_m, threads ? threads : "(not set)", timeout);
    std::printf("| problem | m | LS code | LS Newton | LS s | LS rel.err | TR code | TR Newton | TR s | TR rel.err "
                "| TR/LS time |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");

    Totals t;
    for (const Entry &e : entries) {
        if (e.m > max_m)
            continue;
        const std::string path = dir + "/" + e.name + ".dat-s";
        SdpaProblem p;
        std::string error;
        if (!sdpa_read_file(path, p, error))
            continue;
        const Outcome ls = in_child([&] { return solve_sdp(p, 0); }, timeout);
        const Outcome tr = in_child([&] { return solve_sdp(p, 1); }, timeout);
        row(e.name, e.m, e.reference, e.tolerance, ls, tr, t);
    }

    struct BmiEntry {
        const char *name;
        bmi::BmiProblem problem;
        std::vector<double> x0;
        double reference;
    };
    const BmiEntry bmis[] = {
        {"BMI hyperbola", bmi::hyperbola(), {2.0, 0.5}, 2.0},
        {"BMI quadratic", unconstrained_quadratic(), {3.0, -4.0}, -1.0},
        {"BMI static output feedback", bmi::static_output_feedback(), {0.0, 1.0, 0.0, 1.0}, NAN},
    };
    for (const BmiEntry &b : bmis) {
        const Outcome ls = in_child([&] { return solve_bmi(b.problem, b.x0, 0); }, timeout);
        const Outcome tr = in_child([&] { return solve_bmi(b.problem, b.x0, 1); }, timeout);
        // Without a known optimum the line search's value is the reference.
        const double ref = std::isfinite(b.reference) ? b.reference : ls.f;
        row(b.name, b.problem.vars, ref, 1e-6, ls, tr, t);
    }

    std::printf("\n%d problems; solved within tolerance (code 0): LS %d, TR %d, both %d.\n", t.problems, t.ls_ok,
                t.tr_ok, t.both);
    if (t.both > 0)
        std::printf("Over the %d solved by both: Newton steps LS %ld, TR %ld; geometric mean of TR/LS time %.2f.\n",
                    t.both, t.ls_newton, t.tr_newton, std::exp(t.log_ratio / t.both));
    return 0;
}
