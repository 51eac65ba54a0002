// Sparse Cholesky benchmark against CHOLMOD.
//
// Per matrix: nnz(L) of our ordering (multiple minimum degree) against CHOLMOD's
// default ordering, and the numeric factorization time (EnterNumbers + Factor)
// against cholmod_factorize (supernodal) with our permutation given to CHOLMOD, so
// that both factor the same matrix with the same fill. Times are the best of
// several runs, CPU time of the process, one thread (the script sets
// OPENBLAS_NUM_THREADS=1 and OMP_THREAD_LIMIT=1: CHOLMOD's own OpenMP loops would
// otherwise run on up to four threads).
//
// Each matrix is ordered twice, with the fundamental supernodes (the package's
// default) and with the amalgamated ones (SupernodeRelax), and both factorizations
// and solves are timed alternately in the same run; the first table shows the
// default, the second both.
//
//   bench_sparse_cholesky [--quick] [--own] [--stats] [--only K] [--nrelax a,b,c]
//                         [--zrelax x,y,z]
//   --quick: small matrices; --own: our unrolled kernels only (no dgemm);
//   --only K: only the K-th matrix of the list (0-based); --nrelax/--zrelax: the
//   amalgamation parameters (SupernodeRelax) instead of the defaults.
#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <cholmod.h>

#include "base/containers.h"
#include "base/errors.h"
#include "linalg/blas_lapack.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

using namespace pbm;

