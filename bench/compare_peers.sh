#!/bin/bash
# Runs selkan and the peer solvers CSDP (csdp), SDPA (sdpa) and DSDP (dsdp5) on the same
# SDPA files, side by side in one run, and prints markdown tables.
#
#   bench/compare_peers.sh                  # the twelve problems below
#   bench/compare_peers.sh --all            # every SDPLIB problem with m <= 1000
#   bench/compare_peers.sh problem.dat-s... # the given files
#
# The twelve: control3 control5 theta3 truss5 truss8 qap7 mcp250-1 mcp500-1 gpp250-1
# arch2 hinf10 ss30, from ../shared/sdplib beside the checkout.
#
# Every problem is run in eight configurations, one after the other, REPEAT rounds over
# all eight (the fastest run of each counts):
#   selkan at the command line's defaults (plus SELKAN_ARGS)
#     - one thread: SELKAN_THREADS=1, OPENBLAS_NUM_THREADS=1, OMP_NUM_THREADS=1;
#     - all cores:  SELKAN_THREADS and OPENBLAS_NUM_THREADS unset (the solver chooses
#       its own threads and those of BLAS);
#   each peer
#     - one BLAS thread: OPENBLAS_NUM_THREADS=1, OMP_NUM_THREADS=1;
#     - its own default threading: neither variable set.
# Time is the wall time of the whole process (start, reading, solving, writing). All
# solvers run in a scratch directory (DSDP writes a results file into its working
# directory).
#
# Table 1, per problem: m; our time with one thread and with all cores; our Newton steps
# and the class of our answer (the command line's own check, from its JSON record); each
# peer's time with one BLAS thread and at its default; the peers' statuses; the one-thread
# ratio (ours / the fastest peer with one BLAS thread) and the all-core ratio (ours with
# all cores / the best of every peer's two times). Only a peer run that solved the
# problem (status ok) or proved it infeasible or unbounded gives a peer time. Then the
# geometric means of both ratios over the problems where our answer is optimal or of
# reduced accuracy (those are named; failed answers are left out), and the problems
# above 2.5 (one thread) and above 1.0 (all cores).
# Table 2, one thread only: c'x, its relative error against the reference value and the
# status of every solver, the ratios selkan/peer and their geometric means over the
# problems both solved. Then, for the three worst ratios of each kind and every
# one-thread ratio above 2.5, where our time goes (from the activity times of our report).
#
# Environment:
#   SELKAN       the binary (default build/bin/selkan of this checkout, built when missing)
#   SELKAN_ARGS  extra options for selkan, on top of its defaults (e.g. "--library-defaults"
#                for the C library's option vectors, "--no-dimacs"; default none)
#   REPEAT       runs per configuration, the fastest counts (default 2)
#   TIMEOUT      seconds per run (default 900); a run that times out is not repeated
#   SDPLIB       the problem folder (default ../shared/sdplib beside the checkout)
#   MAXM         the bound on m of --all (default 1000)
#   LOGDIR       where every run's output is kept (default a fresh temporary directory)
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SDPLIB=${SDPLIB:-$(cd "$ROOT/.." && pwd)/shared/sdplib}
REPEAT=${REPEAT:-2}
TIMEOUT=${TIMEOUT:-900}
MAXM=${MAXM:-1000}
SELKAN_ARGS=${SELKAN_ARGS:-}
LOGDIR=${LOGDIR:-$(mktemp -d "${TMPDIR:-/tmp}/compare_peers.XXXXXX")}
mkdir -p "$LOGDIR/scratch" || exit 1
SCRATCH=$LOGDIR/scratch

TWELVE="control3 control5 theta3 truss5 truss8 qap7 mcp250-1 mcp500-1 gpp250-1 arch2 hinf10 ss30"
ONE_LIMIT=2.5 # the one-thread ratio no problem should exceed
ALL_LIMIT=1.0 # the all-core ratio no problem should exceed

usage() { sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

mode=twelve
files=()
while [ "$#" -gt 0 ]; do
    case $1 in
        --all) mode=all ;;
        -h | --help) usage; exit 0 ;;
        -*) echo "compare_peers: unknown option $1 (see --help)" >&2; exit 64 ;;
        *) files+=("$1"); mode=files ;;
    esac
    shift
