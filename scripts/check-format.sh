#!/usr/bin/env bash
# Checks that every C++ file of the tree is formatted as .clang-format says.
# Usage: check-format.sh [tree]. Lists the files that differ.
#
# MODE=report only lists them and succeeds; MODE=enforce fails when any file differs. The tree
# is formatted as a whole, so the default is enforce.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
MODE="${ORVANE_FORMAT_MODE:-enforce}"

formatter=$(command -v clang-format || command -v clang-format-14 || true)
if [ -z "$formatter" ]; then
  echo "format: clang-format not installed" >&2
  [ "$MODE" = enforce ] && exit 1
  exit 0
fi

differ=0
while IFS= read -r -d '' file; do
  if ! "$formatter" --style=file --dry-run -Werror "$file" >/dev/null 2>&1; then
    echo "format: $file differs from .clang-format" >&2
    differ=$((differ + 1))
  fi
done < <(find src tests tools bench -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if [ "$differ" -gt 0 ]; then
  echo "format: $differ file(s) differ (mode $MODE)" >&2
  [ "$MODE" = enforce ] && exit 1
fi
exit 0
