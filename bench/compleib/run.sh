#!/bin/sh
# Static output feedback on the 61 COMPleib examples with nx <= 12 through the morvik
# Octave plug-in (build/mex/morvik.mex; this script builds nothing). Prints a markdown
# table, one row per example: result code, t, the largest real part of the
# eigenvalues of A + B K C (Octave's eig, from the returned K), outer iterations,
# Newton steps, the wall-clock seconds of the morvik calls (and of the search for a
# starting gain) and the number of tries.
#
#   bench/compleib/run.sh [-c plain|previous|recommended] [-j JOBS] [COMPLEIB_DIR [EXAMPLE...]]
#
# COMPLEIB_DIR defaults to ../shared/compleib beside the checkout; the examples to
# the 61 of its README. -c picks the formulation and options (default recommended;
# plain is the problem as first stated, previous the tries recommended before; see
# README.md and sof_settings.m). -j runs that many examples at
# once (default 1: times are comparable only when run one at a time). Each example runs
# in its own octave-cli with one BLAS thread and a time limit of TIMEOUT seconds
# (default 300; code "T" in the table when it was hit).
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CONFIG=recommended
JOBS=1
while [ $# -gt 0 ]; do
    case $1 in
        -c) CONFIG=$2; shift 2 ;;
        -j) JOBS=$2; shift 2 ;;
        *) break ;;
    esac
done
DIR=${1:-"$ROOT/../shared/compleib"}
[ $# -gt 0 ] && shift
DIR=$(cd "$DIR" && pwd)
. "$ROOT/bench/compleib/examples.sh"
EXAMPLES=${*:-$ALL_EXAMPLES}
MEX=${SELKAN_MEX_DIR:-"$ROOT/build/mex"}
if [ ! -f "$MEX/morvik.mex" ]; then
    echo "run.sh: $MEX/morvik.mex not found; build the project first" >&2
    exit 1
fi
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
export SOF_MEX="$MEX" SOF_BENCH="$ROOT/bench/compleib" SOF_DIR="$DIR" SOF_CONFIG="$CONFIG"
export SOF_TIMEOUT=${TIMEOUT:-300}

# One example: its table row (the solve in its own octave-cli under the time limit).
one() {
    out=$(timeout "$SOF_TIMEOUT" octave-cli --no-gui --norc --eval \
        "addpath('$SOF_MEX'); addpath('$SOF_BENCH'); sof_run('$1', '$SOF_DIR', '$SOF_CONFIG');" \
        2>/dev/null | grep '^|') || true
    [ -n "$out" ] || out="| $1 | | | | T | | | | | >$SOF_TIMEOUT | |"
    echo "$out"
}
if [ "${SOF_ONE:-}" ]; then     # internal: run.sh calling itself for -j
    one "$SOF_ONE" > "$SOF_OUT/$SOF_ONE"
    exit 0
fi

echo "configuration: $CONFIG"
echo
echo "| example | nx | nu | ny | code | t | max Re eig(A+BKC) | outer | Newton | s | tries |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
if [ "$JOBS" -le 1 ]; then
    for e in $EXAMPLES; do one "$e"; done
else
    SOF_OUT=$(mktemp -d)
    export SOF_OUT
    trap 'rm -rf "$SOF_OUT"' EXIT
    # shellcheck disable=SC2086
    printf '%s\n' $EXAMPLES | xargs -P "$JOBS" -I{} env SOF_ONE={} "$0" -c "$CONFIG" "$DIR"
    for e in $EXAMPLES; do cat "$SOF_OUT/$e"; done
fi
