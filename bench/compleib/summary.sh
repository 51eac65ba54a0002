#!/bin/sh
# Summary of a table printed by run.sh (file argument or standard input): examples
# with a stabilizing K (largest real part < 0) among the 59 stabilizable ones, the
# result codes, examples that found one but ended with a failure code, the largest
# and the total time.
awk -F'|' '
/^\| [A-Z]/ {
    name = $2; gsub(/ /, "", name); code = $6; gsub(/ /, "", code);
    re = $8 + 0; s = $11; gsub(/[ >]/, "", s);
    n++; codes[code]++; total += s; if (s + 0 > worst) { worst = s + 0; wname = name }
    stab = ($8 ~ /[0-9]/) && re < 0;
    if (name != "REA4" && name != "NN3") { m++; if (stab) found++; else missed = missed " " name }
    if (stab && code != "0") bad = bad " " name "(" code ")"
    if (s + 0 > 2) slow = slow " " name
}
END {
    printf "stabilizing K: %d of %d stabilizable; missed:%s\n", found, m, missed
    printf "result codes:"; for (c in codes) printf " %s:%d", c, codes[c]; printf "\n"
    printf "stabilizing K but a failure code:%s\n", bad
    printf "above 2 s:%s\n", slow
    printf "largest time %.2f s (%s), total %.1f s over %d examples\n", worst, wname, total, n
}' "${1:--}"