done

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
SELKAN=$(cd "$(dirname "$SELKAN")" && pwd)/$(basename "$SELKAN")

# Number of variables m: the first number after the comment lines.
problem_m() {
    awk '/^[ \t]*["*]/ { next } match($0, /[0-9]+/) { print substr($0, RSTART, RLENGTH); exit }' "$1"
}

problems=()
case $mode in
    files)
        for f in "${files[@]}"; do
            [ -f "$f" ] || { echo "compare_peers: $f: no such file" >&2; exit 66; }
            problems+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")")
        done ;;
    twelve)
        for name in $TWELVE; do
            [ -f "$SDPLIB/$name.dat-s" ] || { echo "compare_peers: $SDPLIB/$name.dat-s missing" >&2; exit 66; }
            problems+=("$SDPLIB/$name.dat-s")
        done ;;
    all)
        for f in "$SDPLIB"/*.dat-s; do
            [ -f "$f" ] || continue
            m=$(problem_m "$f")
            [ -n "$m" ] && [ "$m" -le "$MAXM" ] && problems+=("$f")
        done ;;
esac
[ "${#problems[@]}" -gt 0 ] || { echo "compare_peers: no problems" >&2; exit 66; }

# Optimal value c'x: the "reference value" column of the problem folder's README (the
# value CSDP 6.2 and SDPA 7.3 agree on), else the few bundled examples. Empty: unknown or
# infeasible.
reference() {
    local r=""
    if [ -f "$SDPLIB/README.md" ]; then
        r=$(awk -F'|' -v name="$1" '
            /^\|/ {
                for (i = 2; i < NF; ++i) { c[i] = $i; gsub(/^ +| +$/, "", c[i]) }
                if (c[2] == "problem") {
                    col = 0
                    for (i = 2; i < NF; ++i) if (c[i] == "reference value") col = i
                } else if (col && c[2] == name) { print c[col]; exit }
            }' "$SDPLIB/README.md")
    fi
    if [ -z "$r" ]; then
        case "$1" in
            pentagon) r=2.2360679775e+00 ;;
            hyperbola) r=2.5 ;;
        esac
    fi
    # Only a number is a reference ("infeasible", "not solved ..." are not).
    awk -v r="$r" 'BEGIN { if (r ~ /^[-+]?[0-9.]+([eE][-+]?[0-9]+)?$/) print r }'
}

if [ -n "${EPOCHREALTIME:-}" ]; then
    now() { echo "${EPOCHREALTIME/,/.}"; }
else
    now() { date +%s.%N; }
fi
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }

# Environments of the two kinds of run. Whatever the caller set is replaced.
ONE_ENV=(env SELKAN_THREADS=1 OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 GOTO_NUM_THREADS=1
    MKL_NUM_THREADS=1)
ALL_ENV=(env -u SELKAN_THREADS -u OPENBLAS_NUM_THREADS -u OMP_NUM_THREADS -u GOTO_NUM_THREADS
    -u MKL_NUM_THREADS)

# The eight configurations: solver and threading ("1": one thread, "d": default / all).
configs=(selkan.1 selkan.d csdp.1 csdp.d sdpa.1 sdpa.d dsdp.1 dsdp.d)
peers=(csdp sdpa dsdp)

# run_once CONFIG PROBLEM LOG: one run in the scratch directory; sets RC and SECS.
run_once() {
    local cfg=$1 p=$2 log=$3 t0 envp
    local -a cmd
    case ${cfg#*.} in 1) envp=("${ONE_ENV[@]}") ;; *) envp=("${ALL_ENV[@]}") ;; esac
    case ${cfg%.*} in
        # SELKAN_ARGS is a list of words: split on purpose.
        selkan) cmd=("$SELKAN" --output-level 1 --json "$log.json" $SELKAN_ARGS "$p") ;;
        csdp) cmd=(csdp "$p" "$log.sol") ;;
        sdpa) cmd=(sdpa "$p" "$log.out") ;;
        dsdp) cmd=(dsdp5 "$p") ;;
    esac
    rm -f "$log.json"
    t0=$(now)
    (cd "$SCRATCH" && exec "${envp[@]}" timeout "$TIMEOUT" "${cmd[@]}") >"$log" 2>&1
    RC=$?
    SECS=$(elapsed "$t0" "$(now)")
}

json_field() { sed -n "s/^  \"$2\": \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}\$/\1/p" "$1" 2>/dev/null | head -1; }

# parse_* CONFIG LOG RC: set F (objective c'x or "-"), S (status) and, for selkan, N
# (Newton steps) and C (class).
parse_selkan() {
    local log=$2 rc=$3 code
    F=$(json_field "$log.json" objective)
    [ -n "$F" ] && [ "$F" != null ] || F="-"
    C=$(json_field "$log.json" class)
    code=$(json_field "$log.json" result_code)
    N=$(sed -n 's/^  "iresults": \[[0-9]*, *\([0-9]*\),.*/\1/p' "$log.json" 2>/dev/null)
    [ -n "$N" ] || N="-"
    if [ "$rc" -eq 124 ]; then
        S=timeout; C=timeout; F="-"
    elif [ -z "$C" ]; then
        S="exit $rc"; C="exit $rc"
    else
        S=$C
        [ -n "$code" ] && [ "$code" != 0 ] && S="$C, code $code"
    fi
}

