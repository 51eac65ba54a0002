// Run state of one solver call and its reset at the start of the call.
#include "core/run_state.h"

#include "linalg/errors.h"

RunState &run() {
    static RunState state;
    return state;
}

void run_state_reset(const Flavor *flavor, int vars, int constr, int mconstr) {
    RunState &rs = run();
    // Every counter, flag, accumulator and container pointer starts at 0 / null.
    // Containers of the previous run were released by pbm_cleanup; nothing is
    // released here.
    rs = RunState{};

    rs.flavor = flavor;
    // Errors and a failed option check name the plug-in in their failure line.
    if (flavor)
        print_state().failure_line = flavor->failure_line;
    rs.vars = vars;
    rs.constr = constr;
    rs.mconstr = mconstr;

    rs.block_storage_mode = 2;
    rs.ls_decrease = 0.9;

    rs.upd.largest_penalty = 1.0;
    rs.upd.smallest_lin_penalty = 1e-10;
    rs.upd.lin_factor = 0.3;
    rs.upd.blk_factor = 0.3;
    rs.upd.lin_threshold = 1e-8;

    rs.newton.tight_phase_checks = -1;
}
