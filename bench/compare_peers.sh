#!/bin/bash
# Runs selkan and the peer solvers CSDP (csdp), SDPA (sdpa) and DSDP (dsdp5) on the same
# SDPA files, one BLAS thread each, and prints one markdown table: per problem and solver
# the wall time of the whole process, the objective c'x, its relative error against the
# known optimal value, the status; then the time ratios selkan/peer with their geometric
# mean over the problems both solved. Finally, for every problem where selkan is more
# than 2x slower than a peer, the timing lines of selkan's final report.
#
#   bench/compare_peers.sh [problem.dat-s ...]
#
# Without arguments: every *.dat-s of ../shared/sdplib beside the checkout (or of
# tests/data when that is missing). Environment: SELKAN (the binary; default
# build/bin/selkan, built when missing), TIMEOUT (seconds per run, default 900),
# REPEAT (runs per solver and problem, the fastest counts; default 3), LOGDIR (where
# every solver's output is kept; default a fresh temporary directory).
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 GOTO_NUM_THREADS=1 MKL_NUM_THREADS=1
TIMEOUT=${TIMEOUT:-900}
REPEAT=${REPEAT:-3}
LOGDIR=${LOGDIR:-$(mktemp -d "${TMPDIR:-/tmp}/compare_peers.XXXXXX")}
mkdir -p "$LOGDIR"

# Peers come from Debian packages; install the missing ones.
missing=""
for pair in csdp:coinor-csdp sdpa:sdpa dsdp5:dsdp; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || missing="$missing ${pair#*:}"
done
if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    echo "compare_peers: installing$missing" >&2
    $SUDO apt-get update >&2 &&
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing >&2 ||
        { echo "compare_peers: cannot install$missing" >&2; exit 1; }
fi

if [ -z "${SELKAN:-}" ]; then
    SELKAN="$ROOT/build/bin/selkan"
    if [ ! -f "$ROOT/build/build.ninja" ]; then
        cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2 || exit 1
    fi
    cmake --build "$ROOT/build" --target selkan_cli >&2 || exit 1
fi

if [ "$#" -gt 0 ]; then
    problems=("$@")
elif compgen -G "$ROOT/../shared/sdplib/*.dat-s" >/dev/null; then
    problems=("$ROOT"/../shared/sdplib/*.dat-s)
else
    problems=("$ROOT"/tests/data/*.dat-s)
fi

# Optimal values c'x (SDPLIB 1.2; where the published digits are few, the value on which
# CSDP 6.2 and SDPA 7.3 agree). Empty: unknown or infeasible.
reference() {
    case "$1" in
        arch0) echo 5.665173e-01 ;;
        control1) echo 1.7784627142e+01 ;;
        control2) echo 8.3000000444e+00 ;;
        gpp100) echo -4.4943550633e+01 ;;
        hinf1) echo 2.03264e+00 ;;
        hinf2) echo 1.09671e+01 ;;
        mcp100) echo 2.2615735173e+02 ;;
        qap5) echo -4.3600000000e+02 ;;
        theta1) echo 2.3000000000e+01 ;;
        theta2) echo 3.2879169054e+01 ;;
        truss1) echo -8.9999963000e+00 ;;
        truss2) echo -1.2338036000e+02 ;;
        truss4) echo -9.0099963000e+00 ;;
        pentagon) echo 2.2360679775e+00 ;;
        hyperbola) echo 2.5 ;;
        *) echo "" ;;
    esac
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# timed LOG COMMAND...: runs the command REPEAT times (output to LOG), sets T to the
# smallest wall time and RC to the last exit status. The minimum damps the noise of a
# shared machine; a timeout is not repeated.
timed() {
    local log=$1 t0 t k
    shift
    T=""
    for ((k = 0; k < REPEAT; ++k)); do
        t0=$(now)
        timeout "$TIMEOUT" "$@" >"$log" 2>&1
        RC=$?
        t=$(elapsed "$t0" "$(now)")
        T=$(awk -v a="$T" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
        [ "$RC" -eq 124 ] && break
    done
}

# Each run_* sets T (seconds), F (objective c'x or "-") and S (status).
run_selkan() {
    local p=$1 log=$2 rc
    timed "$log" "$SELKAN" --output-level 1 --json "$log.json" "$p"
    rc=$RC
    F=$(sed -n 's/^  "objective": \([^,]*\),$/\1/p' "$log.json" 2>/dev/null)
    [ -n "$F" ] && [ "$F" != null ] || F="-"
    case $rc in
        0) S=ok ;;
        124) S=timeout; F="-" ;;
        1[1-7]) S="code $((rc - 10))" ;;
        *) S="exit $rc" ;;
    esac
}

run_csdp() {
    local p=$1 log=$2 rc
    timed "$log" csdp "$p" "$log.sol"
    rc=$RC
    # CSDP's dual problem is the SDPA primal: its dual objective is c'x.
    F=$(sed -n 's/^Dual objective value: *\([^ ]*\).*/\1/p' "$log")
    [ -n "$F" ] || F="-"
    case $rc in
        0) S=ok ;;
        1) S=unbounded ;;       # CSDP primal infeasible: c'x unbounded below
        2) S=infeasible ;;      # CSDP dual infeasible: no feasible x
        3) S=partial ;;
        124) S=timeout; F="-" ;;
        *) S="rc $rc" ;;
    esac
}