parse_csdp() {
    local log=$2 rc=$3
    # CSDP's dual problem is the SDPA primal: its dual objective is c'x.
    F=$(sed -n 's/^Dual objective value: *\([^ ]*\).*/\1/p' "$log")
    [ -n "$F" ] || F="-"
    case $rc in
        0) S=ok ;;
        1) S=unbounded ;; # CSDP primal infeasible: c'x unbounded below
        2) S=infeasible ;; # CSDP dual infeasible: no feasible x
        3) S=partial ;;
        124) S=timeout ;;
        *) S="rc $rc" ;;
    esac
}

parse_sdpa() {
    local log=$2 rc=$3 phase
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
    [ "$rc" -eq 124 ] && S=timeout
}

parse_dsdp() {
    local log=$2 rc=$3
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
    [ "$rc" -eq 124 ] && S=timeout
}

relerr() {
    awk -v f="$1" -v r="$2" 'BEGIN {
        if (r == "" || f == "-") { print "-"; exit }
        d = f - r; if (d < 0) d = -d; s = r < 0 ? -r : r; if (s < 1) s = 1
        printf "%.1e", d / s }'
}
fmt_obj() { [ "$1" = "-" ] && echo "-" || awk -v f="$1" 'BEGIN { printf "%.8e", f }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b != "" && b > 0) printf "%.2f", a / b; else print "-" }'; }
above() { awk -v r="$1" -v l="$2" 'BEGIN { exit !(r != "-" && r + 0 > l + 0) }'; }
# A peer's run counts when it reached a definite answer.
definite() { case $1 in ok | infeasible | unbounded) return 0 ;; *) return 1 ;; esac; }

# geomean "a:b a:b ...": geometric mean of a/b and the count, "-" when empty.
geomean() {
    echo "$1" | awk '{ n = 0; l = 0
        for (k = 1; k <= NF; ++k) { split($k, t, ":"); if (t[1] > 0 && t[2] > 0) { l += log(t[1] / t[2]); ++n } }
        if (n) printf "%.2f (%d)", exp(l / n), n; else print "- (0)" }'
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

version=$("$SELKAN" --version 2>/dev/null | head -1)
commit=$(git -C "$ROOT" describe --always --dirty 2>/dev/null)
LOAD_START=$(loadavg)
DATE_START=$(date '+%Y-%m-%d %H:%M')
echo "compare_peers: ${#problems[@]} problems, $REPEAT rounds, logs in $LOGDIR" >&2

