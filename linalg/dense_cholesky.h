// Dense Cholesky operations on the Newton matrix.
//
// Routines (inputs before outputs):
//   dense_chol_factor(st, H, &info)             L*L^T = H, diagonal saved for the restore
//   dense_chol_restore(st, H)                   H as before the last factorization
//   dense_chol_direction(st, g, H) -> d         d = -H^-1 g
//   dense_chol_solve(st, b, x, H)               x = H^-1 b
//   dense_chol_forward(st, b, H) -> w           L w = b
//   dense_chol_null_vector(st, H) -> z          unit vector of least curvature estimate
//   dense_chol_release_saved(st), dense_chol_release_work(st)
//
// The Newton matrix H has its matrix in the upper triangle (diagonal included);
// the strict lower triangle is scratch and receives L (H = L*L^T).
// Every operation handles n = 0 without calling the kernels (their argument
// checks reject a leading dimension of 0). Result vectors belong to the state:
// read them before the next call of the same operation and never release them.
#pragma once

#include <vector>

#include "base/containers.h"
#include "base/thread_pool.h"

namespace pbm {

// Work storage of the dense Cholesky operations of one solve. Grows, never shrinks,
// while the solve runs; dense_chol_release_work frees it when the solve ends.
enum { DENSE_CHOL_THREADED_MIN = 2000, DENSE_CHOL_THREADED_MIN_QUIET = 1000 };

struct DenseCholState {
    Vec *saved_diag = nullptr;   // H's diagonal before the last factorization
    Vec *direction = nullptr;    // result of dense_chol_direction
    Vec *forward = nullptr;      // result of dense_chol_forward
    Vec *null_vector = nullptr;  // result of dense_chol_null_vector
    double *rhs = nullptr;       // right-hand-side scratch of dense_chol_direction
    int rhs_capacity = 0;        // doubles allocated in rhs
    double dense_chol_time = 0;  // seconds in factor, direction and solve
    // Threads the factorization of a large matrix may use (1: one), and the order from
    // which it does (with the pool below: in tiles on it; threaded BLAS before that). On a shared 15-core machine the factorization alone
    // gains from order 800 with 4 to 8 threads (bench/blas_threads), but inside a
    // solve it does not: OpenBLAS's workers spin after each call and take the cores
    // the assembly's pool needs next (theta3, order 1106, ran 8 times slower with the
    // threshold at 1000; theta4, order 1949, gained a quarter), and under a heavy load
    // threaded factorizations made solves 6 to 19 times slower. Hence the high default
    // (the environment variable SELKAN_BLAS_THREADS_FROM, read by the driver, moves it).
    // A program that has OpenBLAS's idle workers sleep at once (blas_threads_quiet, the
    // command line) starts from order 1000: there theta3 took 0.77 s against 1.0, theta4
    // 2.4 against 4.5 and qap10 1.15 against 1.55 with all cores, maxG51 (order 1000)
    // the same, and control8 (order 861, assembly-bound) lost with the threshold at
    // 800 only while the workers spun.
    int threads = 1;
    int threaded_min = DENSE_CHOL_THREADED_MIN;
    // The solve's pool (none with one thread). From threaded_min on, with a pool, the
    // factorization runs in square tiles on it instead of in threaded BLAS (see
    // dense_cholesky.cpp), with a scratch tile per worker.
    ThreadPool *pool = nullptr;
    std::vector<double> tile_scratch;
};

// Releases the saved diagonal (end of a run).
void dense_chol_release_saved(DenseCholState &st);
// Frees every work item (scratch and result vectors). Never raises.
void dense_chol_release_work(DenseCholState &st);

void dense_chol_factor(DenseCholState &st, Mat *H, int *info);
void dense_chol_restore(DenseCholState &st, Mat *H);
Vec *dense_chol_direction(DenseCholState &st, const Vec *g, const Mat *H);
void dense_chol_solve(DenseCholState &st, const Vec *b, Vec *x, const Mat *H);
Vec *dense_chol_forward(DenseCholState &st, const Vec *b, const Mat *H);
Vec *dense_chol_null_vector(DenseCholState &st, const Mat *H);

} // namespace pbm
