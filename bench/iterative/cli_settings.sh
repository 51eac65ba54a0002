#!/bin/bash
# The command line at its defaults with each Newton-system setting, one thread, on the
# given SDPLIB problems: per problem and setting the solve seconds, the wall seconds of
# the whole process (reading, the answer check, as the peers are timed), Newton steps, CG
# iterations per Newton step, peak resident memory, the relative error of c'x against
# the reference value of ../shared/sdplib/README.md and the class of the answer
# check, as markdown. Where run.sh goes through the library at the gateway's defaults,
# this measures what a user of `selkan` gets (its stopping defaults, its restart rule
# only with `auto`).
#
#   bench/iterative/cli_settings.sh [problem ...]
#
# Environment: SELKAN (default build/bin/selkan of this checkout), SDPLIB (default
# ../shared/sdplib beside the checkout), TIMEOUT seconds per run (default 900), JOBS
# runs at once (default 2; more share the memory bandwidth the products need),
# SETTINGS (default: auto, cholesky, cg-hessian-lbfgs-frozen, cg-hvp-lbfgs-frozen).
# Every run is single-threaded (SELKAN_THREADS=1, OPENBLAS_NUM_THREADS=1,
# OMP_NUM_THREADS=1) in a scratch directory of its own; /usr/bin/time (Debian package
# `time`) gives the peak memory.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
SELKAN=${SELKAN:-$here/build/bin/selkan}
SDPLIB=${SDPLIB:-$here/../shared/sdplib}
TIMEOUT=${TIMEOUT:-900}
JOBS=${JOBS:-2}
SETTINGS=${SETTINGS:-"auto cholesky cg-hessian-lbfgs-frozen cg-hvp-lbfgs-frozen"}
[ $# -gt 0 ] || set -- thetaG11 maxG32 thetaG51 theta6 maxG51 qap10
[ -x "$SELKAN" ] || { echo "cli_settings: no $SELKAN (build first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "cli_settings: /usr/bin/time missing (apt-get install time)" >&2; exit 1; }

args_of() {
    case $1 in
    auto) echo "" ;;
    cholesky) echo "--newton-solver cholesky" ;;
    cg-hessian-lbfgs-frozen) echo "--newton-solver cg-hessian --precond lbfgs --direct-restart frozen" ;;
    cg-hessian-lbfgs) echo "--newton-solver cg-hessian --precond lbfgs" ;;
    cg-hessian-sgs) echo "--newton-solver cg-hessian --precond sgs" ;;
    cg-hvp-lbfgs-frozen) echo "--newton-solver cg-hvp --precond lbfgs --direct-restart frozen" ;;
    *) echo "cli_settings: unknown setting $1" >&2; exit 1 ;;
    esac
}

logs=$(mktemp -d /tmp/cli_settings.XXXXXX)
run_one() { # problem setting
    local p=$1 s=$2 d
    d=$(mktemp -d "$logs/run.XXXXXX")
    (cd "$d" && SELKAN_THREADS=1 OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \
        /usr/bin/time -f "%e %M" -o peak timeout "$TIMEOUT" "$SELKAN" --threads 1 --output-level 1 \
        $(args_of "$s") "$SDPLIB/$p.dat-s" > log 2>&1 || true)
    mv "$d/log" "$logs/$p.$s.log"
    tail -1 "$d/peak" > "$logs/$p.$s.peak" 2>/dev/null || true
    rm -rf "$d"
}
export -f run_one args_of
export SELKAN SDPLIB TIMEOUT logs
for p in "$@"; do for s in $SETTINGS; do echo "$p $s"; done; done |
    xargs -P "$JOBS" -L 1 bash -c 'run_one "$0" "$1"'

echo "Run of $(date -u '+%Y-%m-%d %H:%M') UTC on $(nproc) cores; $("$SELKAN" --version); one thread, $JOBS runs at once. Logs: $logs"
echo
echo "| problem | setting | solve s | process s | Newton | CG/Newton | peak MB | rel. error | class |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---|"
for p in "$@"; do
    ref=$(awk -F'|' -v p="$p" '{gsub(/ /, "", $2)} $2 == p {gsub(/ /, "", $5); print $5; exit}' "$SDPLIB/README.md")
    for s in $SETTINGS; do
        log=$logs/$p.$s.log
        awk -v p="$p" -v s="$s" -v ref="$ref" -v timed="$(cat "$logs/$p.$s.peak" 2>/dev/null)" '
        /^CG steps/ { cg = $3 }
        /^  iterations/ { for (i = 1; i <= NF; i++) if ($i == "Newton") { n = $(i + 1); sub(/,/, "", n) } }
        /^  objective/ { f = $2 }
        /^  answer/ { c = $0; sub(/^  answer +/, "", c); sub(/ \(.*/, "", c) }
        /^  time/ { t = $2 }
        END {
            if (t == "") { printf "| %s | %s | - | - | - | - | - | - | no answer (timeout or error) |\n", p, s; exit }
            cgs = (n > 0) ? sprintf("%.1f", cg / n) : "-"
            re = (ref ~ /^-?[0-9]/ && f != "") ? sprintf("%.1e", (f - ref < 0 ? ref - f : f - ref) / (ref < 0 ? -ref : ref)) : "-"
            split(timed, tm, " ")
            wall = (tm[1] ~ /^[0-9.]+$/) ? tm[1] : "-"
            pk = (tm[2] ~ /^[0-9]+$/) ? int(tm[2] / 1024) : "-"
            printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", p, s, t, wall, n, cgs, pk, re, c
        }' "$log"
    done
done
