// Times OpenBLAS's Cholesky factorization (dpotrf, upper triangle, the call the solver
// makes on its dense Newton matrix) at several orders and thread counts, to find the
// order from which a threaded factorization pays on this machine.
//
//   blas_threads_bench [ORDER...] [-t THREADS,...] [-r REPEATS]
//
// Each order gets one random symmetric positive definite matrix; every thread count
// factors a fresh copy of it REPEATS times (default 5), and the fastest time counts.
// Thread counts and repeats alternate, so that a change of the machine's load hits
// every count alike. Prints a markdown table: order, the one-thread time, and for each
// count its time and its speed-up over one thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info);
void openblas_set_num_threads(int n);
}

namespace {

std::vector<double> spd_matrix(int n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> a((size_t)n * n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i <= j; ++i)
            a[(size_t)j * n + i] = a[(size_t)i * n + j] = u(gen);
    for (int i = 0; i < n; ++i) a[(size_t)i * n + i] += n; // diagonally dominant
    return a;
}

double factor_seconds(const std::vector<double> &a, std::vector<double> &work, int n) {
    work = a;
    int info = 0;
    const auto t0 = std::chrono::steady_clock::now();
    dpotrf_("U", &n, work.data(), &n, &info);
    const auto t1 = std::chrono::steady_clock::now();
    if (info != 0) {
        std::fprintf(stderr, "dpotrf failed at order %d (info %d)\n", n, info);
        std::exit(1);
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

} // namespace

int main(int argc, char **argv) {
    std::vector<int> orders, threads{1, 2, 4, 8, 15};
    int repeats = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-t") && i + 1 < argc) {
            threads.clear();
            for (char *p = argv[++i]; *p;) {
                threads.push_back(std::max(1, (int)std::strtol(p, &p, 10)));
                if (*p == ',') ++p;
                else if (*p) break;
            }
        } else if (!std::strcmp(argv[i], "-r") && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else {
            orders.push_back(std::atoi(argv[i]));
        }
    }
    if (orders.empty()) orders = {200, 400, 800, 1200, 1600, 2000, 3000, 4000};
    if (std::find(threads.begin(), threads.end(), 1) == threads.end())
        threads.insert(threads.begin(), 1);

    std::printf("| order | 1 thread [s] |");
    for (int t : threads)
        if (t != 1) std::printf(" %d threads [s] | speed-up |", t);
    std::printf("\n|---:|---:|");
    for (int t : threads)
        if (t != 1) std::printf("---:|---:|");
    std::printf("\n");
    std::vector<double> work;
    for (int n : orders) {
        const std::vector<double> a = spd_matrix(n, 12345u + (unsigned)n);
        std::vector<double> best(threads.size(), 1e300);
        for (int r = 0; r < repeats; ++r)
            for (size_t k = 0; k < threads.size(); ++k) {
                openblas_set_num_threads(threads[k]);
                best[k] = std::min(best[k], factor_seconds(a, work, n));
            }
        const double one = best[std::find(threads.begin(), threads.end(), 1) - threads.begin()];
        std::printf("| %d | %.4f |", n, one);
        for (size_t k = 0; k < threads.size(); ++k)
            if (threads[k] != 1) std::printf(" %.4f | %.2f |", best[k], one / best[k]);
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
