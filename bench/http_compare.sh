#!/usr/bin/env bash
# The polled answers on the realistic fixture against nginx serving the same bytes from files
# (the static reference), and, when OLD_BUILD names another build directory, that build's
# server, all in one run: GET "/api/health", GET "/api/state" with a matching If-None-Match
# (304), with Accept-Encoding gzip, and plain, at 1, 16, 64 and 256 keep-alive connections
# (wrk). Servers run pinned to SERVER_CPUS, wrk to WRK_CPUS; the targets take turns within each
# of ROUNDS rounds, and each line gives the median with min-max of requests per second and of
# p99. Then context switches per request at 1 connection (all threads, from /proc).
#
#   bench/http_compare.sh [build] ; OLD_BUILD=/tmp/oldbuild DURATION=3s ROUNDS=3
#
# Bounded: every run lasts DURATION (default 3s); everything listens on 127.0.0.1 and is
# stopped at the end.
set -euo pipefail
build=${1:-build}
old=${OLD_BUILD:-}
duration=${DURATION:-3s}
rounds=${ROUNDS:-3}
conns_list=${CONNS:-1 16 64 256}
answers=${ANSWERS:-health 304 gzip plain}
server_cpus=${SERVER_CPUS:-0-3}
wrk_cpus=${WRK_CPUS:-4-6}
dir=$(mktemp -d)
# nginx's workers (another user when started as root) read the files below it.
chmod 755 "$dir"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_up() {
  for _ in $(seq 150); do curl -sf "http://127.0.0.1:$1$2" >/dev/null && return 0; sleep 0.1; done
  echo "no answer on port $1" >&2
  return 1
}
# Voluntary plus involuntary context switches of every thread of a process and its children.
ctxt() {
  local p all=$1
  for p in $(pgrep -P "$1" || true); do all="$all $p"; done
  for p in $all; do cat /proc/"$p"/task/*/status 2>/dev/null; done |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {n += $2} END {print n}'
}

"$build/bench/write-fixture" "$dir/store.json"

declare -A port_of pid_of
start_veloran() {
  local bin=$1 name=$2
  mkdir -p "$dir/$name/data"
  cp "$dir/store.json" "$dir/$name/data/store.json"
  local port
  port=$(free_port)
  ORVANE_ADDR=127.0.0.1:$port ORVANE_DATA=$dir/$name/data/store.json \
    ORVANE_RAG_DATA=$dir/$name/data/rag.json ORVANE_DEBUG_DIR=$dir/$name/data/debug \
    OLLAMA_URL=http://127.0.0.1:9 HOME_AUTOMATION_INTERVAL=0 TASK_SCOUT_INTERVAL=0 \
    KANBAN_AI_INTERVAL=0 taskset -c "$server_cpus" "$bin" 2>"$dir/$name/server.log" &
  pid_of[$name]=$!
  pids+=("$!")
  port_of[$name]=$port
  wait_up "$port" /api/health
}

start_nginx() {
  local port
  port=$(free_port)
  mkdir -p "$dir/nginx/api"
  chmod 755 "$dir/nginx" "$dir/nginx/api"
  curl -s "http://127.0.0.1:$1/api/state" >"$dir/nginx/api/state"
  curl -s "http://127.0.0.1:$1/api/health" >"$dir/nginx/api/health"
  gzip -k -6 "$dir/nginx/api/state"
  cat >"$dir/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes ${NGINX_WORKERS:-4};
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 10000000;
  gzip_static on;
  default_type "application/json; charset=utf-8";
  client_body_temp_path $dir/nginx;
  proxy_temp_path $dir/nginx;
  fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx;
  scgi_temp_path $dir/nginx;
  server {
    listen 127.0.0.1:$port;
    root $dir/nginx;
  }
}
CONF
  taskset -c "$server_cpus" nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" &
  pid_of[nginx]=$!
  pids+=("$!")
  port_of[nginx]=$port
  wait_up "$port" /api/state
}

start_veloran "$build/veloran" new
echo "state answer: $(curl -s "http://127.0.0.1:${port_of[new]}/api/state" | wc -c) bytes"
start_nginx "${port_of[new]}"
targets="nginx new"
if [ -n "$old" ]; then
  start_veloran "$old/veloran" old
  targets="nginx old new"
fi

# The tag a server gives the plain state answer, for its 304 run.
etag_of() {
  curl -si "http://127.0.0.1:$1/api/state" | awk 'tolower($1) == "etag:" {print $2}' | tr -d '\r'
}
declare -A tag_of
for t in $targets; do tag_of[$t]=$(etag_of "${port_of[$t]}"); done

# One wrk run; prints "rps p99_ms requests".
run() {
  local target=$1 answer=$2 conns=$3 port=${port_of[$1]}
  local path=/api/state
  local -a hdr=()
  case $answer in
    health) path=/api/health ;;
    304) hdr=(-H "If-None-Match: ${tag_of[$target]}") ;;
    gzip) hdr=(-H "Accept-Encoding: gzip") ;;
  esac
  local out
  out=$(taskset -c "$wrk_cpus" wrk -t "$((conns < 3 ? conns : 3))" -c "$conns" -d "$duration" \
    --latency "${hdr[@]}" "http://127.0.0.1:$port$path")
  awk '/Requests\/sec/ {rps = $2}
       $1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+/, "", v);
                    p99 = u == "us" ? v / 1000 : u == "s" ? v * 1000 : v}
       /requests in/ {n = $1}
       END {printf "%s %.3f %s\n", rps, p99, n}' <<<"$out"
}

results=$dir/results
: >"$results"
for round in $(seq "$rounds"); do
  for answer in $answers; do
    for conns in $conns_list; do
      for t in $targets; do
        read -r rps p99 n < <(run "$t" "$answer" "$conns")
        echo "$answer $conns $t $rps $p99" >>"$results"
      done
    done
  done
done

# Median and min-max per answer, connection count and target; ratios against nginx's medians.
python3 - "$results" <<'PY'
import statistics, sys, collections
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    answer, conns, target, rps, p99 = line.split()
    runs[(answer, int(conns), target)].append((float(rps), float(p99)))
keys = sorted({(a, c) for a, c, _ in runs}, key=lambda k: (["health", "304", "gzip", "plain"].index(k[0]), k[1]))
targets = sorted({t for _, _, t in runs}, key=lambda t: ["nginx", "old", "new"].index(t))
print(f"{'answer':7} {'conns':>5} {'target':6} {'rps median (min-max)':>28} {'p99 ms median (min-max)':>28} {'rps/nginx':>9} {'p99/nginx':>9}")
for a, c in keys:
    ref = runs.get((a, c, "nginx"))
    for t in targets:
        r = runs[(a, c, t)]
        rps = [x[0] for x in r]; p99 = [x[1] for x in r]
        line = f"{a:7} {c:5} {t:6} {statistics.median(rps):12.0f} ({min(rps):.0f}-{max(rps):.0f})".ljust(50)
        line += f" {statistics.median(p99):10.2f} ({min(p99):.2f}-{max(p99):.2f})".ljust(30)
        if ref and t != "nginx":
            line += f" {statistics.median(rps) / statistics.median([x[0] for x in ref]):8.2f}x"
            line += f" {statistics.median(p99) / statistics.median([x[1] for x in ref]):8.2f}x"
        print(line)
PY

# Context switches per request at one connection, health and 304.
for answer in health 304; do
  for t in $targets; do
    pid=${pid_of[$t]}
    before=$(ctxt "$pid")
    read -r rps p99 n < <(run "$t" "$answer" 1)
    after=$(ctxt "$pid")
    python3 -c "print(f'context switches per request, $answer at 1 connection, $t: {($after - $before) / max($n, 1):.2f}')"
  done
done
