#!/usr/bin/env bash
# Installs the Debian packages the build, the server and the tests need.
# Idempotent: only missing packages are installed, so a second run is quick.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make tzdata ca-certificates ccache
  libcpp-httplib-dev nlohmann-json3-dev libhowardhinnant-date-dev libre2-dev
  libzip-dev libexpat1-dev libssl-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # programs the server runs
  ffmpeg poppler-utils tesseract-ocr tesseract-ocr-deu tesseract-ocr-eng
  # tests, stand-ins and benchmarks
  espeak-ng wrk zip python3 chromium
)

# The browser tests' npm packages, from the lock file; again only when the installed driver is
# not the locked one.
browser_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
locked=$(node -p "require('$browser_dir/package-lock.json').packages['node_modules/playwright-core'].version")
installed=$(node -p "require('$browser_dir/node_modules/playwright-core/package.json').version" 2>/dev/null || true)
if [ "$locked" != "$installed" ]; then
  echo "setup: installing the browser tests' npm packages (playwright-core $locked)"
  (cd "$browser_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
