#!/usr/bin/env bash
# Formats the C and C++ sources with the repository's .clang-format: `scripts/format.sh` rewrites
# them, `scripts/format.sh --check` only names the files that differ and fails when there are any.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$clang_format" ]; then
    echo "clang-format is missing (Debian: clang-format-14)" >&2
    exit 2
fi

files=()
while IFS= read -r f; do
    [ -f "$f" ] && files+=("$f")
done < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h')

if [ "${1:-}" = "--check" ]; then
    "$clang_format" --dry-run -Werror "${files[@]}"
else
    "$clang_format" -i "${files[@]}"
fi
