#!/bin/sh
# The Octave package, from tarball to uninstall. Three steps, one ctest entry each:
#
#   octave_package_test.sh tarball CMAKE BUILD_DIR TARBALL
#       makes the tarball with the documented command (cmake --build ... --target
#       octave-package)
#   octave_package_test.sh install CMAKE TARBALL SOURCE_DIR
#       installs it into a package prefix of its own and checks it
#       (check_octave_package.m)
#   octave_package_test.sh broken CMAKE TARBALL SOURCE_DIR
#       installs a copy with a source file that does not compile: pkg install must
#       fail and show the compiler's message
#
# Octave runs with HOME in a scratch folder and its package prefix and lists there,
# so nothing of the user's is touched. Exits with 77 (skipped) without Octave.
set -eu

mode=$1
cmake=$2

for tool in octave-cli mkoctfile make; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool not found"
        exit 77
    fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/home"

fail() {
    echo "FAIL: $*"
    exit 1
}
# octave EXPRESSION: runs it in a fresh Octave whose home is the scratch folder.
octave() {
    HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
        octave-cli --no-gui --no-init-file --norc --quiet --eval "$1"
}
# The package prefix and both package lists in the scratch folder.
use_scratch_prefix="pkg('prefix', '$tmp/packages', '$tmp/arch-packages'); \
pkg('local_list', '$tmp/local_packages'); pkg('global_list', '$tmp/global_packages');"

case $mode in
tarball)
    build=$3
    tarball=$4
    rm -f "$tarball"
    "$cmake" --build "$build" --target octave-package >"$tmp/log" 2>&1 ||
        { cat "$tmp/log"; fail "cmake --build $build --target octave-package"; }
    [ -f "$tarball" ] || fail "no $tarball"
    echo "ok: $tarball"
    ;;
install)
    tarball=$3
    src=$4
    mkdir "$tmp/root"
    octave "addpath('$src/tests/install'); addpath('$src/tests/octave'); \
            check_octave_package('$tarball', '$tmp/root', '$src');"
    ;;
broken)
    tarball=$3
    src=$4
    name=$(basename "$tarball" .tar.gz)
    mkdir "$tmp/unpacked"
    (cd "$tmp/unpacked" && "$cmake" -E tar xzf "$tarball")
    echo '#error broken on purpose by the package test' \
        >>"$tmp/unpacked/$name/src/gateway/selkan_gateway.cpp"
    (cd "$tmp/unpacked" && "$cmake" -E tar czf "$tmp/broken.tar.gz" "$name")
    # One make job: the broken file is the first one built, so the build stops there.
    status=0
    OMP_NUM_THREADS=1 octave "$use_scratch_prefix pkg('install', '$tmp/broken.tar.gz');" >"$tmp/out" 2>&1 ||
        status=$?
    [ "$status" -ne 0 ] || { cat "$tmp/out"; fail "pkg install of a broken package succeeded"; }
    grep -q "selkan_gateway.cpp:[0-9]*:[0-9]*: error: #error broken on purpose" "$tmp/out" ||
        { cat "$tmp/out"; fail "pkg install did not show the compiler's error"; }
    [ -z "$(ls "$tmp/packages" 2>/dev/null)" ] ||
        { ls -R "$tmp/packages"; fail "a failed install left files in the prefix"; }
    echo "ok: a failed build shows the compiler's error"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
