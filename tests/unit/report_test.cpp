// Reports of the outer method: banner, the three table layouts and their rows,
// the per-step block and the final report (structure and key lines), the
// multiplier layout and the files u.dat and x.dat (exact contents).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "outer_fixture.h"

namespace {

using namespace pbm;

using fixture::Problem;
using fixture::Trip;
using outer_fixture::OuterTest;

// One linear constraint and blocks of orders 2 and 3.
Problem small_problem() {
    Problem p;
    p.vars = 2;
    p.fobj = {1.0, 1.0};
    p.lins.push_back({{0, 1}, {-1.0, -1.0}, -2.0});
    fixture::Block &b0 = p.block(2);
    b0.mats.push_back({0, {Trip{0, 1, -1.0}}});
    b0.mats.push_back({1, {Trip{0, 0, -1.0}}});
    b0.mats.push_back({2, {Trip{1, 1, -1.0}}});
    fixture::Block &b1 = p.block(3);
    b1.mats.push_back({0, {Trip{0, 2, -1.0}, Trip{1, 1, -1.0}}});
    b1.mats.push_back({1, {Trip{2, 2, -1.0}}});
    b1.mats.push_back({2, {Trip{0, 0, -1.0}}});
    return p;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[400];
    va_list a;
    va_start(a, f);
    std::vsnprintf(buf, sizeof buf, f, a);
    va_end(a);
    return buf;
}

class ReportTest : public OuterTest {
protected:
    bool has(const std::string &s) const { return out.text.find(s) != std::string::npos; }
    // Known measures for the rows and blocks.
    void set_measures() {
        RunState &r = ctx.run;
        r.f = 1.5;
        r.F = 1.25;
        r.f_prev = 2.0;
        ctx.inner.opt = 2e-3;
        r.max_constr = -0.5;
        r.block_feas = 3e-4;
        r.slack_lin = 1e-5;
        r.slack_blk = 2e-5;
        ctx.inner.newton_steps = 17;
        ctx.inner.ls_steps = 21;
        ctx.inner.cg_steps = 99;
    }

    // Upper triangles row by row after the linear multipliers: 1 + 3 + 6 values.
    void set_multipliers() {
        ctx.al.u->values[0] = 0.5;
        int value = 1;
        for (int j = 0; j < 2; j++) {
            Mat *U = ctx.al.U->mats[j];
            int packed = ctx.model.packed_flags[j];
            int m = ctx.model.msizes[j];
            for (int row = 0; row < m; row++)
                for (int col = row; col < m; col++, value++) {
                    if (packed)
                        U->base[packed_pos(row, col)] = value;
                    else
                        U->rows[row][col] = U->rows[col][row] = value;
                }
        }
    }
};

TEST_F(ReportTest, BannerOnlyAboveLevel0) {
    Problem p = small_problem();
    ioptions[3] = 1;
    build(p);
    out.text.clear();
    report_banner(ctx);
    EXPECT_EQ(out.text, "\n********************************************* \nSELKAN 2.2\n------------\n"
                        "\n*********************************************\n");
    out.text.clear();
    ctx.print.output_level = 0;
    report_banner(ctx);
    report_final(ctx);
    EXPECT_EQ(out.text, "");
}

struct LayoutCase {
    const char *name;
    int line_search, iterative;
    const char *middle;
    const char *row;
};

class TableTest : public ReportTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(TableTest, HeaderAndRowsOfEachLayout) {
    const LayoutCase &c = GetParam();
    Problem p = small_problem();
    ioptions[5] = c.line_search;
    ioptions[3] = 2;
    start(p, {1.0, 1.0});
    ctx.opt.use_iterative = c.iterative;
    set_measures();
    out.text.clear();
    report_table_header(ctx);
    report_table_row(ctx, 3);
    std::string rule = c.line_search || c.iterative
                           ? "\n********************************************************************************"
                           : "\n*************************************************************************";
    EXPECT_EQ(out.text, "\n\n" + rule + c.middle + rule + c.row);

