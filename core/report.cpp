// What the outer method tells the user: banner, start parameters, the iteration
// table in its three layouts, the per-step result block, the final report with the
// timing statistics, the multiplier output and the files u.dat and x.dat.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "core/options.h"
#include "core/outer.h"
#include "core/problem_model.h"
#include "linalg/dense_kernels.h"
#include "linalg/errors.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

namespace {

// The level selects which reports appear: 1 and above prints the banner and the final report,
// exactly 2 adds the iteration table, and 3 and above prints the start parameters and a block per
// step instead of the table.
int level() { return print_state().output_level; }

// The attribute lets the compiler check the arguments against a literal format: the format is
// argument 1 and the values start at argument 2.
void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char *fmt, ...) {
    // Formatted into the message buffer (truncating), as every text of the core.
    PrintState &ps = print_state();
    // The buffer is shared and overwritten by each call, so no argument may point into it.
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(ps.buffer, MSG_BUFFER_SIZE, fmt, args);
    va_end(args);
    print_text(ps.buffer);
}

int linear_problem() { return model().linear_problem; }

// The table layouts: 0 short, 1 with the line-search column, 2 with the CG column.
int table_layout() {
    // Tested first, so with the iterative solver the CG column takes the place of the line-search
    // column even when iopt(6) is nonzero or the problem has bilinear data.
    if (option_state().use_iterative)
        return 2;
    if (iopt(6) != 0 || !linear_problem())
        return 1;
    return 0;
}

// The wide report frame is used whenever the table would have a sixth column.
bool short_frame() { return iopt(6) == 0 && linear_problem(); }

// Both rules begin with a newline, so they can follow a row that was printed without one.
const char *rule_short =
    "\n*************************************************************************";
// The sixth column adds seven characters to the header and to each row, which is why the wider
// layouts need a longer rule.
const char *rule_long =
    "\n********************************************************************************";

// The format must hold exactly three int conversions, for hours, minutes and seconds. For example,
// 3725 seconds give 1 h, 2 min (125 / 60) and 5 sec.
void print_real_time(const char *fmt, long seconds) {
    out(fmt, (int)(seconds / 3600), (int)((seconds % 3600) / 60), (int)(seconds % 60));
}

// Wall-clock time in whole seconds, counted from start_wall, which must be set from the same clock
// before any report asks for it.
long real_seconds() { return (long)std::time(nullptr) - run().start_wall; }

// The shares of the Cholesky timers that belong to other lines of the report.
double dense_chol_rest() { return dense_chol_state().dense_chol_time - run().timers.feas_dense; }
// The solver's timer covers all sparse factorizations, while three shares of it have their own
// report lines. With a total of 10 s and shares of 2, 3 and 4 s, 1 s is left for this line.
double sparse_chol_rest() {
    const Timers &t = run().timers;
    return sparse_chol_state().sparse_chol_time - t.feas_sparse - t.feval_sparse - t.heval_sparse;
}

} // namespace

void report_banner() {
    if (level() <= 0)
        return;
    out("\n********************************************* \n%s\n------------\n",
        run().flavor->banner);
    out("\n*********************************************\n");
}

// Only reads the run state, so F, f and the start time text must be filled in before the call.
void report_start_parameters() {
    if (level() <= 2)
        return;
    const RunState &r = run();
    out("\n\n\n***************** Startparameters ******************\n");
    out("\nF(x_0) =    %27.16E", r.F);
    out("\nf(x_0) =    %27.16E", r.f);
    out("\nStart time  %27s", r.start_text);
    out("\n***************** Startparameters ******************\n");
}

// Takes its layout from table_layout(), as report_table_row does, so the options behind it must
// not change between the header and the last row or the columns no longer line up.
void report_table_header() {
    if (level() != 2)
        return;
    switch (table_layout()) {
    case 0:
        out("\n\n%s", rule_short);
        out("\n* it |     obj      |     opt      |     feas     |   <U,A(x)>   | Nwt  *");
        out("%s", rule_short);
        break;
    case 1:
        out("\n\n%s", rule_long);
        out("\n* it |     obj      |     opt      |     feas     |   <U,A(x)>   | Nwt  |  LS  *");
        out("%s", rule_long);
        break;
    default:
        out("\n\n%s", rule_long);
        out("\n* it |     obj      |     opt      |     feas     |   <U,A(x)>   | Nwt  |  CG  *");
        out("%s", rule_long);
        break;
    }
}

