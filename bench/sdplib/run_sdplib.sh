#!/bin/sh
# Runs every SDPLIB problem through sdplib_run (libselkan.so, the gateway's default
# options) and prints one table: problem, result code, f, relative error to the
# reference value, outer and inner iterations, seconds.
#
#   bench/sdplib/run_sdplib.sh [BUILD_DIR] [DATA_DIR]
#
# BUILD_DIR defaults to build/, DATA_DIR to tests/data (the SDPLIB copies of the
# repository). One BLAS thread unless OPENBLAS_NUM_THREADS is set.
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-"$ROOT/build"}
DATA=${2:-"$ROOT/tests/data"}
RUN="$BUILD/bin/sdplib_run"
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}

if [ ! -x "$RUN" ]; then
    echo "missing $RUN: build the target sdplib_run first" >&2
    exit 1
fi

# problem and reference value (CSDP 6.2 and SDPA 7.3 agree on it; - : infeasible)
REFERENCES="
arch0 5.665173e-01
control1 1.7784627142e+01
control2 8.3000000444e+00
gpp100 -4.4943550633e+01
hinf1 2.03264e+00
hinf2 1.09671e+01
mcp100 2.2615735173e+02
qap5 -4.3600000000e+02
theta1 2.3000000000e+01
theta2 3.2879169054e+01
truss1 -8.9999963000e+00
truss2 -1.2338036000e+02
truss4 -9.0099963000e+00
infp1 -
infd1 -
"

echo "BLAS threads: $OPENBLAS_NUM_THREADS"
printf "%-10s %4s %22s %10s %6s %6s %9s\n" problem code f rel.error outer inner seconds
echo "$REFERENCES" | while read -r name ref; do
    [ -n "$name" ] || continue
    file="$DATA/$name.dat-s"
    if [ ! -f "$file" ]; then
        printf "%-10s (no file %s)\n" "$name" "$file"
        continue
    fi
    "$RUN" "$file" "$ref"
done
