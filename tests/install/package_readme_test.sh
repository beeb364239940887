#!/usr/bin/env bash
# Makes the Linux package with scripts/dist.sh, unpacks it and follows its
# README.txt on libsepia and the Python module: the C example built through
# pkg-config (run by LD_LIBRARY_PATH and by run path) and through CMake, and
# the Python command, each run with the commands exactly as written.
#   package_readme_test.sh SOURCE_DIR PRESET VERSION PYTHON
# PYTHON is the python3 the package's module is built for; it comes first on
# PATH, as README.txt's python3.
set -euo pipefail
root=$1 preset=$2 version=$3 python=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH PYTHONPATH CMAKE_PREFIX_PATH
PATH=$(dirname "$python"):$PATH

SEPIA_DIST_DIR=$work/dist "$root/scripts/dist.sh" "$preset" >"$work/dist.log" 2>&1 ||
  fail "dist.sh $preset:"$'\n'"$(tail -n 20 "$work/dist.log")"
tar -C "$work" -xzf "$work/dist/sepia-$version-linux-x86_64.tar.gz"
export PREFIX=$work/sepia-$version-linux-x86_64
readme=$PREFIX/README.txt

# The block indented by two spaces after the first line that ends with TEXT,
# without its indent.
block() {
  awk -v text="$1" '
    !found { if (length($0) >= length(text) && substr($0, length($0) - length(text) + 1) == text) found = 1; next }
    NF && !/^  / { exit }
    { sub(/^  /, ""); print }' "$readme" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}
run() {  # run TEXT: the commands of that block, in the example's folder
  local commands
  commands=$(block "$1")
  [ -n "$commands" ] || fail "README.txt has no block after '$1'"
  (cd "$work/example" && bash -euo pipefail -c "$commands") || fail "the commands after '$1'"
}

mkdir "$work/example"
block "save this as example.c:" >"$work/example/example.c"
block "with this CMakeLists.txt beside example.c," >"$work/example/CMakeLists.txt"
python_line=$(PYTHONPATH=$(find "$PREFIX/lib" -maxdepth 2 -name dist-packages) python3 -c \
  'import numpy as np, sepia; print(*sepia.tone(np.array([[[230, 120, 40]]], np.uint8), 7)[0, 0])')
expected="Cyanotype 2: $python_line"

pkg_config=$(run "by a run path recorded in the program:")
[ "$pkg_config" = "$expected"$'\n'"$expected" ] || fail "the pkg-config example printed '$pkg_config', not '$expected'"
cmake_build=$(run "build and run it with (CMake records the run path itself):" | tail -n 1)
[ "$cmake_build" = "$expected" ] || fail "the CMake example printed '$cmake_build'"
python=$(run "help(sepia) describes it:")
[ "$python" = "Cyanotype 2 $version" ] || fail "the Python command printed '$python'"
echo "README.txt's examples build and run from the unpacked $(basename "$PREFIX")"