namespace {

struct Pattern {
    std::string name;
    int n = 0;
    std::vector<std::vector<std::pair<int, double>>> rows; // sorted, both triangles
};

// CPU time of the process: everything runs on one thread, and unlike wall time it
// is not inflated when other work shares the machine.
double now() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

// Stores an off-diagonal entry in both triangles. Callers pass i != j and each pair once; a
// repeated pair would leave two entries for the same column.
void add_pair(Pattern &p, int i, int j, double v) {
    p.rows[i].push_back({j, v});
    p.rows[j].push_back({i, v});
}

// Must run after all off-diagonal entries are in, because the diagonal is the sum of their
// absolute values plus the shift. A positive shift makes the symmetric matrix strictly diagonally
// dominant and therefore positive definite, so the factorization should not meet a bad pivot. An
// interior point of grid2d has four entries of -1 and gets 4.01, a corner gets 2.01.
void finish(Pattern &p, double shift) {
    for (int i = 0; i < p.n; i++) {
        double sum = 0.0;
        for (auto &e : p.rows[i]) sum += std::fabs(e.second);
        p.rows[i].push_back({i, sum + shift});
        // Sorting by column comes last so that the new diagonal entry also lands in its place;
        // to_cholmod declares its columns sorted and depends on this.
        std::sort(p.rows[i].begin(), p.rows[i].end());
    }
}

// The five-point grid Laplacian on k by k points, with point (x, y) numbered x * k + y. Only the
// neighbours ahead in x and y are added, since add_pair stores the mirrored entry and each edge
// must appear once. A k of 100 gives 10000 rows.
Pattern grid2d(int k) {
    Pattern p;
    p.name = "grid2d " + std::to_string(k) + "x" + std::to_string(k);
    p.n = k * k;
    p.rows.resize(p.n);
    for (int x = 0; x < k; x++)
        for (int y = 0; y < k; y++) {
            int v = x * k + y;
            if (x + 1 < k) add_pair(p, v, v + k, -1.0);
            if (y + 1 < k) add_pair(p, v, v + 1, -1.0);
        }
    finish(p, 1e-2);
    return p;
}

// The seven-point counterpart in three dimensions. Steps in x, y and z move the index by k * k, k
// and 1, and a k of 31 gives 29791 rows.
Pattern grid3d(int k) {
    Pattern p;
    p.name = "grid3d " + std::to_string(k) + "^3";
    p.n = k * k * k;
    p.rows.resize(p.n);
    for (int x = 0; x < k; x++)
        for (int y = 0; y < k; y++)
            for (int z = 0; z < k; z++) {
                int v = (x * k + y) * k + z;
                if (x + 1 < k) add_pair(p, v, v + k * k, -1.0);
                if (y + 1 < k) add_pair(p, v, v + k, -1.0);
                if (z + 1 < k) add_pair(p, v, v + 1, -1.0);
            }
    finish(p, 1e-2);
    return p;
}

// About `per_row` entries per row (diagonal included), random positions.
Pattern random_spd(int n, int per_row, unsigned seed) {
    Pattern p;
    p.name = "random n=" + std::to_string(n);
    p.n = n;
    p.rows.resize(n);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> col(0, n - 1);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    // Each pair fills two entries and the diagonal adds one per row. For n = 2000 and per_row = 10
    // that is 9000 pairs, so 18000 + 2000 = 20000 entries, or 10 per row on average. The widening
    // comes before the multiplication so that the product cannot overflow an int.
    long long pairs = static_cast<long long>(n) * (per_row - 1) / 2;
    std::vector<std::vector<int>> seen(n);
    // The count advances only when a pair is accepted, so diagonal hits and duplicates are drawn
    // again. There must be at least that many distinct pairs, or the loop would not end.
    for (long long t = 0; t < pairs;) {
        int i = col(rng), j = col(rng);
        if (i == j) continue;
        // With the smaller index first, (3, 8) and (8, 3) become the same pair, and searching
        // seen[i] alone finds the duplicate.
        if (i > j) std::swap(i, j);
        bool dup = false;
        for (int c : seen[i]) dup = dup || c == j;
        if (dup) continue;
        seen[i].push_back(j);
        add_pair(p, i, j, val(rng));
        t++;
    }
    finish(p, 1.0);
    return p;
}

SparseMat *to_sparsemat(const Pattern &p) {
    SparseMat *S = sp_get(p.n, p.n, 1);
    for (int i = 0; i < p.n; i++) {
        SparseRow &r = S->rows[i];
        int len = static_cast<int>(p.rows[i].size());
        // The row's array is resized to the exact length, and maxlen is set to match so that the
        // capacity on record agrees with the allocation.
        r.entries = static_cast<SparseRowEntry *>(
            std::realloc(r.entries, sizeof(SparseRowEntry) * len));
        r.maxlen = r.len = len;
        for (int k = 0; k < len; k++) {
            r.entries[k].col = p.rows[i][k].first;
            r.entries[k].value = p.rows[i][k].second;
            // The links to the next entry of the column are left at -1, so no column chains are
            // built here.
            r.entries[k].next_row = r.entries[k].next_idx = -1;
            // Records the position of the diagonal within the row, not its column. finish gives
            // every row one such entry.
            if (p.rows[i][k].first == i) r.diag = k;
        }
    }
    return S;
}

// Lower triangle in compressed columns (column j = row j's entries with c >= j).
cholmod_sparse *to_cholmod(const Pattern &p, cholmod_common *c) {
    long long nz = 0;
    for (int j = 0; j < p.n; j++)
        for (auto &e : p.rows[j]) nz += e.first >= j;
    // The arguments after nz declare the columns sorted and packed, and -1 marks a symmetric
    // matrix with only the lower triangle stored. By symmetry the entries of row j from column j
    // on are exactly that part of column j.
    cholmod_sparse *A = cholmod_allocate_sparse(p.n, p.n, nz, 1, 1, -1, CHOLMOD_REAL, c);
    int *Ap = static_cast<int *>(A->p), *Ai = static_cast<int *>(A->i);
    double *Ax = static_cast<double *>(A->x);
    int q = 0;
    for (int j = 0; j < p.n; j++) {
        Ap[j] = q;
        for (auto &e : p.rows[j])
            if (e.first >= j) {
                Ai[q] = e.first;
                Ax[q++] = e.second;
            }
    }
    // The closing pointer gives the last column its end; q equals nz at this point.
    Ap[p.n] = q;
    return A;
}

bool g_stats = false;

// Supernode statistics of a record: count, the widest supernodes, flop count.
void print_stats(const NgPeyton *r) {
    std::vector<std::pair<int, int>> s;
    double flops = 0.0;
    // The supernode arrays are used with 1-based k, so supernode k spans the difference between
    // positions k - 1 and k.
    for (int k = 1; k <= r->nsuper; k++) {
        int w = r->xsuper[k] - r->xsuper[k - 1];
        int len = r->xlindx[k] - r->xlindx[k - 1];
        s.push_back({w, len});
        // Column c of a supernode has len - c entries from the diagonal down, and the flop count
        // adds the square of each. A width of 2 and a length of 3 give 9 + 4 = 13.
        for (int c = 0; c < w; c++) flops += double(len - c) * double(len - c);
    }
    std::sort(s.begin(), s.end());
    std::printf("  nsuper %d, flops %.3g, widest (cols,rows):", r->nsuper, flops);
    // The pairs are sorted in ascending order, so the widest are read from the end.
    for (int i = 0; i < 4 && i < static_cast<int>(s.size()); i++)
        std::printf(" (%d,%d)", s[s.size() - 1 - i].first, s[s.size() - 1 - i].second);
    std::printf("\n");
}

const char *ordering_name(int o) {
    switch (o) {
    case CHOLMOD_NATURAL: return "natural";
    case CHOLMOD_GIVEN: return "given";
    case CHOLMOD_AMD: return "AMD";
    case CHOLMOD_METIS: return "METIS";
    case CHOLMOD_NESDIS: return "NESDIS";
    case CHOLMOD_COLAMD: return "COLAMD";
    case CHOLMOD_POSTORDERED: return "postordered";
    default: return "?";
    }
}

struct Timing {
    long long stored = 0; // entries of L stored (explicit zeros of merged supernodes included)
    int nsuper = 0;
    double factor = 1e30, solve = 1e30, residual = 0.0;
};

struct Row {
    std::string name;
    int n;
    long long nnz_a;
    long long ours_lnz, cholmod_lnz, amd_lnz;
    const char *cholmod_ordering;
    double t_order, t_cholmod;
    long long given_lnz, cholmod_stored;
    int cholmod_nsuper;
    Timing fund, relaxed; // fundamental supernodes (the default) / amalgamated
};

// Residual of SolveDirection, relative to |A| |x|.
double direction_residual(SparseCholeskyWork &st, const Pattern &p, NgPeyton *r) {
    Vec *g = v_get(p.n);
    for (int i = 0; i < p.n; i++) g->values[i] = std::sin(1.0 + i);
    Vec *d = SolveDirection(st, g, r);
    double num = 0.0, den = 0.0;
    for (int i = 0; i < p.n; i++) {
        double s = g->values[i], a = std::fabs(g->values[i]);
        for (auto &e : p.rows[i]) {
            s += e.second * d->values[e.first];
            a += std::fabs(e.second * d->values[e.first]);
        }
        num = std::max(num, std::fabs(s));
        den = std::max(den, a);
    }
    v_free(g);
    return num / den;
}

// One factorization (EnterNumbers + Factor) and one solve with kSolveCols
// right-hand sides (SolveMatrix), timed into t (best so far).
const int kSolveCols = 8;
void time_once(SparseCholeskyWork &st, SparseMat *S, NgPeyton *r, const Mat *B, Mat *X,
               Timing &t) {
    int fail = 0;
    double t0 = now();
    EnterNumbers(st, S, r);
    Factor(st, r, &fail, 0);
    t.factor = std::min(t.factor, now() - t0);
    if (fail != 0) std::fprintf(stderr, "factor failed at column %d\n", fail);
    t0 = now();
    SolveMatrix(st, r, B, X);
    t.solve = std::min(t.solve, now() - t0);
}

Row run(SparseCholeskyWork &st, const Pattern &p, int reps) {
    Row row{};
    row.name = p.name;
    row.n = p.n;
    for (auto &r : p.rows) row.nnz_a += static_cast<long long>(r.size());

    SparseMat *S = to_sparsemat(p);
    const SupernodeRelax relax = st.relax;
    st.relax.enabled = 0;
    double t0 = now();
    NgPeyton *r0 = Order(st, S, 0);
    row.t_order = now() - t0;
    st.relax = relax;
    NgPeyton *r1 = Order(st, S, 0);
    row.ours_lnz = r0->nnzl; // the true fill: fundamental supernodes store no zeros
    row.fund.stored = r0->nnzl;
    row.fund.nsuper = r0->nsuper;
    row.relaxed.stored = r1->nnzl;
    row.relaxed.nsuper = r1->nsuper;
    if (g_stats) {
        std::printf("  fundamental:");
        print_stats(r0);
        std::printf("  amalgamated:");
        print_stats(r1);
    }
    Mat *B = m_get(p.n, kSolveCols);
    for (int i = 0; i < p.n; i++)
        for (int k = 0; k < kSolveCols; k++) B->rows[i][k] = std::sin(1.0 + i + 3.0 * k);
    Mat *X = m_get(p.n, kSolveCols);
    // Alternating, so that both see the same load of the machine.
    for (int k = 0; k < reps; k++) {
        time_once(st, S, r0, B, X, row.fund);
        time_once(st, S, r1, B, X, row.relaxed);
    }
    row.fund.residual = direction_residual(st, p, r0);
    row.relaxed.residual = direction_residual(st, p, r1);
    m_free(B);
    m_free(X);

    cholmod_common c;
    cholmod_start(&c);
    c.supernodal = CHOLMOD_SUPERNODAL;
    cholmod_sparse *A = to_cholmod(p, &c);
    cholmod_factor *L = cholmod_analyze(A, &c);
    row.cholmod_lnz = static_cast<long long>(c.lnz);
    row.cholmod_ordering = ordering_name(L->ordering);
    cholmod_free_factor(&L, &c);

    // AMD alone, for comparison with our minimum degree ordering.
    c.nmethods = 1;
    c.method[0].ordering = CHOLMOD_AMD;
    L = cholmod_analyze(A, &c);
    row.amd_lnz = static_cast<long long>(c.lnz);
    cholmod_free_factor(&L, &c);

    std::vector<int> perm(p.n);
    for (int k = 0; k < p.n; k++) perm[k] = r1->perm[k] - 1;
    c.nmethods = 1;
    c.method[0].ordering = CHOLMOD_GIVEN;
    c.postorder = 1;
    L = cholmod_analyze_p(A, perm.data(), nullptr, 0, &c);
    row.given_lnz = static_cast<long long>(c.lnz);
    row.cholmod_nsuper = static_cast<int>(L->nsuper);
    row.cholmod_stored = static_cast<long long>(L->xsize);
    if (g_stats)
        std::printf("  CHOLMOD with our permutation: nsuper %d, flops %.3g, factor storage %lld\n",
                    static_cast<int>(L->nsuper), c.fl, static_cast<long long>(L->xsize));
    row.t_cholmod = 1e30;
    for (int k = 0; k < reps; k++) {
        t0 = now();
        cholmod_factorize(A, L, &c);
        row.t_cholmod = std::min(row.t_cholmod, now() - t0);
    }
    if (c.status != CHOLMOD_OK) std::fprintf(stderr, "cholmod status %d\n", c.status);
    cholmod_free_factor(&L, &c);
    cholmod_free_sparse(&A, &c);
    cholmod_finish(&c);
    ngpeyton_free(r0);
    ngpeyton_free(r1);
    sp_free(S);
    return row;
}

// "a,b,c" into three numbers.
template <typename T> void parse3(const char *text, T out[3]) {
    double v[3] = {0, 0, 0};
    if (std::sscanf(text, "%lf,%lf,%lf", &v[0], &v[1], &v[2]) != 3) {
        std::fprintf(stderr, "expected three comma-separated numbers: %s\n", text);
        std::exit(2);
    }
    for (int i = 0; i < 3; i++) out[i] = static_cast<T>(v[i]);
}

} // namespace