declare -A TIME STAT OBJ STEPS CLASS TIMEDOUT
names=()
for p in "${problems[@]}"; do
    name=$(basename "$p")
    name=${name%.dat-s}
    names+=("$name")
    for ((k = 0; k < REPEAT; ++k)); do
        for cfg in "${configs[@]}"; do
            key=$name.$cfg
            [ -n "${TIMEDOUT[$key]:-}" ] && continue
            echo "compare_peers: $name: $cfg (round $((k + 1)))" >&2
            log=$LOGDIR/$key
            run_once "$cfg" "$p" "$log"
            "parse_${cfg%.*}" "$cfg" "$log" "$RC"
            [ "$RC" -eq 124 ] && { TIMEDOUT[$key]=1; F="-"; }
            # A peer's objective at an infeasibility certificate means nothing.
            case "$cfg:$S" in selkan*) ;; *:infeasible | *:unbounded) F="-" ;; esac
            # The fastest run counts; its status and objective go with it.
            if [ -z "${TIME[$key]:-}" ] || [ "$(smaller "${TIME[$key]}" "$SECS")" = "$SECS" ]; then
                TIME[$key]=$SECS
                STAT[$key]=$S
                OBJ[$key]=$F
                if [ "${cfg%.*}" = selkan ]; then
                    STEPS[$key]=$N
                    CLASS[$key]=$C
                fi
            fi
        done
    done
done
LOAD_END=$(loadavg)

# ---- Table 1: threads side by side ----
# The time of a run for the tables: a run that timed out shows the limit.
tcell() { [ -n "${TIMEDOUT[$1]:-}" ] && echo "> $TIMEOUT" || echo "${TIME[$1]}"; }
join() { local IFS=","; echo "$*" | sed 's/,/, /g'; }
one_list="" all_list="" one_over=() all_over=() not_counted=() reduced=() worst=() worst_all=()
declare -A R1 RD
# Our time counts in the means when the check found an answer, optimal or of reduced
# accuracy (the ill-posed hinf problems reach no more than that); a failed answer does not.
answered() { [ "$1" = optimal ] || [ "$1" = "reduced accuracy" ]; }
rows=()
for i in "${!names[@]}"; do
    name=${names[$i]}
    p=${problems[$i]}
    s1=$name.selkan.1
    sd=$name.selkan.d
    # Fastest peer with one BLAS thread; best peer over both of its runs.
    best1="" best1_by="" bestd="" bestd_by="" status=""
    for s in "${peers[@]}"; do
        a=${STAT[$name.$s.1]} b=${STAT[$name.$s.d]}
        if [ "$a" = "$b" ]; then status="$status/$a"; else status="$status/$a, $b"; fi
        for t in 1 d; do
            definite "${STAT[$name.$s.$t]}" || continue
            v=${TIME[$name.$s.$t]}
            if [ "$t" = 1 ] && [ "$(smaller "$best1" "$v")" = "$v" ]; then best1=$v; best1_by=$s; fi
            if [ "$(smaller "$bestd" "$v")" = "$v" ]; then bestd=$v; bestd_by="$s.$t"; fi
        done
    done
    status=${status#/}
    r1=$(ratio "${TIME[$s1]}" "$best1")
    rd=$(ratio "${TIME[$sd]}" "$bestd")
    steps=${STEPS[$s1]}
    [ "${STEPS[$sd]}" != "$steps" ] && steps="$steps, ${STEPS[$sd]}"
    class=${CLASS[$s1]}
    [ "${CLASS[$sd]}" != "$class" ] && class="$class, ${CLASS[$sd]}"
    by_d=${bestd_by%.*}
    [ "${bestd_by#*.}" = d ] && by_d="$by_d default" || by_d="$by_d 1 thread"
    [ -n "$bestd_by" ] || by_d="-"
    [ -n "$best1_by" ] || best1_by="-"
    row="| $name | $(problem_m "$p") |"
    for cfg in selkan.1 selkan.d; do row="$row $(tcell "$name.$cfg") |"; done
    row="$row $steps | $class |"
    for cfg in csdp.1 csdp.d sdpa.1 sdpa.d dsdp.1 dsdp.d; do row="$row $(tcell "$name.$cfg") |"; done
    rows+=("$row $status | $best1_by | $r1 | $by_d | $rd |")
    R1[$name]=$r1
    RD[$name]=$rd
    if answered "${CLASS[$s1]}" && [ "$r1" != "-" ]; then
        one_list="$one_list ${TIME[$s1]}:$best1"
        above "$r1" "$ONE_LIMIT" && one_over+=("$name ($r1)")
        worst+=("$r1 $name")
        [ "${CLASS[$s1]}" = optimal ] || reduced+=("$name (1 thread)")
    else
        not_counted+=("$name (1 thread)")
    fi
    if answered "${CLASS[$sd]}" && [ "$rd" != "-" ]; then
        all_list="$all_list ${TIME[$sd]}:$bestd"
        above "$rd" "$ALL_LIMIT" && all_over+=("$name ($rd)")
        worst_all+=("$rd $name")
        [ "${CLASS[$sd]}" = optimal ] || reduced+=("$name (all cores)")
    else
        not_counted+=("$name (all cores)")
    fi
done

count_of() { [ "$1" -eq 0 ] && echo "0" || echo "$1: $2"; }

cpu=$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)
echo "Run of $DATE_START on $(nproc) cores of $cpu; load average (1, 5, 15 min) $LOAD_START at the"
echo "start, $LOAD_END at the end. $version (${commit:-?}), options: defaults${SELKAN_ARGS:+ + $SELKAN_ARGS}."
echo "Peers (Debian packages): $(dpkg-query -W -f='${Package} ${Version}, ' coinor-csdp sdpa dsdp 2>/dev/null | sed 's/, $//')."
echo "Wall time of the whole process in seconds, fastest of $REPEAT run(s) (timeout $TIMEOUT s). selkan: 1 thread ="
echo "SELKAN_THREADS=1 OPENBLAS_NUM_THREADS=1, all = both unset. Peers: 1 = OPENBLAS_NUM_THREADS=1"
echo "OMP_NUM_THREADS=1, def = neither set. Status csdp/sdpa/dsdp (one BLAS thread, default when it differs)."
echo "ratio 1 = selkan 1 thread / fastest peer at 1 thread; ratio all = selkan all cores / best peer time"
echo "of either run (a peer run counts when it solved the problem or proved it infeasible). Logs: $LOGDIR"
echo
echo "| problem | m | selkan 1 | selkan all | Newton steps | class | csdp 1 | csdp def | sdpa 1 | sdpa def | dsdp 1 | dsdp def | status csdp/sdpa/dsdp | fastest 1 | ratio 1 | best peer run | ratio all |"
echo "|---|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---|---|---:|---|---:|"
for r in "${rows[@]}"; do echo "$r"; done
echo
echo "- one thread: geometric mean of the ratio $(geomean "$one_list") (target at most 1.0); above $ONE_LIMIT: $(count_of ${#one_over[@]} "$(join "${one_over[@]}")")"
echo "- all cores: geometric mean of the ratio $(geomean "$all_list") (target at most 0.5); above $ALL_LIMIT: $(count_of ${#all_over[@]} "$(join "${all_over[@]}")")"
[ "${#reduced[@]}" -gt 0 ] &&
    echo "- in the means with an answer of reduced accuracy: $(join "${reduced[@]}")"
