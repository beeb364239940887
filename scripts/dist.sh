#!/usr/bin/env bash
# Release packages into dist/, from builds already done (make dist does them):
#   scripts/dist.sh PRESET...      e.g. scripts/dist.sh native win32 win64
# native gives sepia-VERSION-linux-x86_64.tar.gz, win32 and win64 give
# sepia-VERSION-win32.zip and sepia-VERSION-win64.zip. Each build is installed
# (cmake --install) into a staging folder; its binaries are stripped, and
# their debug information goes into sepia-VERSION-PLATFORM-debug archives
# beside the packages, linked back by .gnu_debuglink. Every package holds the
# texts, the licence, the third-party notices and SHA256SUMS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { echo "usage: $0 PRESET..." >&2; exit 2; }
fail() { echo "dist: $*" >&2; exit 1; }

cache() {  # cache PRESET VARIABLE: a value from the build's CMakeCache.txt
  sed -n "s/^$2:[A-Z]*=//p" "$root/build/$1/CMakeCache.txt"
}

version=
for preset in "$@"; do
  [ -f "$root/build/$preset/CMakeCache.txt" ] || fail "build/$preset is not configured"
  v=$(cache "$preset" CMAKE_PROJECT_VERSION)
  [ -z "$version" ] || [ "$v" = "$version" ] || fail "build/$preset is version $v, not $version"
  version=$v
done

