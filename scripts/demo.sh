#!/usr/bin/env bash
# The main job: a contact sheet of the sample photograph and the photograph
# in one sepia and one cyanotype tone, then the same conversions through the
# 32-bit and the 64-bit Sepia.dll under Wine, checked byte for byte against
# the native tool. Expects the native, win32 and win64 builds done (make demo
# does them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sepia=$root/build/native/sepia
photo=$root/data/coffee.png
out=$root/out

mkdir -p "$out"
"$sepia" --contact-sheet "$out/contact-sheet.png" "$photo"
"$sepia" --preset "Sepia 1" "$photo" -o "$out/coffee-sepia-1.png"
"$sepia" --preset "Cyanotype 2" "$photo" -o "$out/coffee-cyanotype-2.png"

# The host command converts raw pixels (blue, green, red, fourth byte) of a
# given size; the photograph is a PNG, whose IHDR holds the size.
read -r width height < <(od -An -tu1 -j16 -N8 "$photo" |
  awk '{ print ($1*2^24 + $2*2^16 + $3*2^8 + $4), ($5*2^24 + $6*2^16 + $7*2^8 + $8) }')
work=$(mktemp -d "$out/.demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
"$sepia" --no-tone "$photo" -o photo.bgra
for preset in 0 7; do
  "$sepia" --preset $preset "$photo" -o native.bgra
  for build in win32 win64; do
    rm -f dll.bgra
    "$root/scripts/wine-run.sh" "$root/build/$build/host/plugin_host.exe" \
      "$root/build/$build/Sepia.dll" $preset "$width" "$height" photo.bgra dll.bgra
    if ! cmp -s native.bgra dll.bgra; then
      echo "demo: preset $preset: $build Sepia.dll under Wine differs from the native tool" >&2
      exit 1
    fi
    echo "demo: preset $preset: $build Sepia.dll under Wine gives the native tool's bytes" \
      "($width x $height pixels, $(stat -c %s native.bgra) bytes)"
  done
done

echo "demo: wrote"
for file in contact-sheet.png coffee-sepia-1.png coffee-cyanotype-2.png; do
  echo "  $out/$file"
done
