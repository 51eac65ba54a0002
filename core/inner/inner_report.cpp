/*
 * Writes the closing summary of a minimizer call from values the caller passes, without evaluating
 * F again.
 */
#include "core/inner/inner_report.h"

#include "base/print.h"

namespace pbm {

void print_result_block(InnerContext &ctx, double Fx, int steps) {
    print_at(ctx.print, 3, "\n------------------- Result Unconstr. Minimizer--------------------");
    print_at(ctx.print, 3, "\nF(x) =        %24.16E", Fx);
    print_at(ctx.print, 3, "\nSteps:        %24d", steps);
    print_at(ctx.print, 3, "\n----------------- End Result Unconstr. Minimizer------------------");
}

void print_failure_block(InnerContext &ctx, double t, double Fx, int steps, bool failure_after) {
    print_at(ctx.print, 3, "\n------------------- Result Unconstr. Minimizer--------------------");
    // The exact test works because line_search returns a literal 0.0 on failure; a tiny positive t
    // prints no failure line.
    if (t == 0)
        print_at(ctx.print, 3, "\n           LINESARCH FAILED !");
    print_at(ctx.print, 3, "\nF(x) = %24.16E", Fx);
    print_at(ctx.print, 3, "\nSteps: %24d", steps);
    print_at(ctx.print, 3, "\n----------------- End Result Unconstr. Minimizer------------------");
    // A t of 0.5 skips this line even when failure_after is set.
    if (failure_after && t == 0)
        print_at(ctx.print, 3, "\n           LINESARCH FAILED !");
}

} // namespace pbm