// Step 0 is the row of the starting point: opt is shown as 0 instead of r.opt, and measure_compl
// is told that this is the start.
void report_table_row(int step) {
    if (level() != 2)
        return;
    const RunState &r = run();
    double opt = step == 0 ? 0.0 : r.opt;
    // The trailing underscore is needed because compl is a reserved alternative spelling of the ~
    // operator in C++.
    double compl_ = measure_compl(step == 0);
    switch (table_layout()) {
    case 0:
        out("\n| %3d| %12.4e | %12.4e | %12.4e | %12.4e | %4d |", step, r.f, opt, measure_feas(),
            compl_, r.newton_steps);
        break;
    case 1:
        out("\n| %3d| %12.4e | %12.4e | %12.4e | %12.4e | %4d | %4d |", step, r.f, opt,
            measure_feas(), compl_, r.newton_steps, r.ls_steps);
        break;
    default:
        out("\n| %3d| %12.4e | %12.4e | %12.4e | %12.4e | %4d | %4d |", step, r.f, opt,
            measure_feas(), compl_, r.newton_steps, r.cg_steps);
        break;
    }
}

// Must run while f_prev still holds the objective of the step before, since the change in f is
// computed here from the two values.
void report_step_block(int step) {
    if (level() <= 2)
        return;
    const RunState &r = run();
    const Timers &t = r.timers;
    const char *label = r.flavor->label;
    out("\n***************** Result Outer step %d ******************\n", step);
    out("\nF(x_%2d) =                   %27.16E", step, r.F);
    out("\nf(x_%2d) =                   %27.16E", step, r.f);
    out("\n||f(x_%2d) -  F(x_%2d)|| =    %27.16E", step, step, std::fabs(r.F - r.f));
    out("\n||f(x_%2d) -  f(x_%2d)|| =    %27.16E", step, step - 1, std::fabs(r.f_prev - r.f));
    // The linear and the matrix groups are printed only when the problem has such constraints.
    if (r.constr > 0) {
        out("\nFeasibility (LI)            %27.16E", r.max_constr);
        out("\nSlackness (LI)              %27.16E", r.slack_lin);
    }
    if (r.mconstr > 0) {
        out("\nFeasibility %s           %27.16E", label, r.block_feas);
        out("\nSlackness   %s           %27.16E", label, r.slack_blk);
    }
    // Errors 2 and 3 are left out here; the final report lists them as constant zeros.
    if (option_state().dimacs_stop) {
        out("\nDimacs-Error 1               %26.16E", r.err1);
        out("\nDimacs-Error 4               %26.16E", r.err4);
        out("\nDimacs-Error 5               %26.16E", r.err5);
        out("\nDimacs-Error 6               %26.16E", std::fabs(r.err6));
    }
    out("\nInner Iterations            %27d", r.newton_steps);
    // Unlike the table, which has room for one of them, this block can show both the line-search
    // and the CG count.
    if (iopt(6) != 0 || !linear_problem())
        out("\nLinesearch steps            %27d", r.ls_steps);
    if (option_state().use_iterative)
        out("\nCG steps                    %27d", r.cg_steps);
    print_real_time("\nReal time                        %6d h %2d min %2d sec", real_seconds());
    out("\nProcess time                     %18g sec", clock_seconds() - r.start_clock);
    out("\nUnconstrained minimization       %18g sec", t.unconstr_min);
    // The feval and heval timers include their sparse factorizations, so that share is subtracted
    // here and shown on its own line. A feval of 5 s with 2 s sparse prints as 3 and 2.
    out("\n      - feval                    %18g sec", t.feval - t.feval_sparse);
    out("\n      - feval (sparse chol)      %18g sec", t.feval_sparse);
    out("\n      - geval                    %18g sec", t.geval);
    out("\n      - heval                    %18g sec", t.heval - t.heval_sparse);
    out("\n      - heval (sparse chol)      %18g sec", t.heval_sparse);
    out("\n      - dense chol               %18g sec", dense_chol_rest());
    double sparse_rest = sparse_chol_rest();
    // The rest is a difference of separately kept timers, so a negative result is shown as 0.
    out("\n      - sparse chol              %18g sec", sparse_rest < 0 ? 0.0 : sparse_rest);
    out("\n      - eigenvalue               %18g sec", t.eigen);
    out("\nMultiplier update                %18g sec", t.mult_update);
    out("\nPenalty update                   %18g sec", t.pen_update);
    out("\nFeasibility check                %18g sec", t.feas_check);
    // These shares were already taken out of the two Cholesky lines above: a dense timer of 8 s
    // with 3 s spent here shows 5 s there and 3 s here.
    out("\n      - dense chol               %18g sec", t.feas_dense);
    out("\n      - sparse chol              %18g sec", t.feas_sparse);
    out("\n*************** End Result Outer step %d ****************\n", step);
}

