#!/usr/bin/env bash
# Runs a Windows program under Wine with a private prefix inside the build
# folder, quietly and without the Mono and Gecko installers. The program's
# PE header picks the width: a 32-bit program runs under 32-bit Wine with
# build/win32/wineprefix, a 64-bit one under 64-bit Wine (Debian installs it
# as /usr/lib/wine/wine64) with build/win64/wineprefix.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# The machine field of the PE header, whose offset is at byte 60.
machine=
if [ -f "${1:-}" ]; then
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  [ -n "$pe" ] && machine=$(od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' ')
fi
if [ "$machine" = 8664 ]; then
  export WINEPREFIX="${WINEPREFIX:-$here/build/win64/wineprefix}"
  export WINEARCH=win64
  wine=/usr/lib/wine/wine64
else
  export WINEPREFIX="${WINEPREFIX:-$here/build/win32/wineprefix}"
  export WINEARCH=win32
  wine=wine
fi
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # One process at a time creates the prefix.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  [ -f "$WINEPREFIX/system.reg" ] || { "$wine" wineboot -i >/dev/null 2>&1 || true; wineserver -w; }
  flock -u 9
fi
exec "$wine" "$@"
