#!/usr/bin/env bash
# Runs every benchmark binary of the build and the HTTP load script.
set -euo pipefail
build=${1:-build}
for b in $(find "$build/bench" -type f -executable -name '*_bench' | sort); do
  echo "### $b"
  "$b" --benchmark_min_time=0.2
done
bash bench/load_http.sh "$build"
# The dashboard's polls: bytes and time per poll on the server, main-thread time in the page.
node bench/dashboard_poll.mjs "$build/veloran"
if command -v chromium >/dev/null 2>&1; then node bench/dashboard_page.mjs "$build/veloran"; fi
# Polling routes against nginx, memory around a burst, and the write path (needs nginx).
if command -v nginx >/dev/null; then
  python3 bench/write_path_load.py "$build/bench/write-fixture" "$build/veloran"
fi
