#!/bin/sh
# Runs the command line over the SDPLIB problems of ../shared/sdplib with at most
# MAX_VARS variables, once with the library's default options (--library-defaults: its
# stopping rules) and once with --dimacs added, and prints one table per run: result code, the final feasibility the solver reports
# (fresults(2) linear, fresults(3) matrix constraints), the six DIMACS errors of the
# command line's own check, the class of the answer, Newton steps and seconds.
#
#   bench/sdplib/check_table.sh [BUILD_DIR] [DATA_DIR]
#
# BUILD_DIR defaults to build/ (it needs build/bin/selkan), DATA_DIR to ../shared/sdplib
# beside the repository. Environment: TIMEOUT seconds per run (default 300), MAX_VARS
# (default 1000). One BLAS thread. Classes: optimal, reduced (reduced accuracy), failed;
# "timeout" when a run did not finish in time.
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-"$ROOT/build"}
DATA=${2:-"$ROOT/../shared/sdplib"}
BIN="$BUILD/bin/selkan"
TIMEOUT=${TIMEOUT:-300}
MAX_VARS=${MAX_VARS:-1000}
export OPENBLAS_NUM_THREADS=1

if [ ! -x "$BIN" ]; then
    echo "missing $BIN: build the project first" >&2
    exit 1
fi
if [ ! -d "$DATA" ]; then
    echo "missing $DATA (the SDPLIB collection)" >&2
    exit 1
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# mDIM: the first number of the first line that is not a comment.
vars_of() {
    awk '/^[ \t]*["*]/ { next }
         match($0, /-?[0-9]+/) { print substr($0, RSTART, RLENGTH); exit }' "$1"
}

# The bracketed list of a key of the JSON record, comma-separated, or "" (null).
json_list() {
    sed -n "s/^  \"$1\": \[\(.*\)\],*\$/\1/p" "$2" | tr -d ' '
}

json_value() {
    sed -n "s/^  \"$1\": \"*\([^\",]*\)\"*,*\$/\1/p" "$2"
}

field() { # field N of a comma-separated list
    echo "$2" | cut -d, -f"$1"
}

# A measure in the table's format; JSON's null (a non-finite value) prints as nan.
num() {
    case "$1" in
    null | "") printf " %9s" nan ;;
    *) printf " %9.2e" "$1" ;;
    esac
}

problems=$(for f in "$DATA"/*.dat-s; do
    m=$(vars_of "$f")
    [ -n "$m" ] && [ "$m" -le "$MAX_VARS" ] && basename "$f" .dat-s
done | sort)

for mode in default dimacs; do
    # the library's stopping rules, or those with --dimacs (the command line's default)
    if [ "$mode" = dimacs ]; then flag="--library-defaults --dimacs"; else flag=--library-defaults; fi
    echo
    echo "selkan ${flag:-(default stopping rules)}; one BLAS thread," \
        "timeout ${TIMEOUT} s, m <= $MAX_VARS"
    printf "%-10s %4s %9s %9s %9s %9s %9s %9s %9s %9s %-8s %6s %8s\n" problem code \
        feas.LI feas.LMI err1 err2 err3 err4 err5 err6 class Newton seconds
    for name in $problems; do
        json="$WORK/$name.$mode.json"
        status=0
        # shellcheck disable=SC2086
        timeout "$TIMEOUT" "$BIN" -q $flag --json "$json" "$DATA/$name.dat-s" \
            >/dev/null 2>"$WORK/err" || status=$?
        if [ "$status" -eq 124 ]; then
            printf "%-10s %4s %9s %9s %9s %9s %9s %9s %9s %9s %-8s %6s %8s\n" "$name" - - - \
                - - - - - - timeout - ">$TIMEOUT"
            continue
        fi
        if [ ! -s "$json" ]; then
            printf "%-10s exit %s: %s\n" "$name" "$status" "$(head -n 1 "$WORK/err")"
            continue
        fi
        code=$(json_value result_code "$json")
        fres=$(json_list fresults "$json")
        dim=$(json_list dimacs "$json")
        ires=$(json_list iresults "$json")
        class=$(json_value class "$json")
        [ "$class" = "reduced accuracy" ] && class=reduced
        secs=$(sed -n 's/.*"solve": \([^}]*\)}.*/\1/p' "$json")
        if [ -z "$dim" ]; then
            printf "%-10s %4s %9s %9s %9s %9s %9s %9s %9s %9s %-8s %6s %8.2f\n" "$name" \
                "$code" - - - - - - - - "$class" - "$secs"
            continue
        fi
        {
            printf "%-10s %4s" "$name" "$code"
            num "$(field 2 "$fres")"
            num "$(field 3 "$fres")"
            for k in 1 2 3 4 5 6; do num "$(field $k "$dim")"; done
            printf " %-8s %6s %8.2f\n" "$class" "$(field 2 "$ires")" "$secs"
        }
    done
done
