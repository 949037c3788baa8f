#!/usr/bin/env bash
# GET /api/state on the realistic fixture at 1, 16, 64 and 256 connections (wrk, keep-alive),
# against this build's server, nginx serving the same bytes from a file (the static reference),
# and, when OLD_BUILD names another build directory, that build's server. Prints requests per
# second and p99 per run, and each server's resident memory before and after the bursts.
#
#   bench/http_compare.sh [build] ; OLD_BUILD=/tmp/oldbuild DURATION=10s NGINX_WORKERS=1
#
# Bounded: every run lasts DURATION (default 10s); everything listens on 127.0.0.1 and is
# stopped at the end.
set -euo pipefail
build=${1:-build}
old=${OLD_BUILD:-}
duration=${DURATION:-10s}
conns_list=${CONNS:-1 16 64 256}
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
wait_up() {
  for _ in $(seq 150); do curl -sf "http://127.0.0.1:$1$2" >/dev/null && return 0; sleep 0.1; done
  echo "no answer on port $1" >&2
  return 1
}

"$build/bench/write-fixture" "$dir/store.json"

# Starts a server binary on its own copy of the fixture; sets port and pid.
start_veloran() {
  local bin=$1 name=$2
  mkdir -p "$dir/$name/data"
  cp "$dir/store.json" "$dir/$name/data/store.json"
  port=$(free_port)
  ORVANE_ADDR=127.0.0.1:$port ORVANE_DATA=$dir/$name/data/store.json \
    ORVANE_RAG_DATA=$dir/$name/data/rag.json ORVANE_DEBUG_DIR=$dir/$name/data/debug \
    OLLAMA_URL=http://127.0.0.1:9 HOME_AUTOMATION_INTERVAL=0 TASK_SCOUT_INTERVAL=0 \
    KANBAN_AI_INTERVAL=0 "$bin" 2>"$dir/$name/server.log" &
  pid=$!
  pids+=("$pid")
  wait_up "$port" /api/health
}

start_nginx() {
  port=$(free_port)
  mkdir -p "$dir/nginx"
  curl -s "http://127.0.0.1:$1/api/state" >"$dir/nginx/state.json"
  cat >"$dir/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes ${NGINX_WORKERS:-1};
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 10000000;
  client_body_temp_path $dir/nginx;
  proxy_temp_path $dir/nginx;
  fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx;
  scgi_temp_path $dir/nginx;
  server {
    listen 127.0.0.1:$port;
    location = /api/state {
      default_type "application/json; charset=utf-8";
      alias $dir/nginx/state.json;
    }
  }
}
EOF
  nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" &
  pid=$!
  pids+=("$pid")
  wait_up "$port" /api/state
}

# One target through every connection count: a line per run, then memory.
measure() {
  local name=$1 port=$2 pid=$3
  local before
  before=$(rss_kb "$pid")
  for conns in $conns_list; do
    local out
    out=$(wrk -t "$((conns < 4 ? conns : 4))" -c "$conns" -d "$duration" --latency \
      "http://127.0.0.1:$port/api/state")
    local rps p99
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    printf '%-8s %4s conns  %10s req/s  p99 %s\n' "$name" "$conns" "$rps" "$p99"
  done
  printf '%-8s RSS before %s kB, after %s kB\n' "$name" "$before" "$(rss_kb "$pid")"
}

start_veloran "$build/veloran" new
new_port=$port new_pid=$pid
echo "state answer: $(curl -s "http://127.0.0.1:$new_port/api/state" | wc -c) bytes"
start_nginx "$new_port"
nginx_port=$port nginx_pid=$pid
if [ -n "$old" ]; then
  start_veloran "$old/veloran" old
  old_port=$port old_pid=$pid
fi

measure nginx "$nginx_port" "$nginx_pid"
measure new "$new_port" "$new_pid"
if [ -n "$old" ]; then measure old "$old_port" "$old_pid"; fi