void report_final() {
    if (level() <= 0)
        return;
    const RunState &r = run();
    const Timers &t = r.timers;
    const char *label = r.flavor->label;
    // The step number comes from the run state, so outer_step must still name the last step when
    // this is called.
    int step = r.outer_step;
    // Decided once so that the opening and the closing rule have the same width.
    bool narrow = short_frame();
    out("\n\n%s", narrow ? rule_short : rule_long);
    out("\nF(x_%2d) =                    %27.16E", step, r.F);
    out("\nf(x_%2d) =                    %27.16E", step, r.f);
    out("\n||f(x_%2d) -  F(x_%2d)|| =     %27.16E", step, step, std::fabs(r.F - r.f));
    out("\n||f(x_%2d) -  f(x_%2d)|| =     %27.16E", step, step - 1, std::fabs(r.f_prev - r.f));
    if (r.constr > 0) {
        out("\nFeasibility (LI)             %27.16E", r.max_constr);
        out("\nSlackness (LI)               %27.16E", r.slack_lin);
    }
    if (r.mconstr > 0) {
        out("\nFeasibility %s            %27.16E", label, r.block_feas);
        out("\nSlackness   %s            %27.16E", label, r.slack_blk);
    }
    out("\n||grad_x(L(x,U))||            %26.16E", r.opt);
    // The last perturbation is negated to give the lower bound: a value of 0.001 prints as -0.001.
    if (r.flavor->is_bmi)
        out("\nlambda_min(hess_x(L(x,U)))  >=  %24.16E", -r.newton.last_perturbation);
    if (option_state().dimacs_stop) {
        out("\nDimacs-Error 1                %26.16E", r.err1);
        // Errors 2 and 3 are printed as fixed zeros and are not measured.
        out("\nDimacs-Error 2                %26.16E", 0.0);
        out("\nDimacs-Error 3                %26.16E", 0.0);
        out("\nDimacs-Error 4                %26.16E", r.err4);
        out("\nDimacs-Error 5                %26.16E", r.err5);
        out("\nDimacs-Error 6                %26.16E", std::fabs(r.err6));
    }
    out("\nOuter Iterations             %27d", step);
    out("\nInner Iterations             %27d", r.newton_steps);
    if (iopt(6) != 0 || !linear_problem())
        out("\nLinesearch steps             %27d", r.ls_steps);
    if (option_state().use_iterative)
        out("\nCG steps                     %27d", r.cg_steps);

    // ctime_r needs room for at least 26 characters. If it fails, the text is made empty so that
    // no uninitialized bytes are printed.
    char end_text[64];
    std::time_t now = std::time(nullptr);
    if (!ctime_r(&now, end_text))
        end_text[0] = '\0';
    out("\nStart time                      %s", r.start_text);
    // No leading newline here or on the next line: text in the ctime format ends with its own.
    out("End time                        %s", end_text);
    print_real_time("Real time                           %4d h %2d min %2d sec", real_seconds());

    out("\nProcess time (total)              %18g sec", clock_seconds() - r.start_clock);
    out("\nUnconstrained minimization        %18g sec", t.unconstr_min);
    out("\n      - feval                     %18g sec", t.feval - t.feval_sparse);
    out("\n      - feval (sparse chol)       %18g sec", t.feval_sparse);
    out("\n      - geval                     %18g sec", t.geval);
    out("\n      - heval                     %18g sec", t.heval - t.heval_sparse);
    out("\n      - heval (sparse chol)       %18g sec", t.heval_sparse);
    out("\n      - dense chol                %18g sec", dense_chol_rest());
    out("\n      - sparse chol               %18g sec", sparse_chol_rest());
    out("\n      - eigenvalue                %18g sec", t.eigen);
    out("\nMultiplier update                 %18g sec", t.mult_update);
    out("\nPenalty update                    %18g sec", t.pen_update);
    out("\nFeasibility check                 %18g sec", t.feas_check);
    out("\n      - dense chol                %18g sec", t.feas_dense);
    out("\n      - sparse chol               %18g sec", t.feas_sparse);
    out("%s\n\n\n", narrow ? rule_short : rule_long);
}

