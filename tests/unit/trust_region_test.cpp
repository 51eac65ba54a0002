// Trust-region variant: boundary_step, the sparse record's norms, the subproblem
// against its exact solution (interior, boundary, hard case, indefinite H; dense
// Newton matrix and sparse record), the ratio thresholds and radius updates, rejected
// steps, the start radius, whole minimizations and the dispatch from newton_min.
//
// The objectives are synthetic (value, gradient and Hessian written out here).
// Subproblem steps are checked against the exact trust-region solution computed from
// an eigen-decomposition (Jacobi rotations, written here) and a bisection on the
// secular equation, not against the solver's own figures. Each test runs on a context
// of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/containers.h"
#include "base/errors.h"
#include "base/print.h"
#include "core/inner/inner.h"
#include "linalg/blas_lapack.h"
#include "linalg/dense_cholesky.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"
#include "linalg/vecops.h"

using namespace pbm;

namespace {

typedef std::vector<double> Vector;
typedef std::vector<Vector> Matrix;

void capture(const char *text, void *sink) { static_cast<std::string *>(sink)->append(text); }

int count_of(const std::string &s, const std::string &what) {
    int k = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        k++;
    return k;
}

double dotv(const Vector &a, const Vector &b) {
    double s = 0;
    for (size_t i = 0; i < a.size(); i++)
        s += a[i] * b[i];
    return s;
}
double normv(const Vector &a) { return std::sqrt(dotv(a, a)); }
Vector matvec(const Matrix &H, const Vector &v) {
    Vector y(v.size(), 0.0);
    for (size_t i = 0; i < v.size(); i++)
        for (size_t j = 0; j < v.size(); j++)
            y[i] += H[i][j] * v[j];
    return y;
}
// The model g's + s'Hs/2.
double model(const Vector &g, const Matrix &H, const Vector &s) { return dotv(g, s) + 0.5 * dotv(s, matvec(H, s)); }

// ---------------------------------------------------------------- exact subproblem
// Eigen-decomposition of a small symmetric matrix by cyclic Jacobi rotations:
// H = Q diag(w) Q', columns of Q the eigenvectors.
void jacobi_eigen(Matrix A, Vector &w, Matrix &Q) {
    const int n = (int)A.size();
    Q.assign(n, Vector(n, 0.0));
    for (int i = 0; i < n; i++)
        Q[i][i] = 1.0;
    for (int sweep = 0; sweep < 100; sweep++) {
        double off = 0;
        for (int p = 0; p < n; p++)
            for (int q = p + 1; q < n; q++)
                off += A[p][q] * A[p][q];
        if (off < 1e-30)
            break;
        for (int p = 0; p < n; p++)
            for (int q = p + 1; q < n; q++) {
                if (A[p][q] == 0.0)
                    continue;
                const double theta = (A[q][q] - A[p][p]) / (2 * A[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < n; k++) {
                    const double akp = A[k][p], akq = A[k][q];
                    A[k][p] = c * akp - s * akq;
                    A[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < n; k++) {
                    const double apk = A[p][k], aqk = A[q][k];
                    A[p][k] = c * apk - s * aqk;
                    A[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < n; k++) {
                    const double qkp = Q[k][p], qkq = Q[k][q];
                    Q[k][p] = c * qkp - s * qkq;
                    Q[k][q] = s * qkp + c * qkq;
                }
            }
    }
    w.resize(n);
    for (int i = 0; i < n; i++)
        w[i] = A[i][i];
}

// The exact solution of min g's + s'Hs/2, ||s|| <= delta (the global minimizer of
// the subproblem, the hard case included), with its shift lambda.
struct ExactStep {
    Vector s;
    double lambda;
    double value; // the model at s
};

ExactStep exact_step(const Matrix &H, const Vector &g, double delta) {
    const int n = (int)g.size();
    Vector w;
    Matrix Q;
    jacobi_eigen(H, w, Q);
    Vector gh(n, 0.0); // Q'g
    for (int i = 0; i < n; i++)
        for (int k = 0; k < n; k++)
            gh[i] += Q[k][i] * g[k];
    double wmin = w[0];
    int imin = 0;
    for (int i = 1; i < n; i++)
        if (w[i] < wmin)
            wmin = w[i], imin = i;
    auto step_at = [&](double lam) {
        Vector sh(n);
        for (int i = 0; i < n; i++)
            sh[i] = std::fabs(w[i] + lam) > 0 ? -gh[i] / (w[i] + lam) : 0.0;
        return sh;
    };
    auto to_x = [&](const Vector &sh) {
        Vector s(n, 0.0);
        for (int k = 0; k < n; k++)
            for (int i = 0; i < n; i++)
                s[k] += Q[k][i] * sh[i];
        return s;
    };
    ExactStep e;
    if (wmin > 0 && normv(step_at(0.0)) <= delta) {
        e.lambda = 0;
        e.s = to_x(step_at(0.0));
    } else {
        const double lo0 = std::max(0.0, -wmin);
        // Hard case: the component along the lowest eigenvector vanishes and the
        // step at -lambda_min (that component left out) stays inside.
        Vector sh = step_at(lo0);
        if (std::fabs(gh[imin]) < 1e-13) {
            sh[imin] = 0.0;
            if (normv(sh) <= delta) {
                sh[imin] = std::sqrt(delta * delta - dotv(sh, sh));
                e.lambda = lo0;
                e.s = to_x(sh);
                e.value = model(g, H, e.s);
                return e;
            }
        }
        double lo = lo0, hi = lo0 + normv(g) / delta + 1.0;
        while (normv(step_at(hi)) > delta)
            hi *= 2;
        for (int it = 0; it < 200; it++) {
            const double mid = 0.5 * (lo + hi);
            if (normv(step_at(mid)) > delta)
                lo = mid;
            else
                hi = mid;
        }
        e.lambda = hi;
        e.s = to_x(step_at(hi));
    }
    e.value = model(g, H, e.s);
    return e;
}

// ---------------------------------------------------------------- objectives
struct Objective {
    std::function<double(const Vector &)> value;
    std::function<void(const Vector &, Vector &)> gradient;
    std::function<void(const Vector &, Matrix &)> hessian;
};

struct TrContext : InnerContext {
    std::string out;
    Objective obj;
    int n = 0;
    int fcalls = 0, gcalls = 0, hcalls = 0;
    // Values handed back instead of the objective's, for the F evaluations numbered
    // by their key (1 is the value at the start point).
    std::vector<std::pair<int, double>> scripted;
};

TrContext &test_ctx(ModelContext &ctx) { return static_cast<TrContext &>(ctx); }

Vector to_std(const Vec *x) { return Vector(x->values, x->values + x->dim); }

double value_fn(AuglagContext &ctx, const Vec *x) {
    TrContext &c = test_ctx(ctx);
    c.fcalls++;
    for (const auto &sv : c.scripted)
        if (sv.first == c.fcalls)
            return sv.second;
    return c.obj.value(to_std(x));
}

Vec *gradient_fn(AuglagContext &ctx, const Vec *x, Vec *g) {
    TrContext &c = test_ctx(ctx);
    c.gcalls++;
    Vector gv(c.n);
    c.obj.gradient(to_std(x), gv);
    for (int i = 0; i < c.n; i++)
        g->values[i] = gv[i];
    return g;
}

void *hessian_fn(AuglagContext &ctx, const Vec *x, void *Hp, NgPeyton *R) {
    TrContext &c = test_ctx(ctx);
    c.hcalls++;
    const int n = c.n;
    Matrix H(n, Vector(n, 0.0));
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

// F = g'x + x'Hx/2 (+ c0): at x = 0 its model is exact, so the first step's ratio is 1.
Objective quadratic(const Vector &g, const Matrix &H, double c0 = 0.0) {
    return Objective{[g, H, c0](const Vector &x) { return c0 + model(g, H, x); },
                     [g, H](const Vector &x, Vector &out) {
                         Vector hx = matvec(H, x);
                         for (size_t i = 0; i < x.size(); i++)
                             out[i] = g[i] + hx[i];
                     },
                     [H](const Vector &, Matrix &out) { out = H; }};
}

// A = R diag(l) R' with R a product of plane rotations (so the eigenvectors are known).
Matrix rotated(const Vector &l, Matrix *R_out = nullptr) {
    const int n = (int)l.size();
    Matrix R(n, Vector(n, 0.0));
    for (int i = 0; i < n; i++)
        R[i][i] = 1;
    const double angles[] = {0.5, 1.1, -0.7, 0.3, 0.9};
    for (int k = 0; k + 1 < n; k++) {
        const double c = std::cos(angles[k % 5]), s = std::sin(angles[k % 5]);
        for (int r = 0; r < n; r++) {
            const double a = R[r][k], b = R[r][k + 1];
            R[r][k] = c * a - s * b;
            R[r][k + 1] = s * a + c * b;
        }
    }
    Matrix A(n, Vector(n, 0.0));
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            for (int k = 0; k < n; k++)
                A[i][j] += R[i][k] * l[k] * R[j][k];
    for (int i = 0; i < n; i++)
        for (int j = 0; j < i; j++)
            A[i][j] = A[j][i];
    if (R_out)
        *R_out = R;
    return A;
}

// ---------------------------------------------------------------- fixture
class TrustRegionTest : public ::testing::Test {
protected:
    TrContext ctx;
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
        PrintState &ps = ctx.print;
        ps.output_switch = 1;
        ps.sink = capture;
        ps.sink_ctx = &ctx.out;
        ps.output_level = 0;
        OptionState &os = ctx.opt;
        os.n_ioptions = SDP_IOPTIONS;
        os.iopt(1) = 1;
        os.iopt(3) = 100;
        os.iopt(12) = 1;
        os.ALPHA = 1e-10;
        os.ALPHAUPD = 1.0;
        os.ALPHAMIN = 1e-7;
        os.ALPHAMIN_raw = 1e-7;
        ProblemModel &pm = ctx.model;
        pm.has_bilinear = 0;
        pm.linear_problem = 1;
        pm.nonlinear = 0;
        pm.data_norm = 1.0;
        pm.robust_shift = 0.0;
        ctx.sparse_chol.hessian_mode = 1;
    }

    void TearDown() override {
        end_run();
        if (holds_blas)
            blas_release(false);
    }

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
        trust_region_release(ctx.tr);
        dense_chol_release_saved(ctx.dense_chol);
        v_free(x);
        v_free(p);
        x = p = nullptr;
    }

    // A run over n variables without constraints: the inner state as a new run has it.
    void start(const Objective &obj, int n, const Vector &x0) {
        end_run();
        ctx.obj = obj;
        ctx.n = n;
        ctx.fcalls = ctx.gcalls = ctx.hcalls = 0;
        ctx.scripted.clear();
        ctx.out.clear();
        ctx.al = AuglagState{};
        ctx.al.vars = n;
        ctx.inner = InnerState{};
        ctx.sparse_chol.hessian_mode = 1;
        newton_run_start(ctx);
        x = v_get(n);
        for (int i = 0; i < n; i++)
            x->values[i] = x0[i];
        p = v_get(0);
    }

    // Sparse Newton matrix: the record of the Hessian's structure at x (every
    // off-diagonal position that can be nonzero, given by `full` or by H at x).
    void use_sparse_hessian(bool full = false) {
        const int n = ctx.n;
        Matrix H(n, Vector(n, 0.0));
        ctx.obj.hessian(to_std(x), H);
        pattern = sp_get(n, n, 3);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                if (i == j || full || H[i][j] != 0.0)
                    sp_set_val(pattern, i, j, 1.0);
        ctx.sparse_chol.hessian_mode = 2;
        ctx.inner.hess_record = Order(ctx.sparse_chol, pattern, 0);
        ASSERT_NE(ctx.inner.hess_record, nullptr);
        ASSERT_NE(ctx.sparse_chol.hessian_mode, 1);
    }

    double &radius() { return ctx.inner.newton.step_measure; }

    void minimize() { trust_region_min(ctx, value_fn, gradient_fn, hessian_fn, nullptr, p, x, &Fx, &status); }

    // One accepted step of the quadratic model from x = 0 at radius delta; returns it.
    Vector one_step(const Vector &g, const Matrix &H, double delta, bool sparse) {
        const int n = (int)g.size();
        start(quadratic(g, H), n, Vector(n, 0.0));
        if (sparse)
            use_sparse_hessian(true);
        ctx.opt.iopt(3) = 1;
        ctx.print.output_level = 4;
        radius() = delta;
        minimize();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ctx.inner.newton_steps, 1);
        return to_std(x);
    }
};

// ---------------------------------------------------------------- boundary_step
struct BoundaryCase {
    const char *name;
    Vector s, z;
    double delta, tau;
    bool warns; // negative discriminant reported
};

void PrintTo(const BoundaryCase &c, std::ostream *os) { *os << c.name; }

class BoundaryStep : public TrustRegionTest, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(BoundaryStep, RootOnTheSphere) {
    const BoundaryCase &c = GetParam();
    start(quadratic({0.0}, {{1.0}}), 1, {0.0});
    ctx.print.output_level = 3;
    Vec *s = v_get((int)c.s.size()), *z = v_get((int)c.z.size());
    for (size_t i = 0; i < c.s.size(); i++) {
        s->values[i] = c.s[i];
        z->values[i] = c.z[i];
    }
    const double tau = boundary_step(ctx, s, z, c.delta);
    EXPECT_NEAR(tau, c.tau, 1e-14 * (1 + c.tau));
    EXPECT_FALSE(std::isnan(tau));
    EXPECT_GE(tau, 0.0);
    EXPECT_EQ(count_of(ctx.out, "\nNEG DISKR. !!!\n"), c.warns ? 1 : 0) << ctx.out;
    if (c.tau > 0) {
        Vector e(c.s.size());
        for (size_t i = 0; i < c.s.size(); i++)
            e[i] = c.s[i] + tau * c.z[i];
        EXPECT_NEAR(normv(e), c.delta, 1e-13 * c.delta);
    }
    v_free(s);
    v_free(z);
}

const double kInvSqrt2 = 1.0 / std::sqrt(2.0);

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundaryStep,
    ::testing::Values(
        BoundaryCase{"FromTheCentre", {0, 0}, {1, 0}, 2.0, 2.0, false},
        // s'z > 0: the positive root -c/(sqrt(D) + b).
        BoundaryCase{"AlongTheStep", {1, 0}, {1, 0}, 3.0, 2.0, false},
        BoundaryCase{"Oblique", {0.5, 0.5}, {kInvSqrt2, kInvSqrt2}, 2.0, 2.0 - kInvSqrt2, false},
        // s'z < 0: (sqrt(D) - b)/a, through the centre to the far side.
        BoundaryCase{"AgainstTheStep", {1, 0}, {-1, 0}, 3.0, 4.0, false},
        BoundaryCase{"OnTheSphere", {0, 2}, {1, 0}, 2.0, 0.0, false},
        // s outside, z missing the sphere: no root, b = 0.
        BoundaryCase{"NoRootAcross", {3, 0}, {0, 1}, 2.0, 0.0, true},
        // s outside, z pointing away slightly (b > 0) with no real root: 0, not
        // the NaN of sqrt(D < 0).
        BoundaryCase{"NoRootAhead", {3, 0}, {0.1, 0.99498743710662}, 2.0, 0.0, true},
        // s outside and z pointing away: both roots negative, none ahead.
        BoundaryCase{"BothRootsBehind", {3, 0}, {1, 0}, 2.0, 0.0, false},
        BoundaryCase{"NoDirection", {1, 0}, {0, 0}, 2.0, 0.0, false}),
    [](const ::testing::TestParamInfo<BoundaryCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- sparse norms
TEST_F(TrustRegionTest, SparseNormsMatchTheDenseMatrix) {
    // An indefinite symmetric matrix with structural zeros and one explicit zero.
    const Matrix A = {{4, -1, 0, 2, 0},
                      {-1, -3, 0.5, 0, 0},
                      {0, 0.5, 1, 0, -2.5},
                      {2, 0, 0, 0, 1},
                      {0, 0, -2.5, 1, 6}};
    const int n = 5;
    start(quadratic(Vector(n, 0.0), A), n, Vector(n, 0.0));
    use_sparse_hessian();
    hessian_fn(ctx, x, nullptr, ctx.inner.hess_record);
    const NgPeyton *R = ctx.inner.hess_record;

    double row_max = 0, frob = 0, gplus = -1e16, gminus = 1e16;
    for (int i = 0; i < n; i++) {
        double sum = 0, off = 0;
        for (int j = 0; j < n; j++) {
            sum += std::fabs(A[i][j]);
            frob += A[i][j] * A[i][j];
            if (j != i)
                off += std::fabs(A[i][j]);
        }
        row_max = std::max(row_max, sum);
        gplus = std::max(gplus, A[i][i] + off);
        gminus = std::min(gminus, A[i][i] - off);
    }
    EXPECT_DOUBLE_EQ(sparse_norm_inf(R), row_max);
    EXPECT_DOUBLE_EQ(sparse_norm_frob(R), std::sqrt(frob));
    EXPECT_DOUBLE_EQ(sparse_eig_bound(R, 1), gplus);
    EXPECT_DOUBLE_EQ(sparse_eig_bound(R, -1), gminus);
    // The same bounds as the dense routines on the upper triangle.
    Mat *M = m_get(n, n);
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++)
            M->rows[i][j] = A[i][j];
    EXPECT_DOUBLE_EQ(sparse_norm_inf(R), m_norm_inf(M, 1));
    EXPECT_DOUBLE_EQ(sparse_eig_bound(R, 1), m_eig_bound(M, 1.0, 1));
    EXPECT_DOUBLE_EQ(sparse_eig_bound(R, -1), m_eig_bound(M, -1.0, 1));
    m_free(M);
}

// ---------------------------------------------------------------- subproblems
struct SubproblemCase {
    const char *name;
    Vector eig;     // eigenvalues of H
    Vector g_hat;   // g in the eigenvector basis
    double delta;
    const char *kind; // "interior", "boundary", "hard"
};

void PrintTo(const SubproblemCase &c, std::ostream *os) { *os << c.name; }

class Subproblem : public TrustRegionTest,
                   public ::testing::WithParamInterface<std::tuple<SubproblemCase, bool>> {};

TEST_P(Subproblem, MatchesTheExactSolution) {
    const SubproblemCase &c = std::get<0>(GetParam());
    const bool sparse = std::get<1>(GetParam());
    const int n = (int)c.eig.size();
    Matrix R;
    const Matrix H = rotated(c.eig, &R);
    Vector g(n, 0.0);
    for (int i = 0; i < n; i++)
        for (int k = 0; k < n; k++)
            g[i] += R[i][k] * c.g_hat[k];
    const ExactStep e = exact_step(H, g, c.delta);
    const Vector s = one_step(g, H, c.delta, sparse);
    const double sn = normv(s);
    const std::string kind = c.kind;
    SCOPED_TRACE(ctx.out);

    if (kind == "interior") {
        // The Newton step itself.
        for (int i = 0; i < n; i++)
            EXPECT_NEAR(s[i], e.s[i], 1e-12) << i;
        EXPECT_EQ(count_of(ctx.out, "\nInterior Convergence ("), 1);
        EXPECT_EQ(count_of(ctx.out, "\nN "), 0);
        return;
    }
    EXPECT_EQ(count_of(ctx.out, "\nInterior Convergence ("), 0);
    // Within the radius up to the rule's 10 %, and never beyond 1.1 delta.
    EXPECT_LE(sn, 1.1 * c.delta * (1 + 1e-12));
    EXPECT_GE(sn, 0.9 * c.delta * (1 - 1e-12));
    // At least 80 % of the optimal decrease of the model.
    EXPECT_LT(e.value, 0.0);
    EXPECT_LE(model(g, H, s), 0.8 * e.value) << "exact " << e.value;
    const bool completed = count_of(ctx.out, "\nStopped by 4.3") == 1;
    if (kind == "boundary" && completed) {
        // Completed along the null vector from inside: exactly on the sphere.
        EXPECT_NEAR(sn, c.delta, 1e-12 * c.delta);
    } else if (kind == "boundary") {
        // Ended by the boundary test: (H + lambda I) s = -g exactly for the shift
        // of the last factorization, lambda >= max(0, -lambda_min).
        const Vector hs = matvec(H, s);
        double lam = 0;
        for (int i = 0; i < n; i++)
            lam -= s[i] * (g[i] + hs[i]);
        lam /= dotv(s, s);
        double res = 0;
        for (int i = 0; i < n; i++)
            res = std::max(res, std::fabs(hs[i] + lam * s[i] + g[i]));
        EXPECT_LE(res, 1e-10 * (1 + normv(g))) << "lambda " << lam;
        const double lmin = *std::min_element(c.eig.begin(), c.eig.end());
        EXPECT_GE(lam, std::max(0.0, -lmin) - 1e-12);
        EXPECT_NEAR(sn, c.delta, 0.1 * c.delta);
    } else {
        // Hard case: the step completes along the lowest eigenvector.
        EXPECT_TRUE(completed);
        EXPECT_NEAR(sn, c.delta, 1e-12 * c.delta);
        double along = 0; // component on the eigenvector of the smallest eigenvalue
        int imin = 0;
        for (int k = 1; k < n; k++)
            if (c.eig[k] < c.eig[imin])
                imin = k;
        for (int i = 0; i < n; i++)
            along += R[i][imin] * s[i];
        double rest = 0;
        for (int i = 0; i < n; i++)
            rest += R[i][imin] * e.s[i];
        EXPECT_NEAR(std::fabs(along), std::fabs(rest), 0.15 * c.delta);
        EXPECT_GT(std::fabs(along), 0.5 * c.delta);
    }
}

const SubproblemCase kSubproblems[] = {
    // H positive definite, Newton step of length ~0.74 inside a radius of 2.
    {"Interior", {1.0, 2.0, 4.0}, {0.5, -1.0, 2.0}, 2.0, "interior"},
    // The same H with a radius the Newton step overshoots.
    {"BoundaryPositiveDefinite", {1.0, 2.0, 4.0}, {0.5, -1.0, 2.0}, 0.3, "boundary"},
    // Strongly varying curvature, small radius.
    {"BoundaryIllConditioned", {1e-3, 1.0, 1e3, 10.0}, {1.0, 1.0, 1.0, -1.0}, 0.05, "boundary"},
    // Indefinite H, g with a component along the lowest eigenvector.
    {"Indefinite", {-2.0, 1.0, 3.0}, {0.3, 1.0, -0.5}, 1.5, "boundary"},
    {"IndefiniteLargeRadius", {-0.5, 0.2, 1.0, 4.0}, {0.2, 0.1, -1.0, 2.0}, 10.0, "boundary"},
    // g orthogonal to the eigenvector of the smallest eigenvalue: the hard case.
    {"HardCase", {-1.0, 1.0, 2.0}, {0.0, 1.0, 1.0}, 2.0, "hard"},
    {"HardCaseFourVariables", {-0.5, 0.5, 2.0, 1.0}, {0.0, 0.3, -0.4, 0.2}, 3.0, "hard"},
};

INSTANTIATE_TEST_SUITE_P(
    Known, Subproblem,
    ::testing::Combine(::testing::ValuesIn(kSubproblems), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<SubproblemCase, bool>> &i) {
        return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "Sparse" : "Dense");
    });

// ---------------------------------------------------------------- ratio and radius
// F = -x + x^2/2 + x^4/4000 in one variable from x = 0: g = -1, H = 1, the Newton step
// is s = 1 and the predicted reduction 1/2 (its own ratio 0.9995); the gradient at
// x = 1 is not 0, so an accepted step is followed by the radius update. The value at
// the trial point is scripted to give the ratio wanted; F(0) = 0 adds no rounding
// allowance.
Objective quartic_tail() {
    return Objective{[](const Vector &v) { return -v[0] + 0.5 * v[0] * v[0] + std::pow(v[0], 4) / 4000; },
                     [](const Vector &v, Vector &g) { g[0] = -1 + v[0] + std::pow(v[0], 3) / 1000; },
                     [](const Vector &v, Matrix &H) { H[0][0] = 1 + 3 * v[0] * v[0] / 1000; }};
}

struct RadiusCase {
    const char *name;
    double delta;     // radius at the start
    double fy;        // F at the first trial point (NAN: the objective's own)
    bool accepted;
    double new_delta; // radius after the first step (printed, %f)
    bool recomputed;  // " -> New Radius" printed
};

void PrintTo(const RadiusCase &c, std::ostream *os) { *os << c.name; }

class RadiusUpdate : public TrustRegionTest, public ::testing::WithParamInterface<RadiusCase> {};

TEST_P(RadiusUpdate, AfterTheFirstStep) {
    const RadiusCase &c = GetParam();
    start(quartic_tail(), 1, {0.0});
    if (!std::isnan(c.fy))
        ctx.scripted.push_back({2, c.fy}); // evaluation 1 is F(0)
    ctx.print.output_level = 3;
    ctx.opt.iopt(3) = 1;
    ctx.opt.ALPHA = 1e-300; // the gradient test never ends the call here
    radius() = c.delta;
    minimize();
    EXPECT_EQ(status, 0);
    SCOPED_TRACE(ctx.out);
    const size_t rho_at = ctx.out.find("\nRHO ");
    ASSERT_NE(rho_at, std::string::npos);
    const std::string first = ctx.out.substr(rho_at, ctx.out.find("\nRHO ", rho_at + 1) - rho_at);
    char line[100];
    snprintf(line, sizeof line, " -> New Radius: %f", c.new_delta);
    EXPECT_EQ(first.find(line) != std::string::npos, c.recomputed) << first;
    if (!c.recomputed) {
        EXPECT_EQ(first.find(" -> New Radius"), std::string::npos);
    }
    // Accepted: the call's one step was this one (x = 1). Rejected: x stayed for that
    // trial, and the retry with the smaller radius took a step of that length.
    if (c.accepted) {
        EXPECT_DOUBLE_EQ(x->values[0], 1.0);
        EXPECT_DOUBLE_EQ(radius(), c.new_delta);
        EXPECT_EQ(ctx.fcalls, 2);
    } else {
        EXPECT_GE(ctx.fcalls, 3);
        EXPECT_LE(x->values[0], c.new_delta * (1 + 1e-12));
        EXPECT_GT(x->values[0], 0.0);
    }
    EXPECT_EQ(ctx.inner.newton_steps, 1); // rejected trials are not counted
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, RadiusUpdate,
    ::testing::Values(
        // rho = 1 > 0.9: delta = max(delta, 2.5 ||s||).
        RadiusCase{"GoodStepInsideKeepsLargeRadius", 4.0, NAN, true, 4.0, true},
        RadiusCase{"GoodStepEnlarges", 2.0, NAN, true, 2.5, true},
        // rho exactly 0.9: unchanged.
        RadiusCase{"RatioPointNineKeeps", 2.0, -0.45, true, 2.0, false},
        RadiusCase{"RatioHalfKeeps", 2.0, -0.25, true, 2.0, false},
        // rho exactly 0.25 rejects: delta = 0.25 ||s||.
        RadiusCase{"RatioQuarterRejects", 2.0, -0.125, false, 0.25, true},
        RadiusCase{"RatioEighthRejects", 2.0, -0.0625, false, 0.25, true},
        // rho < 0 on the boundary (||s|| = delta = 1): the parabola through F(0) = 0,
        // slope -1 and F(1) = 3 has its minimum at 1/8 < 1/4.
        RadiusCase{"ValueUpInterpolates", 1.0, 3.0, false, 0.125, true},
        // An infeasible trial point: the factor's floor 1/16.
        RadiusCase{"InfeasibleFloor", 1.0, 1e40, false, 0.0625, true},
        // rho < 0 inside: capped by 0.25 ||s||.
        RadiusCase{"ValueUpCapped", 4.0, 0.5, false, 0.25, true}),
    [](const ::testing::TestParamInfo<RadiusCase> &i) { return std::string(i.param.name); });

// Reductions that both vanish: rho = 1 and the step is taken although F rose by a
// rounding error.
TEST_F(TrustRegionTest, TinyReductionsAccept) {
    start(quadratic({-1e-8}, {{1.0}}), 1, {0.0});
    ctx.scripted.push_back({2, 1e-16});
    ctx.opt.iopt(3) = 1;
    ctx.print.output_level = 3;
    minimize();
    EXPECT_EQ(status, 0);
    EXPECT_DOUBLE_EQ(x->values[0], 1e-8);
    EXPECT_EQ(Fx, 1e-16);
    EXPECT_NE(ctx.out.find("\nRHO 1.000000 ("), std::string::npos) << ctx.out;
}

// F near 1000, where one unit in the last place is 1.1e-13: a step whose predicted
// reduction (5e-15) is below that, with a value one ulp lower, is measured by the
// gradients instead (ratio 1) rather than rejected as a negative ratio of rounding
// errors until the radius vanishes; the gradient taken at the trial point is the new
// one, not evaluated twice.
TEST_F(TrustRegionTest, ReductionsAtTheRoundingLevelOfALargeValueAccept) {
    start(quadratic({-1e-7}, {{1.0}}, 1000.0), 1, {0.0});
    ctx.scripted.push_back({2, std::nextafter(1000.0, 0.0)});
    ctx.opt.iopt(3) = 1;
    ctx.print.output_level = 3;
    minimize();
    EXPECT_EQ(status, 0);
    EXPECT_DOUBLE_EQ(x->values[0], 1e-7);
    EXPECT_EQ(ctx.inner.newton_steps, 1);
    EXPECT_EQ(ctx.fcalls, 2);
    EXPECT_EQ(ctx.gcalls, 2);
    EXPECT_NE(ctx.out.find("\nRHO 1.000000 ("), std::string::npos) << ctx.out;
}

// Values that scatter by 1e-9 around F = 100 (relative 1e-11, far below the value
// resolution), while the gradient is exact: the ratio of a step with predicted
// reduction 2e-11 comes from the gradients, so the step is accepted and the radius
// grows, however the values fall.
struct NoisyCase {
    const char *name;
    double noise; // F at the trial point minus its exact value
};

void PrintTo(const NoisyCase &c, std::ostream *os) { *os << c.name; }

class NoisyValues : public TrustRegionTest, public ::testing::WithParamInterface<NoisyCase> {};

TEST_P(NoisyValues, RatioFromTheGradients) {
    const NoisyCase &c = GetParam();
    // g = -2e-5 (2 variables), H = diag(10, 20): Newton step inside the radius.
    const Vector g = {-2e-5, 1e-5};
    const Matrix H = {{10.0, 0.0}, {0.0, 20.0}};
    start(quadratic(g, H, 100.0), 2, {0.0, 0.0});
    const Vector s = {2e-6, -5e-7};
    ctx.scripted.push_back({2, 100.0 + model(g, H, s) + c.noise});
    ctx.opt.iopt(3) = 1;
    ctx.opt.ALPHA = 1e-300;
    ctx.print.output_level = 3;
    radius() = 1e-5; // >= ||s||, and 2.5 ||s|| is below it
    minimize();
    EXPECT_EQ(status, 0);
    EXPECT_DOUBLE_EQ(x->values[0], s[0]);
    EXPECT_DOUBLE_EQ(x->values[1], s[1]);
    EXPECT_EQ(ctx.fcalls, 2);
    EXPECT_EQ(ctx.gcalls, 2);
    EXPECT_NE(ctx.out.find("\nRHO 1.000000 ("), std::string::npos) << ctx.out;
    EXPECT_EQ(radius(), 1e-5); // rho > 0.9: max(delta, 2.5 ||s||)
}

INSTANTIATE_TEST_SUITE_P(Scatter, NoisyValues,
                         ::testing::Values(NoisyCase{"ValueUp", 1e-9}, NoisyCase{"ValueDown", -1e-9},
                                           NoisyCase{"Exact", 0.0}),
                         [](const ::testing::TestParamInfo<NoisyCase> &i) { return std::string(i.param.name); });

// A value that rose by more than the resolution is taken as it is: rejected.
TEST_F(TrustRegionTest, ValueRiseAboveTheResolutionRejects) {
    const Vector g = {-2e-5, 1e-5};
    const Matrix H = {{10.0, 0.0}, {0.0, 20.0}};
    start(quadratic(g, H, 100.0), 2, {0.0, 0.0});
    ctx.scripted.push_back({2, 100.0 + 1e-5}); // 1e-7 relative
    ctx.opt.iopt(3) = 1;
    ctx.print.output_level = 3;
    minimize();
    EXPECT_EQ(status, 0);
    EXPECT_GE(ctx.fcalls, 3); // rejected, then the retry
    EXPECT_EQ(ctx.out.find("\nRHO "), ctx.out.find("\nRHO -")) << ctx.out; // the first ratio < 0
    EXPECT_EQ(ctx.gcalls, 2); // measured by the values: no gradient at the rejected point
}

// Gradients that are themselves noise at the point (they change by more than the
// model predicts over a step of 1e-12): a step whose predicted and gradient-measured
// reductions are both below the rounding level of F is accepted, not rejected
// until the radius vanishes.
TEST_F(TrustRegionTest, ReductionsBelowTheRoundingLevelOfFAccept) {
    Objective o = quadratic({-1e-6}, {{1e6}}, -50.0);
    o.gradient = [](const Vector &v, Vector &out) { out[0] = v[0] == 0.0 ? -1e-6 : 3e-6; };
    start(o, 1, {0.0});
    ctx.scripted.push_back({2, -50.0 + 1e-12}); // up by 2e-14 relative
    ctx.opt.iopt(3) = 1;
    ctx.print.output_level = 3;
    minimize();
    EXPECT_EQ(status, 0);
    EXPECT_DOUBLE_EQ(x->values[0], 1e-12);
    EXPECT_EQ(ctx.inner.newton_steps, 1);
    EXPECT_NE(ctx.out.find("\nRHO 1.000000 ("), std::string::npos) << ctx.out;
}

// Every trial raises F: each rejection leaves x and F(x) as they were, the radius
// shrinks to nothing, and the call ends with status -1 and its message (printed at
// every output level above 0).
TEST_F(TrustRegionTest, RejectedStepsLeaveThePointAndEndAtAVanishingRadius) {
    start(quadratic({-1.0, 0.5}, {{2.0, 0.0}, {0.0, 1.0}}), 2, {0.25, -0.5});
    const double f0 = ctx.obj.value({0.25, -0.5});
    for (int k = 2; k < 200; k++)
        ctx.scripted.push_back({k, f0 + 1.0});
    ctx.print.output_level = 1;
    minimize();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(x->values[0], 0.25);
    EXPECT_EQ(x->values[1], -0.5);
    EXPECT_EQ(Fx, f0);
    EXPECT_EQ(ctx.inner.newton_steps, 0);
    EXPECT_LT(radius(), 1e-15);
    EXPECT_EQ(ctx.gcalls, 1); // the start point only
    EXPECT_EQ(ctx.hcalls, 1);
    EXPECT_EQ(ctx.out, "\nt region radius conv. to 0!");
    // Each rejection at least quarters the radius: from 10 to below 1e-15 in < 30.
    EXPECT_LT(ctx.fcalls, 32);
}

// Trial points outside the barrier's domain (F = 1e40) are never taken, and from a
// start point outside it (the penalties of a new outer step can leave x there) the
// first point inside is: with the clamp of trial values to 1e32 and the rounding
// allowance F(x)*1e-16, the ratio alone would turn both decisions round.
struct DomainCase {
    const char *name;
    double f0;       // F at the start point
    double g;        // gradient there (H = 1)
    double fy;       // F at the first trial point
    bool accepted;
};

void PrintTo(const DomainCase &c, std::ostream *os) { *os << c.name; }

class BarrierDomain : public TrustRegionTest, public ::testing::WithParamInterface<DomainCase> {};

TEST_P(BarrierDomain, FirstTrial) {
    const DomainCase &c = GetParam();
    start(quadratic({c.g}, {{1.0}}), 1, {0.0});
    ctx.scripted.push_back({1, c.f0});
    ctx.scripted.push_back({2, c.fy});
    ctx.opt.iopt(3) = 1;
    ctx.opt.ALPHA = 1e-300;
    ctx.print.output_level = 3;
    radius() = std::fabs(c.g); // the Newton step -g lies on the sphere
    minimize();
    SCOPED_TRACE(ctx.out);
    const size_t first = ctx.out.find("\nRHO ");
    ASSERT_NE(first, std::string::npos);
    const size_t second = ctx.out.find("\nRHO ", first + 1);
    if (c.accepted) {
        // The first trial was the step taken: x = -g, F(x) its value.
        EXPECT_EQ(second, std::string::npos);
        EXPECT_DOUBLE_EQ(x->values[0], -c.g);
        EXPECT_EQ(Fx, c.fy);
    } else {
        // Rejected with the radius at most 1/16 of the step, and the retry taken.
        EXPECT_NE(second, std::string::npos);
        EXPECT_LE(std::fabs(x->values[0]), std::fabs(c.g) / 16 * (1 + 1e-12));
        EXPECT_LT(Fx, 1e30);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BarrierDomain,
    ::testing::Values(DomainCase{"InfeasibleStartFiniteTrial", 1e40, -1.0, 3.0, true},
                      DomainCase{"InfeasibleStartInfeasibleTrial", 1e40, -1.0, 1e40, false},
                      DomainCase{"FeasibleStartInfeasibleTrial", 0.0, -1.0, 1e40, false},
                      // pred = 5e-15 below the allowance 1e3 * 1e-16: pred_r < 0.
                      DomainCase{"TinyPredictionInfeasibleTrial", 1e3, -1e-7, 1e40, false}),
    [](const ::testing::TestParamInfo<DomainCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- start radius
struct StartCase {
    const char *name;
    double gnorm;  // ||g|| at the start point
    double before; // radius left by an earlier call (0: none)
    double delta;  // radius used
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class StartRadius : public TrustRegionTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartRadius, FromTheGradientOrKept) {
    const StartCase &c = GetParam();
    // F = g'x + |x|^2/2 at x = 0: gradient g = (0.6, 0.8) ||g||.
    start(quadratic({0.6 * c.gnorm, 0.8 * c.gnorm}, {{1.0, 0.0}, {0.0, 1.0}}), 2, {0.0, 0.0});
    ctx.opt.iopt(3) = 0;
    ctx.print.output_level = 3;
    radius() = c.before;
    minimize();
    EXPECT_EQ(radius(), c.delta);
    char line[100];
    snprintf(line, sizeof line, "\ndelta             : %24.16E", c.delta);
    EXPECT_NE(ctx.out.find(line), std::string::npos) << ctx.out;
    EXPECT_EQ(ctx.inner.newton_steps, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartRadius,
                         ::testing::Values(StartCase{"ZeroGradient", 0.0, 0.0, 10.0},
                                           StartCase{"SmallGradient", 50.0, 0.0, 10.0},
                                           StartCase{"MiddleGradient", 500.0, 0.0, 50.0},
                                           StartCase{"LargeGradient", 1e6, 0.0, 1e4},
                                           StartCase{"EarlierRadiusStays", 500.0, 0.125, 0.125}),
                         [](const ::testing::TestParamInfo<StartCase> &i) { return std::string(i.param.name); });

TEST_F(TrustRegionTest, StartAndResultBlocksAtPrintLevelThree) {
    start(quadratic({-1.0}, {{1.0}}), 1, {0.0});
    ctx.opt.iopt(3) = 0;
    ctx.print.output_level = 3;
    minimize();
    char expected[1000];
    snprintf(expected, sizeof expected,
             "\n------------------- Start Unconstr. Minimizer--------------------"
             "\nPMIN              : %24.16E\nPMAX              : %24.16E\ndelta             : %24.16E"
             "\n------------------- Result Unconstr. Minimizer--------------------"
             "\nF(x) =        %24.16E\nSteps:        %24d"
             "\n----------------- End Result Unconstr. Minimizer------------------",
             0.0, 1.0, 10.0, 0.0, 0);
    EXPECT_EQ(ctx.out, expected);
    ctx.out.clear();
    ctx.print.output_level = 2;
    minimize();
    EXPECT_EQ(ctx.out, "");
}

// ---------------------------------------------------------------- whole minimizations
// F = sum cosh(x_i - c_i) - 1 + (x - c)'Q(x - c)/2 with Q tridiagonal: strictly
// convex, minimizer c.
const int CONVEX_N = 6;
const double CONVEX_C[CONVEX_N] = {0.5, -1.0, 2.0, 0.0, 1.5, -0.25};
Objective convex() {
    return Objective{
        [](const Vector &x) {
            double v = 0;
            for (int i = 0; i < CONVEX_N; i++) {
                const double u = x[i] - CONVEX_C[i];
                v += std::cosh(u) - 1.0 + u * u;
                if (i + 1 < CONVEX_N)
                    v += -0.5 * u * (x[i + 1] - CONVEX_C[i + 1]);
            }
            return v;
        },
        [](const Vector &x, Vector &g) {
            for (int i = 0; i < CONVEX_N; i++) {
                const double u = x[i] - CONVEX_C[i];
                g[i] = std::sinh(u) + 2.0 * u;
                if (i > 0)
                    g[i] += -0.5 * (x[i - 1] - CONVEX_C[i - 1]);
                if (i + 1 < CONVEX_N)
                    g[i] += -0.5 * (x[i + 1] - CONVEX_C[i + 1]);
            }
        },
        [](const Vector &x, Matrix &H) {
            for (int i = 0; i < CONVEX_N; i++) {
                H[i][i] = std::cosh(x[i] - CONVEX_C[i]) + 2.0;
                if (i + 1 < CONVEX_N)
                    H[i][i + 1] = H[i + 1][i] = -0.5;
            }
        }};
}

// F = (x^2 - 1)^2 + 2 y^2 + x y / 4 ... with negative curvature at the start: from
// (0.05, 0.3) the Hessian is indefinite; the minimizers are near (+-1, -+1/16).
Objective double_well() {
    return Objective{[](const Vector &v) {
                         const double x = v[0], y = v[1];
                         return (x * x - 1) * (x * x - 1) + 2 * y * y + 0.25 * x * y;
                     },
                     [](const Vector &v, Vector &g) {
                         const double x = v[0], y = v[1];
                         g[0] = 4 * x * (x * x - 1) + 0.25 * y;
                         g[1] = 4 * y + 0.25 * x;
                     },
                     [](const Vector &v, Matrix &H) {
                         const double x = v[0];
                         H[0][0] = 12 * x * x - 4;
                         H[0][1] = H[1][0] = 0.25;
                         H[1][1] = 4;
                     }};
}

class Minimization : public TrustRegionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Minimization, StrictlyConvex) {
    start(convex(), CONVEX_N, {2.0, 1.0, -1.0, 2.5, 0.0, 1.0});
    if (GetParam())
        use_sparse_hessian();
    minimize();
    EXPECT_EQ(status, 0);
    for (int i = 0; i < CONVEX_N; i++)
        EXPECT_NEAR(x->values[i], CONVEX_C[i], 1e-9) << i;
    EXPECT_NEAR(Fx, 0.0, 1e-15);
    EXPECT_GT(ctx.inner.newton_steps, 1);
    EXPECT_LT(ctx.inner.newton_steps, 20);
    EXPECT_LE(ctx.inner.opt, 1e-10);
    // One Hessian per accepted step (and the start), one gradient per accepted step.
    EXPECT_EQ(ctx.hcalls, ctx.inner.newton_steps);
    EXPECT_EQ(ctx.gcalls, ctx.inner.newton_steps + 1);
    ASSERT_NE(ctx.inner.newton.prev_point, nullptr);
    EXPECT_GT(radius(), 0.0);
}

TEST_P(Minimization, NegativeCurvatureAtTheStart) {
    start(double_well(), 2, {0.05, 0.3});
    if (GetParam())
        use_sparse_hessian(true);
    ctx.print.output_level = 3;
    minimize();
    EXPECT_EQ(status, 0);
    // A minimizer: gradient zero, Hessian positive definite, the lower of the two.
    Vector g(2);
    double_well().gradient(to_std(x), g);
    EXPECT_LE(normv(g), 1e-10);
    EXPECT_NEAR(std::fabs(x->values[0]), 1.0, 0.01);
    EXPECT_LT(Fx, double_well().value({0.05, 0.3}));
    // The first subproblem started its bracket at lambda_L = -min H_ii = 3.97 > 0.
    EXPECT_NE(ctx.out.find(" 3.9700E+00 - "), std::string::npos) << ctx.out;
}

INSTANTIATE_TEST_SUITE_P(Storage, Minimization, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Sparse" : "Dense"; });

// The stopping test: ||g||_2 <= ALPHA * max(data norm, 1), or sqrt(ALPHA) under the
// square-root switch; ALPHA itself stays.
TEST_F(TrustRegionTest, GradientTestWithDataNormAndSquareRootSwitch) {
    for (int sq = 0; sq <= 1; sq++) {
        SCOPED_TRACE(sq);
        start(convex(), CONVEX_N, {2.0, 1.0, -1.0, 2.5, 0.0, 1.0});
        ctx.opt.ALPHA = 1e-4;
        ctx.inner.sqrt_switch = sq;
        ctx.model.data_norm = 0.5; // raised to 1
        minimize();
        EXPECT_EQ(status, 0);
        Vector g(CONVEX_N);
        convex().gradient(to_std(x), g);
        const double tol = sq ? 1e-2 : 1e-4;
        EXPECT_LE(normv(g), tol);
        EXPECT_EQ(ctx.opt.ALPHA, 1e-4);
        EXPECT_EQ(ctx.model.data_norm, 1.0);
        // It stopped at the first step that met the test.
        ASSERT_NE(ctx.inner.newton.prev_point, nullptr);
        Vector gp(CONVEX_N);
        convex().gradient(to_std(ctx.inner.newton.prev_point), gp);
        EXPECT_GT(normv(gp), tol);
    }
}

// A Hessian with a NaN entry gives no usable factor: status -3, no step.
TEST_F(TrustRegionTest, NonFiniteHessianEndsWithCholeskyFailure) {
    for (int sparse = 0; sparse <= 1; sparse++) {
        SCOPED_TRACE(sparse ? "sparse" : "dense");
        Objective o = quadratic({1.0, 1.0}, {{1.0, 0.0}, {0.0, 1.0}});
        o.hessian = [](const Vector &, Matrix &H) {
            H = {{1.0, 0.0}, {0.0, NAN}};
        };
        start(o, 2, {0.5, 1.0});
        if (sparse)
            use_sparse_hessian();
        minimize();
        EXPECT_EQ(status, -3);
        EXPECT_EQ(ctx.inner.newton_steps, 0);
        EXPECT_EQ(x->values[0], 0.5);
        EXPECT_EQ(x->values[1], 1.0);
    }
}

// ---------------------------------------------------------------- dispatch
// newton_min hands the call to the trust region under ioptions(12) = 1; the radius
// is reset while the run has taken fewer than two Newton steps and kept afterwards.
TEST_F(TrustRegionTest, NewtonMinDispatchesAndResetsTheRadiusAtTheStartOfARun) {
    start(convex(), CONVEX_N, {2.0, 1.0, -1.0, 2.5, 0.0, 1.0});
    ctx.print.output_level = 3;
    radius() = 0.125;
    newton_min(ctx, value_fn, gradient_fn, hessian_fn, nullptr, p, x, &Fx, &status);
    EXPECT_EQ(status, 0);
    char line[100];
    snprintf(line, sizeof line, "\ndelta             : %24.16E", 10.0); // not 0.125
    EXPECT_NE(ctx.out.find(line), std::string::npos) << ctx.out;
    EXPECT_EQ(ctx.out.find("\nPMIN: "), std::string::npos);
    for (int i = 0; i < CONVEX_N; i++)
        EXPECT_NEAR(x->values[i], CONVEX_C[i], 1e-9);
    ASSERT_GE(ctx.inner.newton_steps, 2);

    // Later in the run the radius of the last call stays.
    ctx.out.clear();
    const double kept = radius();
    x->values[0] += 0.5;
    newton_min(ctx, value_fn, gradient_fn, hessian_fn, nullptr, p, x, &Fx, &status);
    snprintf(line, sizeof line, "\ndelta             : %24.16E", kept);
    EXPECT_NE(ctx.out.find(line), std::string::npos) << ctx.out;

    // ioptions(12) = 0: the Newton method with its line search.
    ctx.out.clear();
    ctx.opt.iopt(12) = 0;
    x->values[0] += 0.5;
    newton_min(ctx, value_fn, gradient_fn, hessian_fn, nullptr, p, x, &Fx, &status);
    EXPECT_NE(ctx.out.find("\nPMIN: "), std::string::npos);
    EXPECT_EQ(ctx.out.find("\ndelta             :"), std::string::npos);
}

} // namespace
