#!/usr/bin/env bash
# Runs every benchmark binary of the build and the HTTP load script.
set -euo pipefail
build=${1:-build}
for b in $(find "$build/bench" -type f -executable -name '*_bench' | sort); do
  echo "### $b"
  "$b" --benchmark_min_time=0.2
done
bash bench/load_http.sh "$build"
# Polling routes against nginx, memory around a burst, and the write path (needs nginx).
if command -v nginx >/dev/null; then
  python3 bench/write_path_load.py "$build/bench/write-fixture" "$build/veloran"
fi
