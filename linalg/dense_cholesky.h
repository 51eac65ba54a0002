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
enum { DENSE_CHOL_THREADED_MIN = 1000 };

struct DenseCholState {
    Vec *saved_diag = nullptr;   // H's diagonal before the last factorization
    Vec *direction = nullptr;    // result of dense_chol_direction
    Vec *forward = nullptr;      // result of dense_chol_forward
    Vec *null_vector = nullptr;  // result of dense_chol_null_vector
    double *rhs = nullptr;       // right-hand-side scratch of dense_chol_direction
    int rhs_capacity = 0;        // doubles allocated in rhs
    double dense_chol_time = 0;  // seconds in factor, direction and solve
    // Threads the solve runs on (1: one), and the order from which the factorization
    // runs in square tiles (dense_cholesky.cpp), on the solve's pool when it has one and
    // on the calling thread otherwise, so that the factor is the same for every thread
    // count. Threaded OpenBLAS, which factored from order 2000 (1000 in the command line)
    // before, lost inside a solve because its workers and the pool's took turns on the
    // same cores. The tiles gain with all cores (through the library: theta4, order 1949,
    // 4.9 -> 1.9 s; theta3, 1106, 1.1 -> 0.7 s); on one thread, with the diagonal tiles
    // by dsyrk, they take 0 to 3 % more than a single dpotrf (orders 1021 to 2401;
    // 15 to 35 % more with the diagonal tiles' products in scratch). From order 800 they
    // gained a tenth on maxG11 and qpG11 (order 800) with all cores, but control8 (861),
    // whose path is sensitive to rounding, then took 326 Newton steps instead of 263, so
    // the order stays 1000, where the command line had threaded BLAS begin. The
    // environment variable SELKAN_BLAS_THREADS_FROM, read by the driver, moves it.
    int threads = 1;
    int threaded_min = DENSE_CHOL_THREADED_MIN;
    ThreadPool *pool = nullptr;        // the solve's pool, or none
    std::vector<double> tile_scratch;  // a tile of products per worker
    // The diagonal tiles by dsyrk when the library has it (the default); false takes
    // the products in scratch, the path of a library without dsyrk (tests).
    bool tile_syrk = true;
};

// Tile order of the tiled factorization of an order-n matrix; each worker keeps a
// scratch tile of it (tile_scratch) when the library lacks dsyrk.
int factor_tile(int n);

// Releases the saved diagonal (end of a run).
void dense_chol_release_saved(DenseCholState &st);
// Frees every work item (scratch and result vectors). Never raises.
void dense_chol_release_work(DenseCholState &st);

// z = (U'U)^-1 r with F the factor of dense_chol_factor (its upper triangle U, column j
// at base + j n in the column-major view), in blocks of 128 columns whose products
// with the rest of the factor are split among the pool; every entry's sums in an order
// fixed by the blocks alone, so the result is the same for every pool (or none). z may
// be r. The frozen-Cholesky preconditioner and, from the tiled order on, the Newton
// direction use it.
void dense_chol_solve_blocked(const Mat *F, const double *r, double *z, int n,
                              ThreadPool *pool);
void dense_chol_factor(DenseCholState &st, Mat *H, int *info);
void dense_chol_restore(DenseCholState &st, Mat *H);
Vec *dense_chol_direction(DenseCholState &st, const Vec *g, const Mat *H);
void dense_chol_solve(DenseCholState &st, const Vec *b, Vec *x, const Mat *H);
Vec *dense_chol_forward(DenseCholState &st, const Vec *b, const Mat *H);
Vec *dense_chol_null_vector(DenseCholState &st, const Mat *H);

} // namespace pbm