    // Row 0: opt shown as 0, complementarity as the larger slackness.
    out.text.clear();
    report_table_row(ctx, 0);
    EXPECT_NE(out.text.find("|   0|   1.5000e+00 |   0.0000e+00 |   3.0000e-04 |   2.0000e-05 |"),
              std::string::npos)
        << out.text;
    // No table at levels 1 and 3.
    for (int level : {1, 3}) {
        out.text.clear();
        ctx.print.output_level = level;
        report_table_header(ctx);
        report_table_row(ctx, 1);
        EXPECT_EQ(out.text, "");
    }
}

const LayoutCase layouts[] = {
    {"short", 0, 0,
     "\n* it |     obj      |     opt      |     feas     |   <U,A(x)>   | Nwt  *",
     "\n|   3|   1.5000e+00 |   2.0000e-03 |   3.0000e-04 |   3.0000e-05 |   17 |"},
    {"linesearch", 1, 0,
     "\n* it |     obj      |     opt      |     feas     |   <U,A(x)>   | Nwt  |  LS  *",
     "\n|   3|   1.5000e+00 |   2.0000e-03 |   3.0000e-04 |   3.0000e-05 |   17 |   21 |"},
    {"iterative", 0, 1,
     "\n* it |     obj      |     opt      |     feas     |   <U,A(x)>   | Nwt  |  CG  *",
     "\n|   3|   1.5000e+00 |   2.0000e-03 |   3.0000e-04 |   3.0000e-05 |   17 |   99 |"},
};
INSTANTIATE_TEST_SUITE_P(Layouts, TableTest, ::testing::ValuesIn(layouts),
                         [](const ::testing::TestParamInfo<LayoutCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(ReportTest, StepBlockLines) {
    Problem p = small_problem();
    ioptions[3] = 3;
    ioptions[10] = 1; // error measures
    start(p, {1.0, 1.0});
    set_measures();
    RunState &r = ctx.run;
    r.err1 = 0.5;
    r.err6 = -0.25;
    out.text.clear();
    report_step_block(ctx, 4);
    // The lines as the report formats specify them, with the values set above.
    const std::string lines[] = {
        "\n***************** Result Outer step 4 ******************\n",
        fmt("\nF(x_%2d) =                   %27.16E", 4, 1.25),
        fmt("\nf(x_%2d) =                   %27.16E", 4, 1.5),
        fmt("\n||f(x_%2d) -  F(x_%2d)|| =    %27.16E", 4, 4, 0.25),
        fmt("\n||f(x_%2d) -  f(x_%2d)|| =    %27.16E", 4, 3, 0.5),
        fmt("\nFeasibility (LI)            %27.16E", -0.5),
        fmt("\nSlackness (LI)              %27.16E", 1e-5),
        fmt("\nFeasibility (LMI)           %27.16E", 3e-4),
        fmt("\nSlackness   (LMI)           %27.16E", 2e-5),
        fmt("\nDimacs-Error 1               %26.16E", 0.5),
        fmt("\nDimacs-Error 6               %26.16E", 0.25),
        fmt("\nInner Iterations            %27d", 17),
        fmt("\nReal time                        %6d h %2d min %2d sec", 0, 0, 0),
        "\nProcess time                     ",
        "\n      - sparse chol              ",
        "\n*************** End Result Outer step 4 ****************\n",
    };
    for (const std::string &l : lines)
        EXPECT_TRUE(has(l)) << "missing: " << l << "\nin:\n" << out.text;
    EXPECT_FALSE(has("Linesearch steps")); // linear problem, ioptions(6) = 0
    EXPECT_FALSE(has("CG steps"));
    out.text.clear();
    ctx.print.output_level = 2;
    report_step_block(ctx, 4);
    EXPECT_EQ(out.text, "");
}

TEST_F(ReportTest, FinalReportOfTheBmiFlavor) {
    Problem p = small_problem();
    ioptions.resize(12);
    ioptions[3] = 1;
    ioptions[5] = 1; // the full line search: the wide frame and the line-search count
    start(p, {1.0, 1.0}, bmi_flavor());
    set_measures();
    ctx.run.outer_step = 7;
    ctx.inner.newton.last_perturbation = 0.125;
    out.text.clear();
    report_final(ctx);
    const std::string lines[] = {
        "\n\n\n********************************************************************************" +
            fmt("\nF(x_%2d) =                    %27.16E", 7, 1.25),
        fmt("\nFeasibility (BMI)            %27.16E", 3e-4),
        fmt("\nSlackness   (BMI)            %27.16E", 2e-5),
        fmt("\n||grad_x(L(x,U))||            %26.16E", 2e-3),
        fmt("\nlambda_min(hess_x(L(x,U)))  >=  %24.16E", -0.125),
        fmt("\nOuter Iterations             %27d", 7),
        fmt("\nInner Iterations             %27d", 17),
        fmt("\nLinesearch steps             %27d", 21),
        "\nStart time                      ",
        "End time                        ",
        fmt("Real time                           %4d h %2d min %2d sec", 0, 0, 0),
        "\nProcess time (total)              ",
        "\n      - eigenvalue                ",
        "\n********************************************************************************\n\n\n",
    };
    for (const std::string &l : lines)
        EXPECT_TRUE(has(l)) << "missing: " << l << "\nin:\n" << out.text;
    EXPECT_FALSE(has("(LMI)"));
    EXPECT_FALSE(has("Dimacs-Error"));
}

TEST_F(ReportTest, FinalReportOfTheSdpFlavorHasNoLambdaLine) {
    Problem p = small_problem();
    ioptions[3] = 1;
    start(p, {1.0, 1.0});
    set_measures();
    out.text.clear();
    report_final(ctx);
    EXPECT_TRUE(has("\nFeasibility (LMI)            "));
    EXPECT_FALSE(has("lambda_min"));
    EXPECT_FALSE(has("Linesearch steps"));
    EXPECT_TRUE(has("\n*************************************************************************\n\n\n"));
}

TEST_F(ReportTest, MultiplierLayout) {
    Problem p = small_problem();
    start(p, {1.0, 1.0});
    set_multipliers();
    std::vector<double> u(10, -1.0);
    fill_multipliers(ctx, u.data());
    EXPECT_EQ(u, (std::vector<double>{0.5, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

std::string slurp(const char *path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(ReportTest, UdatAndXdatContents) {
    Problem p = small_problem();
    start(p, {1.0, 1.0});
    set_multipliers();
    ctx.run.x->values[0] = 1.25;
    ctx.run.x->values[1] = -3e-5;
    char buf[4096];
    std::string cwd = getcwd(buf, sizeof buf) ? buf : ".";
    char tmpl[] = "/tmp/report_test_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    write_u_dat(ctx);
    write_x_dat(ctx);
    std::string u = slurp("u.dat"), x = slurp("x.dat");
    std::remove("u.dat");
    std::remove("x.dat");
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    rmdir(dir.c_str());

    EXPECT_EQ(x, "   1      1.2500000E+00\n   2     -3.0000000E-05\n");
    std::string want = "   1      5.0000000E-01\n\n";
    // Block 0: [1 2; 2 3]; block 1: [4 5 6; 5 7 8; 6 8 9].
    const int b0[2][2] = {{1, 2}, {2, 3}};
    const int b1[3][3] = {{4, 5, 6}, {5, 7, 8}, {6, 8, 9}};
    char line[64];
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 2; c++) {
            std::snprintf(line, sizeof line, "%4d %4d %18.7E\n", r + 1, c + 1, (double)b0[r][c]);
            want += line;
        }
    want += "\n";
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) {
            std::snprintf(line, sizeof line, "%4d %4d %18.7E\n", r + 1, c + 1, (double)b1[r][c]);
            want += line;
        }
    want += "\n";
    EXPECT_EQ(u, want);
    EXPECT_EQ(want.substr(0, 24 + 1), "   1      5.0000000E-01\n\n");
    EXPECT_NE(want.find("   1    2      2.0000000E+00\n"), std::string::npos);
}

// ---- how x.dat and u.dat replace what is there

void put(const std::string &path, const std::string &text) {
    std::ofstream o(path);
    o << text;
}

bool is_regular_file(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Names in a directory other than "." and "..", sorted.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A test that writes the files in a directory of its own, made the current one.
class ReportFileTest : public ReportTest {
protected:
    std::string cwd, dir;
    void SetUp() override {
        ReportTest::SetUp();
        char buf[4096];
        cwd = getcwd(buf, sizeof buf) ? buf : ".";
        char tmpl[] = "/tmp/report_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(cwd.c_str()), 0);
        chmod(dir.c_str(), 0700);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        ReportTest::TearDown();
    }
    void start_small() {
        Problem p = small_problem();
        start(p, {1.0, 1.0});
        set_multipliers();
        ctx.run.x->values[0] = 1.25;
        ctx.run.x->values[1] = -3e-5;
        ctx.print.output_level = 1;
        out.text.clear();
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
};

const char *const kXdat = "   1      1.2500000E+00\n   2     -3.0000000E-05\n";

// A link planted at x.dat or u.dat is replaced by the file, and what it points to is
// neither changed nor created.
TEST_F(ReportFileTest, PlantedLinksAreReplacedNotFollowed) {
    start_small();
    put(at("victim"), "keep me\n");
    ASSERT_EQ(symlink(at("victim").c_str(), "x.dat"), 0);
    ASSERT_EQ(symlink(at("created_through_link").c_str(), "u.dat"), 0); // dangling
    write_x_dat(ctx);
    write_u_dat(ctx);
    EXPECT_EQ(slurp(at("victim").c_str()), "keep me\n");
    EXPECT_FALSE(exists(at("created_through_link")));
    EXPECT_TRUE(is_regular_file("x.dat"));
    EXPECT_TRUE(is_regular_file("u.dat"));
    EXPECT_EQ(slurp("x.dat"), kXdat);
    EXPECT_EQ(slurp("u.dat").rfind("   1      5.0000000E-01\n\n", 0), 0u);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"u.dat", "victim", "x.dat"}));
}

// An existing file is replaced as a whole, with the mode a newly created file gets.
TEST_F(ReportFileTest, ExistingFileIsReplaced) {
    start_small();
    put("x.dat", std::string(10000, 'z'));
    write_x_dat(ctx);
    EXPECT_EQ(slurp("x.dat"), kXdat);
    struct stat st;
    ASSERT_EQ(stat("x.dat", &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"x.dat"}));
}

// A directory where nothing can be created: the current directory removed from under
// the run (this holds for every user, root too). Each file gives one warning naming it
// and the reason; nothing is left behind.
TEST_F(ReportFileTest, DirectoryThatIsGoneGivesAWarningPerFile) {
    start_small();
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    write_x_dat(ctx);
    write_u_dat(ctx);
    EXPECT_EQ(out.text, std::string("\nWarning: x.dat not written: ") + std::strerror(ENOENT) +
                            "\n\nWarning: u.dat not written: " + std::strerror(ENOENT) + "\n");
    // Silent at output level 0, as every warning.
    out.text.clear();
    ctx.print.output_level = 0;
    write_x_dat(ctx);
    EXPECT_EQ(out.text, "");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0); // for the tear-down
}

// A directory without write permission keeps its old x.dat. Root may write anyway, so
// the test is skipped for root.
TEST_F(ReportFileTest, ReadOnlyDirectoryKeepsTheOldFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    start_small();
    put("x.dat", "old\n");
    ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
    write_x_dat(ctx);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    EXPECT_EQ(slurp("x.dat"), "old\n");
    EXPECT_EQ(out.text, std::string("\nWarning: x.dat not written: ") + std::strerror(EACCES) + "\n");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"x.dat"}));
}

