#!/usr/bin/env bash
# Checks what the built module exports and, for Sepia.dll, what it imports.
#   module_exports_test.sh so|dll MODULE TOOL EXPORT...
# TOOL is nm for Sepia.so and the MinGW objdump for Sepia.dll; EXPORT... are
# the names the module must export, and no others.
set -euo pipefail
kind=$1 module=$2 tool=$3
shift 3
want=$(printf '%s\n' "$@" | sort)
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$kind" = so ]; then
  got=$("$tool" -D --defined-only "$module" | awk '{print $3}' | sort)
  [ "$got" = "$want" ] || fail "Sepia.so exports:"$'\n'"$got"
  echo "Sepia.so exports exactly" $want
  exit 0
fi

dump=$("$tool" -p "$module")
name=$(sed -n 's/^Name[[:space:]]\+[0-9a-f]\+[[:space:]]\+//p' <<<"$dump")
[ "$name" = "Sepia.dll" ] || fail "export table names '$name'"
got=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
      sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]\+\][[:space:]]\+//p' | sort)
[ "$got" = "$want" ] || fail "Sepia.dll exports:"$'\n'"$got"
# Only DLLs that every Windows system has: no runtime DLLs beside the module.
imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$dump" |
          tr '[:upper:]' '[:lower:]' | sort -u)
for dll in $imports; do
  case "$dll" in
    kernel32.dll | msvcrt.dll) ;;
    *) fail "Sepia.dll imports $dll" ;;
  esac
done
echo "Sepia.dll is named Sepia.dll, exports exactly" $want", imports:" $imports