# Reproducible archives: every file dated to the last commit, sorted names.
# SOURCE_DATE_EPOCH also dates the PE headers that strip and objcopy rewrite.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH=$epoch
mkdir -p "$root/build"
work=$(mktemp -d "$root/build/dist.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out"

# split_debug PRESET DEBUG_DIR FILE...: moves the debug information of each
# FILE into DEBUG_DIR/NAME.debug and strips FILE.
split_debug() {
  local preset=$1 debug=$2 objcopy strip file name
  shift 2
  objcopy=$(cache "$preset" CMAKE_OBJCOPY)
  strip=$(cache "$preset" CMAKE_STRIP)
  mkdir -p "$debug"
  for file in "$@"; do
    name=$(basename "$file")
    "$objcopy" --only-keep-debug "$file" "$debug/$name.debug"
    "$strip" --strip-all "$file"
    (cd "$debug" && "$objcopy" --add-gnu-debuglink="$name.debug" "$file")
    echo "  $name: $(stat -c %s "$debug/$name.debug") bytes of debug information split off"
  done
}

# no_debug_sections PRESET FILE...: fails if a shipped FILE has debug sections.
# The section list is read whole before it is searched: `objdump | grep -q`
# under pipefail fails whenever grep exits before objdump has written all.
no_debug_sections() {
  local objdump preset=$1 sections
  shift
  objdump=$(cache "$preset" CMAKE_OBJDUMP)
  for file in "$@"; do
    sections=$("$objdump" -h "$file")
    [[ $sections != *' .debug_'* ]] || fail "$(basename "$file") has debug sections"
    [[ $sections == *' .gnu_debuglink'* ]] || fail "$(basename "$file") has no debug link"
  done
}

# validate DIR MODULE COMMAND...: the packaged validator (COMMAND) on the
# packaged MODULE, with this module's own promises; it must pass every check.
validate() {
  local dir=$1 module=$2 report
  shift 2
  report=$(cd "$dir" && "$@" --expect sepia "$module" 2>&1) ||
    fail "the packaged validator fails the packaged module:"$'\n'"$report"
  echo "  sepia-validate: $(tail -n 1 <<<"$report")"
}

# finish DIR: dates every file, writes DIR/SHA256SUMS and checks it.
finish() {
  (cd "$1" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
     xargs -d '\n' sha256sum >SHA256SUMS && sha256sum --quiet -c SHA256SUMS)
  find "$1" -exec touch -h -d "@$epoch" {} +
}

tarball() {  # tarball DIR ARCHIVE: DIR's folder into a .tar.gz
  tar -C "$(dirname "$1")" --sort=name --mtime="@$epoch" --owner=0 --group=0 \
      --numeric-owner -cf - "$(basename "$1")" | gzip -9n >"$2"
}

zipfile() {  # zipfile DIR ARCHIVE: DIR's folder into a .zip
  (cd "$(dirname "$1")" && find "$(basename "$1")" | LC_ALL=C sort |
     zip -q -X -9 "$2" -@)
}

crlf() {  # crlf SOURCE DEST: a text with Windows line ends
  sed 's/\r*$/\r/' "$1" >"$2"
}

linux_package() {
  local name=sepia-$version-linux-x86_64 pkg
  pkg=$work/$name
  echo "dist: $name.tar.gz"
  cmake --install "$root/build/native" --prefix "$pkg" >/dev/null
  # The texts at the top of the package, as in the Windows ones.
  mv "$pkg"/share/doc/sepia/* "$pkg/"
  rmdir "$pkg/share/doc/sepia" "$pkg/share/doc"
  local binaries
  # The ELF programs and shared objects (not the library's static archive,
  # CMake package files or Python source).
  mapfile -t binaries < <(find "$pkg/bin" "$pkg/lib" -type f -exec sh -c \
    'for f; do [ "$(head -c 4 "$f")" = "$(printf "\177ELF")" ] && echo "$f"; done' sh {} + |
    LC_ALL=C sort)
  "$root/scripts/third_party_notices.py" linux "${binaries[@]}" >"$pkg/THIRD-PARTY-NOTICES.txt"
  "$root/scripts/package_readme.py" "$root/doc/README.txt" LICENSE linux "$pkg" \
    "${binaries[@]}" >"$pkg/README.txt"
  split_debug native "$work/$name-debug" "${binaries[@]}"
  no_debug_sections native "${binaries[@]}"
  find "$pkg/lib" -name '*.a' -exec strip --strip-debug {} +
  [ "$("$pkg/bin/sepia" --version)" = "sepia $version" ] || fail "the packaged sepia is not $version"
  validate "$pkg" "$pkg/lib/sepia/Sepia.so" "$pkg/bin/sepia-validate"
  # The GIMP plug-in and the GEGL operation, in GIMP's and GEGL's folders.
  for editor in "$(cache native SEPIA_GIMP_PLUGINDIR)/plug-ins/sepia-tone/sepia-tone" \
                "$(cache native SEPIA_GEGL_MODULEDIR)/sepia-tone.so"; do
    [ -f "$pkg/$editor" ] || fail "the package lacks $editor"
  done
  finish "$pkg"
  finish "$work/$name-debug"
  tarball "$pkg" "$work/out/$name.tar.gz"
  tarball "$work/$name-debug" "$work/out/$name-debug.tar.gz"
}

windows_package() {
  local preset=$1 arch bits name stage pkg dll
  case $preset in
    win32) arch=i686 bits=32 ;;
    win64) arch=x86-64 bits=64 ;;
    *) fail "no package for preset $preset" ;;
  esac
  name=sepia-$version-$preset
  stage=$work/install-$preset
  pkg=$work/$name
  echo "dist: $name.zip"
  cmake --install "$root/build/$preset" --prefix "$stage" >/dev/null
  mkdir -p "$pkg/include"
  dll=$(find "$stage" -name Sepia.dll)
  [ -n "$dll" ] || fail "build/$preset installs no Sepia.dll"
  cp "$dll" "$pkg/"
  cp "$stage/bin/sepia-validate.exe" "$pkg/" || fail "build/$preset installs no sepia-validate.exe"
  cp -r "$stage/include/sepia" "$pkg/include/"
  crlf "$stage/share/doc/sepia/HOST-AUTHORS.txt" "$pkg/HOST-AUTHORS.txt"
  crlf "$stage/share/doc/sepia/LICENSE" "$pkg/LICENSE.txt"
  "$root/scripts/third_party_notices.py" windows $arch >"$work/notices.txt"
  crlf "$work/notices.txt" "$pkg/THIRD-PARTY-NOTICES.txt"

  local binaries
  mapfile -t binaries < <(find "$pkg" -maxdepth 1 -type f \( -name '*.dll' -o -name '*.exe' \) |
                          LC_ALL=C sort)
  "$root/scripts/package_readme.py" "$root/doc/README.txt" LICENSE.txt windows \
    "$pkg" "${binaries[@]}" >"$work/README.txt"
  crlf "$work/README.txt" "$pkg/README.txt"
  echo "  Sepia.dll as built: $(stat -c %s "$pkg/Sepia.dll") bytes"
  split_debug "$preset" "$work/$name-debug" "${binaries[@]}"
  no_debug_sections "$preset" "${binaries[@]}"
  echo "  Sepia.dll shipped: $(stat -c %s "$pkg/Sepia.dll") bytes"
  # What a host relies on survives the stripping: exports, imports, version.
  local exports
  mapfile -t exports < <(sed '1,/^EXPORTS/d; s/^[[:space:]]*//' "$root/build/$preset/plugin/Sepia.def")
  "$root/tests/plugin/module_exports_test.sh" dll "$pkg/Sepia.dll" \
    "$(cache "$preset" CMAKE_OBJDUMP)" "${exports[@]}" >/dev/null
  for binary in Sepia.dll sepia-validate.exe; do
    "$root/tests/plugin/version_resource_test.py" "$pkg/$binary" "$version" $bits \
      "$(grep -m1 '^Copyright' "$root/LICENSE")" >/dev/null
  done
  # The shipped validator passes the shipped DLL, under Wine of its width.
  validate "$pkg" "$pkg/Sepia.dll" "$root/scripts/wine-run.sh" "$pkg/sepia-validate.exe"
  finish "$pkg"
  finish "$work/$name-debug"
  zipfile "$pkg" "$work/out/$name.zip"
  zipfile "$work/$name-debug" "$work/out/$name-debug.zip"
}

for preset in "$@"; do
  case $preset in
    native) linux_package ;;
    *) windows_package "$preset" ;;
  esac
done

# Replace dist/ (or $SEPIA_DIST_DIR, where the tests put packages) only when
# every package is complete.
dist=${SEPIA_DIST_DIR:-$root/dist}
rm -rf "$dist"
mv "$work/out" "$dist"
(cd "$dist" && sha256sum -- * >SHA256SUMS)
echo "dist: wrote"
(cd "$dist" && stat -c "  ${SEPIA_DIST_DIR:-dist}/%n  %s bytes" -- *)
