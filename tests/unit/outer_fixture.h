// Fixture of the outer-method tests (updates, stopping, report): builds the problem
// model of a small hand-made problem, stores the options and runs the set-up of
// the outer method, so that a test starts from the state the loop would see and
// then sets the values it needs. The model and the run are released after each test;
// every test (and every case of a test that makes its own OuterRun) has a context of
// its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "core/model/callbacks.h"
#include "core/model/flavor.h"
#include "core/model/options.h"
#include "core/outer/outer.h"
#include "core/outer/solve_context.h"
#include "linalg/blas_lapack.h"
#include "model_fixture.h"

namespace outer_fixture {

using namespace pbm;

inline std::vector<int> default_ioptions() {
    return {1, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}
inline std::vector<double> default_foptions() {
    return {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};
}

// One run of the outer method on a fresh context: the context's text captured at
// output level 0, the model and the options built as the driver builds them, and
// the set-up of the outer method. The destructor (or end()) runs the clean-up. A
// test that loops over cases makes one of these per case, so that every case
// starts from a fresh solve.
class OuterRun {
public:
    fixture::Capture out;
    SolveContext ctx;
    Vec *x = nullptr, *uinit = nullptr;
    bool model_built = false, set_up = false;
    std::vector<int> ioptions = default_ioptions();
    std::vector<double> foptions = default_foptions();

    OuterRun() {
        PrintState &ps = ctx.print;
        ps.output_switch = 1;
        ps.sink = &fixture::Capture::sink;
        ps.sink_ctx = &out;
        ps.output_level = 0;
    }
    ~OuterRun() { end(); }
    OuterRun(const OuterRun &) = delete;
    OuterRun &operator=(const OuterRun &) = delete;

    // The clean-up of the run (the model and the run's storage) and the fixture's
    // vectors.
    void end() {
        if (model_built)
            pbm_cleanup(ctx);
        model_built = set_up = false;
        v_free(x);
        v_free(uinit);
        x = uinit = nullptr;
    }

    // Starts the run as the driver does (on the fresh context) and builds the model
    // and the options.
    void build(fixture::Problem &p, const Flavor &flavor = sdp_flavor()) {
        p.flatten();
        ctx.flavor = &flavor;
        ctx.print.failure_line = flavor.failure_line;
        ctx.al.vars = p.vars;
        ctx.al.constr = (int)p.ci.size();
        ctx.al.mconstr = (int)p.msizes.size();
        options_reset(ctx, flavor.n_ioptions);
        ctx.print.output_level = ioptions[3];
        ctx.opt.iopt(1) = ioptions[0];
        ctx.opt.iopt(11) = ioptions[10];
        model_built = true;
        p.call(ctx);
        options_store(ctx, ioptions.data(), foptions.data(), ctx.model.has_bilinear);
    }

    // build(), then the set-up of the outer method from x0 (zero when empty).
    void start(fixture::Problem &p, const std::vector<double> &x0 = {},
               const Flavor &flavor = sdp_flavor()) {
        build(p, flavor);
        x = v_get(p.vars);
        for (size_t i = 0; i < x0.size(); i++)
            x->values[i] = x0[i];
        uinit = v_get((int)p.ci.size() + (int)p.msizes.size());
        pbm_setup(ctx, model_callbacks(), x, uinit, ctx.opt.U0, ctx.opt.P0);
        set_up = true;
    }
};

// The fixture: one run (its context fresh for the test) with the BLAS binding held
// for the whole test.
class OuterTest : public ::testing::Test, protected OuterRun {
protected:
    bool blas_held = false;

    void SetUp() override {
        char message[200];
        ASSERT_EQ(blas_acquire(message, sizeof message), 0) << message;
        blas_held = true;
    }

    void TearDown() override {
        end();
        if (blas_held)
            blas_release(false);
    }
};

// A diagonal block of order m whose constant term is diag(d) and whose variable j
// (1-based index j + 1 in ai_idx) enters with -1 at diagonal entry j (j < vars).
inline fixture::Block &diagonal_block(fixture::Problem &p, const std::vector<double> &d,
                                      int vars_in_block) {
    fixture::Block &b = p.block((int)d.size());
    fixture::Matrix c{0, {}};
    for (int i = 0; i < (int)d.size(); i++)
        if (d[i] != 0.0)
            c.trips.push_back(fixture::Trip{i, i, d[i]});
    if (!c.trips.empty())
        b.mats.push_back(c);
    for (int j = 0; j < vars_in_block; j++)
        b.mats.push_back(fixture::Matrix{j + 1, {fixture::Trip{j % (int)d.size(), j % (int)d.size(), -1.0}}});
    return b;
}

} // namespace outer_fixture
