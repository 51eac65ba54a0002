#!/bin/sh
# Installs the build into a fresh prefix and uses it as a C programmer would: the
# SDP example and a BMI example built with pkg-config and with find_package, and
# the installed command line on the bundled problem.
#
#   c_install_test.sh CMAKE BUILD_DIR SOURCE_DIR C_COMPILER LIBDIR VERSION GENERATOR
#
# LIBDIR is the library folder below the prefix (lib, or lib/<multiarch>).
set -eu

cmake=$1
build=$2
src=$3
cc=$4
libdir=$5
version=$6
generator=$7
major=${version%%.*}
minor=${version#*.}
minor=${minor%%.*}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
lib=$prefix/$libdir
# Nothing from the environment may point the programs at other copies of the libraries.
unset LD_LIBRARY_PATH CMAKE_PREFIX_PATH || true

fail() {
    echo "FAIL: $*"
    exit 1
}
# Runs a command with its output in a log, shown only when the command fails.
quietly() {
    log=$tmp/step.log
    "$@" >"$log" 2>&1 || { cat "$log"; fail "$*"; }
}
# check_answer OUTPUT F X1 X2: the output of an example shows f and x within 1e-6.
check_answer() {
    awk -v f="$2" -v x1="$3" -v x2="$4" '
        function abs(v) { return v < 0 ? -v : v }
        $1 == "f" && $2 == "=" { nf++; df = abs($3 - f) }
        $1 == "x" && $2 == "=" { nx++; dx = abs($3 - x1) + abs($4 - x2) }
        END { exit !(nf == 1 && nx == 1 && df < 1e-6 && dx < 1e-6) }' "$1" ||
        { cat "$1"; fail "$1: expected f = $2, x = ($3, $4)"; }
}
# run_example PROGRAM LIBRARY F X1 X2: runs it, checks its answer and that it loaded
# the installed library.
run_example() {
    out=$tmp/$(basename "$1").out
    st=0
    "$1" >"$out" 2>&1 || st=$?
    [ "$st" -eq 0 ] || { cat "$out"; fail "$1 exited with status $st"; }
    check_answer "$out" "$3" "$4" "$5"
    ldd "$1" | grep -q "lib$2\.so\.$major => $lib/" ||
        { ldd "$1"; fail "$1 does not load the installed lib$2"; }
    echo "ok: $1"
}

quietly "$cmake" --install "$build" --prefix "$prefix"

# 1. The files, the sonames, and nothing that refers back to the build or source tree.
for f in include/selkan.h include/morvik.h bin/selkan \
         "$libdir/pkgconfig/selkan.pc" "$libdir/pkgconfig/morvik.pc" \
         "$libdir/cmake/selkan/selkanConfig.cmake" \
         "$libdir/cmake/selkan/selkanConfigVersion.cmake" \
         "$libdir/cmake/selkan/selkanTargets.cmake"; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
for name in selkan morvik; do
    real=$lib/lib$name.so.$version
    [ -f "$real" ] && [ ! -L "$real" ] || fail "not installed: $real"
    for link in "lib$name.so.$major" "lib$name.so"; do
        [ -L "$lib/$link" ] && [ "$(readlink -f "$lib/$link")" = "$(readlink -f "$real")" ] ||
            fail "$lib/$link is not a link to lib$name.so.$version"
    done
    soname=$(objdump -p "$real" | awk '$1 == "SONAME" { print $2 }')
    [ "$soname" = "lib$name.so.$major" ] || fail "soname of $real is '$soname'"
done
if grep -rl -e "$src" -e "$build" "$lib/pkgconfig" "$lib/cmake"; then
    fail "installed files refer to the build or source tree"
fi
for f in "$lib/libselkan.so.$version" "$lib/libmorvik.so.$version" "$prefix/bin/selkan"; do
    if objdump -p "$f" | grep -E 'R(UN)?PATH' | grep -q -e "$src" -e "$build"; then
        fail "$f keeps a run path into the build tree"
    fi
done

# 2. pkg-config: the example of the README and the BMI example, as a user builds them.
mkdir "$tmp/user"
cp "$src/examples/sdp_example.c" "$src/tests/install/bmi_example.c" \
   "$src/tests/install/find_package/CMakeLists.txt" "$tmp/user/"
export PKG_CONFIG_PATH="$lib/pkgconfig"
for name in selkan morvik; do
    got=$(pkg-config --modversion "$name")
    [ "$got" = "$version" ] || fail "pkg-config --modversion $name gives '$got'"
done
cd "$tmp/user"
quietly "$cc" sdp_example.c $(pkg-config --cflags --libs selkan) -Wl,-rpath,"$lib" -o sdp_pc
quietly "$cc" bmi_example.c $(pkg-config --cflags --libs morvik) -Wl,-rpath,"$lib" -o bmi_pc
run_example "$tmp/user/sdp_pc" selkan 2.5 2 0.5
run_example "$tmp/user/bmi_pc" morvik 2 1 1

# 3. find_package(selkan): the imported targets selkan::selkan and selkan::morvik.
quietly "$cmake" -S "$tmp/user" -B "$tmp/user/build" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix"
quietly "$cmake" --build "$tmp/user/build"
run_example "$tmp/user/build/sdp_example" selkan 2.5 2 0.5
run_example "$tmp/user/build/bmi_example" morvik 2 1 1

# 4. The installed command line: its version is the project's, and it solves the
# bundled problem (exit status 0: the answer passed its own check).
got=$("$prefix/bin/selkan" --version)
case "$got" in
    "selkan $major.$minor"*) ;;
    *) fail "selkan --version prints '$got', the project's version is $version" ;;
esac
quietly "$prefix/bin/selkan" --quiet "$src/examples/pentagon.dat-s" "$tmp/pentagon.sol"
awk '$1 == "objective" { d = $2 - 2.2360679775; found = (d < 1e-6 && d > -1e-6) }
     END { exit !found }' "$tmp/pentagon.sol" ||
    { cat "$tmp/pentagon.sol"; fail "installed selkan: objective is not sqrt(5)"; }
echo "ok: $prefix/bin/selkan"
