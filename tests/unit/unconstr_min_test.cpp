// Truncated Newton method: the PCG direction against a dense solve of the same Newton
// system for every preconditioner and every source of Hessian products (formed dense
// or sparse Newton matrix, finite differences of the gradient, the Hessian-vector
// callback); negative curvature, the perturbation memory and the iteration limit; the
// Cholesky fallback with its two preconditioners; whole calls of unconstr_min with the
// status -10 rule, the release of the workspace and the diagnostic dump.
//
// The objectives are quadratics F = 1/2 x'Ax + b'x written out here (and the Hessian
// products a test may replace), so the Newton system is known exactly.
#include <gtest/gtest.h>

#include "dense_solve.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/containers.h"
#include "base/errors.h"
#include "base/print.h"
#include "core/inner/inner.h"
#include "linalg/blas_lapack.h"
#include "linalg/dense_cholesky.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

using namespace pbm;

namespace {

typedef std::vector<std::vector<double>> Dense;

void capture(const char *text, void *sink) { static_cast<std::string *>(sink)->append(text); }

// The test's context: the quadratic (A may be diagonal only, for large n), the
// operator the Hessian-vector callback applies, and call counters.
struct QuadContext : InnerContext {
    std::string out;
    int n = 0;
    Dense A;                   // full matrix (empty when diagonal)
    std::vector<double> adiag; // diagonal matrices of large order
    std::vector<double> b;
    // Replaces the Hessian-vector product when set.
    std::function<void(const Vec *v, Vec *y)> hvp;
    // Replaces the diagonal of the formed Hessian (of a diagonal A) when not empty.
    std::vector<double> hess_override;
    int fcalls = 0, gcalls = 0, hcalls = 0, hvcalls = 0;
};

QuadContext &qc(AuglagContext &ctx) { return static_cast<QuadContext &>(ctx); }

double a_at(const QuadContext &c, int i, int j) {
    if (c.A.empty())
        return i == j ? c.adiag[i] : 0.0;
    return c.A[i][j];
}

void apply_a(const QuadContext &c, const double *v, double *y) {
    for (int i = 0; i < c.n; i++) {
        if (c.A.empty()) {
            y[i] = c.adiag[i] * v[i];
            continue;
        }
        double s = 0;
        for (int j = 0; j < c.n; j++)
            s += c.A[i][j] * v[j];
        y[i] = s;
    }
}

double value_fn(AuglagContext &ctx, const Vec *x) {
    QuadContext &c = qc(ctx);
    c.fcalls++;
    std::vector<double> ax(c.n);
    apply_a(c, x->values, ax.data());
    double v = 0;
    for (int i = 0; i < c.n; i++)
        v += 0.5 * x->values[i] * ax[i] + c.b[i] * x->values[i];
    return v;
}

Vec *gradient_fn(AuglagContext &ctx, const Vec *x, Vec *g) {
    QuadContext &c = qc(ctx);
    c.gcalls++;
    apply_a(c, x->values, g->values);
    for (int i = 0; i < c.n; i++)
        g->values[i] += c.b[i];
    return g;
}

void *hessian_fn(AuglagContext &ctx, const Vec *, void *Hp, NgPeyton *R) {
    QuadContext &c = qc(ctx);
    c.hcalls++;
    const int n = c.n;
    if (R) {
        clear_values(R);
        for (int i = 0; i < n; i++)
            for (int j = i; j < n; j++)
                if (i == j || a_at(c, i, j) != 0.0)
                    add_symmetric_entry(R, i, j, a_at(c, i, j));
        return Hp;
    }
    Mat *M = Hp ? static_cast<Mat *>(Hp) : m_get(n, n);
    m_zero(M);
    for (int i = 0; i < n; i++) {
        if (c.A.empty()) {
            M->rows[i][i] = c.hess_override.empty() ? c.adiag[i] : c.hess_override[i];
            continue;
        }
        for (int j = i; j < n; j++)
            M->rows[i][j] = c.A[i][j]; // the upper triangle is the matrix
    }
    return M;
}

void hessvec_fn(AuglagContext &ctx, const Vec *, const Vec *v, Vec *y) {
    QuadContext &c = qc(ctx);
    c.hvcalls++;
    if (c.hvp)
        c.hvp(v, y);
    else
        apply_a(c, v->values, y->values);
}

// Positive definite banded matrix with a spread diagonal (ill enough that the
// preconditioners differ), and an indefinite one.
Dense spd_matrix(int n) {
    Dense A(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; i++) {
        A[i][i] = 2.0 + 30.0 * i * i / (double)(n * n) + std::sin(i);
        if (i + 1 < n)
            A[i][i + 1] = A[i + 1][i] = -0.6;
        if (i + 4 < n)
            A[i][i + 4] = A[i + 4][i] = 0.3;
    }
    return A;
}

std::vector<double> rhs(int n) {
    std::vector<double> b(n);
    for (int i = 0; i < n; i++)
        b[i] = std::cos(1.3 * i) - 0.2;
    return b;
}

using test_reference::dense_solve;

double norm2(const std::vector<double> &v) {
    double s = 0;
    for (double a : v)
        s += a * a;
    return std::sqrt(s);
}

class UnconstrMinTest : public ::testing::Test {
protected:
    QuadContext ctx;
    Vec *x = nullptr, *g = nullptr, *p = nullptr;
    SparseMat *pattern = nullptr;
    bool holds_blas = false;
    double Fx = 0;
    int status = 0;

