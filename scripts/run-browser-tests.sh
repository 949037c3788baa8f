#!/usr/bin/env bash
# Runs the dashboard's browser scenario files (tests/browser/*.test.mjs) in headless Chromium
# against a server binary, all files at once, each running its tests concurrently.
# Usage: scripts/run-browser-tests.sh <path to veloran> [output directory for screenshots]
# Exits 77 (ctest's skip code) when no chromium is on PATH. The npm packages come from
# scripts/setup.sh; this script installs nothing.
set -euo pipefail

binary="${1:?usage: $0 <server binary> [output dir]}"
here="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
export BROWSER_OUTPUT_DIR="${2:-$(dirname "$binary")/browser-output}"

if ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1; then
  echo "browser tests: no chromium on PATH, skipping"
  exit 77
fi
if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
  echo "browser tests: playwright-core is not installed; run scripts/setup.sh first" >&2
  exit 1
fi

# At most four Chromium instances at once across all scenario files: each test takes one of
# the slots in a directory shared by the files; the files' tests run concurrently otherwise.
files=("$here"/*.test.mjs)
export BROWSER_SLOTS=4 BROWSER_CONCURRENCY=8
BROWSER_SLOTS_DIR="$(mktemp -d)"
export BROWSER_SLOTS_DIR
trap 'rm -rf "$BROWSER_SLOTS_DIR"' EXIT
export VELORAN_BIN="$binary"

pids=()
for f in "${files[@]}"; do
  node "$f" "$binary" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  rc=0
  wait "$pid" || rc=$?
  # A file that skips (77) does not fail the run; any other failure does.
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then status=$rc; fi
done
exit $status
