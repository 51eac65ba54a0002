// selkan: command-line solver for semidefinite programs in SDPA format.
//
//   selkan [options] problem.dat-s [solution-file]
//
// Reads the problem (sparse SDPA, or dense SDPA for names ending in ".dat"), maps the
// options onto the integer and real option vectors, calls sdp_solve, checks the answer
// independently (the six DIMACS error measures, cli/dimacs_check.h) and classifies it
// (cli/answer_class.h), prints the solver's own report and a short summary, and writes
// the solution file and a JSON record when asked. The exit status tells the class. The
// option table below is the single source of names, entries, defaults and help texts;
// --help is generated from it.
//
// The same file is also built as morvik (PBM_CLI_MORVIK defined), which reads the BMI
// extension of the format (cli/bmi_format.h), calls bmi_solve and checks the point's
// feasibility instead (cli/bmi_cli.h); what differs is in the record kCli and in the
// branches on kCli.bmi.
#include "cli/answer_class.h"
#include "cli/bmi_cli.h"
#include "cli/dimacs_check.h"
#include "cli/lapack_loader.h"
#include "cli/sdpa_format.h"
#include "core/api/driver.h"
#include "core/outer/outer.h"
#include "linalg/blas_lapack.h"
#include "morvik.h"
#include "selkan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace pbm;