    void SetUp() override {
        char message[200] = "";
        ASSERT_EQ(blas_acquire(message, sizeof message), 0) << message;
        holds_blas = true;
        PrintState &ps = ctx.print;
        ps.output_switch = 1;
        ps.sink = capture;
        ps.sink_ctx = &ctx.out;
        ps.output_level = 0;
        OptionState &os = ctx.opt;
        os.n_ioptions = SDP_IOPTIONS;
        os.iopt(1) = 1;
        os.iopt(3) = 100;
        os.iopt(6) = 1;
        os.ALPHA = 1e-9;
        os.ALPHAUPD = 1.0;
        os.ALPHAMIN = 1e-7;
        os.ALPHAMIN_raw = 1e-7;
        os.CG_TOL_DIR = 1e-10;
        os.use_iterative = 1;
        os.hessian_source = 1;
        os.PRECTYPE = 0;
        os.iopt(13) = 0;
        ProblemModel &pm = ctx.model;
        pm.has_bilinear = 0;
        pm.linear_problem = 1;
        pm.data_norm = 1.0;
        ctx.sparse_chol.hessian_mode = 1;
    }

    void TearDown() override {
        m_free(ctx.inner.hess_dense);
        ctx.inner.hess_dense = nullptr;
        if (ctx.inner.hess_record)
            ngpeyton_free(ctx.inner.hess_record);
        ctx.inner.hess_record = nullptr;
        sp_free(pattern);
        newton_release(ctx);
        unconstr_min_free(ctx.iter);
        dense_chol_release_saved(ctx.dense_chol);
        v_free(x);
        v_free(g);
        v_free(p);
        x = g = p = nullptr;
        pattern = nullptr;
        if (holds_blas)
            blas_release(false);
        holds_blas = false;
    }

    void start(const Dense &A, const std::vector<double> &b, double x0 = 0.3) {
        ctx.n = (int)b.size();
        ctx.A = A;
        if (!A.empty())
            ctx.adiag.clear();
        ctx.b = b;
        ctx.al = AuglagState{};
        ctx.al.vars = ctx.n;
        ctx.inner = InnerState{};
        newton_run_start(ctx);
        x = v_get(ctx.n);
        g = v_get(ctx.n);
        p = v_get(0);
        for (int i = 0; i < ctx.n; i++)
            x->values[i] = x0 * std::sin(0.5 * i);
        gradient_fn(ctx, x, g);
        ASSERT_EQ(unconstr_min_allocate(ctx, ctx.n), 0);
    }

    void use_sparse() {
        const int n = ctx.n;
        pattern = sp_get(n, n, 5);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                if (i == j || a_at(ctx, i, j) != 0.0)
                    sp_set_val(pattern, i, j, 1.0);
        ctx.sparse_chol.hessian_mode = 2;
        ctx.inner.hess_record = Order(ctx.sparse_chol, pattern, 0);
        ASSERT_NE(ctx.inner.hess_record, nullptr);
        ASSERT_NE(ctx.sparse_chol.hessian_mode, 1);
    }

