#!/bin/sh
# The table of bench/iterative/README.md from the output of run.sh (a file, or
# standard input): per problem the Cholesky run and the fastest iterative setting
# that ended with result code 0 (or, when none did, what the iterative runs ended
# with), as markdown. Runs of the base build (settings SETTING@base, see run.sh) are
# kept apart: their fastest successful setting gets the last two columns.
#
#   bench/iterative/summary.sh [RUN_OUTPUT]
set -eu
awk '
$1 == "problem" || $1 == "threads:" || NF < 11 { next }
{
    p = $1; s = $2
    if (!(p in seen)) { seen[p] = 1; order[++n] = p }
    row = sprintf("%s | %s | %s | %s | %s | %s", $3, $10, $7, $9, $11, $5)
    if (s == "cholesky") { chol[p] = row; next }
    if (s ~ /@base$/) {
        if ($3 == "0" && (!(p in bbest) || $10 + 0 < bbest[p])) { bbest[p] = $10 + 0; bbname[p] = s }
        next
    }
    tried[p] = tried[p] (tried[p] == "" ? "" : ", ") s " " ($3 == "-" ? "timeout" : "code " $3)
    if ($3 == "0") {
        t = $10 + 0
        if (!(p in best) || t < btime[p]) { best[p] = row; bname[p] = s; btime[p] = t }
    }
}
function sub_base(s) { sub(/@base$/, "", s); return s }
END {
    print "| problem | Cholesky: code | s | Newton | CG/Newton | peak MB | rel. error | best iterative setting | code | s | Newton | CG/Newton | peak MB | rel. error | Cholesky s / best s | base build: best setting | s |"
    print "|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---|---:|"
    for (i = 1; i <= n; i++) {
        p = order[i]
        c = (p in chol) ? chol[p] : "- | - | - | - | - | -"
        if (p in best)
            b = bname[p] " | " best[p]
        else
            b = "none (" tried[p] ") | | | | | |"
        split(c, cf, " [|] ")
        r = (p in best && cf[2] ~ /^[0-9.]+$/) ? sprintf("%.2f", cf[2] / btime[p]) : "-"
        base = (p in bbest) ? sub_base(bbname[p]) " | " sprintf("%.2f", bbest[p]) : "- | -"
        print "| " p " | " c " | " b " | " r " | " base " |"
    }
}' "${1:--}"
