#!/usr/bin/env bash
# Load test of the polling routes with wrk against the real server on the realistic fixture:
# GET /api/state and GET /api/health with 1 and 16 connections. Bounded: each run lasts
# DURATION (default 10s). Prints requests per second and the latency distribution (p99).
set -euo pipefail
build=${1:-build}
duration=${DURATION:-10s}
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -p "$dir/data"
"$build/bench/write-fixture" "$dir/data/store.json"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ORVANE_ADDR=127.0.0.1:$port ORVANE_DATA=$dir/data/store.json ORVANE_RAG_DATA=$dir/data/rag.json \
  ORVANE_DEBUG_DIR=$dir/data/debug OLLAMA_URL=http://127.0.0.1:9 HOME_AUTOMATION_INTERVAL=0 \
  TASK_SCOUT_INTERVAL=0 KANBAN_AI_INTERVAL=0 "$build/veloran" 2>"$dir/server.log" &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.1; done
echo "state answer: $(curl -s "http://127.0.0.1:$port/api/state" | wc -c) bytes"
for path in /api/state /api/health; do
  for conns in 1 16; do
    echo "== GET $path, $conns connection(s), $duration"
    wrk -t "$(( conns < 4 ? conns : 4 ))" -c "$conns" -d "$duration" --latency "http://127.0.0.1:$port$path" \
      | grep -E 'Requests/sec|Latency|50%|90%|99%'
  done
done
