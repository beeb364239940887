#!/usr/bin/env bash
# Checks that libsepia.so exports exactly its six sepia_ functions and is
# named by its major version.
#   library_exports_test.sh LIBRARY NM READELF
set -euo pipefail
library=$1 nm=$2 readelf=$3
want=$'sepia_label_list\nsepia_preset_count\nsepia_preset_label\nsepia_status_text\nsepia_tone\nsepia_version'
fail() { echo "FAIL: $*" >&2; exit 1; }

got=$("$nm" -D --defined-only "$library" | awk '{print $3}' | sort)
[ "$got" = "$want" ] || fail "libsepia.so exports:"$'\n'"$got"
soname=$("$readelf" -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libsepia.so.1 ] || fail "soname '$soname'"
echo "libsepia.so.1 exports exactly the six sepia_ functions"
