#!/usr/bin/env bash
# Checks the dependency direction of the libraries in src/: every `#include "<lib>/..."` in
# src/<dir>/ must name <dir> itself or a library <dir> may depend on (the table below). The
# build enforces the same through the include interfaces (a header of a library that is not
# linked is not found); this check also catches a link that goes the wrong way.
# Usage: check-layering.sh [tree]. Exit status 1 lists every violation.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# What each library may include besides itself. Layers, lowest first:
#   core | store, trace, http | llm, text, documents, rag, voice, reminders | tools |
#   agent, automation, backup | app
declare -A allowed=(
  [core]=""
  [store]="core"
  [trace]="core store http"
  [http]="core"
  [llm]="core http"
  [text]="core store"
  [documents]="core"
  [rag]="core store trace http llm text documents"
  [voice]="core store trace"
  [reminders]="core store trace http"
  [calendar]="core store http"
  [tools]="core store trace http llm text documents rag voice"
  [automation]="core store trace http llm text documents rag voice tools"
  [agent]="core store trace http llm text documents rag voice tools automation"
  [backup]="core store rag"
  [ui]=""
  [app]="core store trace http llm text documents rag voice reminders calendar tools automation agent backup ui"
)

status=0
for dir in src/*/; do
  lib=$(basename "$dir")
  [ -f "$dir/CMakeLists.txt" ] || continue
  if [ -z "${allowed[$lib]+set}" ]; then
    echo "layering: src/$lib is not in the table of scripts/check-layering.sh" >&2
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$text")
    [ "$target" = "$lib" ] && continue
    [ -d "src/$target" ] || continue  # not a library header (a system or generated path)
    if [[ " ${allowed[$lib]} " != *" $target "* ]]; then
      echo "layering: $file:$line: $lib must not include $target ($text)" >&2
      status=1
    fi
  done < <(grep -rnE '^\s*#\s*include "[^/"]+/' "$dir" --include='*.h' --include='*.cpp' || true)
done

# No global include path that would let every target see all of src/.
if grep -rnE 'include_directories\([^)]*(CMAKE_SOURCE_DIR\}/src|CMAKE_SOURCE_DIR\})\s*\)' \
    CMakeLists.txt src tests bench tools --include=CMakeLists.txt; then
  echo "layering: a global include of src/ or of the source root (use orvane_library)" >&2
  status=1
fi
exit $status