namespace {

// Sizes of the option arrays in Settings and of the default tables. They fit the larger of the two
// integer vectors; in morvik the entries past the twelfth stay at their defaults, since no option
// there can reach them.
enum { N_IOPT = 15, N_FOPT = 12 };

// The option vectors of the C libraries and the plug-ins (those of the Octave gateway),
// except the output level, which is 2 so that the iteration table shows progress. morvik
// starts from them; --library-defaults makes selkan start from them too.
const int kLibraryIoptions[N_IOPT] = {1, 50, 100, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const double kLibraryFoptions[N_FOPT] = {1.0,  0.7,  0.1, 1e-7, 1e-6, 1e-14,
                                         0.01, 1.1,  0.0, 1.0,  1e-7, 0.05};

// selkan's own defaults, chosen by measurement over the SDPLIB problems with at most 1000
// variables (bench/defaults/README.md): the least total time with no answer classed worse
// by the check than with the library vectors. Three entries differ. ioptions(11) = 1 stops
// on the DIMACS error measures, which ends a run once the answer is accurate where the
// library's test on the relative changes of f and F goes on for hundreds of Newton steps
// (the graph partitions above all). ALPHAMIN = foptions(11) = 1e-8, the target of those
// measures: the solver's own err1 (a gradient norm) and its sums up to 30 and 90 times
// the target let it stop with the check's err1 just above 1e-6 (control2) at 1e-7.
// ioptions(3) = 40 Newton steps per inner minimization: the degenerate problems (control,
// hinf, arch) spend whole inner minimizations of 100 steps crawling along a nearly
// singular Hessian late in a run (hinf10: 7 of its last 9), and an outer step with updated
// multipliers does more than the rest of such a crawl. 30 to 50 keep every class; 25
// fails hinf6 and 20 makes control3 and control5 of reduced accuracy, so 40 keeps a
// margin on both sides.
const int kSelkanIoptions[N_IOPT] = {1, 50, 40, 2, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
const double kSelkanFoptions[N_FOPT] = {1.0,  0.7,  0.1, 1e-7, 1e-6, 1e-14,
                                        0.01, 1.1,  0.0, 1.0,  1e-8, 0.05};

// The two programs built from this file.
struct CliFlavor {
    const char *name;    // program name, prefix of its messages
    const char *version;
    const char *about;   // the --version line's description
    int n_ioptions;      // entries of the solver's ioptions: options beyond are absent
    const char *matrix_label; // the solver's label of its matrix constraints
    bool bmi;            // morvik: BMI files, bmi_solve, the feasibility check
    const int *default_ioptions; // the vectors a command line starts from
    const double *default_foptions;
};
const CliFlavor kSelkanCli = {"selkan", "2.2", "command-line solver for SDPA files", 15, "LMI",
                              false, kSelkanIoptions, kSelkanFoptions};
// morvik's defaults were not measured on BMI problems: it keeps the library vectors.
const CliFlavor kMorvikCli = {"morvik", "2.1", "command-line solver for BMI problems in .dat-b "
                              "files", 12, "BMI", true, kLibraryIoptions, kLibraryFoptions};
#ifdef PBM_CLI_MORVIK
// The choice is a macro, but the branches on kCli.bmi are ordinary run-time tests. Both sides of
// such a branch are compiled in either program, so code for one solver must still build in the
// other.
const CliFlavor &kCli = kMorvikCli;
#else
const CliFlavor &kCli = kSelkanCli;
#endif

const char *const kVersion = kCli.version;

// Exit statuses (sysexits.h values where one fits). A solved problem exits with 0 only
// when the check finds the answer optimal; otherwise the status carries the solver's
// result code r on top of a base that tells the class: 10 + r for a failed answer (as
// every result code other than 0 always did), 20 + r for one of reduced accuracy.
enum ExitStatus {
    EXIT_USAGE = 64,    // bad command line
    EXIT_DATAERR = 65,  // the problem file is malformed
    EXIT_NOINPUT = 66,  // the problem file cannot be opened
    EXIT_SOFTWARE = 70, // unexpected internal failure
    EXIT_CANTCREAT = 73, // an output file cannot be created
    EXIT_IOERR = 74,    // writing an output file failed
    // With r from 0 to 7 the two bases give 10 to 17 and, as reduced accuracy needs results, 20 to
    // 24. The ranges do not meet each other or the values from 64 up, so a caller can recover both
    // the class and r from the status.
    EXIT_RESULT_BASE = 10,
    EXIT_REDUCED_BASE = 20
};

// Used both as the initial value in Settings and by default_text, so the help shows the value that
// is in force.
const double kDefaultAccuracy = 1e-6;

enum class Kind {
    Flag,       // sets an ioptions entry to 1; --no-NAME sets it to 0
    Int,        // integer ioptions entry within [lo, hi]
    Choice,     // ioptions entry given by a word; the k-th word of `choices` is value k
    Real,       // foptions entry
    IntList,    // the raw ioptions vector
    RealList,   // the raw foptions vector
    JsonPath,   // --json FILE
    Accuracy,   // target of the answer check
    Memory,     // --max-memory SIZE
    Threads,    // --threads N
    LibraryDefaults, // start from the library's option vectors
    Quiet,
    Help,
    Version
};

// One row of the option table. The parser, the help and the defaults read the same row, so an
// option is added or changed in one place unless it needs a new kind.
struct OptionSpec {
    const char *name;    // long name without the leading "--"
    char short_name;     // 0 for none
    // parse_command_line looks at this pointer, not at the kind, to decide whether an option takes
    // a value. A row with a null here but a kind that reads its argument would hand apply_option
    // an empty string.
    const char *arg;     // placeholder of the argument, null for none
    Kind kind;
    // The code subtracts 1 to index the vectors. Rows of the kinds Flag, Int, Choice and Real need
    // a nonzero entry, since default_text and apply_option index with entry - 1 without a test.
    int entry;           // 1-based ioptions or foptions entry, 0 for none
    // Also applied to a Choice given as a number and to the thread count. For Real both are 0 and
    // are not looked at.
    int lo, hi;          // admitted range of Int
    // The position of a word is the value passed to the solver, so reordering the words changes
    // their meaning. hi has to be the number of words minus 1: three words in auto|dense|sparse go
    // with hi = 2.
    const char *choices; // '|'-separated words of Choice
    const char *help;
};

const OptionSpec kOptions[] = {
    {"output-level", 0, "N", Kind::Int, 4, 0, 3, nullptr,
     "solver output: 0 silent, 1 summary, 2 iteration table, 3 per-step details"},
    {"max-outer", 0, "N", Kind::Int, 2, 0, 1000000000, nullptr,
     "maximum number of outer iterations"},
    {"max-inner", 0, "N", Kind::Int, 3, 0, 1000000000, nullptr,
     "maximum number of Newton iterations per outer iteration"},
    {"hessian", 0, "MODE", Kind::Choice, 5, 0, 2, "auto|dense|sparse",
     "Hessian storage: chosen automatically, dense, or sparse"},
    {"line-search", 0, "MODE", Kind::Choice, 6, 0, 1, "simple|full",
     "line search procedure"},
    {"write-x", 0, nullptr, Kind::Flag, 7, 0, 1, nullptr,
     "write the final point to x.dat in the current directory"},
    {"write-u", 0, nullptr, Kind::Flag, 8, 0, 1, nullptr,
     "write the final multipliers to u.dat in the current directory"},
    {"newton-solver", 0, "KIND", Kind::Choice, 9, 0, 3, "cholesky|cg-hessian|cg-fd|cg-hvp",
     "Newton system: Cholesky, or conjugate gradients with products from the formed "
     "Hessian, from finite differences of the gradient, or from Hessian-vector products"},
    {"precond", 0, "KIND", Kind::Choice, 10, 0, 4, "none|diag|lbfgs|ainv|sgs",
     "preconditioner of the conjugate gradients"},
    {"dimacs", 0, nullptr, Kind::Flag, 11, 0, 1, nullptr,
     "stop on the averaged DIMACS error measures"},
    {"trust-region", 0, nullptr, Kind::Flag, 12, 0, 1, nullptr,
     "trust-region Newton method instead of line search"},
    {"direct-restart", 0, "KIND", Kind::Choice, 13, 0, 2, "off|diag|frozen",
     "with conjugate gradients: fall back to Cholesky directions when they fail, then "
     "precondition with the diagonal or the frozen Cholesky factor"},
    {"auto-scale", 0, nullptr, Kind::Flag, 14, 0, 1, nullptr,
     "scale the starting matrix multipliers automatically"},
    {"fast-inner", 0, nullptr, Kind::Flag, 15, 0, 1, nullptr,
     "after a successful inner minimization allow at most 25 Newton steps"},
    {"u0", 0, "X", Kind::Real, 1, 0, 0, nullptr, "U0, scale of the starting multipliers"},
    {"mu", 0, "X", Kind::Real, 2, 0, 0, nullptr, "MU, restriction of the multiplier update"},
    {"mu2", 0, "X", Kind::Real, 3, 0, 0, nullptr, "MU2, restriction of the first update"},
    {"pbm-eps", 0, "X", Kind::Real, 4, 0, 0, nullptr, "PBM_EPS, outer stopping tolerance"},
    {"p-eps", 0, "X", Kind::Real, 5, 0, 0, nullptr, "P_EPS, smallest penalty"},
    {"umin", 0, "X", Kind::Real, 6, 0, 0, nullptr, "UMIN, smallest multiplier"},
    {"alpha", 0, "X", Kind::Real, 7, 0, 0, nullptr, "ALPHA, inner stopping tolerance"},
    {"p0", 0, "X", Kind::Real, 8, 0, 0, nullptr, "P0, starting penalty"},
    {"penup", 0, "X", Kind::Real, 9, 0, 0, nullptr,
     "PENUP, penalty update factor (0: automatic)"},
    {"alphaupd", 0, "X", Kind::Real, 10, 0, 0, nullptr, "ALPHAUPD, factor applied to ALPHA"},
    {"alphamin", 0, "X", Kind::Real, 11, 0, 0, nullptr, "ALPHAMIN, smallest ALPHA"},
    {"cg-tol-dir", 0, "X", Kind::Real, 12, 0, 0, nullptr,
     "CG_TOL_DIR, tolerance of the conjugate-gradient direction"},
    {"ioptions", 0, "LIST", Kind::IntList, 0, 0, 0, nullptr,
     "the raw integer option vector, up to 15 comma-separated entries starting with "
     "ioptions(1); entries not given keep their value. Passed to the solver unchecked"},
    {"foptions", 0, "LIST", Kind::RealList, 0, 0, 0, nullptr,
     "the raw real option vector, up to 12 comma-separated entries"},
    {"library-defaults", 0, nullptr, Kind::LibraryDefaults, 0, 0, 0, nullptr,
     "start from the option vectors of the C library and the plug-ins (with output level "
     "2) instead of the command line's defaults, which differ from them where an option's "
     "default names a library value; the other options apply on top of them, wherever this "
     "one stands"},
    {"json", 0, "FILE", Kind::JsonPath, 0, 0, 0, nullptr,
     "also write the result code, iresults, fresults, x, the multipliers, the DIMACS "
     "errors, the class of the answer and the option vectors given to the solver as JSON"},
    {"accuracy", 0, "X", Kind::Accuracy, 0, 0, 0, nullptr,
     "the answer is optimal when all six DIMACS errors of the check are at most X, of "
     "reduced accuracy when they are at most 1e-3"},
    {"max-memory", 0, "SIZE", Kind::Memory, 0, 0, 0, nullptr,
     "refuse a run whose memory estimate exceeds SIZE (such as 4G or 512M; default: the "
     "memory available; the libraries read SELKAN_MAX_MEMORY)"},
    {"threads", 0, "N", Kind::Threads, 0, 1, 4096, nullptr,
     "threads of a solve (default: SELKAN_THREADS, or every hardware thread); the "
     "answer is the same for every count"},
    {"quiet", 'q', nullptr, Kind::Quiet, 0, 0, 0, nullptr,
     "no solver output and no summary (output level 0)"},
    {"help", 'h', nullptr, Kind::Help, 0, 0, 0, nullptr, "show this help and exit"},
    {"version", 'V', nullptr, Kind::Version, 0, 0, 0, nullptr, "show the version and exit"},
};

// Codes 0 to 4 are the ones Outcome::has_results accepts; 5 to 7 come without an answer. The texts
// go into the summary, the solution file and the JSON record, so rewording one changes the output
// files too.
const char *result_meaning(int code) {
    switch (code) {
    case 0: return "success";
    case 1: return "stopped on a Cholesky failure";
    case 2: return "no progress";
    case 3: return "line search failed";
    case 4: return "iteration limit reached";
    case 5: return "invalid ioptions";
    case 6: return "out of memory";
    case 7: return "solver error";
    default: return "unknown result";
    }
}

struct Settings {
    std::string problem;
    std::string solution;
    std::string json;
    double accuracy = kDefaultAccuracy;
    int ioptions[N_IOPT];
    double foptions[N_FOPT];
    bool quiet = false;
    std::string max_memory; // empty: the libraries' default
    int threads = 0;        // 0: the libraries' default
    // --newton-solver auto: the Newton system's solver is chosen from the problem
    // (choose_newton_solver); a preconditioner or fallback given explicitly stays.
    bool auto_newton = false;
    bool precond_given = false, restart_given = false;
    bool cg_chosen = false;       // auto took the conjugate gradients
    pbm::CgRestartRule cg_restart; // with them: when to start again with Cholesky
    bool help = false;
    bool version = false;
};

// A failed command line: the message (without "selkan: ") and the exit status.
struct CliError {
    // Returned by main as the exit status without change, so it should be one of the ExitStatus
    // values.
    int status;
    std::string message;
};

// Skips `value` separators and returns the word that follows. With "auto|dense|sparse" and value
// 1, start moves from 0 to 5, the next separator is at 10, and the five characters between them
// are "dense". A value past the last word gives "?".
std::string choice_word(const char *choices, int value) {
    std::string s(choices);
    size_t start = 0;
    for (int k = 0; k < value; ++k) {
        start = s.find('|', start);
        if (start == std::string::npos) return "?";
        ++start;
    }
    size_t end = s.find('|', start);
    return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Inverse of choice_word: compares the whole word between two separators, so "dens" does not match
// "dense". "sparse" in "auto|dense|sparse" returns 2; a word that is not in the list returns -1
// once the last one has been compared.
int choice_value(const char *choices, const std::string &word) {
    std::string s(choices);
    size_t start = 0;
    for (int k = 0;; ++k) {
        size_t end = s.find('|', start);
        if (s.compare(start, end == std::string::npos ? std::string::npos : end - start, word) ==
            0)
            return k;
        if (end == std::string::npos) return -1;
        start = end + 1;
    }
}

// Leaves v untouched on failure, and the Choice branch of apply_option relies on that to keep its
// -1. The whole text has to be consumed, so "12x" fails on the remaining "x".
bool parse_int(const std::string &t, int &v) {
    if (t.empty()) return false;
    errno = 0;
    char *end = nullptr;
    long long r = std::strtoll(t.c_str(), &end, 10);
    // strtoll works in long long and reports overflow of that type through errno, which is why
    // errno is cleared first. The two comparisons then confine the result to 32 bits, so that the
    // cast below cannot change the value.
    if (*end != '\0' || errno == ERANGE || r < -2147483647LL - 1 || r > 2147483647LL)
        return false;
    v = static_cast<int>(r);
    return true;
}

bool parse_real(const std::string &t, double &v) {
    if (t.empty()) return false;
    char *end = nullptr;
    double r = std::strtod(t.c_str(), &end);
    // strtod also accepts "inf" and "nan" and returns an infinity on overflow, such as for 1e999;
    // the isfinite test turns these down.
    if (*end != '\0' || !std::isfinite(r)) return false;
    v = r;
    return true;
}

// Keeps empty items, so "1,,3" gives three strings and "1," gives two. The number parsers reject
// an empty string, so a missing entry is reported with its position instead of shifting the later
// ones.
std::vector<std::string> split_list(const std::string &s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = s.find(',', start);
        out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Six significant digits, which is enough for the defaults in the help. The output files use
// exact_real or 17 digits instead, so that values read back unchanged.
std::string format_real(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The shortest text that reads back as v (1e-06 rather than 9.9999999999999995e-07)
// into buf, "nan", "inf" or "-inf" for a value that is not finite; returns its length.
// A solution or JSON file of a large block holds some 10^5 numbers, and printf's "%.17g"
// took a tenth of mcp500-1's whole run to write them.
const int kRealChars = 32;
int real_chars(char *buf, double v) {
    if (!std::isfinite(v))
        return std::snprintf(buf, kRealChars, "%s", std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf");
    return static_cast<int>(std::to_chars(buf, buf + kRealChars, v).ptr - buf);
}

std::string exact_real(double v) {
    char buf[kRealChars];
    return std::string(buf, real_chars(buf, v));
}

// Writes the number v as exact_real gives it.
void put_real(std::ostream &out, double v) {
    char buf[kRealChars];
    out.write(buf, real_chars(buf, v));
}

// The default of an option in the given vectors, as --help shows it.
std::string default_text(const OptionSpec &o, const int *iopt, const double *fopt) {
    switch (o.kind) {
    case Kind::Flag: return iopt[o.entry - 1] ? "on" : "off";
    case Kind::Int: return std::to_string(iopt[o.entry - 1]);
    case Kind::Choice: return choice_word(o.choices, iopt[o.entry - 1]);
    case Kind::Real: return format_real(fopt[o.entry - 1]);
    case Kind::Accuracy: return format_real(kDefaultAccuracy);
    case Kind::IntList: {
        std::string s;
        for (int k = 0; k < kCli.n_ioptions; ++k) s += (k ? "," : "") + std::to_string(iopt[k]);
        return s;
    }
    case Kind::RealList: {
        std::string s;
        for (int k = 0; k < N_FOPT; ++k) s += (k ? "," : "") + format_real(fopt[k]);
        return s;
    }
    default: return "";
    }
}

// selkan's --newton-solver also takes "auto", its default: the choice of
// choose_newton_solver. The libraries have no such value; their default is Cholesky.
bool offers_auto(const OptionSpec &o) {
    return !kCli.bmi && o.kind == Kind::Choice && o.entry == 9;
}
const char *const kAutoNewtonHelp =
    "; auto takes cg-hvp with lbfgs and the frozen fallback for a problem of 1000 to 5000 "
    "variables whose matrix blocks are small against that (the largest of order at most 0.3 "
    "times the variables, the root of the sum of their squared orders at most half of them), "
    "cg-hessian with lbfgs and the frozen fallback for any other problem of 2000 variables or "
    "more, and starts such a run again with cholesky when 3 directions of one inner "
    "minimization reach the CG iteration limit or a fallback's factorization fails; cholesky "
    "for every other problem";

// "on", or "on, library: off" where the command line's default differs from the library's.
std::string default_text(const OptionSpec &o) {
    if (offers_auto(o)) return "auto, library: " + choice_word(o.choices, 0);
    std::string own = default_text(o, kCli.default_ioptions, kCli.default_foptions);
    std::string lib = default_text(o, kLibraryIoptions, kLibraryFoptions);
    return own == lib ? own : own + ", library: " + lib;
}

// Options of ioptions entries the program's solver does not have (morvik has 12) are
// neither listed nor accepted.
bool available(const OptionSpec &o) {
    // Real options count their entries in foptions, a different vector, so they must not be
    // measured against the ioptions limit. The raw lists, with entry 0, pass as well.
    bool is_int = o.kind == Kind::Flag || o.kind == Kind::Int || o.kind == Kind::Choice;
    return !is_int || o.entry <= kCli.n_ioptions;
}

// Prints "left  text" with the text wrapped at 79 columns under a fixed indent.
// The byte 0x01 stands for a space at which no line may be broken.
void print_wrapped(const std::string &left, const std::string &text) {
    const size_t indent = 27, width = 79;
    std::string line = left;
    // The extra 1 keeps at least one blank between the option and its text. An option of 27 or
    // more characters gets a line of its own and the text starts on the next one.
    if (line.size() + 1 > indent) {
        std::printf("%s\n", line.c_str());
        line.clear();
    }
    line.resize(indent, ' ');
    size_t start = 0;
    bool first_word = true;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        // The protected spaces are restored only after the text has been cut at ordinary spaces,
        // so a phrase joined by them counts as one word in the width test below.
        for (char &ch : word)
            if (ch == '\x01') ch = ' ';
        // The first word on a line is placed without a width test. A word wider than the column
        // therefore overruns the margin instead of causing empty lines without end.
        if (!first_word && line.size() + 1 + word.size() > width) {
            std::printf("%s\n", line.c_str());
            line.assign(indent, ' ');
            first_word = true;
        }
        if (!first_word) line += ' ';
        line += word;
        first_word = false;
        start = end + 1;
    }
    std::printf("%s\n", line.c_str());
}

void print_help() {
    if (kCli.bmi) {
        print_bmi_help_head();
        std::printf("(a flag --NAME is switched off by --no-NAME)\n");
    } else std::printf(
        "Usage: selkan [options] problem.dat-s [solution-file]\n"
        "\n"
        "Solves the semidefinite program of an SDPA file (sparse format; dense format for\n"
        "names ending in \".dat\"; \"-\" reads sparse format from standard input):\n"
        "  minimize c'x  subject to  sum_i F_i x_i - F_0 positive semidefinite.\n"
        "Prints the solver's report and a summary. The solution file, when named, holds\n"
        "the result, the objective, x and the multipliers (SDPA's dual matrix Y).\n"
        "\n"
        "Every answer is checked independently: the six DIMACS error measures of x and Y\n"
        "as a solution of the SDPA primal-dual pair (dual: maximize <F_0,Y> subject to\n"
        "<F_i,Y> = c_i, Y positive semidefinite), with nb = 1 + ||c||_1, nC = 1 + ||F_0||_1,\n"
        "ng = 1 + |c'x| + |<F_0,Y>| and X = sum_i F_i x_i - F_0:\n"
        "  err1 = ||<F_i,Y> - c_i||_2 / nb     err4 = max(0, -lambda_min(X)) / nC\n"
        "  err2 = max(0, -lambda_min(Y)) / nb  err5 = (c'x - <F_0,Y>) / ng\n"
        "  err3 = 0 (X is defined from x)      err6 = <X,Y> / ng\n"
        "The answer is \"optimal\" when all six are at most --accuracy in absolute value,\n"
        "\"reduced accuracy\" when all are at most 1e-3, and \"failed\" otherwise or when\n"
        "the solver returned no results (result codes 5 to 7).\n"
        "\n"
        "Options (later ones override earlier ones; --name=value also works; a flag\n"
        "--NAME is switched off by --no-NAME):\n");
    for (const OptionSpec &o : kOptions) {
        if (!available(o)) continue;
        std::string left = "  ";
        if (o.short_name) {
            left += '-';
            left += o.short_name;
            left += ", ";
        }
        left += "--";
        left += o.name;
        if (o.arg) {
            left += ' ';
            left += o.arg;
        }
        // The tail (entry and default) is kept on one line: its spaces are protected
        // from the wrapping.
        std::string right = kCli.bmi ? bmi_option_help(o.name, o.help) : o.help;
        if (offers_auto(o)) right += kAutoNewtonHelp;
        if (o.kind == Kind::Choice)
            right += std::string(" (") + (offers_auto(o) ? "auto|" : "") + o.choices + ")";
        if (o.entry > 0) {
            bool is_int = o.kind == Kind::Flag || o.kind == Kind::Int || o.kind == Kind::Choice;
            right += std::string("; ") + (is_int ? "ioptions(" : "foptions(") +
                     std::to_string(o.entry) + ")";
        }
        std::string def = default_text(o);
        if (!def.empty()) right += (o.entry > 0 ? "\x01" : " ") + std::string("[default:\x01") + def + "]";
        print_wrapped(left, right);
    }
    if (kCli.bmi) print_bmi_help_tail();
    else std::printf(
        "\n"
        "Solution file format (text; lines starting with '#' are comments):\n"
        "  result <code> <meaning>\n"
        "  objective <f>\n"
        "  x <n>                   followed by n lines, one value of x_1 ... x_n each\n"
        "  multipliers <count>     followed by count lines \"<block> <i> <j> <value>\":\n"
        "                          the upper triangle (i <= j) of Y per SDPA block, 1-based;\n"
        "                          diagonal blocks list their diagonal entries\n"
        "  accuracy <target>       the --accuracy of the check\n"
        "  dimacs <err1> ... <err6>  the DIMACS errors (nan without results)\n"
        "  class <class>           optimal, reduced accuracy or failed\n"
        "\n"
        "Exit status (r is the solver's result code: 0 success, 1 Cholesky failure,\n"
        "2 no progress, 3 line search failed, 4 iteration limit, 5 invalid ioptions,\n"
        "6 out of memory, 7 solver error):\n"
        "  0        the answer is optimal (whatever the result code)\n"
        "  10 + r   the answer failed the check, or there is no answer (r = 5, 6, 7)\n"
        "  20 + r   the answer is of reduced accuracy (r = 0 to 4)\n"
        "  64       bad command line\n"
        "  65       malformed problem file\n"
        "  66       problem file cannot be opened\n"
        "  70       internal error\n"
        "  73       output file cannot be created\n"
        "  74       output file could not be written\n");
}

// Searches by short name when short_name is nonzero, otherwise by long name. Rows without a short
// name hold 0 there and so cannot match a typed letter. A null result covers both unknown options
// and those this program's solver lacks.
const OptionSpec *find_option(const std::string &name, char short_name) {
    for (const OptionSpec &o : kOptions) {
        if (!available(o)) continue;
        if (short_name ? o.short_name == short_name : name == o.name) return &o;
    }
    return nullptr;
}

// Applies one option with its argument (empty for options that take none).
void apply_option(const OptionSpec &o, const std::string &shown, const std::string &arg,
                  Settings &s) {
    auto bad = [&](const std::string &why) {
        throw CliError{EXIT_USAGE, "option " + shown + ": " + why};
    };
    switch (o.kind) {
    case Kind::Flag: s.ioptions[o.entry - 1] = arg == "off" ? 0 : 1; break;
    case Kind::Int: {
        int v = 0;
        if (!parse_int(arg, v)) bad("'" + arg + "' is not an integer");
        if (v < o.lo || v > o.hi)
            bad(std::to_string(v) + " is outside " + std::to_string(o.lo) + ".." +
                std::to_string(o.hi));
        s.ioptions[o.entry - 1] = v;
        break;
    }
    case Kind::Choice: {
        if (offers_auto(o) && arg == "auto") {
            s.auto_newton = true;
            s.ioptions[o.entry - 1] = 0; // what the choice starts from
            break;
        }
        int v = choice_value(o.choices, arg);
        if (v < 0 && parse_int(arg, v) && (v < o.lo || v > o.hi)) v = -1;
        if (v < 0)
            bad("'" + arg + "' is not one of " + (offers_auto(o) ? "auto|" : "") + o.choices);
        s.ioptions[o.entry - 1] = v;
        if (o.entry == 9) s.auto_newton = false;
        if (o.entry == 10) s.precond_given = true;
        if (o.entry == 13) s.restart_given = true;
        break;
    }
    case Kind::Real: {
        double v = 0;
        if (!parse_real(arg, v)) bad("'" + arg + "' is not a finite number");
        s.foptions[o.entry - 1] = v;
        break;
    }
    case Kind::IntList: {
        std::vector<std::string> items = split_list(arg);
        if (items.size() > static_cast<size_t>(kCli.n_ioptions))
            bad("at most " + std::to_string(kCli.n_ioptions) + " entries, found " +
                std::to_string(items.size()));
        for (size_t k = 0; k < items.size(); ++k) {
            if (!parse_int(items[k], s.ioptions[k]))
                bad("entry " + std::to_string(k + 1) + " '" + items[k] + "' is not an integer");
        }
        // The raw vector names the Newton solver itself once it reaches ioptions(9).
        if (items.size() >= 9) s.auto_newton = false;
        if (items.size() >= 10) s.precond_given = true;
        if (items.size() >= 13) s.restart_given = true;
        break;
    }
    case Kind::RealList: {
        std::vector<std::string> items = split_list(arg);
        if (items.size() > N_FOPT)
            bad("at most " + std::to_string(N_FOPT) + " entries, found " +
                std::to_string(items.size()));
        for (size_t k = 0; k < items.size(); ++k) {
            if (!parse_real(items[k], s.foptions[k]))
                bad("entry " + std::to_string(k + 1) + " '" + items[k] +
                    "' is not a finite number");
        }
        break;
    }
    case Kind::JsonPath:
        if (arg.empty()) bad("needs a file name");
        s.json = arg;
        break;
    case Kind::Accuracy: {
        double v = 0;
        if (!parse_real(arg, v) || v <= 0) bad("'" + arg + "' is not a positive number");
        s.accuracy = v;
        break;
    }
    case Kind::Memory: {
        // a number with an optional K, M, G or T (powers of 1024)
        char *end = nullptr;
        const double v = std::strtod(arg.c_str(), &end);
        std::string unit = end ? std::string(end) : std::string();
        if (!unit.empty() && unit.back() == 'B') unit.pop_back();
        if (end == arg.c_str() || !(v > 0) || !std::isfinite(v) ||
            !(unit.empty() || unit == "K" || unit == "M" || unit == "G" || unit == "T" ||
              unit == "k" || unit == "m" || unit == "g" || unit == "t"))
            bad("'" + arg + "' is not a size (such as 4G, 512M or 1000000000)");
        s.max_memory = arg;
        break;
    }
    case Kind::Threads: {
        int v = 0;
        if (!parse_int(arg, v) || v < o.lo || v > o.hi)
            bad("'" + arg + "' is not a thread count from 1 to 4096");
        s.threads = v;
        break;
    }
    case Kind::LibraryDefaults: break; // chosen before any option applies
    case Kind::Quiet: s.quiet = true; break;
    case Kind::Help: s.help = true; break;
    case Kind::Version: s.version = true; break;
    }
}

// One option of the command line, applied once the starting vectors are known.
struct GivenOption {
    const OptionSpec *o;
    std::string shown, value;
};

Settings parse_command_line(int argc, char **argv) {
    Settings s;
    std::vector<GivenOption> given;
    std::vector<std::string> positional;
    bool options_done = false, library_defaults = false;
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        if (options_done || a == "-" || a.empty() || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        const OptionSpec *o = nullptr;
        std::string shown, value;
        bool has_value = false, negated = false;
        if (a.compare(0, 2, "--") == 0) {
            std::string name = a.substr(2);
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                has_value = true;
            }
            o = find_option(name, 0);
            // --no-NAME switches the flag NAME off.
            if (!o && name.compare(0, 3, "no-") == 0) {
                o = find_option(name.substr(3), 0);
                if (o && o->kind != Kind::Flag) o = nullptr;
                negated = o != nullptr;
            }
            shown = "--" + name;
        } else if (a.size() == 2) {
            o = find_option("", a[1]);
            shown = a;
        }
        if (!o)
            throw CliError{EXIT_USAGE,
                           "unknown option '" + a + "' (try '" + kCli.name + " --help')"};
        if (o->arg) {
            if (!has_value) {
                if (k + 1 >= argc) throw CliError{EXIT_USAGE, "option " + shown + " needs " + o->arg};
                value = argv[++k];
            }
        } else if (has_value) {
            throw CliError{EXIT_USAGE, "option " + shown + " takes no value"};
        }
        if (o->kind == Kind::Flag) value = negated ? "off" : "on";
        if (o->kind == Kind::LibraryDefaults) library_defaults = true;
        given.push_back({o, shown, value});
    }
    // The starting vectors do not depend on where --library-defaults stands, so that it
    // never undoes an option given before it.
    const int *iopt = library_defaults ? kLibraryIoptions : kCli.default_ioptions;
    const double *fopt = library_defaults ? kLibraryFoptions : kCli.default_foptions;
    std::copy(iopt, iopt + N_IOPT, s.ioptions);
    std::copy(fopt, fopt + N_FOPT, s.foptions);
    s.auto_newton = !kCli.bmi && !library_defaults;
    for (const GivenOption &g : given) apply_option(*g.o, g.shown, g.value, s);
    if (s.help || s.version) return s;
    if (positional.empty())
        throw CliError{EXIT_USAGE,
                       "no problem file given (try '" + std::string(kCli.name) + " --help')"};
    if (positional.size() > 2)
        throw CliError{EXIT_USAGE, "too many arguments: '" + positional[2] +
                                       "' (usage: " + kCli.name +
                                       " [options] problem [solution-file])"};
    s.problem = positional[0];
    if (positional.size() == 2) s.solution = positional[1];
    if (s.quiet) s.ioptions[3] = 0;
    return s;
}

// selkan fills the SDPA part alone; morvik reads BMI files (cli/bmi_format.h).
BmiProblem read_problem(const std::string &path) {
    BmiProblem bp;
    SdpaProblem &p = bp.sdp;
    std::string error;
    // Standard input has no name whose ending could select the dense format, so it is read as
    // sparse.
    if (path == "-") {
        bool ok = kCli.bmi ? bmi_read_stream(std::cin, bp, error)
                           : sdpa_read_stream(std::cin, p, error);
        if (!ok)
            throw CliError{EXIT_DATAERR, "standard input: " + error};
        return bp;
    }
    struct stat st;
    // A failed stat gives a definite errno for the message, and st is needed for the directory
    // test that follows.
    if (stat(path.c_str(), &st) != 0)
        throw CliError{EXIT_NOINPUT, "cannot open '" + path + "': " + std::strerror(errno)};
    if (S_ISDIR(st.st_mode)) throw CliError{EXIT_NOINPUT, "'" + path + "' is a directory"};
    std::ifstream in(path);
    if (!in) throw CliError{EXIT_NOINPUT, "cannot open '" + path + "': " + std::strerror(errno)};
    bool ok = kCli.bmi ? (sdpa_is_dense_path(path) ? bmi_read_dense_stream(in, bp, error)
                                                   : bmi_read_stream(in, bp, error))
                       : (sdpa_is_dense_path(path) ? sdpa_read_dense_stream(in, p, error)
                                                   : sdpa_read_stream(in, p, error));
    // A hint for selkan alone: a file whose name marks it as a BMI file is likely to fail in the
    // SDPA reader, and the message then names the program that reads it.
    if (!ok && !kCli.bmi && bmi_is_bmi_path(path)) error += " (a BMI file: solve it with morvik)";
    if (!ok) throw CliError{EXIT_DATAERR, path + ": " + error};
    return bp;
}

// Everything the run produced.
struct Outcome {
    int status = -1;
    // Starts as "solver error", so a solve that returns without setting it counts as having no
    // results.
    int info = 7;
    // NaN until the solver stores an objective; the writers do not print it unless there are
    // results.
    double f = std::nan("");
    std::vector<double> x, u;
    // The summary shows the first three as outer, Newton and line search counts. The JSON record
    // holds all four.
    int iresults[4] = {0, 0, 0, 0};
    // As print_summary reads them: [0] the stopping measure, [1] and [2] feasibility, [3] and [4]
    // complementarity, each pair with the linear constraints first and the matrix constraints
    // second.
    double fresults[5] = {0, 0, 0, 0, 0};
    double read_seconds = 0, solve_seconds = 0;
    // Guards the use of x, u and the check throughout. Codes 1 to 4 count too: a run that stopped
    // early still returns a point, which the check may find good enough.
    bool has_results() const { return info >= 0 && info <= 4; }

    // The independent check of the answer (only meaningful with results): the DIMACS
    // measures in selkan, the feasibility of the point in morvik.
    DimacsErrors dimacs;
    BmiCheck bmi;
    Verdict verdict;
};

// The check of the answer and its class; without results the class is "failed".
void check_answer(const BmiProblem &bp, const Settings &s, Outcome &r) {
    // The eigenvalues of the check are mostly of blocks of a few hundred rows: a threaded
    // OpenBLAS would spend far more time spinning than computing (as in the solve,
    // it is held to one thread unless the user set its thread count). A block of order
    // 1000 or more gains from a few threads: dsyevr of order 2000 took 0.46 s on one
    // thread and 0.28 s on four, but 0.33 and 0.43 s on eight and fifteen, whose workers
    // the command line has sleep after each of the reduction's two thousand calls (and
    // the check of maxG32 makes two of them). Larger blocks gain from more: order 4000
    // took 1.9 s on four threads, 1.3 s on eight and 1.5 s on fifteen; order 7000
    // (maxG60, two of them) 11.8, 8.5 and 7.8 s.
    DsyevrFn dsyevr = nullptr;
    if (r.has_results()) {
        std::string error;
        dsyevr = pbm::load_dsyevr(error);
        if (!dsyevr) throw CliError{EXIT_SOFTWARE, "checking the answer: " + error};
    }
    pbm::blas_threads_hold();
    if (kCli.bmi) {
        if (r.has_results()) bmi_feasibility(bp, r.x, dsyevr, r.bmi);
        pbm::blas_threads_unhold();
        r.verdict = classify_bmi_answer(r.has_results(), r.bmi, s.accuracy);
        return;
    }
    const SdpaProblem &p = bp.sdp;
    int largest = 0;
    for (int size : p.sdpa_struct) largest = std::max(largest, size); // diagonal blocks: negative
    if (r.has_results()) {
        const int wanted = largest >= 6000 ? pbm::solve_threads()
                           : largest >= 3000 ? 8
                           : largest >= 1000 ? 4
                                             : 1;
        pbm::BlasThreadedSection threads(std::min(pbm::solve_threads(), wanted));
        dimacs_errors(p, r.x, r.u, dsyevr, r.dimacs);
    }
    pbm::blas_threads_unhold();
    r.verdict = classify_answer(r.has_results(), r.dimacs, s.accuracy);
}

const char *class_name(AnswerClass cls) {
    return kCli.bmi ? bmi_class_name(cls) : answer_class_name(cls);
}

// Turns the result code and the verdict into the process status. With selkan, info 4 and an
// optimal verdict give 0, info 4 with reduced accuracy gives 24, and info 0 with a failed check
// gives 10. With morvik, any info other than 0 gives 10 + info regardless of the verdict.
int exit_status(const Outcome &r) {
    // Nothing but the solver's own tests certifies a BMI point: only a success can be
    // confirmed (cli/bmi_cli.h).
    if (kCli.bmi && r.info != 0) return EXIT_RESULT_BASE + r.info;
    switch (r.verdict.cls) {
    case AnswerClass::Optimal: return 0;
    case AnswerClass::ReducedAccuracy: return EXIT_REDUCED_BASE + r.info;
    case AnswerClass::Failed: break;
    }
    return EXIT_RESULT_BASE + r.info;
}

// "err1, err5"
std::string measure_names(const std::vector<int> &measures) {
    std::string out;
    for (int k : measures) out += (out.empty() ? "err" : ", err") + std::to_string(k);
    return out;
}

// The class with the reason, for the summary.
std::string verdict_text(const Outcome &r, double accuracy) {
    if (kCli.bmi) return bmi_verdict_text(r.verdict, r.has_results(), accuracy);
    // The longest list of measures, six names with separators, takes 34 characters, so there is
    // ample room; snprintf would cut a longer text rather than overrun.
    char buf[160];
    const char *name = answer_class_name(r.verdict.cls);
    switch (r.verdict.cls) {
    case AnswerClass::Optimal:
        std::snprintf(buf, sizeof buf, "%s (all DIMACS errors <= %g)", name, accuracy);
        break;
    case AnswerClass::ReducedAccuracy:
        // The string from measure_names is a temporary that lives until the end of this statement,
        // long enough for snprintf to copy it.
        std::snprintf(buf, sizeof buf, "%s (%s above %g; all <= %g)", name,
                      measure_names(r.verdict.missed).c_str(), accuracy, kReducedAccuracyLimit);
        break;
    case AnswerClass::Failed:
        if (r.has_results())
            std::snprintf(buf, sizeof buf, "%s (%s above %g)", name,
                          measure_names(r.verdict.missed).c_str(), kReducedAccuracyLimit);
        else
            std::snprintf(buf, sizeof buf, "%s (no results)", name);
        break;
    }
    return buf;
}

// One multiplier in SDPA terms: block (1-based), row, column, value.
struct Multiplier {
    int block, i, j;
    double v;
};

// One multiplier as a line of text: lead, then block, i, j and the value with sep
// between them, then tail; one write for the line. The value is written as exact_real
// gives it, or as json_number does for the JSON record (null where it is not finite).
// A block of order 2000 has two million of them, and the stream's own formatting of the
// three integers took 0.6 s of maxG32's record (80 MB).
void put_multiplier(std::ostream &out, const Multiplier &e, const char *lead, const char *sep,
                    const char *tail, bool json) {
    char buf[4 * kRealChars + 64];
    char *p = buf;
    char *const end = buf + sizeof buf;
    auto text = [&](const char *t) {
        const size_t n = std::strlen(t);
        std::memcpy(p, t, n);
        p += n;
    };
    text(lead);
    p = std::to_chars(p, end, e.block).ptr;
    text(sep);
    p = std::to_chars(p, end, e.i).ptr;
    text(sep);
    p = std::to_chars(p, end, e.j).ptr;
    text(sep);
    if (std::isfinite(e.v) || !json)
        p += real_chars(p, e.v);
    else
        text("null");
    text(tail);
    out.write(buf, p - buf);
}

// Walks the blocks in file order with two cursors, since u stores the diagonal entries of the
// whole problem before the dense triangles. For blocks {2, -3}, constr is 3: block 1 takes u[3],
// u[4], u[5] as (1,1), (1,2), (2,2), and block 2 takes u[0] to u[2]. u must have the length
// sdpa_u_length gives, as there is no bounds check.
std::vector<Multiplier> sdpa_multipliers(const SdpaProblem &p, const std::vector<double> &u) {
    std::vector<Multiplier> out;
    size_t lin = 0;                          // next linear multiplier
    size_t mat = static_cast<size_t>(p.constr); // next matrix-block multiplier
    for (size_t b = 0; b < p.sdpa_struct.size(); ++b) {
        int s = p.sdpa_struct[b];
        int blk = static_cast<int>(b) + 1;
        // A negative size marks a diagonal block of -s entries; its entries come from the linear
        // part of u and are reported with row equal to column.
        if (s < 0) {
            for (int d = 1; d <= -s; ++d) out.push_back({blk, d, d, u[lin++]});
        } else {
            for (int i = 1; i <= s; ++i)
                for (int j = i; j <= s; ++j) out.push_back({blk, i, j, u[mat++]});
        }
    }
    return out;
}

std::string json_number(double v) { return std::isfinite(v) ? exact_real(v) : "null"; }

// Writes json_number(v) without making a string (the long arrays of x and Y).
void put_json_number(std::ostream &out, double v) {
    if (std::isfinite(v)) put_real(out, v);
    else out << "null";
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

void write_solution(std::ostream &out, const Settings &s, const SdpaProblem &p,
                    const Outcome &r) {
    out << "# " << kCli.name << " " << kVersion << " solution of " << s.problem << "\n";
    out << "# x: " << p.vars << " values; multipliers: <block> <i> <j> <value>, upper triangle\n";
    out << "result " << r.info << " " << result_meaning(r.info) << "\n";
    if (!r.has_results()) {
        out << "objective nan\nx 0\nmultipliers 0\n";
    } else {
        out << "objective ";
        put_real(out, r.f);
        out << "\nx " << r.x.size() << "\n";
        for (double v : r.x) {
            put_real(out, v);
            out << '\n';
        }
        std::vector<Multiplier> m = sdpa_multipliers(p, r.u);
        out << "multipliers " << m.size() << "\n";
        for (const Multiplier &e : m) put_multiplier(out, e, "", " ", "\n", false);
    }
    // The check comes last, so that readers of the older sections are not disturbed.
    out << "accuracy " << exact_real(s.accuracy) << "\n";
    if (kCli.bmi) {
        write_bmi_check_lines(out, r.bmi, r.has_results());
    } else {
        out << "dimacs";
        for (double e : r.dimacs.err) {
            out << ' ';
            put_real(out, r.has_results() ? e : std::nan(""));
        }
        out << "\n";
    }
    out << "class " << class_name(r.verdict.cls) << "\n";
}

void write_json(std::ostream &out, const Settings &s, const SdpaProblem &p, const Outcome &r) {
    out << "{\n";
    out << "  \"solver\": \"" << kCli.name << " " << kVersion << "\",\n";
    out << "  \"problem\": " << json_string(s.problem) << ",\n";
    out << "  \"result_code\": " << r.info << ",\n";
    out << "  \"result\": " << json_string(result_meaning(r.info)) << ",\n";
    out << "  \"exit_status\": " << exit_status(r) << ",\n";
    bool have = r.has_results();
    out << "  \"objective\": " << (have ? json_number(r.f) : "null") << ",\n";
    out << "  \"iresults\": ";
    if (have)
        out << "[" << r.iresults[0] << ", " << r.iresults[1] << ", " << r.iresults[2] << ", "
            << r.iresults[3] << "],\n";
    else
        out << "null,\n";
    out << "  \"fresults\": ";
    if (have) {
        out << "[";
        for (int k = 0; k < 5; ++k) out << (k ? ", " : "") << json_number(r.fresults[k]);
        out << "],\n";
    } else {
        out << "null,\n";
    }
    // The option vectors the solver was given, so that a record tells how it was made.
    out << "  \"ioptions\": [";
    for (int k = 0; k < kCli.n_ioptions; ++k) out << (k ? ", " : "") << s.ioptions[k];
    out << "],\n";
    out << "  \"foptions\": [";
    for (int k = 0; k < N_FOPT; ++k) out << (k ? ", " : "") << json_number(s.foptions[k]);
    out << "],\n";
    out << "  \"accuracy\": " << exact_real(s.accuracy) << ",\n";
    if (kCli.bmi) {
        write_bmi_check_json(out, r.bmi, have);
    } else {
        out << "  \"dimacs\": ";
        if (have) {
            out << "[";
            for (int k = 0; k < 6; ++k) out << (k ? ", " : "") << json_number(r.dimacs.err[k]);
            out << "],\n";
        } else {
            out << "null,\n";
        }
        out << "  \"dual_objective\": " << (have ? json_number(r.dimacs.dual_objective) : "null")
            << ",\n";
        out << "  \"check_error\": "
            << (have && !r.dimacs.error.empty() ? json_string(r.dimacs.error) : "null") << ",\n";
    }
    out << "  \"class\": " << json_string(class_name(r.verdict.cls)) << ",\n";
    out << "  \"missed\": [";
    for (size_t k = 0; k < r.verdict.missed.size(); ++k)
        out << (k ? ", " : "") << r.verdict.missed[k];
    out << "],\n";
    out << "  \"seconds\": {\"read\": " << json_number(r.read_seconds)
        << ", \"solve\": " << json_number(r.solve_seconds) << "},\n";
    out << "  \"x\": [";
    if (have)
        for (size_t k = 0; k < r.x.size(); ++k) {
            if (k) out << ", ";
            put_json_number(out, r.x[k]);
        }
    out << "],\n";
    out << "  \"multipliers\": [";
    if (have) {
        std::vector<Multiplier> m = sdpa_multipliers(p, r.u);
        for (size_t k = 0; k < m.size(); ++k)
            put_multiplier(out, m[k], k ? ",\n    [" : "\n    [", ", ", "]", true);
        if (!m.empty()) out << "\n  ";
    }
    out << "]\n}\n";
}

void print_summary(const SdpaProblem &p, const Settings &s, const Outcome &r) {
    std::printf("\n%s: result %d (%s)\n", kCli.name, r.info, result_meaning(r.info));
    if (r.has_results()) {
        const double *e = r.dimacs.err;
        std::printf("  objective         %.10e\n", r.f);
        std::printf("  feasibility       LI %.2e   %s %.2e\n", r.fresults[1], kCli.matrix_label,
                    r.fresults[2]);
        std::printf("  complementarity   LI %.2e   %s %.2e\n", r.fresults[3], kCli.matrix_label,
                    r.fresults[4]);
        std::printf("  stopping measure  %.2e\n", r.fresults[0]);
        std::printf("  iterations        outer %d, Newton %d, line search %d\n", r.iresults[0],
                    r.iresults[1], r.iresults[2]);
        if (kCli.bmi) {
            print_bmi_check(r.bmi);
        } else {
            std::printf("  DIMACS errors     err1 %9.2e   err2 %9.2e   err3 %9.2e\n", e[0], e[1],
                        e[2]);
            std::printf("                    err4 %9.2e   err5 %9.2e   err6 %9.2e\n", e[3], e[4],
                        e[5]);
            std::printf("  dual objective    %.10e  (<F_0,Y>)\n", r.dimacs.dual_objective);
            if (!r.dimacs.error.empty())
                std::printf("  check incomplete  %s\n", r.dimacs.error.c_str());
        }
    }
    std::printf("  answer            %s\n", verdict_text(r, s.accuracy).c_str());
    std::printf("  problem           %d variables, %d linear constraints, %d matrix blocks\n",
                p.vars, p.constr, p.mconstr);
    if (s.cg_chosen)
        std::printf("  Newton systems    chosen for the problem's shape: --newton-solver %s "
                    "--precond %s --direct-restart %s%s\n",
                    choice_word(find_option("newton-solver", 0)->choices, s.ioptions[8]).c_str(),
                    choice_word(find_option("precond", 0)->choices, s.ioptions[9]).c_str(),
                    choice_word(find_option("direct-restart", 0)->choices, s.ioptions[12]).c_str(),
                    s.ioptions[12] ? " (Cholesky from the start after 3 CG failures in one "
                                     "inner minimization or a failed fallback)"
                                   : "");
    std::printf("  time              %.3f s solve, %.3f s read (wall clock)\n", r.solve_seconds,
                r.read_seconds);
    std::fflush(stdout);
}

// data() of an empty vector may or may not be null; this makes it null, so the solver sees one
// definite value for an absent array.
template <class T> const T *data_or_null(const std::vector<T> &v) {
    return v.empty() ? nullptr : v.data();
}

// --newton-solver auto. Conjugate gradients with Hessian-vector products cost a few
// products with each matrix block per CG iteration, where Cholesky forms and factors
// the Newton matrix of order vars: they win where the blocks are small against vars
// (the theta problems from 1000 variables on: 4 to 8 times faster with one thread), by
// the rule with which the solver's automatic adjustment keeps its CG fallback
// (blocks_suit_cg), up to 5000 variables: thetaG51 (6910 variables, a block of order
// 1001) needs 20 CG iterations a step, and took 780 s (353 Newton steps) with one
// thread that way.
// From 2000 variables on, where that rule does not apply, the Newton matrix is still
// formed but the conjugate gradients run on it, with L-BFGS and the same fallback: the
// factorization of order vars is then most of a Cholesky step, and a CG iteration
// costs one product with the formed matrix; the fallback's factor, once taken,
// preconditions the steps that follow. With one thread thetaG11 took 5.3 s that way
// against 15.7 s with Cholesky, maxG32 7.3 against 8.9 and thetaG51 145 against 482;
// on 15 threads thetaG11 1.7 against 3.4 and maxG32 2.1 against 2.3, while maxG60,
// whose time goes to the solves with its sparse block's factor, took 127 s against
// 121. Below 2000 variables Cholesky stays: the factorization is cheap against the
// Hessian there, the inexact directions add Newton steps, and the classes of the
// small ill-conditioned problems move (over the SDPLIB problems up to 1000 variables,
// without the restart below, the formed-Hessian CG took 15 % more time in all, left
// five answers of lower class and four runs without one).
// On an ill-conditioned problem (qap10) the directions keep running into the CG limit
// and the inaccurate inner minimizations spoil the multipliers: after the third such
// direction of one inner minimization the run starts again with Cholesky, at the cost
// of a fifth more time than Cholesky alone there. So does a fallback whose
// factorization fails, which would otherwise end the solve with an error (as control3
// ends with the CG on the formed Hessian and Gauss-Seidel, and not with Cholesky).
void choose_newton_solver(const SdpaProblem &p, Settings &s) {
    if (!s.auto_newton) return;
    if (p.vars <= 5000 && pbm::blocks_suit_cg(p.vars, p.mconstr, data_or_null(p.msizes)))
        s.ioptions[8] = 3;                  // products from the Hessian-vector product
    else if (p.vars >= 2000)
        s.ioptions[8] = 1;                  // products with the formed Newton matrix
    else
        return;
    if (!s.precond_given) s.ioptions[9] = 2; // L-BFGS from the CG pairs
    if (!s.restart_given) s.ioptions[12] = 2; // Cholesky at the CG limit, then its factor
    s.cg_chosen = true;
    s.cg_restart.failures = 3;
    s.cg_restart.first_outer_only = false;
    s.cg_restart.min_vars = 0;
    s.cg_restart.max_vars = INT_MAX;
    s.cg_restart.failed_factor = true;
}

Outcome solve(const BmiProblem &bp, const Settings &s) {
    const SdpaProblem &p = bp.sdp;
    Outcome r;
    r.x.assign(p.vars, 0.0);
    r.u.assign(sdpa_u_length(p), 0.0);
    // The libraries read the memory limit from the environment (one solve here, no
    // other thread reads it meanwhile).
    if (!s.max_memory.empty()) setenv("SELKAN_MAX_MEMORY", s.max_memory.c_str(), 1);
    if (s.threads > 0) pbm::set_solve_threads(s.threads);
    if (kCli.bmi) {
        morvik_set_output(s.quiet ? 0 : 1, nullptr, nullptr);
        auto t0 = std::chrono::steady_clock::now();
        r.status = bmi_cli_solve(bp, s.ioptions, s.foptions, r.x, r.u, &r.f, r.iresults,
                                 r.fresults, &r.info);
        r.solve_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::fflush(stdout);
        return r;
    }
    selkan_set_output(s.quiet ? 0 : 1, nullptr, nullptr);
    // sdp_solve's call with the command line's restart rule of the conjugate gradients.
    pbm::SolveArgs a = pbm::sdp_solve_args(
        p.vars, p.constr, p.mconstr, data_or_null(p.msizes), &r.f,
        r.x.empty() ? nullptr : r.x.data(), nullptr, r.u.empty() ? nullptr : r.u.data(),
        data_or_null(p.fobj), data_or_null(p.ci), data_or_null(p.bi_dim), data_or_null(p.bi_idx),
        data_or_null(p.bi_val), data_or_null(p.ai_dim), data_or_null(p.ai_idx),
        data_or_null(p.ai_nzs), data_or_null(p.ai_val), data_or_null(p.ai_col),
        data_or_null(p.ai_row), s.ioptions, s.foptions, r.iresults, r.fresults, &r.info);
    a.cg_restart = s.cg_chosen ? &s.cg_restart : nullptr;
    auto t0 = std::chrono::steady_clock::now();
    r.status = pbm::solve_call(pbm::sdp_flavor(), a, pbm::host_output());
    r.solve_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fflush(stdout);
    return r;
}

// Opening creates the file, or empties an existing one, at once. Failure is reported as
// EXIT_CANTCREAT, apart from the later write errors.
std::ofstream open_output(const std::string &path) {
    std::ofstream out(path);
    if (!out)
        throw CliError{EXIT_CANTCREAT, "cannot create '" + path + "': " + std::strerror(errno)};
    return out;
}

int run(int argc, char **argv) {
    Settings s = parse_command_line(argc, argv);
    if (s.help) {
        print_help();
        return 0;
    }
    if (s.version) {
        std::printf("%s %s (%s)\n", kCli.name, kVersion, kCli.about);
        return 0;
    }
    auto t0 = std::chrono::steady_clock::now();
    BmiProblem bp = read_problem(s.problem);
    const SdpaProblem &p = bp.sdp;
    double read_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Output files are opened before the solve so that a bad path does not waste it.
    std::ofstream sol, json;
    if (!s.solution.empty()) sol = open_output(s.solution);
    if (!s.json.empty()) json = open_output(s.json);

    choose_newton_solver(p, s);
    Outcome r = solve(bp, s);
    r.read_seconds = read_seconds;
    check_answer(bp, s, r);
    if (!s.quiet) print_summary(p, s, r);

    if (!s.solution.empty()) {
        write_solution(sol, s, p, r);
        sol.close();
        if (!sol) throw CliError{EXIT_IOERR, "writing '" + s.solution + "' failed"};
    }
    if (!s.json.empty()) {
        write_json(json, s, p, r);
        json.close();
        if (!json) throw CliError{EXIT_IOERR, "writing '" + s.json + "' failed"};
    }
    return exit_status(r);
}

} // namespace

int main(int argc, char **argv) {
    pbm::start_blas_with_one_thread();
    try {
        return run(argc, argv);
    } catch (const CliError &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kCli.name, e.message.c_str());
        return e.status;
    } catch (const std::bad_alloc &) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: out of memory\n", kCli.name);
        return EXIT_SOFTWARE;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: internal error: %s\n", kCli.name, e.what());
        return EXIT_SOFTWARE;
    }
}
