#!/bin/sh
# Two builds of the plug-ins side by side on the same examples: for each example the
# configurations plain and recommended with BEFORE's plug-ins and then with AFTER's,
# one right after the other, so both see the same load. Writes the four tables to
# OUT_DIR (before_plain.md, after_plain.md, before_recommended.md,
# after_recommended.md) and prints their summaries.
#
#   bench/compleib/compare.sh BEFORE_MEX_DIR AFTER_MEX_DIR OUT_DIR [COMPLEIB_DIR [EXAMPLE...]]
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
BEFORE=$1 AFTER=$2 OUT=$3
shift 3
DIR=${1:-"$HERE/../../../shared/compleib"}
[ $# -gt 0 ] && shift
. "$HERE/examples.sh"
EXAMPLES=${*:-$ALL_EXAMPLES}
mkdir -p "$OUT"
for c in plain recommended; do
    for w in before after; do
        SELKAN_MEX_DIR=$BEFORE "$HERE/run.sh" -c $c "$DIR" AC1 | sed -n '1,4p' > "$OUT/${w}_$c.md"
    done
done
for e in $EXAMPLES; do
    for c in plain recommended; do
        SELKAN_MEX_DIR=$BEFORE "$HERE/run.sh" -c $c "$DIR" "$e" | tail -n 1 >> "$OUT/before_$c.md"
        SELKAN_MEX_DIR=$AFTER "$HERE/run.sh" -c $c "$DIR" "$e" | tail -n 1 >> "$OUT/after_$c.md"
    done
done
for t in before_plain after_plain before_recommended after_recommended; do
    echo "$t:"
    "$HERE/summary.sh" "$OUT/$t.md"
done