int main(int argc, char **argv) {
    bool quick = false, own = false;
    int only = -1;
    // The work record of the package (silent: no printer); Factor uses dgemm only
    // while the routine table is bound, so the benchmark holds the binding.
    SparseCholeskyWork st;
    st.relax.enabled = 1; // the amalgamated record; the other one is ordered without
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--quick")) quick = true;
        if (!std::strcmp(argv[i], "--own")) own = true;
        if (!std::strcmp(argv[i], "--stats")) g_stats = true;
        if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = std::atoi(argv[++i]);
        if (!std::strcmp(argv[i], "--nrelax") && i + 1 < argc) parse3(argv[++i], st.relax.nrelax);
        if (!std::strcmp(argv[i], "--zrelax") && i + 1 < argc) parse3(argv[++i], st.relax.zrelax);
    }
    st.use_blas = own ? 0 : 1;
    bool held = false;
    if (!own) {
        char message[200] = "";
        if (blas_acquire(message, sizeof message) == 0) {
            held = true;
        } else {
            std::fprintf(stderr, "BLAS binding failed: %s\n", message);
            st.use_blas = 0;
        }
    }
    std::vector<Pattern> mats;
    if (quick) {
        mats.push_back(grid2d(100));
        mats.push_back(grid3d(16));
        mats.push_back(random_spd(2000, 10, 7));
    } else {
        mats.push_back(grid2d(100));
        mats.push_back(grid2d(316));
        mats.push_back(grid3d(31));
        mats.push_back(random_spd(5000, 10, 7));
        mats.push_back(random_spd(10000, 10, 8));
    }
    int reps = 7;
    std::printf("update kernels: %s\n", st.use_blas ? "dgemm (routine table) for large updates, own unrolled loops for small" : "own unrolled loops only");
    std::printf("amalgamation: nrelax %d,%d,%d zrelax %g,%g,%g\n\n", st.relax.nrelax[0],
                st.relax.nrelax[1], st.relax.nrelax[2], st.relax.zrelax[0], st.relax.zrelax[1],
                st.relax.zrelax[2]);
    std::vector<Row> rows;
    std::printf("| matrix | n | nnz(A) | nnz(L) ours (MMD) | nnz(L) CHOLMOD default (ordering) | "
                "ratio | nnz(L) CHOLMOD AMD | ratio | factor ours [s] | factor CHOLMOD [s] | "
                "ratio | order ours [s] | residual |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (size_t k = 0; k < mats.size(); k++) {
        if (only >= 0 && static_cast<int>(k) != only) continue;
        Row r = run(st, mats[k], reps);
        rows.push_back(r);
        std::printf("| %s | %d | %lld | %lld | %lld (%s) | %.3f | %lld | %.3f | %.4f | %.4f | %.2f "
                    "| %.3f | %.1e |\n",
                    r.name.c_str(), r.n, r.nnz_a, r.ours_lnz, r.cholmod_lnz, r.cholmod_ordering,
                    double(r.ours_lnz) / double(r.cholmod_lnz), r.amd_lnz,
                    double(r.ours_lnz) / double(r.amd_lnz), r.fund.factor, r.t_cholmod,
                    r.fund.factor / r.t_cholmod, r.t_order, r.fund.residual);
        if (r.given_lnz != r.ours_lnz)
            std::printf("  (CHOLMOD with our permutation: nnz(L) = %lld)\n", r.given_lnz);
        std::fflush(stdout);
    }
    // Fundamental against amalgamated supernodes, timed alternately in the run above.
    std::printf("\n| matrix | nsuper fund. / amalg. / CHOLMOD | stored L fund. / amalg. / CHOLMOD "
                "| factor fund. [s] | factor amalg. [s] | ratio | solve %d rhs fund. [s] | "
                "amalg. [s] | ratio | residual fund. / amalg. |\n", kSolveCols);
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Row &r : rows)
        std::printf("| %s | %d / %d / %d | %lld / %lld / %lld | %.4f | %.4f | %.2f | %.4f | %.4f | "
                    "%.2f | %.1e / %.1e |\n",
                    r.name.c_str(), r.fund.nsuper, r.relaxed.nsuper, r.cholmod_nsuper,
                    r.fund.stored, r.relaxed.stored, r.cholmod_stored, r.fund.factor,
                    r.relaxed.factor, r.relaxed.factor / r.fund.factor, r.fund.solve,
                    r.relaxed.solve, r.relaxed.solve / r.fund.solve, r.fund.residual,
                    r.relaxed.residual);
    sparse_chol_release_work(st);
    if (held) blas_release(false);
    return 0;
}
