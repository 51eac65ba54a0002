#!/bin/sh
# Checks that a shared library defines exactly the listed dynamic symbols (the C
# interface) and nothing of the core it carries inside.
#
#   check_exports.sh LIBRARY SYMBOL...
set -eu
lib=$1
shift
want=$(printf '%s\n' "$@" | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$have" != "$want" ]; then
    echo "$lib exports:"
    echo "$have"
    echo "expected:"
    echo "$want"
    exit 1
fi
