// Newton method: convergence on strictly convex problems (dense and sparse Newton
// matrix), the perturbation rules, robust mode, the stopping test with the tight
// finish, step exhaustion and the dispatch to the truncated Newton method.
//
// The objectives are synthetic (value, gradient and Hessian written out here), so
// these tests do not depend on the augmented Lagrangian. Results are checked against
// closed forms or an independent dense solve. Each test runs on a context of its own
// (the fixture's); the objective functions find the objective in use and their call
// counters in it, since newton_min hands the context back to them.
#include <gtest/gtest.h>

#include "dense_solve.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <functional>
#include <memory>

#include "base/containers.h"
#include "base/errors.h"
#include "base/print.h"
#include "core/inner/inner.h"
#include "linalg/blas_lapack.h"
#include "linalg/dense_cholesky.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

using namespace pbm;

namespace {

// ---------------------------------------------------------------- output capture
void capture(const char *text, void *sink) { static_cast<std::string *>(sink)->append(text); }

int count_of(const std::string &s, const std::string &what) {
    int k = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        k++;
    return k;
}

// ---------------------------------------------------------------- synthetic objectives
// An objective: value, gradient and Hessian (full symmetric, dense) at x.
struct Objective {
    std::function<double(const std::vector<double> &x)> value;
    std::function<void(const std::vector<double> &x, std::vector<double> &g)> gradient;
    std::function<void(const std::vector<double> &x, std::vector<std::vector<double>> &H)> hessian;
};

// The context of a Newton test: the solve's context, the objective in use, the
// call counters and the printed text.
struct NewtonContext : InnerContext {
    std::string out;
    Objective obj;
    int n = 0;
    int fcalls = 0, gcalls = 0, hcalls = 0;
    Mat *block = nullptr; // block value of the one-block problem
};

NewtonContext &test_ctx(ModelContext &ctx) { return static_cast<NewtonContext &>(ctx); }

std::vector<double> to_std(const Vec *x) { return std::vector<double>(x->values, x->values + x->dim); }

double value_fn(AuglagContext &ctx, const Vec *x) {
    NewtonContext &c = test_ctx(ctx);
    c.fcalls++;
    return c.obj.value(to_std(x));
}

Vec *gradient_fn(AuglagContext &ctx, const Vec *x, Vec *g) {
    NewtonContext &c = test_ctx(ctx);
    c.gcalls++;
    std::vector<double> gv(c.n);
    c.obj.gradient(to_std(x), gv);
    for (int i = 0; i < c.n; i++)
        g->values[i] = gv[i];
    return g;
}

// Dense mode: the full matrix into the Mat handed in (created on the first call).
// Sparse mode: the entries of the fixed pattern into the record's values.
void *hessian_fn(AuglagContext &ctx, const Vec *x, void *Hp, NgPeyton *R) {
    NewtonContext &c = test_ctx(ctx);
    c.hcalls++;
    const int n = c.n;
    std::vector<std::vector<double>> H(n, std::vector<double>(n, 0.0));
    c.obj.hessian(to_std(x), H);
    if (R) {
        clear_values(R);
        for (int i = 0; i < n; i++)
            for (int j = i; j < n; j++)
                if (H[i][j] != 0.0 || i == j)
                    add_symmetric_entry(R, i, j, H[i][j]);
        return Hp;
    }
    Mat *M = Hp ? static_cast<Mat *>(Hp) : m_get(n, n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            M->rows[i][j] = H[i][j];
    return M;
}

// (a) Strictly convex: F = 1/2 (x-c)'Q(x-c) + sum cosh(x_i - c_i) - n, Q tridiagonal
//     positive definite. Its minimizer is c.
const int CONVEX_N = 6;
const double CONVEX_C[CONVEX_N] = {0.5, -1.0, 2.0, 0.0, 1.5, -0.25};
double convex_value(const std::vector<double> &x) {
    double v = 0;
    for (int i = 0; i < CONVEX_N; i++) {
        double u = x[i] - CONVEX_C[i];
        v += std::cosh(u) - 1.0 + u * u; // diagonal of Q is 2
        if (i + 1 < CONVEX_N)
            v += -0.5 * u * (x[i + 1] - CONVEX_C[i + 1]); // Q(i,i+1) = -0.5
    }
    return v;
}
void convex_gradient(const std::vector<double> &x, std::vector<double> &g) {
    for (int i = 0; i < CONVEX_N; i++) {
        double u = x[i] - CONVEX_C[i];
        g[i] = std::sinh(u) + 2.0 * u;
        if (i > 0)
            g[i] += -0.5 * (x[i - 1] - CONVEX_C[i - 1]);
        if (i + 1 < CONVEX_N)
            g[i] += -0.5 * (x[i + 1] - CONVEX_C[i + 1]);
    }
}
void convex_hessian(const std::vector<double> &x, std::vector<std::vector<double>> &H) {
    for (int i = 0; i < CONVEX_N; i++) {
        H[i][i] = std::cosh(x[i] - CONVEX_C[i]) + 2.0;
        if (i + 1 < CONVEX_N)
            H[i][i + 1] = H[i + 1][i] = -0.5;
    }
}

// (b) Quadratic F = 1/2 x'Ax + b'x with A = R diag(lambda) R' (R two plane rotations),
//     so the smallest eigenvalue is known exactly.
const int QUAD_N = 3;
struct QuadMatrix {
    double a[QUAD_N][QUAD_N];
};
const double QUAD_B[QUAD_N] = {1.0, -2.0, 0.5};
QuadMatrix rotated_matrix(double l0, double l1, double l2) {
    const double lam[QUAD_N] = {l0, l1, l2};
    const double c1 = std::cos(0.5), s1 = std::sin(0.5), c2 = std::cos(1.1), s2 = std::sin(1.1);
    double R1[3][3] = {{c1, -s1, 0}, {s1, c1, 0}, {0, 0, 1}};
    double R2[3][3] = {{1, 0, 0}, {0, c2, -s2}, {0, s2, c2}};
    double R[3][3] = {};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                R[i][j] += R1[i][k] * R2[k][j];
    QuadMatrix A;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            A.a[i][j] = 0;
            for (int k = 0; k < 3; k++)
                A.a[i][j] += R[i][k] * lam[k] * R[j][k];
        }
    for (int i = 0; i < 3; i++) // exactly symmetric
        for (int j = 0; j < i; j++)
            A.a[i][j] = A.a[j][i];
    return A;
}
double quad_value(const QuadMatrix &A, const std::vector<double> &x) {
    double v = 0;
    for (int i = 0; i < QUAD_N; i++) {
        v += QUAD_B[i] * x[i];
        for (int j = 0; j < QUAD_N; j++)
            v += 0.5 * x[i] * A.a[i][j] * x[j];
    }
    return v;
}
void quad_gradient(const QuadMatrix &A, const std::vector<double> &x, std::vector<double> &g) {
    for (int i = 0; i < QUAD_N; i++) {
        g[i] = QUAD_B[i];
        for (int j = 0; j < QUAD_N; j++)
            g[i] += A.a[i][j] * x[j];
    }
}
void quad_hessian(const QuadMatrix &A, std::vector<std::vector<double>> &H) {
    for (int i = 0; i < QUAD_N; i++)
        for (int j = 0; j < QUAD_N; j++)
            H[i][j] = A.a[i][j];
}
Objective quadratic(const QuadMatrix &A) {
    return Objective{[A](const std::vector<double> &x) { return quad_value(A, x); },
                     [A](const std::vector<double> &x, std::vector<double> &g) { quad_gradient(A, x, g); },
                     [A](const std::vector<double> &, std::vector<std::vector<double>> &H) {
                         quad_hessian(A, H);
                     }};
}

// (c) F = x^4 in one variable: the Newton step is x -> 2x/3, so the gradient norms
//     after k steps from x = 1 are 4*(8/27)^k (1.185, 0.351, 0.104, 0.0308, 0.00913,
//     0.00271, 0.000802, 0.000238, 7.0e-5).
double quartic_value(const std::vector<double> &x) { return std::pow(x[0], 4); }
void quartic_gradient(const std::vector<double> &x, std::vector<double> &g) {
    g[0] = 4 * std::pow(x[0], 3);
}
void quartic_hessian(const std::vector<double> &x, std::vector<std::vector<double>> &H) {
    H[0][0] = 12 * x[0] * x[0];
}

// (d) F = x_1^2 in two variables: Hessian diag(0, 2), positive semidefinite, so the
//     first factorization fails on the zero pivot and 1e-14 is enough.
double semidef_value(const std::vector<double> &x) { return x[1] * x[1]; }
void semidef_gradient(const std::vector<double> &x, std::vector<double> &g) {
    g[0] = 0;
    g[1] = 2 * x[1];
}
void semidef_hessian(const std::vector<double> &, std::vector<std::vector<double>> &H) {
    H[0][0] = 0;
    H[0][1] = H[1][0] = 0;
    H[1][1] = 2;
}

// (e) F = |x|^2 + 1 with a gradient of the wrong sign: every Newton direction goes
//     uphill although it looks like descent, so the line search fails.
double uphill_value(const std::vector<double> &x) { return x[0] * x[0] + x[1] * x[1] + 1; }
void uphill_gradient(const std::vector<double> &x, std::vector<double> &g) {
    g[0] = -2 * x[0];
    g[1] = -2 * x[1];
}
void uphill_hessian(const std::vector<double> &, std::vector<std::vector<double>> &H) {
    H[0][0] = H[1][1] = 2;
    H[0][1] = H[1][0] = 0;
}

using test_reference::dense_solve;

// ---------------------------------------------------------------- fixture
// The settings every test starts from: output captured, Newton step limit 100, the
// gradient tolerances, a linear SDP model and a dense Newton matrix.
void configure(NewtonContext &c) {
    PrintState &ps = c.print;
    ps.output_switch = 1;
    ps.sink = capture;
    ps.sink_ctx = &c.out;
    ps.output_level = 0;

    OptionState &os = c.opt;
    os.n_ioptions = SDP_IOPTIONS;
    os.iopt(1) = 1;
    os.iopt(3) = 100;
    os.ALPHA = 1e-10;
    os.ALPHAUPD = 1.0;
    os.ALPHAMIN = 1e-7;
    os.ALPHAMIN_raw = 1e-7;

    ProblemModel &pm = c.model;
    pm.has_bilinear = 0;
    pm.linear_problem = 1;
    pm.nonlinear = 0;
    pm.data_norm = 1.0;
    pm.robust_shift = 0.0;

    c.sparse_chol.hessian_mode = 1;
}

class NewtonTest : public ::testing::Test {
protected:
    NewtonContext ctx;
    Vec *x = nullptr;
    Vec *p = nullptr;
    SparseMat *pattern = nullptr;
    double Fx = 0;
    int status = 0;
    bool holds_blas = false;

