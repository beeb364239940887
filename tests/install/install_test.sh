#!/usr/bin/env bash
# Installs a build into a temporary prefix and runs what was installed.
#   install_test.sh CMAKE BUILD_DIR VERSION MODULE_DIR FILE,FILE,...
# FILE,... is every file the prefix must hold, and nothing else.
set -euo pipefail
cmake=$1 build=$2 version=$3 moduledir=$4 expected=$5
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

got=$(cd "$prefix" && find . -type f -printf '%P\n' | sort)
want=$(tr , '\n' <<<"$expected" | sort)
[ "$got" = "$want" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"

# The installed binaries find nothing in the build folder.
for binary in "$prefix"/bin/* "$prefix/$moduledir/Sepia.so"; do
  # Read whole first: under pipefail, `readelf | grep -q` can fail when grep
  # exits before readelf has written all, and hide a match.
  dynamic=$(readelf -d "$binary")
  if [[ $(grep -E 'R(UN)?PATH' <<<"$dynamic" || true) == *"$build"* ]]; then
    fail "$binary has a run path into $build"
  fi
done

sepia=$prefix/bin/sepia
[ "$("$sepia" --version)" = "sepia $version" ] || fail "--version says '$("$sepia" --version)'"

# Four pixels, toned by the built-in engine and through the installed module:
# the same bytes, and not the input's.
cd "$prefix"
printf '\x10\x80\xf0\x01\xff\xff\xff\x02\x00\x00\x00\x03\x40\x20\x90\x04' >in.bgra
"$sepia" --raw-size 2x2 -p 7 in.bgra -o engine.bgra
"$sepia" --raw-size 2x2 -p 7 --module "$prefix/$moduledir/Sepia.so" in.bgra -o module.bgra
cmp -s engine.bgra module.bgra || fail "the installed module differs from the tool's engine"
! cmp -s in.bgra engine.bgra || fail "preset 7 left the pixels unchanged"
if [ -x "$prefix/bin/sepia-validate" ]; then
  "$prefix/bin/sepia-validate" "$prefix/$moduledir/Sepia.so" >/dev/null ||
    fail "the installed validator fails the installed module"
fi

# The manual page formats without warnings and documents every option of --help.
page=$prefix/share/man/man1/sepia.1
warnings=$(groff -man -t -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns about sepia.1:"$'\n'"$warnings"
grep -q "Sepia $version" "$page" || fail "sepia.1 does not carry version $version"
for option in $("$sepia" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
  grep -qF -- "$(sed 's/-/\\-/g' <<<"$option")" "$page" || fail "sepia.1 does not document $option"
done

echo "installed $(wc -l <<<"$got") files; sepia $version, its module and validator run from $prefix"
