#!/usr/bin/env bash
# Opens the sepia-tone dialog in GIMP on data/coffee.png under a private X
# server (Xvfb) and writes a screenshot of it:
#   scripts/gimp-screenshot.sh [OUTPUT.png]     (default doc/gimp-sepia-tone.png)
# Uses the plug-in of build/native and a private GIMP profile beside it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/doc/gimp-sepia-tone.png}")
plugins=$root/build/native/editors/gimp/plug-ins
[ -x "$plugins/sepia-tone/sepia-tone" ] || { echo "gimp-screenshot: build the native preset first" >&2; exit 1; }

work=$(mktemp -d "$root/build/native/gimp-screenshot.XXXXXX")
xvfb_pid= gimp_pid=
cleanup() {
  [ -z "$gimp_pid" ] || kill "$gimp_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A free display: Xvfb writes the number it took.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "gimp-screenshot: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")

mkdir -p "$work/profile"
printf '(plug-in-path "%s:${gimp_plug_in_dir}/plug-ins")\n' "$plugins" >"$work/profile/gimprc"
photo=$root/data/coffee.png
GIMP2_DIRECTORY=$work/profile gimp-2.10 -d -f -s -b "
  (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"$photo\" \"$photo\")))
         (drawable (car (gimp-image-get-active-drawable image))))
    (gimp-display-new image)
    (plug-in-sepia-tone RUN-INTERACTIVE image drawable 0 100))" >"$work/gimp.log" 2>&1 &
gimp_pid=$!

window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Sepia Tone$' | head -n 1) ||
  { echo "gimp-screenshot: the dialog did not open" >&2; cat "$work/gimp.log" >&2; exit 1; }
sleep 3  # the preview renders
import -window "$window" "$out"
echo "gimp-screenshot: wrote $out"
