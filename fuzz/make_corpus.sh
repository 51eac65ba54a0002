#!/bin/sh
# Seed corpora of the fuzz targets, made in the build tree (nothing is copied into the
# source tree): usage  make_corpus.sh SOURCE_DIR SEED_DIR
#   sdpa_reader  the SDPA files of tests/data and examples, and regressions/sdpa_reader
#   sdp_solve    two small problems in the byte encoding of fuzz_input.h (the hyperbola
#                example, and the same with a diagonal block of order 0), and
#                regressions/sdp_solve
#   bmi_solve    a problem with a quadratic objective and a bilinear term, and
#                regressions/bmi_solve
# The folders are made afresh each time; the fuzzers read them and keep what they find
# in a corpus folder of their own.
set -eu
SRC=$1
OUT=$2
rm -rf "$OUT"
mkdir -p "$OUT/sdpa_reader" "$OUT/sdp_solve" "$OUT/bmi_solve"
for f in "$SRC"/tests/data/*.dat-s "$SRC"/examples/*.dat-s "$SRC"/examples/*.dat; do
    cp "$f" "$OUT/sdpa_reader/seed_$(basename "$f")"
done
for t in sdpa_reader sdp_solve bmi_solve; do
    if [ -d "$SRC/fuzz/regressions/$t" ]; then
        for f in "$SRC/fuzz/regressions/$t"/*; do
            [ -f "$f" ] && cp "$f" "$OUT/$t/regression_$(basename "$f")"
        done
    fi
done
# Byte encoding (fuzz_input.h): flags, vars, constr, mconstr, orders, fobj, per linear
# constraint (ci, count, index/value pairs), per block (count, indices, per matrix
# count and row/col/swap/value quadruples), [bmi: q and bilinear data], x0, options.
# A value byte b stands for (b - 112) / 16: \200 = 1, \140 = -1, \120 = -2, \240 = 3.
printf '\000\002\001\001\002\200\200\120\001\000\140\003\000\001\002''\001\000\001\001\140''\001\000\000\001\140''\001\001\001\001\140''\240\240''\002\035\000\000\000\000\000\000\000\000\000\000' \
    > "$OUT/sdp_solve/seed_hyperbola"
printf '\000\002\001\002\002\000\200\200\120\001\000\140\003\000\001\002''\001\000\001\001\140''\001\000\000\001\140''\001\001\001\001\140''\000''\240\240''\002\035\000\000\000\000\000\000\000\000\000\000' \
    > "$OUT/sdp_solve/seed_order_zero_block"
printf '\020\002\000\001\002\200\200''\002\000\001''\001\000\000\001\140''\001\001\001\001\140''\001\000\000\200''\001\001\002''\001\000\001\001\170''\170\170''\002\035\000\000\000\000\000\000\000\000\000' \
    > "$OUT/bmi_solve/seed_bilinear"