// The caller must supply room for constr values plus m(m+1)/2 for each block of order m, as
// nothing is checked here. Linear multipliers come first, then the upper triangle of each block
// row by row. With constr = 2 and one block of order 3, 8 values are written and entry (1,2),
// counted from 0, lands in u[6].
void fill_multipliers(double *u) {
    const RunState &r = run();
    const ProblemModel &pm = model();
    int k = 0;
    for (int i = 0; i < r.constr; i++)
        u[k++] = r.u->values[i];
    for (int j = 0; j < r.mconstr; j++) {
        const Mat *U = r.U->mats[j];
        // sym_get is given the storage flag, so the output order is the same for packed and full
        // blocks.
        int packed = pm.packed_flags[j];
        int m = pm.msizes[j];
        for (int row = 0; row < m; row++)
            for (int col = row; col < m; col++)
                u[k++] = sym_get(U, packed, row, col);
    }
}

// Replaces any u.dat in the current directory, and returns silently if the file can't be opened.
void write_u_dat() {
    const RunState &r = run();
    const ProblemModel &pm = model();
    std::FILE *fp = std::fopen("u.dat", "w");
    if (!fp)
        return;
    for (int i = 0; i < r.constr; i++)
        std::fprintf(fp, "%4d %18.7E\n", i + 1, r.u->values[i]);
    // The blank line closes the linear group and is omitted when that group is empty.
    if (r.constr > 0)
        std::fprintf(fp, "\n");
    for (int j = 0; j < r.mconstr; j++) {
        const Mat *U = r.U->mats[j];
        int packed = pm.packed_flags[j];
        int m = pm.msizes[j];
        for (int row = 0; row < m; row++)
            for (int col = 0; col < m; col++) {
                // A full block is read as stored; a packed one from its one triangle.
                double v = packed ? sym_get(U, 1, row, col) : U->rows[row][col];
                // Both triangles are written with 1-based indices, so a block of order 2 gives
                // four lines. Blocks carry no number; the blank line after each one separates
                // them.
                std::fprintf(fp, "%4d %4d %18.7E\n", row + 1, col + 1, v);
            }
        std::fprintf(fp, "\n");
    }
    std::fclose(fp);
}

// Writes one line per variable with a 1-based index. Seven decimals round the values, so reading
// the file back doesn't restore the exact doubles.
void write_x_dat() {
    const RunState &r = run();
    std::FILE *fp = std::fopen("x.dat", "w");
    if (!fp)
        return;
    for (int i = 0; i < r.x->dim; i++)
        std::fprintf(fp, "%4d %18.7E\n", i + 1, r.x->values[i]);
    std::fclose(fp);
}
