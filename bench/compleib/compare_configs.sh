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
EXAMPLES=${*:-"AC1 AC2 AC3 AC4 AC5 AC6 AC7 AC8 AC9 AC11 AC12 AC15 AC16 AC17 AC18 HE1 HE2
HE3 HE4 HE5 REA1 REA2 REA3 REA4 DIS1 DIS2 DIS3 DIS4 DIS5 TG1 AGS WEC1 WEC2 WEC3 BDT1 MFP
UWV EB1 EB2 EB3 PAS TF1 TF2 TF3 PSM NN1 NN2 NN3 NN4 NN5 NN6 NN7 NN8 NN9 NN10 NN12 NN13
NN14 NN15 NN16 NN17"}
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
