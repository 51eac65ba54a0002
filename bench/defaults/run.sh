#!/bin/bash
# Runs the command line selkan over the SDPLIB problems with m <= 1000 (m, the number of
# variables, is the first number of an SDPA file) once per option set, and prints for every
# set a markdown table (problem, m, outer and Newton steps, solve time, class of the
# answer) with its totals, then the sets side by side.
#
#   bench/defaults/run.sh             # the library's vectors (--library-defaults) against
#                                     # the command line's defaults
#   bench/defaults/run.sh "--library-defaults" "--library-defaults --dimacs" ...
#                                     # any option sets, one argument each
#
# An empty argument ("") is the command line's defaults; a candidate set is best given on
# top of --library-defaults, so that it does not depend on the command line's defaults of
# the day. The first set is the reference:
# the comparison lists every problem whose class is worse in another set (optimal is
# better than reduced accuracy, which is better than failed; a timeout counts as failed).
#
# Every run is single-threaded (SELKAN_THREADS=1, OPENBLAS_NUM_THREADS=1,
# OMP_NUM_THREADS=1) in a scratch directory of its own, with a time limit. JOBS runs go
# on at once; the runs are queued problem by problem, largest m first, the sets of one
# problem one after the other, so that the sets of a problem meet the same machine load.
# Times are the solve seconds of the JSON record (the solver call alone, without reading
# the file and checking the answer); a run that times out counts with TIMEOUT seconds.
#
# Environment:
#   SELKAN    the binary (default build/bin/selkan of this checkout)
#   SDPLIB    the problem folder (default ../shared/sdplib beside the checkout)
#   MAXM      the bound on m (default 1000)
#   PROBLEMS  problem names instead of every file with m <= MAXM (e.g. "qap7 hinf10")
#   JOBS      runs at once (default 6; the machine is shared)
#   TIMEOUT   seconds per run (default 600)
#   LOGDIR    where the JSON records and outputs are kept (default a fresh temporary folder)
set -u

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SELKAN=${SELKAN:-$ROOT/build/bin/selkan}
SDPLIB=${SDPLIB:-$(cd "$ROOT/.." && pwd)/shared/sdplib}
MAXM=${MAXM:-1000}
PROBLEMS=${PROBLEMS:-}
JOBS=${JOBS:-6}
TIMEOUT=${TIMEOUT:-600}
LOGDIR=${LOGDIR:-$(mktemp -d "${TMPDIR:-/tmp}/selkan_defaults.XXXXXX")}
mkdir -p "$LOGDIR" || exit 1

if [ ! -x "$SELKAN" ]; then
    echo "run.sh: no selkan binary at $SELKAN (set SELKAN)" >&2
    exit 1
fi
if [ $# -eq 0 ]; then
    set -- "--library-defaults" ""
fi

# The number of variables of an SDPA file: the first number after the comment lines.
vars_of() {
    sed -n '/^[[:space:]]*["*]/d; /[0-9]/{s/[^0-9]*\([0-9][0-9]*\).*/\1/p;q}' "$1"
}

# problem list: "m name", largest m first
LIST=$LOGDIR/problems.txt
: > "$LIST"
if [ -n "$PROBLEMS" ]; then
    for p in $PROBLEMS; do
        f=$SDPLIB/$p.dat-s
        [ -f "$f" ] || { echo "run.sh: no file $f" >&2; exit 1; }
        echo "$(vars_of "$f") $p" >> "$LIST"
    done
else
    for f in "$SDPLIB"/*.dat-s; do
        m=$(vars_of "$f")
        p=$(basename "$f" .dat-s)
        [ -n "$m" ] && [ "$m" -le "$MAXM" ] && echo "$m $p" >> "$LIST"
    done
fi
sort -k1,1nr -k2,2 -o "$LIST" "$LIST"

# The sets, one per line, numbered from 0.
SETS=$LOGDIR/sets.txt
: > "$SETS"
for s in "$@"; do printf '%s\n' "$s" >> "$SETS"; done
NSETS=$#

# One run: problem name, set number. Writes LOGDIR/<name>.<set>.{json,out,status}.
run_one() {
    local p=$1 k=$2
    local opts
    opts=$(sed -n "$((k + 1))p" "$SETS")
    local dir=$LOGDIR/scratch/$p.$k
    mkdir -p "$dir"
    (cd "$dir" && SELKAN_THREADS=1 OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \
        timeout "$TIMEOUT" "$SELKAN" --output-level 1 $opts --json "$LOGDIR/$p.$k.json" \
        "$SDPLIB/$p.dat-s" > "$LOGDIR/$p.$k.out" 2>&1)
    echo $? > "$LOGDIR/$p.$k.status"
}
export -f run_one
export LOGDIR SETS SELKAN SDPLIB TIMEOUT

START=$(date -u '+%Y-%m-%d %H:%M UTC')
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
while read -r m p; do
    for ((k = 0; k < NSETS; ++k)); do echo "$p $k"; done
done < "$LIST" | xargs -P "$JOBS" -n 2 bash -c 'run_one "$0" "$1"'
LOAD1=$(cut -d' ' -f1-3 /proc/loadavg)

echo "Run of $START, $(nproc) cores, load average $LOAD0 at the start, $LOAD1 at the end;"
echo "$("$SELKAN" --version) ($(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'));"
echo "$JOBS runs at once, one thread each, timeout $TIMEOUT s. Logs: $LOGDIR"
echo
/usr/bin/python3 "$ROOT/bench/defaults/table.py" "$LOGDIR" "$TIMEOUT"
