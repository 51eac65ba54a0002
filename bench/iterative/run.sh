#!/bin/sh
# The truncated Newton inner method against the Cholesky one on the large SDPLIB
# problems: for each problem the settings below, one after the other (so that the
# runs of one problem meet the same load), with a time limit per run. One line per
# run: problem, setting, result code, f, relative error to the reference, outer
# iterations, Newton steps, CG iterations, CG iterations per Newton step, seconds
# (the solve alone), peak resident memory of the process (MB).
#
#   bench/iterative/run.sh [BUILD_DIR] [DATA_DIR] [SECONDS] [JOBS] [BASE_BUILD_DIR]
#
# BUILD_DIR defaults to build/ (the target sdplib_run), DATA_DIR to ../shared/sdplib,
# SECONDS (per run) to 300, JOBS (problems run at the same time) to 1. With
# BASE_BUILD_DIR (another build, e.g. of an earlier commit) every iterative setting
# also runs with that build, right after the same setting of BUILD_DIR, under the
# name SETTING@base. ONLY="name name ..." in the environment restricts the run to
# those problems, SETTINGS_ONLY="setting ..." to those settings. Every run is single-threaded (SELKAN_THREADS=1,
# OPENBLAS_NUM_THREADS=1). Needs /usr/bin/time (Debian package time) for the peak
# memory.
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" = "--one" ]; then
    # Internal: one problem (name, reference) with the settings of the parent run.
    ONE_NAME=$2
    ONE_REF=$3
else
    ONE_NAME=
    BUILD=${1:-"$ROOT/build"}
    DATA=${2:-"$ROOT/../shared/sdplib"}
    LIMIT=${3:-300}
    JOBS=${4:-1}
    BASE=${5:-}
    export BUILD DATA LIMIT BASE
fi
RUN="$BUILD/bin/sdplib_run"
export SELKAN_THREADS=1 OPENBLAS_NUM_THREADS=1

for r in "$RUN" ${BASE:+"$BASE/bin/sdplib_run"}; do
    if [ ! -x "$r" ]; then
        echo "missing $r: build the target sdplib_run first" >&2
        exit 1
    fi
done

# Settings: name and the ioptions entries (ioptions(9) Newton-system solver,
# ioptions(10) preconditioner, ioptions(13) = 2: when the CG reaches its limit, a
# Cholesky direction whose factor then preconditions the following directions),
# f12: foptions(12), CG_TOL_DIR.
SETTINGS="
cholesky i9=0
cg-hvp-lbfgs i9=3 i10=2
cg-hvp-lbfgs-frozen i9=3 i10=2 i13=2
cg-hvp-lbfgs-frozen-0.01 i9=3 i10=2 i13=2 f12=0.01
cg-hessian-lbfgs i9=1 i10=2
cg-hessian-sgs i9=1 i10=4
cg-hessian-sgs-frozen i9=1 i10=4 i13=2
"

# problem and published optimal value (- : none), smallest first
PROBLEMS="
mcp500-1 5.9814851947e+02
mcp500-2 1.0700567833e+03
mcp500-4 3.5667380261e+03
gpp500-1 -2.5320543827e+01
gpp500-2 -1.5606038867e+02
gpp500-4 -1.5670187958e+03
control7 2.0625078339e+01
qap9 -1.4098847239e+03
maxG11 6.2916478157e+02
qpG11 2.4486591161e+03
control8 2.0286367275e+01
maxG51 4.0062555124e+03
qap10 -1.0925768228e+03
theta3 4.2166981308e+01
theta4 5.0321222028e+01
maxG32 1.5676396224e+03
thetaG11 4.0000000003e+02
theta6 6.3477087275e+01
thetaG51 3.4900002087e+02
maxG60 -
"

# One run: problem, reference, file, setting name, executable, options.
run_one() {
    name=$1 ref=$2 file=$3 setting=$4 run=$5 opts=$6
    log=$(mktemp)
    # The solve's own time and counts come from sdplib_run; the peak from time(1).
    # shellcheck disable=SC2086
    if /usr/bin/time -f "PEAK %M" timeout "$LIMIT" "$run" "$file" "$ref" i4=1 $opts >"$log" 2>&1; then
        :
    fi
    peak=$(awk '/^PEAK/ {printf "%.0f", $2 / 1024}' "$log")
    line=$(grep "^$name " "$log" | tail -1 || true)
    cg=$(awk '/^CG steps/ {print $3}' "$log" | tail -1)
    if [ -z "$line" ]; then
        printf "%-9s %-30s %4s %22s %10s %5s %7s %8s %7s %8s %7s\n" "$name" "$setting" "-" \
            "timeout" "-" "-" "-" "-" "-" ">$LIMIT" "${peak:--}"
    else
        # sdplib_run: problem code f rel.error outer inner seconds
        set -- $line
        newton=$6
        cgs=${cg:-0}
        per=$(awk -v c="$cgs" -v n="$newton" 'BEGIN { if (n > 0) printf "%.1f", c / n; else print "-" }')
        printf "%-9s %-30s %4s %22s %10s %5s %7s %8s %7s %8s %7s\n" "$name" "$setting" "$2" "$3" "$4" \
            "$5" "$newton" "$cgs" "$per" "$7" "$peak"
    fi
    rm -f "$log"
}

# One problem, every setting in turn.
run_problem() {
    name=$1
    ref=$2
    file="$DATA/$name.dat-s"
    if [ ! -f "$file" ]; then
        printf "%-9s (no file %s)\n" "$name" "$file"
        return
    fi
    echo "$SETTINGS" | while read -r setting opts; do
        [ -n "$setting" ] || continue
        case " ${SETTINGS_ONLY:-$setting} " in *" $setting "*) ;; *) continue ;; esac
        run_one "$name" "$ref" "$file" "$setting" "$RUN" "$opts"
        if [ -n "$BASE" ] && [ "$setting" != cholesky ]; then
            run_one "$name" "$ref" "$file" "$setting@base" "$BASE/bin/sdplib_run" "$opts"
        fi
    done
}

if [ -n "$ONE_NAME" ]; then
    run_problem "$ONE_NAME" "$ONE_REF"
    exit 0
fi

echo "threads: SELKAN_THREADS=1 OPENBLAS_NUM_THREADS=1; limit ${LIMIT} s per run; $JOBS problems at a time${BASE:+; base build $BASE}; $(date -u '+%Y-%m-%d %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-9s %-30s %4s %22s %10s %5s %7s %8s %7s %8s %7s\n" problem setting code f rel.err outer newton cg cg/newt seconds peakMB
# One process per problem; a problem's lines are printed together when it ends.
echo "$PROBLEMS" | awk -v only="${ONLY:-}" '
    BEGIN { n = split(only, o, " "); for (i = 1; i <= n; i++) want[o[i]] = 1 }
    NF == 2 && (n == 0 || ($1 in want))' | xargs -P "$JOBS" -L 1 sh "$0" --one
