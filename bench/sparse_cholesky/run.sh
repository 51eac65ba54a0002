#!/bin/sh
# Sparse Cholesky against CHOLMOD: installs the benchmark-only peer
# (libsuitesparse-dev) when it is missing, builds bench_sparse_cholesky and runs it
# with one thread everywhere. Prints the markdown table of README.md.
#
#   bench/sparse_cholesky/run.sh [--quick] [--own] [--stats] [--only K]
#
# Environment: BUILD (build directory; default build/bench-sparse-cholesky).
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench-sparse-cholesky}

if ! dpkg -s libsuitesparse-dev >/dev/null 2>&1; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    echo "run.sh: installing libsuitesparse-dev" >&2
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends libsuitesparse-dev
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DSELKAN_WITH_OCTAVE=OFF >/dev/null
cmake --build "$BUILD" --target bench_sparse_cholesky >/dev/null

# One BLAS thread; CHOLMOD's own OpenMP loops would otherwise use up to four
# threads whatever OMP_NUM_THREADS says, so the thread limit is set as well.
export OPENBLAS_NUM_THREADS=1 GOTO_NUM_THREADS=1 MKL_NUM_THREADS=1
export OMP_NUM_THREADS=1 OMP_THREAD_LIMIT=1
exec "$BUILD/bin/bench_sparse_cholesky" "$@"