run_sdpa() {
    local p=$1 log=$2 rc phase
    timed "$log" sdpa "$p" "$log.out"
    rc=$RC
    F=$(sed -n 's/^objValPrimal = *\([^ ]*\).*/\1/p' "$log" | tail -1)
    [ -n "$F" ] || F="-"
    phase=$(sed -n 's/^phase.value *= *\([^ ]*\).*/\1/p' "$log" | tail -1)
    case "$phase" in
        pdOPT) S=ok ;;
        pUNBD | pFEAS_dINF) S=unbounded ;;
        dUNBD | pINF_dFEAS) S=infeasible ;;
        "") S="rc $rc" ;;
        *) S=$phase ;;
    esac
    [ $rc -eq 124 ] && { S=timeout; F="-"; }
}

run_dsdp() {
    local p=$1 log=$2 rc
    timed "$log" dsdp5 "$p"
    rc=$RC
    # DSDP maximizes -c'x: c'x is minus its "DSDP Solution".
    F=$(sed -n 's/^DSDP Solution: *\([^ ]*\).*/\1/p' "$log" | awk '{ printf "%.10e", -$1 }')
    [ -n "$F" ] || F="-"
    # DSDP's dual is the SDPA primal: an infeasible dual means no feasible x.
    if grep -q -E "Primal Unbounded, Dual Infeasible|Dual Infeasible, Primal Unbounded" "$log"; then
        S=infeasible
    elif grep -q -E "Primal Infeasible, Dual Unbounded|Dual Unbounded, Primal Infeasible" "$log"; then
        S=unbounded
    elif grep -q "DSDP Converged" "$log"; then
        S=ok
    else
        S=stopped
    fi
    [ $rc -eq 124 ] && { S=timeout; F="-"; }
}

relerr() {
    awk -v f="$1" -v r="$2" 'BEGIN {
        if (r == "" || f == "-") { print "-"; exit }
        d = f - r; if (d < 0) d = -d; s = r < 0 ? -r : r; if (s < 1) s = 1
        printf "%.1e", d / s }'
}

fmt_obj() { [ "$1" = "-" ] && echo "-" || awk -v f="$1" 'BEGIN { printf "%.8e", f }'; }

solvers=(selkan csdp sdpa dsdp)
peers=(csdp sdpa dsdp)
declare -A TIME STAT
slow=()

head="| problem |"
rule="|---|"
for s in "${solvers[@]}"; do
    head="$head $s s | $s c'x | $s rel.err | $s status |"
    rule="$rule---:|---:|---:|---|"
done
for s in "${peers[@]}"; do
    head="$head selkan/$s |"
    rule="$rule---:|"
done
rows=()

for p in "${problems[@]}"; do
    name=$(basename "$p")
    name=${name%.dat-s}
    ref=$(reference "$name")
    row="| $name |"
    for s in "${solvers[@]}"; do
        echo "compare_peers: $name: $s" >&2
        "run_$s" "$p" "$LOGDIR/$name.$s"
        # A peer's objective at an infeasibility certificate means nothing.
        case "$s:$S" in csdp:* | sdpa:* | dsdp:*) case "$S" in infeasible | unbounded) F="-" ;; esac ;; esac
        TIME[$name.$s]=$T
        STAT[$name.$s]=$S
        row="$row $T | $(fmt_obj "$F") | $(relerr "$F" "$ref") | $S |"
    done
    for s in "${peers[@]}"; do
        r=$(awk -v a="${TIME[$name.selkan]}" -v b="${TIME[$name.$s]}" \
            'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
        row="$row $r |"
        if awk -v r="$r" 'BEGIN { exit !(r != "-" && r > 2) }'; then
            slow+=("$name")
        fi
    done
    rows+=("$row")
done

# Geometric mean of selkan/peer over the problems that both solved (status ok).
gm="| geometric mean (both ok) |"
for s in "${solvers[@]}"; do gm="$gm  |  |  |  |"; done
for s in "${peers[@]}"; do
    list=""
    for p in "${problems[@]}"; do
        name=$(basename "$p")
        name=${name%.dat-s}
        if [ "${STAT[$name.selkan]}" = ok ] && [ "${STAT[$name.$s]}" = ok ]; then
            list="$list ${TIME[$name.selkan]}:${TIME[$name.$s]}"
        fi
    done
    g=$(echo "$list" | awk '{ n = 0; l = 0
        for (k = 1; k <= NF; ++k) { split($k, t, ":"); if (t[1] > 0 && t[2] > 0) { l += log(t[1] / t[2]); ++n } }
        if (n) printf "%.2f (%d)", exp(l / n), n; else print "-" }')
    gm="$gm $g |"
done

echo "Wall time of the whole process in seconds (reading included; fastest of $REPEAT runs), one BLAS thread"
echo "(OPENBLAS_NUM_THREADS=1), on $(nproc) cores of $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)."
echo "Peers (Debian packages): $(dpkg-query -W -f='${Package} ${Version}, ' coinor-csdp sdpa dsdp 2>/dev/null | sed 's/, $//')."
echo "rel.err = |c'x - ref| / max(1, |ref|). Logs: $LOGDIR"
echo
echo "$head"
echo "$rule"
for r in "${rows[@]}"; do echo "$r"; done
echo "$gm"

if [ "${#slow[@]}" -gt 0 ]; then
    echo
    echo "Where selkan's time goes on the problems where it is more than 2x slower than a peer"
    echo "(process-time lines of its final report, then its iteration counts):"
    for name in $(printf '%s\n' "${slow[@]}" | sort -u); do
        echo
        echo "$name:"
        awk '/Process time \(total\)/ { p = 1 } p && /^\*+$/ { exit } p' "$LOGDIR/$name.selkan" |
            sed 's/^/    /'
        grep -E "^  (iterations|problem) " "$LOGDIR/$name.selkan" | sed 's/^  /    /'
    done
fi
