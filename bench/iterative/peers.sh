#!/bin/bash
# The peers' column of the large-problem table: CSDP (csdp), SDPA (sdpa) and DSDP
# (dsdp5) with one BLAS thread on the problems of run.sh, each in a scratch directory
# with a time limit, JOBS problems at a time. One line per problem: the three wall
# times of the whole process (">LIMIT" when cut off) with their statuses, and the
# fastest peer that solved it.
#
#   bench/iterative/peers.sh [DATA_DIR] [SECONDS] [JOBS]
#
# DATA_DIR defaults to ../shared/sdplib, SECONDS to 300, JOBS to 3. ONLY="name ..."
# in the environment restricts the run to those problems (as in run.sh). The statuses: ok
# (CSDP return code 0, SDPA pdOPT, DSDP "Converged"), the peer's own word otherwise.
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DATA=${1:-"$ROOT/../shared/sdplib"}
# absolute: every peer runs in a scratch directory of its own
DATA=$(cd "$DATA" && pwd) || { echo "no folder $1" >&2; exit 1; }
LIMIT=${2:-300}
JOBS=${3:-3}
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
PROBLEMS="theta3 theta4 theta6 thetaG11 thetaG51 maxG11 maxG32 maxG51 maxG60 qpG11
control7 control8 qap9 qap10 mcp500-1 mcp500-2 mcp500-4 gpp500-1 gpp500-2 gpp500-4"
[ -n "${ONLY:-}" ] && PROBLEMS=$ONLY
for tool in csdp sdpa dsdp5; do
    command -v $tool >/dev/null || { echo "missing $tool (Debian coinor-csdp, sdpa, dsdp)" >&2; exit 1; }
done
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/iterative_peers.XXXXXX") || exit 1

one() { # problem -> "problem | csdp s status | sdpa s status | dsdp s status | fastest"
    p=$1 f="$DATA/$1.dat-s" d="$SCRATCH/$1"
    mkdir -p "$d" && cd "$d" || return
    line="| $p"
    best="" who="-"
    for tool in csdp sdpa dsdp5; do
        t0=$(date +%s.%N)
        case $tool in
        csdp) timeout "$LIMIT" csdp "$f" "$d/csdp.sol" > csdp.out 2>&1; rc=$? ;;
        sdpa) timeout "$LIMIT" sdpa -ds "$f" -o "$d/sdpa.out" > sdpa.log 2>&1; rc=$? ;;
        dsdp5) timeout "$LIMIT" dsdp5 "$f" > dsdp.out 2>&1; rc=$? ;;
        esac
        t=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
        if [ $rc -eq 124 ]; then
            st="timeout" t=">$LIMIT"
        else
            case $tool in
            csdp) [ $rc -eq 0 ] && st=ok || st="code $rc" ;;
            sdpa) st=$(sed -n 's/^phase.value *= *\([a-zA-Z_]*\).*/\1/p' sdpa.out | head -1)
                  [ "$st" = pdOPT ] && st=ok ;;
            dsdp5) grep -q "DSDP Converged" dsdp.out && st=ok || st=$(grep -o "DSDP Terminated[^.]*\|Infeasible\|Unbounded" dsdp.out | head -1) ;;
            esac
            [ -z "$st" ] && st="?"
            if [ "$st" = ok ] && { [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; }; then
                best=$t who=$tool
            fi
        fi
        line="$line | $t $st"
    done
    echo "$line | ${best:--} ($who) |"
}
export -f one
export DATA LIMIT SCRATCH
echo "Peers with one BLAS thread, wall seconds of the whole process, limit $LIMIT s, $JOBS problems at a time; $(date -u '+%Y-%m-%d %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| problem | csdp | sdpa | dsdp | fastest |"
echo "|---|---|---|---|---|"
printf '%s\n' $PROBLEMS | xargs -P "$JOBS" -I{} bash -c 'one {}'
rm -rf "$SCRATCH"
