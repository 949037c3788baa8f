#!/usr/bin/env bash
# Runs the dashboard tests in headless Chromium against a server binary.
# Usage: scripts/run-browser-tests.sh <path to veloran> [test file in tests/browser]
# Exits 77 (ctest's skip code) when no chromium is on PATH; installs the test's npm packages
# from the lock file when they are missing.
set -euo pipefail

binary="${1:?usage: $0 <server binary>}"
here="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"

if ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1; then
  echo "browser tests: no chromium on PATH, skipping"
  exit 77
fi

if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

exec node "$here/${2:-dashboard.test.mjs}" "$binary"
