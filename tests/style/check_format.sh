#!/usr/bin/env bash
# Fails, naming each file and line, when a C++ file of the tree is not laid
# out as the root .clang-format says. Usage: check_format.sh CLANG_FORMAT
# (run from the source tree's root).
set -euo pipefail
clang_format="${1:-clang-format}"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
else
  mapfile -t files < <(find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi
[ ${#files[@]} -gt 0 ] || { echo "no C++ files found"; exit 1; }
"$clang_format" --dry-run -Werror --style=file "${files[@]}"
echo "${#files[@]} files laid out as .clang-format says"
