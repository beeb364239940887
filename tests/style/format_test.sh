#!/usr/bin/env bash
# Fails when a C or C++ file of the project differs from what clang-format
# makes of it under the .clang-format files of the tree, naming the lines.
# Usage: format_test.sh CLANG_FORMAT SOURCE_DIR
set -euo pipefail
clang_format=$1
cd "$2"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o -type f \
                         \( -name '*.c' -o -name '*.cc' -o -name '*.h' \) -print)
fi
[ ${#files[@]} -gt 0 ] || { echo "no sources found under $2" >&2; exit 1; }
"$clang_format" --dry-run --Werror "${files[@]}"
echo "${#files[@]} files keep the layout"
