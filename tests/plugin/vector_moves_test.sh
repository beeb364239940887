#!/usr/bin/env bash
# Checks that 64-bit Sepia.dll holds no aligned 32- or 64-byte vector move:
# 64-bit MinGW GCC may place such a spill on a stack that Windows aligns to
# 16 bytes only (GCC bug 54412), where it faults.
#   vector_moves_test.sh MODULE OBJDUMP
set -euo pipefail
module=$1 objdump=$2
aligned=$("$objdump" -d --no-show-raw-insn "$module" |
          grep -E '[[:space:]]vmov(aps|apd|dqa|dqa32|dqa64)[[:space:]].*%[yz]mm' || true)
if [ -n "$aligned" ]; then
  echo "FAIL: aligned wide vector moves in $module:" >&2
  head -20 <<<"$aligned" >&2
  exit 1
fi
echo "$(basename "$module") has no aligned 32- or 64-byte vector move"
