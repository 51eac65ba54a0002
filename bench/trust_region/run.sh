#!/bin/sh
# The trust-region inner method (ioptions(12) = 1) against the Newton method with its
# line search, side by side in one run: every SDPLIB problem of ../shared/sdplib with
# at most 500 variables and the BMI problems of the test suite. Prints a markdown
# table (result code, Newton steps, seconds, relative error for each, time ratio).
#
#   bench/trust_region/run.sh [SDPLIB_DIR] [MAX_M]
#
# SDPLIB_DIR defaults to ../shared/sdplib beside the checkout (its README.md holds the
# reference values), MAX_M to 500. Builds build/ (RelWithDebInfo) when needed. One
# BLAS thread; TIMEOUT (seconds per solve, default 600).
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DIR=${1:-"$ROOT/../shared/sdplib"}
MAX_M=${2:-500}
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1

if [ ! -f "$ROOT/build/build.ninja" ]; then
    cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$ROOT/build" --target trust_region_bench >&2
exec "$ROOT/build/bin/trust_region_bench" --max-m "$MAX_M" --timeout "${TIMEOUT:-600}" "$DIR"
