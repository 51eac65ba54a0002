// Splits the time of one augmented-Lagrangian evaluation (value, gradient, dense
// Hessian, and for comparison one Hessian-vector product) on SDPLIB problems.
//
//   auglag_bench [--repeat N] file.dat-s ...
//
// Each problem is set up the way the outer method does it (model from init_data,
// block records kept from a probe at a random point, U_j = I), at x = 0 with every
// block penalty large enough that the barrier matrices are positive definite.
// Prints the median seconds per call of each phase over N repetitions.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/sdpa_format.h"
#include "core/auglag.h"
#include "core/callbacks.h"
#include "core/flavor.h"
#include "core/options.h"
#include "core/problem_model.h"
#include "core/run_state.h"
#include "linalg/dense_kernels.h"
#include "linalg/errors.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"
#include "linalg/vecops.h"

#include <time.h>

namespace {

double wall() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const int *ip(const std::vector<int> &a) { return a.empty() ? nullptr : a.data(); }
const double *dp(const std::vector<double> &a) { return a.empty() ? nullptr : a.data(); }

struct Row {
    std::string name;
    int vars, blocks, largest, sparse_blocks;
    double value, gradient, hessian, hessvec;
    double value_sparse, hessian_sparse;
};

void setup_run(const SdpaProblem &P) {
    options_reset(SDP_IOPTIONS);
    print_state().output_switch = 0;
    print_state().output_level = 0;
    model_release();
    sparse_chol_reset();
    dense_chol_reset();
    run_state_reset(&sdp_flavor(), P.vars, P.constr, P.mconstr);
    init_data(P.vars, P.constr, P.mconstr, ip(P.msizes), dp(P.fobj), 0, nullptr, nullptr,
              nullptr, dp(P.ci), ip(P.bi_dim), ip(P.bi_idx), dp(P.bi_val), ip(P.ai_dim),
              ip(P.ai_idx), ip(P.ai_nzs), dp(P.ai_val), ip(P.ai_col), ip(P.ai_row), nullptr,
              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    RunState &rs = run();
    const ProblemModel &pm = model();
    rs.cb = model_callbacks();
    int nc = P.constr, nm = P.mconstr;
    rs.p = v_get(nc + nm);
    v_ones(rs.p);
    rs.u = v_get(nc);
    v_ones(rs.u);
    rs.slopes = v_get(nc);
    rs.fail_list = iv_get(nc + nm > 0 ? nc + nm : 1);
    rs.fail_list->dim = 0;
    Vec *xr = v_get(P.vars);
    v_rand(xr);
    rs.sparse_records.assign(nm, nullptr);
    IntVec *sizes = iv_get(nm);
    int largest = 0;
    for (int j = 0; j < nm; ++j) {
        BlockValue bv = rs.cb.block_value(xr, j, 1.0);
        if (pm.packed_flags[j]) rs.sparse_records[j] = bv.sparse;
        sizes->values[j] = P.msizes[j];
        largest = std::max(largest, P.msizes[j]);
    }
    rs.U = am_get(sizes, pm.packed_flags.data(), 1);
    rs.D = am_get(sizes, pm.packed_flags.data(), 1);
    rs.barrier = am_get(sizes, pm.packed_flags.data(), 0);
    rs.work1 = m_get(largest, largest);
    rs.work2 = m_get(largest, largest);
    rs.block_vars = aiv_get(nm, 1);
    for (int j = 0; j < nm; ++j) {
        rs.block_vars->lists[j]->dim = 0;
        for (int k = 0; k < P.vars; ++k) {
            const CoordMat *A = rs.cb.block_derivative(xr, j, k);
            if (A && A->count > 0) aiv_append(rs.block_vars, j, k);
        }
        rs.block_vars->lists[j]->dim = rs.block_vars->fill->values[j];
    }
    Vec *ones = v_get(nm);
    v_ones(ones);
    am_set_diag(rs.U, ones, pm.packed_flags.data());
    v_free(ones);
    iv_free(sizes);
    v_free(xr);
}

void release_run() {
    RunState &rs = run();
    v_free(rs.p);
    v_free(rs.u);
    v_free(rs.slopes);
    iv_free(rs.fail_list);
    am_free(rs.U);
    am_free(rs.D);
    am_free(rs.barrier);
    m_free(rs.work1);
    m_free(rs.work2);
    m_free(rs.hess_dense);
    aiv_free(rs.block_vars);
    rs.sparse_records.clear();
    callbacks_release_cache();
    model_release();
    run_state_reset(&sdp_flavor(), 0, 0, 0);
}

bool bench_one(const std::string &path, int repeat, Row &row) {
    SdpaProblem P;
    std::string err;
    if (!sdpa_read_file(path, P, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return false;
    }
    setup_run(P);
    RunState &rs = run();
    Vec *x = v_get(P.vars);
    // Penalties: pi_j = 2 p_j above the largest eigenvalue of A_j(0), margin 1.
    double t = block_shift_bound(x, 0);
    for (int j = 0; j < P.mconstr; ++j) rs.p->values[P.constr + j] = 0.5 * (t + 1.0);

    sparse_chol_state().hessian_mode = 1;
    Vec *g = v_get(P.vars);
    Vec *v = v_get(P.vars);
    Vec *y = v_get(P.vars);
    v_rand(v);
    std::vector<double> tv, tg, th, thv;
    double F = 0, value_sparse = 0, hessian_sparse = 0;
    for (int r = 0; r < repeat; ++r) {
        double fs0 = rs.timers.feval_sparse;
        double t0 = wall();
        F = auglag_value(x);
        double t1 = wall();
        value_sparse += rs.timers.feval_sparse - fs0;
        auglag_gradient(x, g);
        double t2 = wall();
        double hs0 = rs.timers.heval_sparse;
        rs.hess_dense = static_cast<Mat *>(auglag_hessian(x, rs.hess_dense, nullptr));
        double t3 = wall();
        hessian_sparse += rs.timers.heval_sparse - hs0;
        auglag_hessian_vector(x, v, y);
        double t4 = wall();
        tv.push_back(t1 - t0);
        tg.push_back(t2 - t1);
        th.push_back(t3 - t2);
        thv.push_back(t4 - t3);
    }
    if (!(F < 1e39)) std::fprintf(stderr, "%s: value is infinite\n", path.c_str());
    row.vars = P.vars;
    row.blocks = P.mconstr;
    row.largest = model().max_order;
    row.sparse_blocks = 0;
    for (int j = 0; j < P.mconstr; ++j) row.sparse_blocks += model().packed_flags[j];
    row.value = median(tv);
    row.gradient = median(tg);
    row.hessian = median(th);
    row.hessvec = median(thv);
    // process clock of 1 ms ticks: a mean over the repetitions, not a median
    row.value_sparse = value_sparse / repeat;
    row.hessian_sparse = hessian_sparse / repeat;
    v_free(x);
    v_free(g);
    v_free(v);
    v_free(y);
    release_run();
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int repeat = 20;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::atoi(argv[++i]);
        else files.push_back(argv[i]);
    }
    if (files.empty() || repeat < 1) {
        std::fprintf(stderr, "usage: auglag_bench [--repeat N] file.dat-s ...\n");
        return 2;
    }
    if (ensure_blas_lapack() != 0) {
        std::fprintf(stderr, "%s\n", blas_state().error);
        return 1;
    }
    const char *threads = std::getenv("OPENBLAS_NUM_THREADS");
    std::printf("OPENBLAS_NUM_THREADS=%s, median of %d evaluations at x = 0, U_j = I\n\n",
                threads ? threads : "(unset)", repeat);
    std::printf("| problem | vars | blocks (largest, sparse) | value ms | gradient ms | Hessian ms"
                " | value+grad+Hessian ms | value %% | gradient %% | Hessian %% | Hv ms"
                " | value sparse solves ms | Hessian sparse solves ms |\n");
    std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const std::string &f : files) {
        Row r;
        std::string base = f.substr(f.find_last_of('/') + 1);
        r.name = base.substr(0, base.find('.'));
        if (!bench_one(f, repeat, r)) return 1;
        double total = r.value + r.gradient + r.hessian;
        std::printf("| %s | %d | %d (%d, %d) | %.3f | %.3f | %.3f | %.3f | %.0f | %.0f | %.0f |"
                    " %.3f | %.2f | %.2f |\n",
                    r.name.c_str(), r.vars, r.blocks, r.largest, r.sparse_blocks, 1e3 * r.value,
                    1e3 * r.gradient, 1e3 * r.hessian, 1e3 * total, 100 * r.value / total,
                    100 * r.gradient / total, 100 * r.hessian / total, 1e3 * r.hessvec,
                    1e3 * r.value_sparse, 1e3 * r.hessian_sparse);
        std::fflush(stdout);
    }
    return 0;
}
