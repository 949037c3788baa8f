#!/usr/bin/env bash
# One upload of a 1 MB text end to end: the real server, the fake LLM server's embeddings,
# extraction, chunking, embedding in batches of 16 and the index save. Runs RUNS uploads
# (default 5) into a fresh data directory each and prints each wall time.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-5}
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$dir"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
fport=$(free_port)
"$build/fake-ollama" --port "$fport" --models llama3.2:3b,nomic-embed-text:latest >/dev/null 2>&1 &
pids+=($!)
python3 - "$dir/brief.txt" <<'PY'
import sys
words = "Die Stadtwerke erhöhen den Abschlag ab März für Strom und Wasser. ".split()
out, i, size = [], 0, 0
while size < 1_000_000:
    w = words[i % len(words)]
    out.append(w); size += len(w.encode()) + 1; i += 1
open(sys.argv[1], "w").write(" ".join(out))
PY
for run in $(seq "$runs"); do
  port=$(free_port)
  rm -rf "$dir/data"
  ORVANE_ADDR=127.0.0.1:$port ORVANE_DATA=$dir/data/store.json ORVANE_RAG_DATA=$dir/data/rag.json \
    ORVANE_DEBUG_DIR=$dir/data/debug OLLAMA_URL=http://127.0.0.1:$fport HOME_AUTOMATION_INTERVAL=0 \
    "$build/veloran" 2>"$dir/server.log" &
  spid=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.05; done
  curl -s -o "$dir/answer.json" -w "upload $run: %{time_total}s\n" -F "file=@$dir/brief.txt" \
    "http://127.0.0.1:$port/api/documents"
  kill $spid; wait $spid 2>/dev/null || true
done
python3 -c "import json,sys; d=json.load(open('$dir/answer.json')); print('indexed', d['indexed'], d['indexError'])"
