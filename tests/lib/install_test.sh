#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a program would:
# the README's C example built through pkg-config against the shared and the
# static library and through find_package(Sepia), and the README's Python
# example run on the installed module.
#   install_test.sh BUILD_DIR README CC CFLAGS PYTHON|"" PYTHON_DIR VERSION
set -euo pipefail
build=$1 readme=$2 cc=$3 cflags=$4 python=$5 python_dir=$6 version=$7
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

# The fenced block after the line "<!-- example: NAME -->" in the README.
example() {
  awk -v mark="<!-- example: $1 -->" '
    $0 == mark { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme"
}

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/sepia/tone.h lib/libsepia.so.1 lib/libsepia.a lib/pkgconfig/sepia.pc \
         lib/cmake/Sepia/SepiaConfig.cmake; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done

example c >"$work/example.c"
[ -s "$work/example.c" ] || fail "no C example in the README"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion sepia)" = "$version" ] || fail "pkg-config version"
expected="libsepia $version, Sepia 1:"
check_output() {
  local out
  out=$("$@")
  [[ "$out" == "$expected"* ]] || fail "$1 printed '$out'"
}

# shellcheck disable=SC2086,SC2046  # the flags are word lists
$cc $cflags "$work/example.c" $(pkg-config --cflags --libs sepia) -o "$work/shared"
LD_LIBRARY_PATH=$prefix/lib check_output "$work/shared"
# shellcheck disable=SC2086,SC2046
$cc $cflags "$work/example.c" $(pkg-config --cflags sepia) \
  $(pkg-config --static --libs sepia | sed 's/-lsepia\b/-l:libsepia.a/') -o "$work/static"
check_output "$work/static"
loads=$(ldd "$work/static")  # whole, so that no early grep exit races the pipe
if grep -q libsepia <<<"$loads"; then fail "the static example loads libsepia.so"; fi

mkdir "$work/consumer"
cp "$work/example.c" "$work/consumer/"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(Sepia 1 REQUIRED)
add_executable(shared example.c)
target_link_libraries(shared PRIVATE Sepia::sepia)
add_executable(static example.c)
target_link_libraries(static PRIVATE Sepia::sepia_static)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
check_output "$work/consumer/build/shared"
check_output "$work/consumer/build/static"
echo "C example: pkg-config shared and static, find_package shared and static"

if [ -n "$python" ]; then
  example python >"$work/example.py"
  [ -s "$work/example.py" ] || fail "no Python example in the README"
  export PYTHONPATH=$prefix/$python_dir
  where=$("$python" -c 'import sepia; print(sepia.__file__)')
  [[ "$where" == "$prefix/"* ]] || fail "imported sepia from $where"
  (cd "$work" && "$python" example.py) || fail "the Python example"
  echo "Python example on the module installed in $python_dir"
fi
