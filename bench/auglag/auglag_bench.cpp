// Splits the time of one augmented-Lagrangian evaluation (value, gradient, dense
// Hessian, and for comparison one Hessian-vector product) on SDPLIB problems.
//
//   auglag_bench [--repeat N] [--threads N] file.dat-s ...
//
// Each problem is set up the way the outer method does it (model from init_data,
// block records kept from a probe at a random point, U_j = I), at x = 0 with every
// block penalty large enough that the barrier matrices are positive definite.
// Prints the median seconds per call of each phase over N repetitions. With
// --threads N above 1 the evaluations run on a pool of N threads, as in a solve
// (with OPENBLAS_NUM_THREADS=1, as a solve holds BLAS to one thread).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/containers.h"
#include "base/thread_pool.h"
#include "cli/sdpa_format.h"
#include "core/auglag/auglag.h"
#include "core/auglag/auglag_context.h"
#include "core/model/callbacks.h"
#include "core/model/flavor.h"
#include "core/model/options.h"
#include "core/model/problem_model.h"
#include "linalg/blas_lapack.h"
#include "linalg/vecops.h"

#include <time.h>

namespace {

using namespace pbm;

// Seconds on the monotonic clock, which setting the system time does not move. Only differences
// between two readings mean anything.
double wall() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

// Sorts its own copy, so the caller's samples keep their order. An even count takes the upper of
// the two middle values: 20 samples give index 10, the eleventh smallest. The vector must not be
// empty, which main ensures by refusing a repeat count below 1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const int *ip(const std::vector<int> &a) { return a.empty() ? nullptr : a.data(); }
const double *dp(const std::vector<double> &a) { return a.empty() ? nullptr : a.data(); }

// One line of the printed table. Times are held in seconds and become milliseconds only when
// printed.
struct Row {
    std::string name;
    int vars, blocks, largest, sparse_blocks;
    double value, gradient, hessian, hessvec;
    double value_sparse, hessian_sparse;
};

// Sets up the penalized problem in the fresh context `ctx` the way the outer
// method does.
void setup_run(AuglagContext &ctx, const SdpaProblem &P) {
    ctx.flavor = &sdp_flavor();
    ctx.print.failure_line = sdp_flavor().failure_line;
    options_reset(ctx, SDP_IOPTIONS);
    // Printing needs a switch of at least 1, so 0 keeps solver messages out of the table.
    ctx.print.output_switch = 0;
    ctx.print.output_level = 0;
    AuglagState &al = ctx.al;
    al.vars = P.vars;
    al.constr = P.constr;
    al.mconstr = P.mconstr;
    init_data(ctx, P.vars, P.constr, P.mconstr, ip(P.msizes), dp(P.fobj), 0, nullptr, nullptr,
              nullptr, dp(P.ci), ip(P.bi_dim), ip(P.bi_idx), dp(P.bi_val), ip(P.ai_dim),
              ip(P.ai_idx), ip(P.ai_nzs), dp(P.ai_val), ip(P.ai_col), ip(P.ai_row), nullptr,
              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const ProblemModel &pm = ctx.model;
    al.cb = model_callbacks();
    int nc = P.constr, nm = P.mconstr;
    // One penalty for each constraint, then one for each matrix block: block j has its penalty at
    // index nc + j.
    al.p = v_get(nc + nm);
    v_ones(al.p);
    al.u = v_get(nc);
    v_ones(al.u);
    al.slopes = v_get(nc);
    // At least one entry is requested even for a problem with no constraints at all; the length of
    // 0 set next makes the list start empty.
    al.fail_list = iv_get(nc + nm > 0 ? nc + nm : 1);
    al.fail_list->dim = 0;
    Vec *xr = v_get(P.vars);
    v_rand(ctx.rand, xr);
    al.sparse_records.assign(nm, nullptr);
    IntVec *sizes = iv_get(nm);
    int largest = 0;
    for (int j = 0; j < nm; ++j) {
        // One evaluation per block at the random point. Only packed blocks keep the sparse record
        // it returns; for the others the entry stays null.
        BlockValue bv = al.cb.block_value(ctx, xr, j, 1.0);
        if (pm.packed_flags[j]) al.sparse_records[j] = bv.sparse;
        sizes->values[j] = P.msizes[j];
        largest = std::max(largest, P.msizes[j]);
    }
    al.U = am_get(sizes, pm.packed_flags.data(), 1);
    al.D = am_get(sizes, pm.packed_flags.data(), 1);
    al.barrier = am_get(sizes, pm.packed_flags.data(), 0);
    // The two work matrices are shared by the blocks, hence the order of the largest one.
    al.work1 = m_get(largest, largest);
    al.work2 = m_get(largest, largest);
    // List j collects, in rising order, the variables whose derivative in block j has at least one
    // entry. If only variables 0 and 3 appear in a block, its list is 0, 3.
    al.block_vars = aiv_get(nm, 1);
    for (int j = 0; j < nm; ++j) {
        al.block_vars->lists[j]->dim = 0;
        for (int k = 0; k < P.vars; ++k) {
            const CoordMat *A = al.cb.block_derivative(ctx, xr, j, k);
            if (A && A->count > 0) aiv_append(al.block_vars, j, k);
        }
        // The length comes from the fill count, so it can be set only after the last append.
        al.block_vars->lists[j]->dim = al.block_vars->fill->values[j];
    }
    Vec *ones = v_get(nm);
    v_ones(ones);
    am_set_diag(al.U, ones, pm.packed_flags.data());
    v_free(ones);
    iv_free(sizes);
    v_free(xr);
}

// Releases what setup_run made (the context releases the model and work areas).
void release_run(AuglagContext &ctx) {
    // Undoes setup_run and must run while the context is still alive. The state is reset after the
    // frees so that it holds no pointer to released memory, and the callback cache goes before the
    // model it is reached through.
    AuglagState &al = ctx.al;
    v_free(al.p);
    v_free(al.u);
    v_free(al.slopes);
    iv_free(al.fail_list);
    am_free(al.U);
    am_free(al.D);
    am_free(al.barrier);
    m_free(al.work1);
    m_free(al.work2);
    aiv_free(al.block_vars);
    al = AuglagState{};
    callbacks_release_cache(ctx.model);
    model_release(ctx.model);
}

// Measures one problem in a context of its own, so nothing carries over from one file to the next
// except the pool. Returns false, with the row untouched, when the file cannot be read; the caller
// sets the name.
bool bench_one(const std::string &path, int repeat, ThreadPool *pool, Row &row) {
    SdpaProblem P;
    std::string err;
    if (!sdpa_read_file(path, P, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return false;
    }
    AuglagContext ctx;
    ctx.pool = pool;
    ctx.sparse_chol.pool = pool;
    setup_run(ctx, P);
    Vec *x = v_get(P.vars);
    // Penalties: pi_j = 2 p_j above the largest eigenvalue of A_j(0), margin 1.
    double t = block_shift_bound(ctx, x, 0);
    // A single bound serves all blocks. With t = 3 each block gets the penalty 2, and twice that
    // is 4, one above the bound.
    for (int j = 0; j < P.mconstr; ++j) ctx.al.p->values[P.constr + j] = 0.5 * (t + 1.0);

    ctx.sparse_chol.hessian_mode = 1;
    Vec *g = v_get(P.vars);
    Vec *v = v_get(P.vars);
    Vec *y = v_get(P.vars);
    v_rand(ctx.rand, v);
    // Null for the first Hessian call. Each later call is given the matrix the one before
    // returned, so a single free after the loop is enough.
    Mat *hess = nullptr;
    std::vector<double> tv, tg, th, thv;
    // The sparse times are summed rather than sampled, because one call can be shorter than a
    // clock tick. Three ticks of 1 ms over 20 repetitions come out as 0.15 ms per call.
    double F = 0, value_sparse = 0, hessian_sparse = 0;
    for (int r = 0; r < repeat; ++r) {
        // The context's timer keeps running totals, so the share of this call is the difference of
        // two readings.
        double fs0 = ctx.timers.feval_sparse;
        double t0 = wall();
        F = auglag_value(ctx, x);
        // Each reading ends one phase and starts the next; the small bookkeeping between calls is
        // counted in the phase that follows.
        double t1 = wall();
        value_sparse += ctx.timers.feval_sparse - fs0;
        auglag_gradient(ctx, x, g);
        double t2 = wall();
        double hs0 = ctx.timers.heval_sparse;
        hess = static_cast<Mat *>(auglag_hessian(ctx, x, hess, nullptr));
        double t3 = wall();
        hessian_sparse += ctx.timers.heval_sparse - hs0;
        auglag_hessian_vector(ctx, x, v, y);
        double t4 = wall();
        tv.push_back(t1 - t0);
        tg.push_back(t2 - t1);
        th.push_back(t3 - t2);
        thv.push_back(t4 - t3);
    }
    // Written as a negation so that a NaN is reported too. This is only a warning: the row is
    // still filled and printed.
    if (!(F < 1e39)) std::fprintf(stderr, "%s: value is infinite\n", path.c_str());
    row.vars = P.vars;
    row.blocks = P.mconstr;
    row.largest = ctx.model.max_order;
    row.sparse_blocks = 0;
    for (int j = 0; j < P.mconstr; ++j) row.sparse_blocks += ctx.model.packed_flags[j];
    row.value = median(tv);
    row.gradient = median(tg);
    row.hessian = median(th);
    row.hessvec = median(thv);
    // process clock of 1 ms ticks: a mean over the repetitions, not a median
    row.value_sparse = value_sparse / repeat;
    row.hessian_sparse = hessian_sparse / repeat;
    m_free(hess);
    v_free(x);
    v_free(g);
    v_free(v);
    v_free(y);
    release_run(ctx);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int repeat = 20, threads = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        // An option counts only with a value after it; a trailing one is taken as a file name.
        // Text that is not a number reads as 0 and is refused by the check below.
        if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else files.push_back(argv[i]);
    }
    if (files.empty() || repeat < 1 || threads < 1) {
        std::fprintf(stderr, "usage: auglag_bench [--repeat N] [--threads N] file.dat-s ...\n");
        return 2;
    }
    char message[200] = "";
    // Acquired once for all files, before the first evaluation, and released on both ways out of
    // the loop over them.
    if (blas_acquire(message, sizeof message) != 0) {
        std::fprintf(stderr, "%s\n", message);
        return 1;
    }
    // The variable is only read and shown with the results; it has to be set before the program
    // starts.
    const char *blas_threads = std::getenv("OPENBLAS_NUM_THREADS");
    std::printf("OPENBLAS_NUM_THREADS=%s, %d thread%s, median of %d evaluations at x = 0, U_j = I\n\n",
                blas_threads ? blas_threads : "(unset)", threads, threads == 1 ? "" : "s", repeat);
    std::unique_ptr<ThreadPool> pool;
    // With one thread the pointer stays null and loops run on the calling thread. Otherwise one
    // pool serves all files, so starting its threads is not part of any measured time.
    if (threads > 1) pool.reset(new ThreadPool(threads));
    std::printf("| problem | vars | blocks (largest, sparse) | value ms | gradient ms | Hessian ms"
                " | value+grad+Hessian ms | value %% | gradient %% | Hessian %% | Hv ms"
                " | value sparse solves ms | Hessian sparse solves ms |\n");
    std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const std::string &f : files) {
        Row r;
        // Without a slash the search result plus one wraps to 0 and keeps the whole string. A path
        // such as data/abc.dat-s gives the name abc.
        std::string base = f.substr(f.find_last_of('/') + 1);
        r.name = base.substr(0, base.find('.'));
        // The first file that fails ends the run; rows already printed stay.
        if (!bench_one(f, repeat, pool.get(), r)) {
            blas_release(false);
            return 1;
        }
        // The Hessian-vector product is left out of the total, so the three percentages are shares
        // of value, gradient and Hessian alone. Times of 2, 2 and 4 ms print as 25, 25 and 50.
        double total = r.value + r.gradient + r.hessian;
        std::printf("| %s | %d | %d (%d, %d) | %.3f | %.3f | %.3f | %.3f | %.0f | %.0f | %.0f |"
                    " %.3f | %.2f | %.2f |\n",
                    r.name.c_str(), r.vars, r.blocks, r.largest, r.sparse_blocks, 1e3 * r.value,
                    1e3 * r.gradient, 1e3 * r.hessian, 1e3 * total, 100 * r.value / total,
                    100 * r.gradient / total, 100 * r.hessian / total, 1e3 * r.hessvec,
                    1e3 * r.value_sparse, 1e3 * r.hessian_sparse);
        // Shows each row as soon as it is ready, even when the output goes to a file or pipe.
        std::fflush(stdout);
    }
    blas_release(false);
    return 0;
}