    IterativeCall call() { return IterativeCall{value_fn, gradient_fn, hessian_fn, hessvec_fn, x, g}; }

    // The Hessian of the step as unconstr_min forms it (formed-Hessian products only).
    void form() {
        if (ctx.opt.hessian_source != 1)
            return;
        if (ctx.sparse_chol.hessian_mode == 1)
            ctx.inner.hess_dense = static_cast<Mat *>(hessian_fn(ctx, x, ctx.inner.hess_dense, nullptr));
        else
            hessian_fn(ctx, x, nullptr, ctx.inner.hess_record);
    }

    std::vector<double> direction() const {
        return std::vector<double>(ctx.iter.d->values, ctx.iter.d->values + ctx.n);
    }
    std::vector<double> gradient() const { return std::vector<double>(g->values, g->values + ctx.n); }

    // ||(A + shift I) d + g|| / ||g||, computed here.
    double residual(double shift = 0.0) const {
        std::vector<double> d = direction(), ad(ctx.n);
        apply_a(ctx, d.data(), ad.data());
        std::vector<double> r(ctx.n);
        for (int i = 0; i < ctx.n; i++)
            r[i] = ad[i] + shift * d[i] + g->values[i];
        return norm2(r) / norm2(gradient());
    }

    void solve() { unconstr_min(ctx, value_fn, gradient_fn, hessian_fn, hessvec_fn, p, x, &Fx, &status); }
};

// ---------------------------------------------------------------- PCG directions
struct DirectionCase {
    const char *name;
    int source;      // hessian_source
    bool sparse;     // formed Hessian in the sparse record
    int prectype;
    int fallback;    // 0, or the direct_direction restart that sets the preconditioner up
    double tol;      // CG_TOL_DIR
};

const DirectionCase kDirections[] = {
    {"FormedDenseNone", 1, false, 0, 0, 1e-10},   {"FormedDenseDiag", 1, false, 1, 0, 1e-10},
    {"FormedDenseLbfgs", 1, false, 2, 0, 1e-10},  {"FormedDenseAinv", 1, false, 3, 0, 1e-10},
    {"FormedDenseSgs", 1, false, 5, 0, 1e-10},    {"FormedDenseFrozen", 1, false, 6, 2, 1e-10},
    {"FormedDenseDiagFallback", 1, false, 1, 1, 1e-10},
    {"FormedSparseNone", 1, true, 0, 0, 1e-10},   {"FormedSparseDiag", 1, true, 1, 0, 1e-10},
    {"FormedSparseLbfgs", 1, true, 2, 0, 1e-10},  {"FormedSparseAinv", 1, true, 3, 0, 1e-10},
    {"FormedSparseSgs", 1, true, 5, 0, 1e-10},
    {"FiniteDifferenceNone", 0, false, 0, 0, 1e-7}, {"FiniteDifferenceLbfgs", 0, false, 2, 0, 1e-7},
    {"FiniteDifferenceDiag", 0, false, 1, 1, 1e-7}, {"FiniteDifferenceFrozen", 0, false, 6, 2, 1e-7},
    {"HessVecNone", 2, false, 0, 0, 1e-10},       {"HessVecLbfgs", 2, false, 2, 0, 1e-10},
    {"HessVecDiag", 2, false, 1, 1, 1e-10},       {"HessVecFrozen", 2, false, 6, 2, 1e-10},
};

class PcgDirection : public UnconstrMinTest, public ::testing::WithParamInterface<DirectionCase> {};

TEST_P(PcgDirection, MeetsTheToleranceAndMatchesTheDirectSolve) {
    const DirectionCase &c = GetParam();
    const int n = 14;
    start(spd_matrix(n), rhs(n));
    ctx.opt.hessian_source = c.source;
    ctx.opt.CG_TOL_DIR = c.tol;
    if (c.sparse)
        use_sparse();
    form();
    if (c.fallback) {
        // A direct direction first: it leaves the diagonal or the frozen factor.
        direct_direction(ctx, call(), c.fallback);
        const std::vector<double> ref = dense_solve(ctx.A, gradient());
        for (int i = 0; i < n; i++)
            EXPECT_NEAR(ctx.iter.d->values[i], -ref[i], 1e-10) << i;
        form();
    }
    ctx.opt.PRECTYPE = c.prectype;
    const int maxiter = 2 * n + 20;
    CgOutcome out = cg_direction(ctx, call(), maxiter);
    if (c.prectype == 2) {
        // The first direction runs on the empty active store; the pairs it collected
        // precondition the next one (after the swap of a Newton step).
        EXPECT_EQ(ctx.iter.stores[ctx.iter.active].count, 0);
        EXPECT_GT(ctx.iter.stores[1 - ctx.iter.active].count, 0);
        ctx.iter.active = 1 - ctx.iter.active;
        const int first = out.iterations;
        out = cg_direction(ctx, call(), maxiter);
        EXPECT_LE(out.iterations, first);
    }
    EXPECT_FALSE(out.limit);
    EXPECT_EQ(out.pert, 0.0);
    EXPECT_LT(out.rel_residual, c.tol);
    // Independently: the residual of the direction, and the direction itself.
    EXPECT_LT(residual(), c.source == 0 ? 1e-6 : 10 * c.tol);
    const std::vector<double> ref = dense_solve(ctx.A, gradient());
    for (int i = 0; i < n; i++)
        EXPECT_NEAR(ctx.iter.d->values[i], -ref[i], c.source == 0 ? 1e-5 : 1e-8) << i;
    EXPECT_LE(out.iterations, n + 2);
    if (c.prectype == 6) { // the factor of this very matrix: one iteration
        EXPECT_EQ(out.iterations, 1);
    }
    EXPECT_EQ(ctx.iter.cg_call, ctx.inner.cg_steps);
    if (c.source == 2) {
        EXPECT_GT(ctx.hvcalls, 0);
    }
    if (c.source == 0) {
        EXPECT_GT(ctx.gcalls, out.iterations); // one gradient per product
    }
    if (c.source != 1 && !c.fallback) {
        EXPECT_EQ(ctx.hcalls, 0); // Hessian-free
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, PcgDirection, ::testing::ValuesIn(kDirections),
                         [](const ::testing::TestParamInfo<DirectionCase> &i) { return std::string(i.param.name); });

TEST_F(UnconstrMinTest, IterationLimitIsHonoured) {
    const int n = 14;
    start(spd_matrix(n), rhs(n));
    for (int limit : {1, 3, 7}) {
        SCOPED_TRACE(limit);
        form();
        const int before = ctx.inner.cg_steps;
        const CgOutcome out = cg_direction(ctx, call(), limit);
        EXPECT_TRUE(out.limit);
        EXPECT_EQ(out.iterations, limit);
        EXPECT_EQ(ctx.inner.cg_steps - before, limit);
        EXPECT_GT(out.rel_residual, ctx.opt.CG_TOL_DIR);
        // Still a descent direction.
        std::vector<double> d = direction(), gg = gradient();
        double gd = 0;
        for (int i = 0; i < n; i++)
            gd += gg[i] * d[i];
        EXPECT_LT(gd, 0.0);
    }
}

// Negative curvature: the Hessian is shifted (first by the remembered 1e-6 plus 1e-6,
// doubling on every further failure) until the CG runs through; the direction solves
// the shifted system and goes downhill.
TEST_F(UnconstrMinTest, NegativeCurvatureShiftsAndGivesADescentDirection) {
    // A = diag(-1e-7, 1, 2): -g = e_0 has negative curvature, 2e-6 is enough.
    Dense A = {{-1e-7, 0, 0}, {0, 1, 0}, {0, 0, 2}};
    start(A, {0, 0, 0}, 0.0);
    ctx.opt.hessian_source = 2;
    for (int i = 0; i < 3; i++)
        g->values[i] = i == 0 ? 1.0 : 0.0;
    for (const auto &step : {std::make_pair(1e-6, 2e-6), std::make_pair(2e-6, 3e-6)}) {
        // remembered perturbation in, first perturbation out
        ctx.iter.hessian_shift = 0;
        EXPECT_DOUBLE_EQ(ctx.iter.remembered_pert, step.first);
        CgOutcome out = cg_direction(ctx, call(), 26);
        EXPECT_EQ(out.tries, 1);
        EXPECT_DOUBLE_EQ(out.pert, step.second);
        EXPECT_DOUBLE_EQ(ctx.iter.hessian_shift, step.second);
        EXPECT_LT(residual(out.pert), 1e-10);
        EXPECT_LT(ctx.iter.d->values[0] * g->values[0], 0.0);
        EXPECT_DOUBLE_EQ(ctx.iter.remembered_pert, step.second);
    }
    // A direction that needs no shift leaves nothing to remember: next first try 1e-6.
    for (int i = 0; i < 3; i++)
        g->values[i] = i == 2 ? 1.0 : 0.0;
    ctx.iter.hessian_shift = 0;
    CgOutcome out = cg_direction(ctx, call(), 26);
    EXPECT_EQ(out.tries, 0);
    EXPECT_EQ(ctx.iter.remembered_pert, 0.0);
    for (int i = 0; i < 3; i++)
        g->values[i] = i == 0 ? 1.0 : 0.0;
    ctx.iter.hessian_shift = 0;
    out = cg_direction(ctx, call(), 26);
    EXPECT_DOUBLE_EQ(out.pert, 1e-6);

    // Strongly negative curvature (-0.5): the shift doubles until it is above 0.5.
    ctx.A[0][0] = -0.5;
    ctx.iter.remembered_pert = 1e-6;
    ctx.iter.hessian_shift = 0;
    out = cg_direction(ctx, call(), 26);
    EXPECT_GT(out.pert, 0.5);
    EXPECT_LT(out.pert, 1.0 + 1e-6);
    EXPECT_DOUBLE_EQ(out.pert, 2e-6 * std::pow(2.0, out.tries - 1));
    EXPECT_LT(residual(out.pert), 1e-10);
    EXPECT_LT(ctx.iter.d->values[0] * g->values[0], 0.0);
}

// More than 30 failed shifts: the loop ends and the direction reached so far is used.
TEST_F(UnconstrMinTest, PersistentNegativeCurvatureStopsAfterThirtyTries) {
    Dense A = {{-1e12, 0}, {0, 1}};
    start(A, {0, 0}, 0.0);
    ctx.opt.hessian_source = 2;
    g->values[0] = 1.0;
    g->values[1] = 0.0;
    const CgOutcome out = cg_direction(ctx, call(), 26);
    EXPECT_EQ(out.tries, 30);
    EXPECT_FALSE(out.limit);
    EXPECT_LE(out.curvature, 0.0);
}

// ---------------------------------------------------------------- whole calls
struct CallCase {
    const char *name;
    int source, prectype;
    bool sparse;
};

class UnconstrMinCall : public UnconstrMinTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(UnconstrMinCall, MinimizesTheQuadratic) {
    const CallCase &c = GetParam();
    const int n = 12;
    start(spd_matrix(n), rhs(n));
    ctx.opt.hessian_source = c.source;
    ctx.opt.PRECTYPE = c.prectype;
    ctx.opt.CG_TOL_DIR = 1e-3;
    if (c.sparse)
        use_sparse();
    ctx.print.output_level = 3;
    solve();
    EXPECT_EQ(status, 0);
    const std::vector<double> ref = dense_solve(ctx.A, ctx.b);
    for (int i = 0; i < n; i++)
        EXPECT_NEAR(x->values[i], -ref[i], 1e-7) << i;
    EXPECT_GT(ctx.inner.newton_steps, 0);
    EXPECT_GT(ctx.inner.cg_steps, 0);
    EXPECT_LE(ctx.inner.opt, 1e-9);
    const std::string name = c.prectype == 0 ? "CGM (prec.off)" : c.prectype == 1 ? "PCGM (diag)"
                             : c.prectype == 2 ? "PCGM (LBFGS)" : c.prectype == 3 ? "PCGM (AINV)"
                                                                                  : "PCGM (SGS)";
    EXPECT_EQ(ctx.out.rfind("\n-->unconstr_min() started with " + name + " ...\n", 0), 0u) << ctx.out.substr(0, 200);
    EXPECT_NE(ctx.out.find("---Unconstr_min finished---( " + std::to_string(ctx.iter.cg_call) + " iter. " + name +
                           ")---\n"),
              std::string::npos);
    EXPECT_NE(ctx.out.find("Found new direction in model (in "), std::string::npos);
    EXPECT_EQ(ctx.hcalls, c.source == 1 ? ctx.inner.newton_steps : 0);

    // A second call starts where the first ended and keeps its workspace; with L-BFGS
    // its first direction is preconditioned by the pairs of the first call's last step
    // (the first direction after the workspace was made had none).
    const Vec *r_before = ctx.iter.r;
    if (c.prectype == 2) {
        EXPECT_NE(ctx.out.find("Found new direction in model (in "), std::string::npos);
        EXPECT_EQ(ctx.out.find("pairs: 0)"), ctx.out.find("pairs: "));
        EXPECT_GT(ctx.iter.stores[ctx.iter.active].count, 0);
    }
    ctx.out.clear();
    solve();
    if (c.prectype == 2) {
        EXPECT_EQ(ctx.out.find("pairs: 0)"), std::string::npos) << ctx.out.substr(0, 400);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ctx.iter.r, r_before);
    EXPECT_EQ(ctx.iter.calls, 1);

    // The release request: the pair stores go, the counter restarts, vectors stay.
    ctx.out.clear();
    ctx.print.output_level = 4;
    status = -1;
    const int f_before = ctx.fcalls;
    solve();
    EXPECT_EQ(ctx.fcalls, f_before);
    EXPECT_FALSE(ctx.iter.allocated);
    EXPECT_EQ(ctx.iter.calls, -1);
    EXPECT_EQ(ctx.iter.stores[0].m, 0);
    EXPECT_EQ(ctx.iter.r, r_before);
    EXPECT_NE(ctx.out.find("Deallocation ...\n"), std::string::npos);
    // Without a workspace, -1 is an ordinary call.
    status = -1;
    solve();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(ctx.iter.allocated);
    EXPECT_NE(ctx.out.find("Allocation ...\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Variants, UnconstrMinCall,
                         ::testing::Values(CallCase{"FormedNone", 1, 0, false}, CallCase{"FormedDiag", 1, 1, false},
                                           CallCase{"FormedLbfgs", 1, 2, false}, CallCase{"FormedAinv", 1, 3, false},
                                           CallCase{"FormedSgs", 1, 5, false}, CallCase{"SparseSgs", 1, 5, true},
                                           CallCase{"FiniteDifferenceLbfgs", 0, 2, false},
                                           CallCase{"HessVecNone", 2, 0, false},
                                           CallCase{"HessVecLbfgs", 2, 2, false}),
                         [](const ::testing::TestParamInfo<CallCase> &i) { return std::string(i.param.name); });

// The direct fallback: a CG that hits its limit gives way to a Cholesky direction and
// the preconditioner of the restart option; without the option the CG direction is used.
TEST_F(UnconstrMinTest, DirectFallbackAfterTheIterationLimit) {
    struct Case {
        int restart, prectype_after;
        const char *name;
    };
    for (const Case &c : {Case{0, 0, "CGM (prec.off)"}, Case{1, 1, "PCGM (diag)"}, Case{2, 6, "(PCGM) Frozen Cholesky"}}) {
        SCOPED_TRACE(c.restart);
        // Order 60 with a spread diagonal: far more than 50 iterations (the cap with
        // the fallback) to 1e-12.
        const int n = 60;
        Dense A(n, std::vector<double>(n, 0.0));
        for (int i = 0; i < n; i++) {
            A[i][i] = std::pow(10.0, 6.0 * i / n);
            if (i + 1 < n)
                A[i][i + 1] = A[i + 1][i] = 0.1;
        }
        TearDown();
        SetUp();
        ctx.out.clear();
        ctx.fcalls = ctx.gcalls = ctx.hcalls = ctx.hvcalls = 0;
        start(A, rhs(n));
        ctx.opt.hessian_source = 2;
        ctx.opt.iopt(13) = c.restart;
        ctx.opt.iopt(3) = 3;
        ctx.opt.CG_TOL_DIR = 1e-12;
        ctx.print.output_level = 3;
        solve();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ctx.opt.PRECTYPE, c.prectype_after);
        EXPECT_NE(ctx.out.find("MAXITER_DIR reached (tol "), std::string::npos);
        if (c.restart) {
            // The first step's CG stopped at 50; its direct direction solved the system,
            // so the point is the minimizer already.
            EXPECT_GE(ctx.hcalls, 1);
            EXPECT_EQ(ctx.out.find("Found new direction in model (in 50 iter CGM (prec.off)"),
                      ctx.out.find("Found new direction in model")) << ctx.out.substr(0, 600);
            const std::vector<double> ref = dense_solve(A, ctx.b);
            for (int i = 0; i < n; i++)
                EXPECT_NEAR(x->values[i], -ref[i], 1e-8 * std::max(1.0, std::fabs(ref[i])));
            // The iteration limit of the call with the fallback on: Cholesky from now on.
            EXPECT_NE(ctx.out.find("\n---Unconstr_min finished---( "), std::string::npos);
            EXPECT_NE(ctx.out.find(c.name), std::string::npos);
        } else {
            EXPECT_EQ(ctx.hcalls, 0);
            EXPECT_NE(ctx.out.find("Found new direction in model (in 140 iter"), std::string::npos);
            EXPECT_EQ(ctx.opt.use_iterative, 1);
        }
    }
}

// Status -10: by the libraries' rule the fifth CG failure of one call in the first
// outer step, for 2000 < n < 10000 with the fallback on; by the command line's (any
// outer step, the third failure, any n) earlier. The report goes through the output
// sink. The Hessian-vector products alternate between an operator the CG cannot solve
// in its 100 (50) iterations and the identity, which it solves at once: a converged
// direction lets the next failure count again. The Hessian the fallback forms is the
// identity too, so that no step lands on the minimizer of F = 1/2 x'Ax + b'x
// (A = diag(1..3)) and the call goes on for its twelve steps.
TEST_F(UnconstrMinTest, RepeatedCgFailureReturnsMinusTenByTheRule) {
    struct Case {
        int n, outer_step;
        bool first_outer_only;
        int events, min_n;
        int fallbacks; // Cholesky directions before the end of the call
        int steps;     // steps of the call at -10, or -1 for a call that ends with 0
    };
    const Case cases[] = {
        {2001, 1, true, 5, 2000, 4, 8},   // the libraries' rule
        {1500, 1, true, 5, 2000, 6, -1},  // n below it: the step limit ends the call
        {2001, 2, true, 5, 2000, 6, -1},  // not in the first outer step
        {1500, 3, false, 3, 0, 2, 4},     // the command line's rule in a later step
        {1500, 1, false, 3, 0, 2, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " outer " + std::to_string(c.outer_step) +
                     " events " + std::to_string(c.events));
        const int n = c.n;
        TearDown();
        SetUp();
        ctx.out.clear();
        ctx.fcalls = ctx.gcalls = ctx.hcalls = ctx.hvcalls = 0;
        ctx.adiag.resize(n);
        for (int i = 0; i < n; i++)
            ctx.adiag[i] = 1.0 + 2.0 * i / n;
        ctx.hess_override.assign(n, 1.0);
        start(Dense(), rhs(n));
        bool well = false;
        int last_h = 0, last_g = 0;
        ctx.hvp = [&, n](const Vec *v, Vec *y) {
            if (ctx.hcalls != last_h) { // a fallback came before: this step is "well"
                last_h = ctx.hcalls;
                well = true;
                last_g = ctx.gcalls;
            } else if (well && ctx.gcalls != last_g) { // the step after it is not
                well = false;
            }
            for (int i = 0; i < n; i++)
                y->values[i] = (well ? 1.0 : std::pow(10.0, 8.0 * i / n)) * v->values[i];
        };
        ctx.opt.hessian_source = 2;
        ctx.opt.iopt(13) = 1;
        ctx.opt.iopt(3) = 12;
        ctx.opt.CG_TOL_DIR = 0.05;
        ctx.opt.ALPHA = 1e-30; // no convergence test ends the call
        ctx.print.output_level = 1;
        ctx.inner.outer_step = c.outer_step;
        ctx.iter.restart_first_outer_only = c.first_outer_only;
        ctx.iter.restart_events = c.events;
        ctx.iter.restart_min_n = c.min_n;
        solve();
        EXPECT_EQ(ctx.hcalls, c.fallbacks);
        if (c.steps >= 0) {
            EXPECT_EQ(status, -10);
            int outer = 0, steps = 0, cg = 0;
            ASSERT_EQ(std::sscanf(ctx.out.c_str(), "\n%d %d %d", &outer, &steps, &cg), 3) << ctx.out;
            EXPECT_EQ(outer, c.outer_step);
            EXPECT_EQ(steps, c.steps);
            EXPECT_EQ(cg, ctx.iter.cg_call);
            EXPECT_EQ(ctx.out, "\n" + std::to_string(c.outer_step) + " " +
                                   std::to_string(c.steps) + " " + std::to_string(cg));
        } else {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(ctx.out, "");
            EXPECT_EQ(ctx.opt.use_iterative, 0); // the step limit with the fallback on
        }
    }
    ctx.hvp = nullptr;
}

// The diagnostic dump of the 105th call is written at the diagnostics level only.
TEST_F(UnconstrMinTest, DiagnosticDumpOnlyAboveOutputLevelThree) {
    char dir_template[] = "/tmp/unconstr_min_dumpXXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_template), 0);
    const int n = 5;
    for (int level : {3, 4}) {
        SCOPED_TRACE(level);
        TearDown();
        SetUp();
        ctx.out.clear();
        start(spd_matrix(n), rhs(n));
        ctx.iter.calls = 104; // this call is the 105th
        ctx.opt.CG_TOL_DIR = 0.5; // several steps
        ctx.print.output_level = level;
        solve();
        EXPECT_GE(ctx.inner.newton_steps, 3);
        FILE *f = std::fopen("_matrix.dat", "rb");
        FILE *fb = std::fopen("_matrixb.dat", "rb");
        if (level == 3) {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(fb, nullptr);
            EXPECT_EQ(ctx.out.find("Matrix was"), std::string::npos);
        } else {
            ASSERT_NE(f, nullptr);
            ASSERT_NE(fb, nullptr);
            int32_t order = 0;
            ASSERT_EQ(std::fread(&order, sizeof order, 1, f), 1u);
            EXPECT_EQ(order, n);
            std::vector<double> H(n * n);
            ASSERT_EQ(std::fread(H.data(), sizeof(double), n * n, f), (size_t)(n * n));
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++)
                    EXPECT_EQ(H[i * n + j], ctx.A[i][j]);
            std::vector<double> b(n + 1);
            EXPECT_EQ(std::fread(b.data(), sizeof(double), n + 1, fb), (size_t)n);
            EXPECT_NE(ctx.out.find("Matrix was saved\n"), std::string::npos);
        }
        if (f)
            std::fclose(f);
        if (fb)
            std::fclose(fb);
        std::remove("_matrix.dat");
        std::remove("_matrixb.dat");
    }
    ASSERT_EQ(chdir(cwd), 0);
    rmdir(dir_template);
}

// Products with NaN entries give a direction that is not finite: the call ends as a
// failed step and x is left as it was.
TEST_F(UnconstrMinTest, NonFiniteDirectionEndsTheCallWithoutMovingX) {
    start(spd_matrix(6), rhs(6));
    ctx.opt.hessian_source = 2;
    ctx.hvp = [](const Vec *v, Vec *y) {
        for (int i = 0; i < v->dim; i++)
            y->values[i] = i == 2 ? NAN : v->values[i];
    };
    std::vector<double> before(x->values, x->values + 6);
    solve();
    EXPECT_EQ(status, -1);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(x->values[i], before[i]);
    EXPECT_EQ(ctx.inner.newton_steps, 0);
    ctx.hvp = nullptr;
}

} // namespace