    void SetUp() override {
        char message[200] = "";
        ASSERT_EQ(blas_acquire(message, sizeof message), 0) << message;
        holds_blas = true;
        configure(ctx);
    }

    void TearDown() override {
        end_run();
        if (holds_blas)
            blas_release(false);
    }

    int &iopt(int k) { return ctx.opt.iopt(k); }

    // Releases what a run of start() and solve() holds (also between runs of one test).
    void end_run() {
        InnerState &in = ctx.inner;
        m_free(in.hess_dense);
        in.hess_dense = nullptr;
        if (in.hess_record)
            ngpeyton_free(in.hess_record);
        in.hess_record = nullptr;
        sp_free(pattern);
        pattern = nullptr;
        newton_release(ctx);
        dense_chol_release_saved(ctx.dense_chol);
        v_free(x);
        v_free(p);
        x = p = nullptr;
    }

    // A run over n variables without constraints, with the objective given: the
    // penalized problem and the inner state start as a new run has them.
    void start(Objective obj, int n, const std::vector<double> &x0) {
        ctx.obj = obj;
        ctx.n = n;
        ctx.al = AuglagState{};
        ctx.al.vars = n;
        ctx.inner = InnerState{};
        newton_run_start(ctx);
        x = v_get(n);
        for (int i = 0; i < n; i++)
            x->values[i] = x0[i];
        p = v_get(0);
    }

