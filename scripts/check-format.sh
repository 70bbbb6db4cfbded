#!/usr/bin/env bash
# Checks that every C++ source and header of the repository is laid out as .clang-format says,
# and lists those that are not; with --fix, lays them out so.
#
#     scripts/check-format.sh [--fix]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
mapfile -t files < <(find . -path ./build -prune -o -path ./python/build -prune -o \
    \( -name '*.cpp' -o -name '*.h' \) -type f -print | sort)
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
unformatted=()
for file in "${files[@]}"; do
    if ! clang-format --dry-run -Werror "$file" >/dev/null 2>&1; then
        unformatted+=("$file")
    fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
    printf '%s\n' "${unformatted[@]}" >&2
    echo "check-format: ${#unformatted[@]} files are not laid out as .clang-format says;" \
        "scripts/check-format.sh --fix lays them out" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files laid out as .clang-format says"