[ "${#not_counted[@]}" -gt 0 ] &&
    echo "- not in the means (our answer failed the check, or no peer solved it): $(join "${not_counted[@]}")"
echo "- (count in parentheses: problems in the mean)"

# ---- Table 2: one thread, objectives ----
echo
echo "One thread, objectives: rel.err = |c'x - ref| / max(1, |ref|) against the reference value of"
echo "$SDPLIB/README.md; ratios selkan/peer, geometric mean over the problems both solved."
echo
head="| problem |"
rule="|---|"
for s in selkan "${peers[@]}"; do
    head="$head $s s | $s c'x | $s rel.err | $s status |"
    rule="$rule---:|---:|---:|---|"
done
for s in "${peers[@]}"; do
    head="$head selkan/$s |"
    rule="$rule---:|"
done
echo "$head"
echo "$rule"
declare -A PAIRS
for name in "${names[@]}"; do
    ref=$(reference "$name")
    row="| $name |"
    for s in selkan "${peers[@]}"; do
        key=$name.$s.1
        row="$row $(tcell "$key") | $(fmt_obj "${OBJ[$key]}") | $(relerr "${OBJ[$key]}" "$ref") | ${STAT[$key]} |"
    done
    for s in "${peers[@]}"; do
        if [ -n "${TIMEDOUT[$name.selkan.1]:-}${TIMEDOUT[$name.$s.1]:-}" ]; then
            row="$row - |"
        else
            row="$row $(ratio "${TIME[$name.selkan.1]}" "${TIME[$name.$s.1]}") |"
        fi
        if answered "${CLASS[$name.selkan.1]}" && [ "${STAT[$name.$s.1]}" = ok ]; then
            PAIRS[$s]="${PAIRS[$s]:-} ${TIME[$name.selkan.1]}:${TIME[$name.$s.1]}"
        fi
    done
    echo "$row"
