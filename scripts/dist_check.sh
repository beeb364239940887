#!/usr/bin/env bash
# make dist-check: the release packages build bit for bit the same wherever
# the sources are checked out and whenever they are built. Clones the
# committed HEAD twice, at two paths of different lengths, runs `make dist`
# in each, one after the other, and compares the SHA-256 of every archive.
# For an archive that differs it names the files inside that differ; it also
# fails when any file of any archive holds the path of its clone.
#   scripts/dist_check.sh          (JOBS=N for the builds' parallelism)
# Uncommitted changes are not part of the check.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "dist-check: $*" >&2; exit 1; }

jobs=${JOBS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/sepia-dist-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
clones=("$work/a/sepia" "$work/a-second-clone-at-a-longer-path/sepia")

for clone in "${clones[@]}"; do
  echo "dist-check: make dist in $clone"
  git clone -q --no-local "$root" "$clone"
  if ! (cd "$clone" && make dist JOBS="$jobs") >"$clone.log" 2>&1; then
    tail -n 40 "$clone.log" >&2
    fail "make dist failed in $clone (log above)"
  fi
done

# unpack ARCHIVE DIR: a .tar.gz or .zip into DIR.
unpack() {
  mkdir -p "$2"
  case $1 in
    *.tar.gz) tar -xzf "$1" -C "$2" ;;
    *.zip) /usr/bin/python3 -m zipfile -e "$1" "$2" ;;
  esac
}

# members DIR: the SHA-256 of every file under DIR, by path.
members() {
  (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum)
}

first=${clones[0]}/dist second=${clones[1]}/dist
names=$(cd "$first" && ls)
[ "$names" = "$(cd "$second" && ls)" ] || fail "the two builds made different archives"
status=0
for name in $names; do
  [ "$name" != SHA256SUMS ] || continue
  a=$(sha256sum <"$first/$name") b=$(sha256sum <"$second/$name")
  if [ "$a" = "$b" ]; then
    echo "  same      $name  ${a%% *}"
    continue
  fi
  echo "  DIFFERENT $name"
  unpack "$first/$name" "$work/unpacked/1/$name"
  unpack "$second/$name" "$work/unpacked/2/$name"
  diff <(members "$work/unpacked/1/$name") <(members "$work/unpacked/2/$name") |
    sed -n 's/^[<>] [0-9a-f]*  /    differs: /p' | sort -u || true
  status=1
done

# No file of a package holds the path it was built at.
for i in 0 1; do
  clone=${clones[$i]}
  for archive in "$clone"/dist/*.tar.gz "$clone"/dist/*.zip; do
    unpack "$archive" "$work/paths/$i/$(basename "$archive")"
  done
  held=$(grep -rlF "$clone" "$work/paths/$i" || true)
  if [ -n "$held" ]; then
    echo "  files that hold the path $clone:"
    sed "s|^$work/paths/$i/|    |" <<<"$held"
    status=1
  fi
done
[ $status -eq 0 ] || fail "the packages are not reproducible"
echo "dist-check: every archive is the same from both clones"
