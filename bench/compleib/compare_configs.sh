#!/bin/sh
# Two configurations (run.sh -c) of the same plug-ins side by side: for each example
# the first configuration and then the second, one right after the other, so both see
# the same load. Writes the two tables to OUT_DIR (A.md and B.md under the names of
# the configurations) and prints their summaries.
#
#   bench/compleib/compare_configs.sh CONFIG_A CONFIG_B OUT_DIR [COMPLEIB_DIR [EXAMPLE...]]
#
# SELKAN_MEX_DIR selects the plug-ins as for run.sh.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
CA=$1 CB=$2 OUT=$3
shift 3
DIR=${1:-"$HERE/../../../shared/compleib"}
[ $# -gt 0 ] && shift
. "$HERE/examples.sh"
EXAMPLES=${*:-$ALL_EXAMPLES}
mkdir -p "$OUT"
for c in "$CA" "$CB"; do
    "$HERE/run.sh" -c "$c" "$DIR" AC1 | sed -n '1,4p' > "$OUT/$c.md"
done
for e in $EXAMPLES; do
    for c in "$CA" "$CB"; do
        "$HERE/run.sh" -c "$c" "$DIR" "$e" | tail -n 1 >> "$OUT/$c.md"
    done
done
for c in "$CA" "$CB"; do
    echo "$c:"
    "$HERE/summary.sh" "$OUT/$c.md"
done