// A write that fails halfway (the file size limit, which binds root too, in a child
// process so that the limit stays there) leaves the old x.dat and u.dat as they were,
// says so, and removes the partial file.
TEST_F(ReportFileTest, FailedWriteKeepsTheOldFiles) {
    start_small();
    put("x.dat", "old x\n");
    put("u.dat", "old u\n");
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead
        struct rlimit lim = {20, 20};  // less than x.dat's 48 bytes
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(10);
        write_x_dat(ctx);
        write_u_dat(ctx);
        const std::string want = std::string("\nWarning: x.dat not written: ") +
                                 std::strerror(EFBIG) + "\n\nWarning: u.dat not written: " +
                                 std::strerror(EFBIG) + "\n";
        _exit(out.text == want ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set; 11: not the expected warnings";
    EXPECT_EQ(slurp("x.dat"), "old x\n");
    EXPECT_EQ(slurp("u.dat"), "old u\n");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"u.dat", "x.dat"}));
}

TEST_F(ReportTest, StartParametersAndEmptyRowReport) {
    Problem p;
    p.vars = 1;
    p.fobj = {1.0};
    // Row 1 of this block holds nothing for any variable.
    fixture::Block &b = p.block(2);
    b.mats.push_back({0, {Trip{0, 0, -1.0}}});
    b.mats.push_back({1, {Trip{0, 0, -1.0}}});
    ioptions[3] = 3;
    start(p, {1.0});
    EXPECT_TRUE(has("\nConstraint 0, row 1 is empty"));
    EXPECT_FALSE(has("row 0 is empty"));
    EXPECT_TRUE(has("\n\n\n***************** Startparameters ******************\n"));
    EXPECT_TRUE(has("\nF(x_0) =    "));
    EXPECT_TRUE(has(fmt("\nf(x_0) =    %27.16E", 1.0)));
}

// The run's timers start at 0, the Cholesky timers of the report included: seconds
// spent before the run (the problem set-up probes blocks with the symbolic
// factorization) do not appear in its statistics.
TEST_F(ReportTest, CholeskyTimersStartAtZeroWithTheRun) {
    Problem p = small_problem();
    build(p);
    ctx.dense_chol.dense_chol_time = 1000.0;
    ctx.sparse_chol.sparse_chol_time = 1000.0;
    ctx.timers.unconstr_min = 1000.0;
    x = v_get(p.vars);
    uinit = v_get((int)p.ci.size() + (int)p.msizes.size());
    pbm_setup(ctx, model_callbacks(), x, uinit, ctx.opt.U0, ctx.opt.P0);
    EXPECT_LT(ctx.dense_chol.dense_chol_time, 100.0);
    EXPECT_LT(ctx.sparse_chol.sparse_chol_time, 100.0);
    EXPECT_EQ(ctx.timers.unconstr_min, 0.0);

    ctx.print.output_level = 1;
    report_final(ctx);
    EXPECT_FALSE(has("1000")) << out.text;
    EXPECT_FALSE(has("e+03")) << out.text;
}

} // namespace
