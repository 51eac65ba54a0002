// What the outer method tells the user: banner, start parameters, the iteration
// table in its three layouts, the per-step result block, the final report with the
// timing statistics, the multiplier output and the files u.dat and x.dat.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/outer/outer.h"
#include "linalg/dense_cholesky.h"
#include "base/clock.h"
#include "base/errors.h"

namespace pbm {

namespace {

int level(SolveContext &ctx) { return ctx.print.output_level; }

void out(SolveContext &ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void out(SolveContext &ctx, const char *fmt, ...) {
    // Formatted into the message buffer (truncating), as every text of the core.
    PrintState &ps = ctx.print;
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(ps.buffer, MSG_BUFFER_SIZE, fmt, args);
    va_end(args);
    print_text(ctx.print, ps.buffer);
}

int linear_problem(SolveContext &ctx) { return ctx.model.linear_problem; }

// The table layouts: 0 short, 1 with the line-search column, 2 with the CG column.
int table_layout(SolveContext &ctx) {
    if (ctx.opt.use_iterative)
        return 2;
    if (ctx.opt.iopt(6) != 0 || !linear_problem(ctx))
        return 1;
    return 0;
}

// The wide report frame is used whenever the table would have a sixth column.
bool short_frame(SolveContext &ctx) { return ctx.opt.iopt(6) == 0 && linear_problem(ctx); }

const char *rule_short =
    "\n*************************************************************************";
const char *rule_long =
    "\n********************************************************************************";

void print_real_time(SolveContext &ctx, const char *fmt, long seconds) {
    out(ctx, fmt, (int)(seconds / 3600), (int)((seconds % 3600) / 60), (int)(seconds % 60));
}

long real_seconds(SolveContext &ctx) { return (long)std::time(nullptr) - ctx.run.start_wall; }

// The shares of the Cholesky timers that belong to other lines of the report.
double dense_chol_rest(SolveContext &ctx) { return ctx.dense_chol.dense_chol_time - ctx.timers.feas_dense; }
double sparse_chol_rest(SolveContext &ctx) {
    const Timers &t = ctx.timers;
    return ctx.sparse_chol.sparse_chol_time - t.feas_sparse - t.feval_sparse - t.heval_sparse;
}

} // namespace

void report_banner(SolveContext &ctx) {
    if (level(ctx) <= 0)
        return;
    out(ctx, "\n********************************************* \n%s\n------------\n",
        ctx.flavor->banner);
    out(ctx, "\n*********************************************\n");
}

void report_start_parameters(SolveContext &ctx) {
    if (level(ctx) <= 2)
        return;
    out(ctx, "\n\n\n***************** Startparameters ******************\n");
    out(ctx, "\nF(x_0) =    %27.16E", ctx.run.F);
    out(ctx, "\nf(x_0) =    %27.16E", ctx.run.f);
    out(ctx, "\nStart time  %27s", ctx.run.start_text);
    out(ctx, "\n***************** Startparameters ******************\n");
}

void report_table_header(SolveContext &ctx) {
    if (level(ctx) != 2)
        return;
    switch (table_layout(ctx)) {
    case 0:
        out(ctx, "\n\n%s", rule_short);
        out(ctx, "\n* it |     obj      |     opt      |     feas     |   <U,A(x)>   | Nwt  *");
        out(ctx, "%s", rule_short);
        break;
    case 1:
        out(ctx, "\n\n%s", rule_long);
        out(ctx, "\n* it |     obj      |     opt      |     feas     |   <U,A(x)>   | Nwt  |  LS  *");
        out(ctx, "%s", rule_long);
        break;
    default:
        out(ctx, "\n\n%s", rule_long);
        out(ctx, "\n* it |     obj      |     opt      |     feas     |   <U,A(x)>   | Nwt  |  CG  *");
        out(ctx, "%s", rule_long);
        break;
    }
}

void report_table_row(SolveContext &ctx, int step) {
    if (level(ctx) != 2)
        return;
    double opt = step == 0 ? 0.0 : ctx.inner.opt;
    double compl_ = measure_compl(ctx, step == 0);
    switch (table_layout(ctx)) {
    case 0:
        out(ctx, "\n| %3d| %12.4e | %12.4e | %12.4e | %12.4e | %4d |", step, ctx.run.f, opt, measure_feas(ctx),
            compl_, ctx.inner.newton_steps);
        break;
    case 1:
        out(ctx, "\n| %3d| %12.4e | %12.4e | %12.4e | %12.4e | %4d | %4d |", step, ctx.run.f, opt,
            measure_feas(ctx), compl_, ctx.inner.newton_steps, ctx.inner.ls_steps);
        break;
    default:
        out(ctx, "\n| %3d| %12.4e | %12.4e | %12.4e | %12.4e | %4d | %4d |", step, ctx.run.f, opt,
            measure_feas(ctx), compl_, ctx.inner.newton_steps, ctx.inner.cg_steps);
        break;
    }
}

namespace {

// The lines the per-step block and the final report share. The final report's
// columns sit one place further right: `pad` is "" for the step block and " " for
// the final report.

// F, f, their differences, feasibility and slackness.
void report_measures(SolveContext &ctx, int step, const char *pad) {
    const RunState &r = ctx.run;
    const char *label = ctx.flavor->label;
    out(ctx, "\nF(x_%2d) =                   %s%27.16E", step, pad, r.F);
    out(ctx, "\nf(x_%2d) =                   %s%27.16E", step, pad, r.f);
    out(ctx, "\n||f(x_%2d) -  F(x_%2d)|| =    %s%27.16E", step, step, pad, std::fabs(r.F - r.f));
    out(ctx, "\n||f(x_%2d) -  f(x_%2d)|| =    %s%27.16E", step, step - 1, pad,
        std::fabs(r.f_prev - r.f));
    if (ctx.al.constr > 0) {
        out(ctx, "\nFeasibility (LI)            %s%27.16E", pad, r.max_constr);
        out(ctx, "\nSlackness (LI)              %s%27.16E", pad, r.slack_lin);
    }
    if (ctx.al.mconstr > 0) {
        out(ctx, "\nFeasibility %s           %s%27.16E", label, pad, r.block_feas);
        out(ctx, "\nSlackness   %s           %s%27.16E", label, pad, r.slack_blk);
    }
}

// Newton, line-search and CG step counts.
void report_counts(SolveContext &ctx, const char *pad) {
    out(ctx, "\nInner Iterations            %s%27d", pad, ctx.inner.newton_steps);
    if (ctx.opt.iopt(6) != 0 || !linear_problem(ctx))
        out(ctx, "\nLinesearch steps            %s%27d", pad, ctx.inner.ls_steps);
    if (ctx.opt.use_iterative)
        out(ctx, "\nCG steps                    %s%27d", pad, ctx.inner.cg_steps);
}

// The timing statistics. The step block shows a negative remainder of the sparse
// Cholesky timer (clock ticks) as 0.
void report_timings(SolveContext &ctx, const char *pad, const char *process_label,
                    bool clamp_sparse) {
    const Timers &t = ctx.timers;
    out(ctx, "\n%-33s%s%18g sec", process_label, pad, clock_seconds() - ctx.run.start_clock);
    out(ctx, "\nUnconstrained minimization       %s%18g sec", pad, t.unconstr_min);
    out(ctx, "\n      - feval                    %s%18g sec", pad, t.feval - t.feval_sparse);
    out(ctx, "\n      - feval (sparse chol)      %s%18g sec", pad, t.feval_sparse);
    out(ctx, "\n      - geval                    %s%18g sec", pad, t.geval);
    out(ctx, "\n      - heval                    %s%18g sec", pad, t.heval - t.heval_sparse);
    out(ctx, "\n      - heval (sparse chol)      %s%18g sec", pad, t.heval_sparse);
    out(ctx, "\n      - dense chol               %s%18g sec", pad, dense_chol_rest(ctx));
    double sparse_rest = sparse_chol_rest(ctx);
    if (clamp_sparse && sparse_rest < 0)
        sparse_rest = 0.0;
    out(ctx, "\n      - sparse chol              %s%18g sec", pad, sparse_rest);
    out(ctx, "\n      - eigenvalue               %s%18g sec", pad, t.eigen);
    out(ctx, "\nMultiplier update                %s%18g sec", pad, t.mult_update);
    out(ctx, "\nPenalty update                   %s%18g sec", pad, t.pen_update);
    out(ctx, "\nFeasibility check                %s%18g sec", pad, t.feas_check);
    out(ctx, "\n      - dense chol               %s%18g sec", pad, t.feas_dense);
    out(ctx, "\n      - sparse chol              %s%18g sec", pad, t.feas_sparse);
}

} // namespace

void report_step_block(SolveContext &ctx, int step) {
    if (level(ctx) <= 2)
        return;
    const RunState &r = ctx.run;
    out(ctx, "\n***************** Result Outer step %d ******************\n", step);
    report_measures(ctx, step, "");
    if (ctx.opt.dimacs_stop) {
        out(ctx, "\nDimacs-Error 1               %26.16E", r.err1);
        out(ctx, "\nDimacs-Error 4               %26.16E", r.err4);
        out(ctx, "\nDimacs-Error 5               %26.16E", r.err5);
        out(ctx, "\nDimacs-Error 6               %26.16E", std::fabs(r.err6));
    }
    report_counts(ctx, "");
    print_real_time(ctx, "\nReal time                        %6d h %2d min %2d sec", real_seconds(ctx));
    report_timings(ctx, "", "Process time", true);
    out(ctx, "\n*************** End Result Outer step %d ****************\n", step);
}

void report_final(SolveContext &ctx) {
    if (level(ctx) <= 0)
        return;
    const RunState &r = ctx.run;
    int step = r.outer_step;
    bool narrow = short_frame(ctx);
    out(ctx, "\n\n%s", narrow ? rule_short : rule_long);
    report_measures(ctx, step, " ");
    out(ctx, "\n||grad_x(L(x,U))||            %26.16E", ctx.inner.opt);
    if (ctx.flavor->is_bmi)
        out(ctx, "\nlambda_min(hess_x(L(x,U)))  >=  %24.16E", -ctx.inner.newton.last_perturbation);
    if (ctx.opt.dimacs_stop) {
        out(ctx, "\nDimacs-Error 1                %26.16E", r.err1);
        out(ctx, "\nDimacs-Error 2                %26.16E", 0.0);
        out(ctx, "\nDimacs-Error 3                %26.16E", 0.0);
        out(ctx, "\nDimacs-Error 4                %26.16E", r.err4);
        out(ctx, "\nDimacs-Error 5                %26.16E", r.err5);
        out(ctx, "\nDimacs-Error 6                %26.16E", std::fabs(r.err6));
    }
    out(ctx, "\nOuter Iterations             %27d", step);
    report_counts(ctx, " ");

    char end_text[64];
    std::time_t now = std::time(nullptr);
    if (!ctime_r(&now, end_text))
        end_text[0] = '\0';
    out(ctx, "\nStart time                      %s", r.start_text);
    out(ctx, "End time                        %s", end_text);
    print_real_time(ctx, "Real time                           %4d h %2d min %2d sec", real_seconds(ctx));

    report_timings(ctx, " ", "Process time (total)", false);
    out(ctx, "%s\n\n\n", narrow ? rule_short : rule_long);
}

void fill_multipliers(SolveContext &ctx, double *u) {
    const ProblemModel &pm = ctx.model;
    int k = 0;
    for (int i = 0; i < ctx.al.constr; i++)
        u[k++] = ctx.al.u->values[i];
    for (int j = 0; j < ctx.al.mconstr; j++) {
        const Mat *U = ctx.al.U->mats[j];
        int packed = pm.packed_flags[j];
        int m = pm.msizes[j];
        for (int row = 0; row < m; row++)
            for (int col = row; col < m; col++)
                u[k++] = sym_get(U, packed, row, col);
    }
}

namespace {

// x.dat and u.dat are replaced as a whole: the text goes into a new file beside the
// target, created under a name of its own (O_EXCL, so a file or link planted under
// that name is never opened), and only a complete, closed file is renamed over the
// target. A link planted at x.dat is itself replaced, never followed, and a write that
// fails (full disk, file size limit) leaves the previous file as it was. The mode is
// 0666 less the umask, as the files had when they were opened with fopen.
int open_new_beside(const char *name, char *tmp, std::size_t size) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The stack address tells apart solves that run at the same time in one process.
    unsigned long long seed = static_cast<unsigned long long>(ts.tv_nsec) ^
                              (static_cast<unsigned long long>(getpid()) << 32) ^
                              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(tmp));
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        std::snprintf(tmp, size, ".%s.%06llx", name, (seed >> 40) & 0xffffffULL);
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// strerror_r in either of its two forms (strerror itself may use a buffer shared by
// all threads): the GNU one returns the text, the POSIX one fills the buffer.
[[maybe_unused]] const char *error_text(const char *text, const char *) { return text; }
[[maybe_unused]] const char *error_text(int status, const char *buffer) {
    return status == 0 ? buffer : "unknown error";
}

// The run's results are returned whatever happens to the file; a failure is told as a
// warning (output level above 0, as every warning) naming the file and the reason.
void warn_not_written(SolveContext &ctx, const char *name, int err) {
    if (level(ctx) <= 0)
        return;
    char buffer[128];
    out(ctx, "\nWarning: %s not written: %s\n", name,
        error_text(strerror_r(err, buffer, sizeof buffer), buffer));
}

typedef void (*FileBody)(SolveContext &ctx, std::FILE *fp);

void write_replacing(SolveContext &ctx, const char *name, FileBody body) {
    char tmp[64];
    int fd = open_new_beside(name, tmp, sizeof tmp);
    if (fd < 0) {
        warn_not_written(ctx, name, errno);
        return;
    }
    std::FILE *fp = fdopen(fd, "w");
    if (!fp) {
        int err = errno;
        close(fd);
        unlink(tmp);
        warn_not_written(ctx, name, err);
        return;
    }
    errno = 0;
    body(ctx, fp);
    int err = 0;
    if (std::fflush(fp) != 0 || std::ferror(fp))
        err = errno != 0 ? errno : EIO;
    if (std::fclose(fp) != 0 && err == 0)
        err = errno != 0 ? errno : EIO;
    if (err == 0 && std::rename(tmp, name) != 0)
        err = errno;
    if (err != 0) {
        unlink(tmp);
        warn_not_written(ctx, name, err);
    }
}

void u_dat_body(SolveContext &ctx, std::FILE *fp) {
    const ProblemModel &pm = ctx.model;
    for (int i = 0; i < ctx.al.constr; i++)
        std::fprintf(fp, "%4d %18.7E\n", i + 1, ctx.al.u->values[i]);
    if (ctx.al.constr > 0)
        std::fprintf(fp, "\n");
    for (int j = 0; j < ctx.al.mconstr; j++) {
        const Mat *U = ctx.al.U->mats[j];
        int packed = pm.packed_flags[j];
        int m = pm.msizes[j];
        for (int row = 0; row < m; row++)
            for (int col = 0; col < m; col++) {
                // A full block is read as stored; a packed one from its one triangle.
                double v = packed ? sym_get(U, 1, row, col) : U->rows[row][col];
                std::fprintf(fp, "%4d %4d %18.7E\n", row + 1, col + 1, v);
            }
        std::fprintf(fp, "\n");
    }
}

void x_dat_body(SolveContext &ctx, std::FILE *fp) {
    for (int i = 0; i < ctx.run.x->dim; i++)
        std::fprintf(fp, "%4d %18.7E\n", i + 1, ctx.run.x->values[i]);
}

} // namespace

void write_u_dat(SolveContext &ctx) { write_replacing(ctx, "u.dat", u_dat_body); }

void write_x_dat(SolveContext &ctx) { write_replacing(ctx, "x.dat", x_dat_body); }

} // namespace pbm
