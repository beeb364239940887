#!/usr/bin/env bash
# Runs the plugin_host command with bad arguments, sizes and paths: each
# must give one line on standard error, nothing on standard output, exit
# status 2 (usage) or 1 (anything else), and leave no output file. Then one
# good conversion.
#   plugin_host_errors_test.sh EMULATOR PLUGIN_HOST MODULE
# EMULATOR is empty for a native build, the Wine runner otherwise.
set -uo pipefail
emulator=$1 host=$2 module=$3
run() { if [ -n "$emulator" ]; then "$emulator" "$host" "$@"; else "$host" "$@"; fi; }

work=$(mktemp -d "$PWD/plugin_host_errors.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# White and grey 128, fourth bytes 0x11 and 0x22; Sepia 1 gives (255, 255,
# 238) and (172, 153, 119).
printf '\xff\xff\xff\x11\x80\x80\x80\x22' > good.bgra
printf '\xff\xff\xff\x11\x80\x80\x80' > short.bgra
: > empty.bgra
cp good.bgra notmodule.dll
mkdir folder

failures=0
# status | case | arguments
cases=(
  "2|no arguments|"
  "2|three arguments|M 0 2"
  "1|missing module|missing.dll"
  "1|not a module|notmodule.dll"
  "1|not a module, converting|notmodule.dll 0 2 1 good.bgra out.bgra"
  "2|preset not a number|M x 2 1 good.bgra out.bgra"
  "2|empty preset|M '' 2 1 good.bgra out.bgra"
  "2|width with a unit|M 0 2px 1 good.bgra out.bgra"
  "2|negative height|M 0 2 -1 good.bgra out.bgra"
  "2|width past 32 bits|M 0 4294967298 1 good.bgra out.bgra"
  "2|height past 64 bits|M 0 1 99999999999999999999 good.bgra out.bgra"
  "1|preset past the last|M 11 2 1 good.bgra out.bgra"
  "1|preset before the first|M -1 2 1 good.bgra out.bgra"
  "1|file too short|M 0 2 1 short.bgra out.bgra"
  "1|file too long|M 0 1 1 good.bgra out.bgra"
  "1|4 x width x height past 4 GiB, empty file|M 0 65536 16384 empty.bgra out.bgra"
  "1|largest size, empty file|M 0 2147483647 2147483647 empty.bgra out.bgra"
  "1|missing input|M 0 2 1 missing.bgra out.bgra"
  "1|input a folder|M 0 2 1 folder out.bgra"
  "1|output in a missing folder|M 0 2 1 good.bgra missing/out.bgra"
  "1|output a folder|M 0 2 1 good.bgra folder"
)
for c in "${cases[@]}"; do
  IFS='|' read -r want name line <<<"$c"
  eval "args=($line)"
  for i in "${!args[@]}"; do [ "${args[$i]}" = M ] && args[$i]=$module; done
  run "${args[@]}" >stdout 2>stderr
  status=$?
  lines=$(tr -d '\r' <stderr | wc -l)
  if [ "$status" != "$want" ] || [ "$lines" != 1 ] || [ -s stdout ] ||
     ! grep -q '^plugin_host: ' stderr || [ -e out.bgra ] ||
     [ -n "$(find . -name '*.part')$(ls -A folder)" ]; then
    echo "FAIL: $name: exit status $status (want $want), $lines lines on stderr:" >&2
    sed 's/^/  /' stderr stdout >&2
    failures=$((failures + 1))
  else
    echo "ok: $name: $(tr -d '\r' <stderr)"
  fi
done

run "$module" 0 2 1 good.bgra out.bgra
status=$?
want=$(printf '\xee\xff\xff\x11\x77\x99\xac\x22' | od -An -tx1)
got=$(od -An -tx1 out.bgra 2>/dev/null)
if [ "$status" != 0 ] || [ "$got" != "$want" ]; then
  echo "FAIL: good conversion: exit status $status, bytes $got" >&2
  failures=$((failures + 1))
else
  echo "ok: good conversion"
fi
# An image of no pixels is no error.
run "$module" 0 0 5 empty.bgra none.bgra
status=$?
if [ "$status" != 0 ] || [ ! -f none.bgra ] || [ -s none.bgra ]; then
  echo "FAIL: empty image: exit status $status" >&2
  failures=$((failures + 1))
else
  echo "ok: empty image"
fi
[ "$failures" = 0 ] || { echo "$failures cases failed" >&2; exit 1; }
