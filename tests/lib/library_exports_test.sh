#!/usr/bin/env bash
# Checks that libsepia.so exports exactly its six sepia_ functions, each
# versioned SEPIA_1.0, and is named by its major version; and that libsepia.a
# gives a program linking it the same functions and none of the engine's test
# hooks.
#   library_exports_test.sh LIBRARY ARCHIVE NM READELF
set -euo pipefail
library=$1 archive=$2 nm=$3 readelf=$4
functions=$'sepia_label_list\nsepia_preset_count\nsepia_preset_label\nsepia_status_text\nsepia_tone\nsepia_version'
fail() { echo "FAIL: $*" >&2; exit 1; }

got=$("$nm" -D --defined-only "$library" | awk '$2 != "A" {print $3}' | sort)
[ "$got" = "$(sed 's/$/@@SEPIA_1.0/' <<<"$functions")" ] || fail "libsepia.so exports:"$'\n'"$got"
"$readelf" -V "$library" | grep -q 'Name: SEPIA_1.0' || fail "no version node SEPIA_1.0"
soname=$("$readelf" -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libsepia.so.1 ] || fail "soname '$soname'"

archive_globals=$("$nm" -g --defined-only "$archive" | awk 'NF == 3 {print $3}' | sort -u)
for f in $functions; do
  grep -qx "$f" <<<"$archive_globals" || fail "libsepia.a does not define $f"
done
if grep -i 'ForTesting' <<<"$archive_globals"; then fail "libsepia.a exports test hooks"; fi
echo "libsepia.so.1 exports exactly the six sepia_ functions at SEPIA_1.0; libsepia.a no test hooks"