    // Sparse Newton matrix: the record of the structural pattern of the Hessian.
    void use_sparse_hessian() {
        const int n = ctx.n;
        std::vector<std::vector<double>> H(n, std::vector<double>(n, 0.0));
        ctx.obj.hessian(to_std(x), H);
        pattern = sp_get(n, n, 3);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                if (i == j || H[i][j] != 0.0)
                    sp_set_val(pattern, i, j, 1.0);
        ctx.sparse_chol.hessian_mode = 2; // keep it sparse even when dense enough
        ctx.inner.hess_record = Order(ctx.sparse_chol, pattern, 0);
        ASSERT_NE(ctx.inner.hess_record, nullptr);
        ASSERT_NE(ctx.sparse_chol.hessian_mode, 1);
    }

    void solve() { newton_min(ctx, value_fn, gradient_fn, hessian_fn, nullptr, p, x, &Fx, &status); }
};

const Objective CONVEX{convex_value, convex_gradient, convex_hessian};
const Objective QUARTIC{quartic_value, quartic_gradient, quartic_hessian};
const Objective SEMIDEF{semidef_value, semidef_gradient, semidef_hessian};
const Objective UPHILL{uphill_value, uphill_gradient, uphill_hessian};

// ---------------------------------------------------------------- convergence
struct ConvergenceCase {
    const char *name;
    bool sparse;
    int line_search; // ioptions(6)
};

class NewtonConvergence : public NewtonTest,
                          public ::testing::WithParamInterface<ConvergenceCase> {};

TEST_P(NewtonConvergence, ReachesTheMinimizer) {
    const ConvergenceCase &c = GetParam();
    start(CONVEX, CONVEX_N, {2.0, 1.0, -1.0, 2.5, 0.0, 1.0});
    iopt(6) = c.line_search;
    if (c.sparse)
        use_sparse_hessian();
    solve();

    EXPECT_EQ(status, 0);
    for (int i = 0; i < CONVEX_N; i++)
        EXPECT_NEAR(x->values[i], CONVEX_C[i], 1e-9) << i;
    EXPECT_NEAR(Fx, 0.0, 1e-15);
    EXPECT_DOUBLE_EQ(Fx, convex_value(to_std(x)));
    const InnerState &rs = ctx.inner;
    EXPECT_GT(rs.newton_steps, 1);
    EXPECT_LT(rs.newton_steps, 20);
    EXPECT_EQ(ctx.hcalls, rs.newton_steps); // one Hessian per step
    EXPECT_GE(rs.ls_steps, rs.newton_steps);
    EXPECT_EQ(rs.newton.last_perturbation, 0.0);
    EXPECT_EQ(rs.newton.perturb_trials, 0);
    EXPECT_EQ(rs.newton.consecutive_exhausted, 0);
    EXPECT_LE(rs.opt, 1e-10);
    // The previous point is the point before the last step.
    ASSERT_NE(rs.newton.prev_point, nullptr);
    double moved = 0;
    for (int i = 0; i < CONVEX_N; i++)
        moved = std::max(moved, std::fabs(rs.newton.prev_point->values[i] - x->values[i]));
    EXPECT_GT(moved, 0.0);
    EXPECT_LT(moved, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NewtonConvergence,
    ::testing::Values(ConvergenceCase{"DenseFeasibleStep", false, 0},
                      ConvergenceCase{"DenseLineSearch", false, 1},
                      ConvergenceCase{"SparseFeasibleStep", true, 0},
                      ConvergenceCase{"SparseLineSearch", true, 1}),
    [](const ::testing::TestParamInfo<ConvergenceCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- perturbation
// One Newton step with feasible_step (no blocks: t = 1) on the quadratic: the new point
// is x0 - (A + tau I)^-1 (A x0 + b) for the perturbation tau that was used.
std::vector<double> shifted_step(const QuadMatrix &A, const std::vector<double> &x0, double tau) {
    std::vector<std::vector<double>> M(QUAD_N, std::vector<double>(QUAD_N));
    std::vector<double> g(QUAD_N);
    quad_gradient(A, x0, g);
    for (int i = 0; i < QUAD_N; i++)
        for (int j = 0; j < QUAD_N; j++)
            M[i][j] = A.a[i][j] + (i == j ? tau : 0.0);
    std::vector<double> d = dense_solve(M, g);
    std::vector<double> x1(QUAD_N);
    for (int i = 0; i < QUAD_N; i++)
        x1[i] = x0[i] - d[i];
    return x1;
}

struct PerturbCase {
    const char *name;
    int nonlinear;   // 0: fixed rule, 1: adaptive rule
    double lam_min;  // smallest eigenvalue of A (the others are 1 and 2)
    double tau_last; // perturbation remembered from earlier steps
    double tau;      // expected perturbation
    int trials;      // expected trial factorizations
};

class NewtonPerturbation : public NewtonTest, public ::testing::WithParamInterface<PerturbCase> {};

TEST_P(NewtonPerturbation, DenseShiftSequence) {
    const PerturbCase &c = GetParam();
    const QuadMatrix A = rotated_matrix(c.lam_min, 1.0, 2.0);
    const std::vector<double> x0 = {0.3, -0.7, 1.2};
    start(quadratic(A), QUAD_N, x0);
    ctx.model.nonlinear = c.nonlinear;
    ctx.inner.newton.tau_last = c.tau_last;
    iopt(3) = 1;
    ctx.print.output_level = 3;
    solve();

    const NewtonState &ns = ctx.inner.newton;
    EXPECT_NEAR(ns.last_perturbation, c.tau, 1e-12 * c.tau);
    EXPECT_DOUBLE_EQ(ns.tau_last, ns.last_perturbation);
    EXPECT_EQ(ns.perturb_trials, c.trials);
    // The shifted matrix may be nearly singular (AdaptiveFloor): allow for its condition.
    const std::vector<double> x1 = shifted_step(A, x0, ns.last_perturbation);
    const double cond = 2.0 / (c.lam_min + ns.last_perturbation);
    double scale = 1.0;
    for (int i = 0; i < QUAD_N; i++)
        scale = std::max(scale, std::fabs(x1[i]));
    for (int i = 0; i < QUAD_N; i++)
        EXPECT_NEAR(x->values[i], x1[i], 1e-13 * cond * scale) << i;
    char line[80];
    snprintf(line, sizeof line, "Pert. of Hessian = %10.4E (%d)\n", ns.last_perturbation,
             c.trials);
    EXPECT_EQ(count_of(ctx.out, line), 1) << ctx.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, NewtonPerturbation,
    ::testing::Values(
        // Fixed rule: 1e-14, 1e-13, ..., 0.1 fail, 1 succeeds, no shrinking.
        PerturbCase{"FixedGrowsByTen", 0, -0.5, 0.0, 1.0, 15},
        // Adaptive, nothing remembered (dense: no pivot estimate): 1.000001 and its half
        // succeed, the quarter fails, back to the half.
        PerturbCase{"AdaptiveHalving", 1, -0.3, 0.0, 0.5000005, 4},
        // Adaptive from 0.9 of the remembered shift: 0.9, 0.45 succeed, 0.225 fails.
        PerturbCase{"AdaptiveFromMemory", 1, -0.3, 1.0, 0.45, 4},
        // Adaptive growth by 2: 0.9 and 1.8 fail, 3.6 succeeds.
        PerturbCase{"AdaptiveGrows", 1, -3.0, 1.0, 3.6, 3},
        // Adaptive shrinking stops at 1e-12: 9e-12 ... 1.125e-12 and 5.625e-13 succeed;
        // the shift tried before the last one is kept.
        PerturbCase{"AdaptiveFloor", 1, -1e-13, 1e-11, 1.125e-12, 6}),
    [](const ::testing::TestParamInfo<PerturbCase> &i) { return std::string(i.param.name); });

TEST_F(NewtonTest, PositiveDefiniteHessianNeedsNoPerturbation) {
    const QuadMatrix A = rotated_matrix(0.5, 1.0, 2.0);
    start(quadratic(A), QUAD_N, {0.3, -0.7, 1.2});
    ctx.inner.newton.tau_last = 0.25;
    iopt(3) = 1;
    ctx.print.output_level = 3;
    solve();
    EXPECT_EQ(ctx.inner.newton.last_perturbation, 0.0);
    EXPECT_EQ(ctx.inner.newton.tau_last, 0.25); // kept when no perturbation was needed
    EXPECT_EQ(ctx.inner.newton.perturb_trials, 0);
    EXPECT_EQ(count_of(ctx.out, "Pert. of Hessian"), 0);
    // A positive definite quadratic is minimized by one full Newton step.
    const std::vector<double> x1 = shifted_step(A, {0.3, -0.7, 1.2}, 0.0);
    for (int i = 0; i < QUAD_N; i++)
        EXPECT_NEAR(x->values[i], x1[i], 1e-12);
}

TEST_F(NewtonTest, SparsePerturbationGivesShiftedNewtonStep) {
    for (int nonlinear = 0; nonlinear <= 1; nonlinear++) {
        SCOPED_TRACE(nonlinear ? "adaptive rule with pivot estimate" : "fixed rule");
        const QuadMatrix A = rotated_matrix(-0.5, 1.0, 2.0);
        const std::vector<double> x0 = {0.3, -0.7, 1.2};
        start(quadratic(A), QUAD_N, x0);
        ctx.model.nonlinear = nonlinear;
        use_sparse_hessian();
        iopt(3) = 1;
        solve();
        const double tau = ctx.inner.newton.last_perturbation;
        EXPECT_GT(tau, 0.5);
        EXPECT_GT(ctx.inner.newton.perturb_trials, 0);
        if (!nonlinear) { // the pivot estimate shortens the growth by tens (15 trials dense)
            EXPECT_LT(ctx.inner.newton.perturb_trials, 15);
        }
        const std::vector<double> x1 = shifted_step(A, x0, tau);
        for (int i = 0; i < QUAD_N; i++)
            EXPECT_NEAR(x->values[i], x1[i], 1e-10) << i;
        end_run();
    }
}

// The count of tiny perturbations is never reset within a run: the sixth turns robust
// mode on, and the next factorization adds sqrt(n)*||diag(H)||*1e-16 to the diagonal,
// which makes the semidefinite Hessian factor without perturbation.
TEST_F(NewtonTest, SixthTinyPerturbationSwitchesToRobustMode) {
    start(SEMIDEF, 2, {0.0, 1.0});
    ctx.print.output_level = 3;
    NewtonState &ns = ctx.inner.newton;
    for (int call = 1; call <= 6; call++) {
        solve();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ns.last_perturbation, 1e-14) << call;
        EXPECT_EQ(ns.tiny_perturbations, call);
        EXPECT_EQ(ns.robust_shift, call < 6 ? 0.0 : 1.0) << call;
        EXPECT_EQ(count_of(ctx.out, "\nSwitch to robust mode ..."), call < 6 ? 0 : 1) << call;
    }
    solve();
    EXPECT_EQ(ns.last_perturbation, 0.0);
    EXPECT_EQ(ns.tiny_perturbations, 6);
    EXPECT_NEAR(ns.robust_shift, std::sqrt(2.0) * 2.0 * 1e-16, 1e-30);
    EXPECT_EQ(count_of(ctx.out, "\nSwitch to robust mode ..."), 1);
}

// The Newton state is the solve's own: a second context, set up the same way, starts
// from scratch while the first one has switched to robust mode, and its run leaves
// the first one's state as it was.
TEST_F(NewtonTest, TwoContextsKeepTheirOwnNewtonState) {
    start(SEMIDEF, 2, {0.0, 1.0});
    for (int call = 1; call <= 6; call++)
        solve();
    const NewtonState &ns = ctx.inner.newton;
    ASSERT_EQ(ns.robust_shift, 1.0);
    ASSERT_EQ(ns.tiny_perturbations, 6);
    const int steps = ctx.inner.newton_steps;

    NewtonContext other;
    configure(other);
    other.obj = SEMIDEF;
    other.n = 2;
    other.al.vars = 2;
    newton_run_start(other);
    Vec *y = v_get(2), *q = v_get(0);
    y->values[1] = 1.0;
    double Fy = 0;
    int st = 12345;
    newton_min(other, value_fn, gradient_fn, hessian_fn, nullptr, q, y, &Fy, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(other.inner.newton.last_perturbation, 1e-14);
    EXPECT_EQ(other.inner.newton.tiny_perturbations, 1);
    EXPECT_EQ(other.inner.newton.robust_shift, 0.0);
    EXPECT_EQ(other.inner.newton_steps, other.hcalls);
    EXPECT_GT(other.fcalls, 0);
    EXPECT_EQ(ns.tiny_perturbations, 6);
    EXPECT_EQ(ns.robust_shift, 1.0);
    EXPECT_EQ(ctx.inner.newton_steps, steps);
    m_free(other.inner.hess_dense);
    other.inner.hess_dense = nullptr;
    v_free(y);
    v_free(q);
}

TEST_F(NewtonTest, RobustModeFromTheStartReplacesTheDiagonal) {
    // With r on, the dense diagonal becomes |H_ii| + r: the indefinite diagonal matrix
    // diag(-1, 2) is factored as diag(1 + r, 2 + r) without any perturbation.
    const auto value = [](const std::vector<double> &x) {
        return -0.5 * x[0] * x[0] + x[1] * x[1] + x[0];
    };
    const auto grad = [](const std::vector<double> &x, std::vector<double> &g) {
        g[0] = -x[0] + 1;
        g[1] = 2 * x[1];
    };
    const auto hess = [](const std::vector<double> &, std::vector<std::vector<double>> &H) {
        H[0][0] = -1;
        H[1][1] = 2;
        H[0][1] = H[1][0] = 0;
    };
    ctx.model.robust_shift = 1.0;
    start(Objective{value, grad, hess}, 2, {0.0, 0.5});
    EXPECT_EQ(ctx.inner.newton.robust_shift, 1.0);
    iopt(3) = 1;
    solve();
    const double r = std::sqrt(2.0) * std::sqrt(5.0) * 1e-16;
    EXPECT_NEAR(ctx.inner.newton.robust_shift, r, 1e-28);
    EXPECT_EQ(ctx.inner.newton.last_perturbation, 0.0);
    EXPECT_NEAR(x->values[0], 0.0 - 1.0 / (1.0 + r), 1e-15);
    EXPECT_NEAR(x->values[1], 0.0, 1e-15);
}

// Sparse mode adds r to the diagonal without taking absolute values: diag(-1, 2)
// stays indefinite and is perturbed. The fixed rule grows from 1e-14 by the pivot
// estimate, which lands on the shift 1 - r that makes the first pivot zero; the sparse
// factor replaces a zero pivot by 1e32, which takes x_0 out of the step.
TEST_F(NewtonTest, RobustModeInSparseModeAddsTheShift) {
    const auto value = [](const std::vector<double> &x) {
        return -0.5 * x[0] * x[0] + x[1] * x[1] + x[0];
    };
    const auto grad = [](const std::vector<double> &x, std::vector<double> &g) {
        g[0] = -x[0] + 1;
        g[1] = 2 * x[1];
    };
    const auto hess = [](const std::vector<double> &, std::vector<std::vector<double>> &H) {
        H[0][0] = -1;
        H[1][1] = 2;
        H[0][1] = H[1][0] = 0;
    };
    ctx.model.robust_shift = 1.0;
    start(Objective{value, grad, hess}, 2, {0.0, 0.5});
    use_sparse_hessian();
    iopt(3) = 1;
    solve();
    const double r = std::sqrt(2.0) * std::sqrt(5.0) * 1e-16;
    EXPECT_NEAR(ctx.inner.newton.robust_shift, r, 1e-28);
    const double tau = ctx.inner.newton.last_perturbation;
    EXPECT_NEAR(tau, 1.0, 1e-12);
    EXPECT_NEAR(x->values[0], 0.0, 1e-20);
    EXPECT_NEAR(x->values[1], 0.5 - 1.0 / (2.0 + r + tau), 1e-12);
}

// BMI problems with a dense Newton matrix of order <= 500: the factorization is first
// tried on H - 1e-12 I; when that fails, the diagonal is shifted by -1.5 times the
// smallest eigenvalue, which here is enough, so no perturbation is recorded.
TEST_F(NewtonTest, BilinearDenseShiftsByTheSmallestEigenvalue) {
    const QuadMatrix A = rotated_matrix(-0.5, 1.0, 2.0);
    const std::vector<double> x0 = {0.3, -0.7, 1.2};
    start(quadratic(A), QUAD_N, x0);
    ctx.model.has_bilinear = 1;
    ctx.model.linear_problem = 0;
    ctx.model.nonlinear = 1;
    iopt(3) = 1;
    ctx.print.output_level = 4;
    solve();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ctx.inner.newton.last_perturbation, 0.0);
    EXPECT_EQ(ctx.inner.newton.perturb_trials, 0);
    // Bilinear data always takes the line search: x - x0 is a multiple of the
    // direction -(A + 0.75 I)^-1 g.
    const std::vector<double> xs = shifted_step(A, x0, 0.75);
    double t = (x->values[0] - x0[0]) / (xs[0] - x0[0]);
    EXPECT_GT(t, 0.0);
    for (int i = 0; i < QUAD_N; i++)
        EXPECT_NEAR(x->values[i] - x0[i], t * (xs[i] - x0[i]), 1e-10) << i;
    // The eigenvalue estimates fill the first two of the n entries; the third is 0, so
    // the printed ratio is 0.
    ASSERT_NE(ctx.inner.newton.eig, nullptr);
    EXPECT_NEAR(ctx.inner.newton.eig->values[0], -0.5, 1e-12);
    EXPECT_NEAR(ctx.inner.newton.eig->values[1], 1.0, 1e-12);
    char line[120];
    snprintf(line, sizeof line, "\nCondition: %10.4E (%10.4E,%10.4E,%10.4E)\n", 0.0, 1.0, 0.0,
             -0.5);
    EXPECT_EQ(count_of(ctx.out, line), 1) << ctx.out;
}

// ---------------------------------------------------------------- stopping test
struct StopCase {
    const char *name;
    int tight_finish, sqrt_switch;
    double data_norm, alpha, alpha_upd, alpha_min;
    int steps;          // expected Newton steps of the call
    double final_alpha; // expected ALPHA afterwards
};

class NewtonStopping : public NewtonTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(NewtonStopping, GradientTestAndTightFinish) {
    const StopCase &c = GetParam();
    start(QUARTIC, 1, {1.0});
    ctx.inner.tight_finish = c.tight_finish;
    ctx.inner.sqrt_switch = c.sqrt_switch;
    ctx.model.data_norm = c.data_norm;
    ctx.opt.ALPHA = c.alpha;
    ctx.opt.ALPHAUPD = c.alpha_upd;
    ctx.opt.ALPHAMIN = c.alpha_min;
    solve();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ctx.inner.newton_steps, c.steps);
    EXPECT_NEAR(ctx.opt.ALPHA, c.final_alpha, 1e-15);
    EXPECT_NEAR(x->values[0], std::pow(2.0 / 3.0, c.steps), 1e-14);
    EXPECT_EQ(ctx.inner.newton.consecutive_exhausted, 0);
    EXPECT_EQ(ctx.inner.newton.tight_phase_checks, -1);
    EXPECT_NEAR(ctx.inner.opt, 4 * std::pow(8.0 / 27.0, c.steps), 1e-14);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewtonStopping,
    ::testing::Values(
        // tol = 0.05: the first gradient below it comes after 4 steps (0.0308).
        StopCase{"Plain", 0, 0, 1.0, 0.05, 0.5, 1e-7, 4, 0.025},
        // The data norm scales the tolerance.
        StopCase{"DataNorm", 0, 0, 10.0, 0.005, 1.0, 1e-7, 4, 0.005},
        // A data norm below 1 counts as 1.
        StopCase{"SmallDataNorm", 0, 0, 0.2, 0.05, 1.0, 1e-7, 4, 0.05},
        // Square-root switch: tol = sqrt(0.0025) = 0.05.
        StopCase{"SquareRoot", 0, 1, 1.0, 0.0025, 0.5, 1e-7, 4, 0.00125},
        // Tight finish: enter after step 4 (0.0308 > tol2 = 1e-3), stop after the third
        // check (0.000802 <= 1e-3); ALPHA is reduced on entering and on leaving.
        StopCase{"TightFinish", 1, 0, 1.0, 0.05, 0.5, 1e-3, 7, 0.0125},
        // Tight finish whose four checks all fail (tol2 = 5e-5): the fifth ends the call.
        StopCase{"TightFinishExhausted", 1, 0, 1.0, 0.05, 0.1, 1e-5, 9, 0.0005},
        // Tight finish not entered when the first passing gradient also meets tol2.
        StopCase{"TightFinishAtOnce", 1, 0, 1.0, 0.05, 0.5, 0.05, 4, 0.025}),
    [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

TEST_F(NewtonTest, SmallDataNormIsRaisedToOne) {
    start(QUARTIC, 1, {1.0});
    ctx.model.data_norm = 0.2;
    ctx.opt.ALPHA = 0.05;
    solve();
    EXPECT_EQ(ctx.model.data_norm, 1.0);
}

// With feasible_step a step shortened by the block bound never ends the call, however
// small the gradient: one 1x1 block A(x) = x_0 with barrier parameter 2 keeps x_0 < 2
// while F = (x_0 - 10)^2 pulls towards 10.
BlockValue scalar_block(ModelContext &ctx, const Vec *x, int, double) {
    Mat *block = test_ctx(ctx).block;
    block->rows[0][0] = x->values[0];
    return BlockValue{block, nullptr};
}
double pull_value(const std::vector<double> &x) { return (x[0] - 10) * (x[0] - 10); }
void pull_gradient(const std::vector<double> &x, std::vector<double> &g) { g[0] = 2 * (x[0] - 10); }
void pull_hessian(const std::vector<double> &, std::vector<std::vector<double>> &H) { H[0][0] = 2; }

TEST_F(NewtonTest, ShortenedFeasibleStepNeverEndsTheCall) {
    start(Objective{pull_value, pull_gradient, pull_hessian}, 1, {0.0});
    AuglagState &al = ctx.al;
    const InnerState &rs = ctx.inner;
    al.mconstr = 1;
    al.p = v_get(1);
    al.p->values[0] = 1.0;
    al.fail_list = iv_get(1);
    al.cb.block_value = scalar_block;
    ctx.model.mconstr = 1;
    ctx.model.msizes = {1};
    ctx.block = m_get(1, 1);
    ctx.opt.ALPHA = 1e3; // every gradient here is below the tolerance
    iopt(3) = 5;
    iopt(15) = 1;
    v_free(p);
    p = v_get(1);
    p->values[0] = 1.0;
    solve();
    EXPECT_EQ(status, -2);
    EXPECT_EQ(rs.newton_steps, 5);
    EXPECT_EQ(rs.newton.consecutive_exhausted, 1);
    EXPECT_GT(x->values[0], 0.0);
    EXPECT_LT(x->values[0], 2.0);
    // The same problem with the full line search (ioptions(6) = 1) stops at once.
    x->values[0] = 0.0;
    iopt(6) = 1;
    solve();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rs.newton_steps, 6);
    // The penalized problem is the outer method's to release; here the test's.
    v_free(al.p);
    iv_free(al.fail_list);
    al.p = nullptr;
    al.fail_list = nullptr;
    m_free(ctx.block);
    ctx.block = nullptr;
}

// ---------------------------------------------------------------- step limit, failures
struct ExhaustCase {
    const char *name;
    int limit;      // ioptions(3)
    int opt15;      // ioptions(15)
    int status;     // expected status
};

class NewtonExhaustion : public NewtonTest, public ::testing::WithParamInterface<ExhaustCase> {};

TEST_P(NewtonExhaustion, StepLimit) {
    const ExhaustCase &c = GetParam();
    start(QUARTIC, 1, {1.0});
    ctx.opt.ALPHA = 1e-8;
    iopt(3) = c.limit;
    iopt(15) = c.opt15;
    status = 12345;
    solve();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ctx.inner.newton_steps, c.limit);
    EXPECT_EQ(ctx.hcalls, c.limit);
    EXPECT_EQ(ctx.inner.newton.consecutive_exhausted, 1);
    solve();
    EXPECT_EQ(ctx.inner.newton.consecutive_exhausted, 2);
    // A call that meets its tolerance resets the count.
    ctx.opt.ALPHA = 1.0;
    iopt(3) = 100;
    solve();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ctx.inner.newton.consecutive_exhausted, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, NewtonExhaustion,
    ::testing::Values(ExhaustCase{"ReportedAsNoProgress", 3, 1, -2},
                      ExhaustCase{"NotReported", 3, 0, 0},
                      ExhaustCase{"ZeroStepsReported", 0, 1, -2},
                      ExhaustCase{"ZeroSteps", 0, 0, 0}),
    [](const ::testing::TestParamInfo<ExhaustCase> &i) { return std::string(i.param.name); });

TEST_F(NewtonTest, ZeroStepLimitEvaluatesAndPrintsTheResultBlock) {
    start(QUARTIC, 1, {1.5});
    iopt(3) = 0;
    ctx.print.output_level = 3;
    solve();
    EXPECT_EQ(ctx.fcalls, 1);
    EXPECT_EQ(ctx.gcalls, 1);
    EXPECT_EQ(ctx.hcalls, 0);
    EXPECT_EQ(x->values[0], 1.5);
    EXPECT_EQ(Fx, std::pow(1.5, 4));
    char expected[1000];
    snprintf(expected, sizeof expected,
             "\n------------------- Start Unconstr. Minimizer--------------------"
             "\nPMIN: %24.16E\nPMAX: %24.16E"
             "\n-----------------------------------------------------------------\n"
             "\n------------------- Result Unconstr. Minimizer--------------------"
             "\nF(x) =        %24.16E\nSteps:        %24d"
             "\n----------------- End Result Unconstr. Minimizer------------------",
             0.0, 1.0, std::pow(1.5, 4), 0);
    EXPECT_EQ(ctx.out, expected);
}

TEST_F(NewtonTest, StepLinesAtPrintLevelThree) {
    start(QUARTIC, 1, {1.0});
    ctx.opt.ALPHA = 0.5;
    ctx.print.output_level = 3;
    solve();
    ASSERT_EQ(ctx.inner.newton_steps, 2);
    char line[200];
    snprintf(line, sizeof line, ", Step length = %lf (%4.2E)", 1.0, 1.0 / 3.0);
    EXPECT_EQ(count_of(ctx.out, line), 1) << ctx.out;
    const double x2 = x->values[0]; // (2/3)^2 up to rounding
    snprintf(line, sizeof line, "\nF(x_%5d)   = %24.16E\n", 2, std::pow(x2, 4));
    EXPECT_EQ(count_of(ctx.out, line), 1) << ctx.out;
    snprintf(line, sizeof line, "||grad(x)|| = %24.16E (ALPHA=%8.4e)\n", 4 * std::pow(x2, 3),
             0.5);
    EXPECT_EQ(count_of(ctx.out, line), 1) << ctx.out;
    EXPECT_EQ(count_of(ctx.out, "Result Unconstr. Minimizer"), 2);

    // Level 2 prints none of it.
    ctx.out.clear();
    ctx.print.output_level = 2;
    x->values[0] = 1.0;
    solve();
    EXPECT_EQ(ctx.out, "");
}

TEST_F(NewtonTest, LineSearchFailureEndsWithStatusMinusOne) {
    start(UPHILL, 2, {1.0, -2.0});
    iopt(6) = 1;
    ctx.print.output_level = 3;
    solve();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(ctx.inner.newton_steps, 1);
    EXPECT_EQ(x->values[0], 1.0); // nothing changed
    EXPECT_EQ(x->values[1], -2.0);
    EXPECT_EQ(Fx, 6.0);
    EXPECT_EQ(count_of(ctx.out, "\n           LINESARCH FAILED !"), 2) << ctx.out;
    EXPECT_EQ(ctx.inner.newton.consecutive_exhausted, 0);
}

// F = 1e8 + 1e6 (x0 - 1)^2 + 1e6 x1^2 a little off its minimizer: the gradient is
// above the tolerance, but the Newton step promises a decrease of about 1e-9, below
// the rounding unit of F (about 1.5e-8). No line search can show it; the call ends
// normally at the point instead of reporting a line-search failure.
TEST_F(NewtonTest, DecreaseBelowThePrecisionOfFIsNoFailure) {
    const Objective steep{
        [](const std::vector<double> &x) {
            return 1e8 + 1e6 * (x[0] - 1) * (x[0] - 1) + 1e6 * x[1] * x[1];
        },
        [](const std::vector<double> &x, std::vector<double> &g) {
            g[0] = 2e6 * (x[0] - 1);
            g[1] = 2e6 * x[1];
        },
        [](const std::vector<double> &, std::vector<std::vector<double>> &H) {
            H[0][0] = H[1][1] = 2e6;
            H[0][1] = H[1][0] = 0;
        }};
    for (int sparse = 0; sparse <= 1; sparse++) {
        SCOPED_TRACE(sparse ? "sparse" : "dense");
        start(steep, 2, {1.0 + 5e-8, -3e-8});
        iopt(6) = 1;
        if (sparse)
            use_sparse_hessian();
        ctx.print.output_level = 3;
        solve();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ctx.inner.newton_steps, 0);
        EXPECT_EQ(x->values[0], 1.0 + 5e-8); // nothing changed
        EXPECT_EQ(count_of(ctx.out, "LINESARCH FAILED"), 0) << ctx.out;
        EXPECT_EQ(ctx.inner.newton.consecutive_exhausted, 0);
        EXPECT_GT(ctx.inner.opt, 0.05); // the gradient measure is reported as it is
        end_run();
    }
}

// Near the optimum of an ill-conditioned problem the computed gradient can stay above
// the tolerance while full steps only move F in its last digits. A full step that
// raised F by rounding noise ends the call as one that did not meet its tolerance
// (the outer method counts it as a call that ran to its limit); an F that does not
// change at all, or that rises by more than noise, does not end it. Fixture: the
// gradient x + s_k e with s_k = +-1e-6 alternating, so it never falls below 1e-10,
// and F = 1e3 + |x|^2/2 + a rise of `bump` at every other evaluation; from x = (1e-6,
// 1e-6) every step goes to -x.
struct NoiseCase {
    const char *name;
    double bump;
    int opt15;
    bool ends_early;
    int status;
};

class NewtonNoise : public NewtonTest, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(NewtonNoise, RiseOfFByRoundingNoise) {
    const NoiseCase &c = GetParam();
    auto fcount = std::make_shared<int>(0), gcount = std::make_shared<int>(0);
    const double bump = c.bump;
    const Objective noisy{
        [fcount, bump](const std::vector<double> &x) {
            return 1e3 + 0.5 * (x[0] * x[0] + x[1] * x[1]) + ((*fcount)++ % 2 ? bump : 0.0);
        },
        [gcount](const std::vector<double> &x, std::vector<double> &g) {
            const double s = (*gcount)++ % 2 ? -1e-6 : 1e-6;
            g[0] = x[0] + s;
            g[1] = x[1] + s;
        },
        [](const std::vector<double> &, std::vector<std::vector<double>> &H) {
            H[0][0] = H[1][1] = 1.0;
            H[0][1] = H[1][0] = 0.0;
        }};
    start(noisy, 2, {1e-6, 1e-6}); // every step goes to -x: |x| and F stay as they are
    iopt(15) = c.opt15;
    ctx.print.output_level = 3;
    status = 12345;
    solve();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ctx.inner.newton.consecutive_exhausted, 1);
    if (c.ends_early) {
        EXPECT_LE(ctx.inner.newton_steps, 3);
        EXPECT_EQ(count_of(ctx.out, "rounding noise"), 1) << ctx.out;
    } else {
        EXPECT_EQ(ctx.inner.newton_steps, 100);
        EXPECT_EQ(count_of(ctx.out, "rounding noise"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rises, NewtonNoise,
    ::testing::Values(NoiseCase{"NoiseEndsTheCall", 1e-10, 0, true, 0},
                      NoiseCase{"NoiseEndsTheCallReportedAsNoProgress", 1e-10, 1, true, -2},
                      NoiseCase{"UnchangedFRunsToTheLimit", 0.0, 0, false, 0},
                      NoiseCase{"LargerRiseRunsToTheLimit", 1e-3, 0, false, 0}),
    [](const ::testing::TestParamInfo<NoiseCase> &i) { return std::string(i.param.name); });

// A Hessian with a NaN entry gives no usable factor, whatever the shift: instead of
// growing the shift for ever (when the factorization rejects NaN pivots) or stepping to
// a NaN point (when it lets them pass), the call ends with status -3 (Cholesky
// failure) without taking a step.
TEST_F(NewtonTest, NonFiniteHessianEndsWithCholeskyFailure) {
    const auto hess = [](const std::vector<double> &, std::vector<std::vector<double>> &H) {
        H[0][0] = 1;
        H[1][1] = NAN;
        H[0][1] = H[1][0] = 0;
    };
    for (int sparse = 0; sparse <= 1; sparse++) {
        SCOPED_TRACE(sparse ? "sparse" : "dense");
        start(Objective{semidef_value, semidef_gradient, hess}, 2, {0.5, 1.0});
        if (sparse)
            use_sparse_hessian();
        solve();
        EXPECT_EQ(status, -3);
        EXPECT_EQ(ctx.inner.newton_steps, 0);
        EXPECT_EQ(x->values[0], 0.5);
        EXPECT_EQ(x->values[1], 1.0);
        EXPECT_LT(ctx.inner.newton.perturb_trials, 400); // 1e-14 times ten overflows after ~325
        end_run();
    }
}

// ---------------------------------------------------------------- dispatch
// With the iterative Newton system selected, the call goes to the truncated Newton
// method: its start line, CG steps counted, and the same minimizer.
TEST_F(NewtonTest, IterativeSelectionRunsTheTruncatedNewtonMethod) {
    start(CONVEX, CONVEX_N, {2.0, 1.0, -1.0, 2.5, 0.0, 1.0});
    ctx.opt.use_iterative = 1;
    ctx.opt.hessian_source = 1;
    ctx.opt.PRECTYPE = 0;
    ctx.opt.CG_TOL_DIR = 1e-10;
    ctx.print.output_level = 3;
    solve();
    EXPECT_EQ(status, 0);
    for (int i = 0; i < CONVEX_N; i++)
        EXPECT_NEAR(x->values[i], CONVEX_C[i], 1e-8) << i;
    EXPECT_GT(ctx.inner.cg_steps, 0);
    EXPECT_GT(ctx.inner.newton_steps, 0);
    EXPECT_NE(ctx.out.find("Start Unconstr. Minimizer"), std::string::npos);
    EXPECT_NE(ctx.out.find("\n-->unconstr_min() started with CGM (prec.off) ...\n"), std::string::npos);
    EXPECT_NE(ctx.out.find("---Unconstr_min finished---"), std::string::npos);
    unconstr_min_free(ctx.iter);
}

TEST_F(NewtonTest, PenaltyBoundsArePrinted) {
    start(QUARTIC, 1, {1.0});
    ctx.al.constr = 1;
    ctx.al.mconstr = 2;
    v_free(p);
    p = v_get(3);
    p->values[0] = 0.5;
    p->values[1] = 0.125;
    p->values[2] = 2.0;
    iopt(3) = 0;
    ctx.print.output_level = 3;
    solve();
    EXPECT_EQ(ctx.inner.newton.pmin, 0.125);
    EXPECT_EQ(ctx.inner.newton.pmax, 2.0);
    char line[100];
    snprintf(line, sizeof line, "\nPMIN: %24.16E\nPMAX: %24.16E", 0.125, 2.0);
    EXPECT_NE(ctx.out.find(line), std::string::npos) << ctx.out;
}

} // namespace