done
gm="| geometric mean (both solved) |"
for s in selkan "${peers[@]}"; do gm="$gm  |  |  |  |"; done
for s in "${peers[@]}"; do gm="$gm $(geomean "${PAIRS[$s]:-}") |"; done
echo "$gm"

# ---- Where our time goes ----
# time_items LOG: "<seconds of the report> | <largest items>" from the time lines of the
# final report (output level 1). Items under "Feasibility check" are named so; the
# report's times are elapsed seconds of each activity (the solver's clock).
time_items() {
    awk '
        /Process time \(total\)/ { p = 1; total = $(NF - 1); next }
        !p { next }
        /^\*+ *$/ { exit }
        /^Feasibility check/ { sect = "feasibility " }
        / sec *$/ {
            v = $(NF - 1); line = $0; sub(/ +[-0-9.e+]+ sec *$/, "", line)
            sub(/^ +- /, "", line)
            if ($0 ~ /^ +- /) line = sect line
            else if (line == "Unconstrained minimization" || line == "Feasibility check") next
            if (v + 0 > 0) { ++n; name[n] = line; val[n] = v + 0 }
        }
        END {
            for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j)
                if (val[j] > val[i]) { t = val[i]; val[i] = val[j]; val[j] = t; t = name[i]; name[i] = name[j]; name[j] = t }
            out = ""
            for (i = 1; i <= n && i <= 4; ++i) out = out (i > 1 ? ", " : "") name[i] " " val[i]
            printf "%s | %s", (total == "" ? "-" : total), (out == "" ? "-" : out)
        }' "$1" 2>/dev/null
}

explain=()
for w in $(printf '%s\n' "${worst[@]}" | sort -g -r | head -3 | cut -d' ' -f2); do explain+=("$w"); done
for o in "${one_over[@]}"; do explain+=("${o%% *}"); done
for w in $(printf '%s\n' "${worst_all[@]}" | sort -g -r | head -3 | cut -d' ' -f2); do explain+=("$w"); done
if [ "${#explain[@]}" -gt 0 ]; then
    echo
    echo "Where selkan's time goes: the three worst ratios of each kind and every one-thread ratio above"
    echo "$ONE_LIMIT. Report s and the items are the elapsed seconds of selkan's final report per activity"
    echo "(largest four items: feval/geval/heval = value/gradient/Hessian, \"dense chol\" = the"
    echo "Newton matrix, \"(sparse chol)\" = through the sparse factor of a block); per step = wall / Newton."
    echo
    echo "| problem | run | ratio | wall s | report s | largest items (s) | outer / Newton | ms per step |"
    echo "|---|---|---:|---:|---:|---|---:|---:|"
    for name in $(printf '%s\n' "${explain[@]}" | awk '!seen[$0]++'); do
        for t in 1 d; do
            key=$name.selkan.$t
            [ "$t" = 1 ] && r=${R1[$name]} run="1 thread" || { r=${RD[$name]}; run="all cores"; }
            its=$(sed -n 's/^  "iresults": \[\([0-9]*\), *\([0-9]*\),.*/\1 \/ \2/p' "$LOGDIR/$key.json" 2>/dev/null)
            per=$(awk -v w="${TIME[$key]}" -v n="${STEPS[$key]}" 'BEGIN { if (n > 0) printf "%.2f", 1000 * w / n; else print "-" }')
            echo "| $name | $run | $r | $(tcell "$key") | $(time_items "$LOGDIR/$key") | ${its:--} | $per |"
        done
    done
fi
