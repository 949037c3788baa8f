#!/usr/bin/env python3
"""Load test with idle keep-alive connections.

Holds IDLE (default 200) keep-alive connections open, each after one request, while CLIENTS
(default 16) threads hammer GET /api/state, GET /api/health and POST /api/tasks on their own
persistent connections for DURATION seconds (default 30). Checks afterwards that no request
failed and that every acknowledged task id is in the state file. Prints requests per second and
latency percentiles per route. Bounded: stops by itself after DURATION.

Usage: bench/keepalive_load.py <build dir>
"""
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from loopback import start_fixture_server

build = sys.argv[1] if len(sys.argv) > 1 else "build"
idle_count = int(os.environ.get("IDLE", "200"))
clients = int(os.environ.get("CLIENTS", "16"))
duration = float(os.environ.get("DURATION", "30"))

tmp = tempfile.mkdtemp(prefix="orvane-load-")
server, port = start_fixture_server(f"{build}/bench/write-fixture", f"{build}/veloran", tmp)
try:
    idle = []
    for _ in range(idle_count):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", "/api/health")
        c.getresponse().read()
        idle.append(c)  # stays open, idle, for the whole run

    lock = threading.Lock()
    latencies = {"GET /api/state": [], "GET /api/health": [], "POST /api/tasks": []}
    errors = []
    acknowledged = []
    stop_at = time.monotonic() + duration

    def worker(n):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        i = 0
        while time.monotonic() < stop_at:
            i += 1
            kind = ("POST /api/tasks" if i % 3 == 0 else
                    "GET /api/state" if i % 3 == 1 else "GET /api/health")
            method, path = kind.split(" ")
            body = json.dumps({"title": f"Last {n}-{i}"}) if method == "POST" else None
            started = time.monotonic()
            try:
                conn.request(method, path, body=body,
                             headers={"Content-Type": "application/json"} if body else {})
                res = conn.getresponse()
                data = res.read()
                took = time.monotonic() - started
                if res.status != 200:
                    raise RuntimeError(f"{kind}: {res.status} {data[:80]!r}")
                with lock:
                    latencies[kind].append(took)
                    if method == "POST":
                        acknowledged.append(json.loads(data)["id"])
            except Exception as e:  # noqa: BLE001 - every failure is reported
                with lock:
                    errors.append(str(e))
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    # The idle connections are still served after the run.
    still = 0
    for c in idle[:20]:
        try:
            c.request("GET", "/api/health")
            still += c.getresponse().status == 200
        except Exception:  # noqa: BLE001
            pass

    state = json.load(open(f"{tmp}/data/store.json"))
    stored = {t["id"] for t in state["tasks"]}
    lost = [i for i in acknowledged if i not in stored]

    total = sum(len(v) for v in latencies.values())
    print(f"{idle_count} idle keep-alive connections, {clients} clients, {duration:.0f} s")
    print(f"requests: {total} ({total / duration:.0f}/s), errors: {len(errors)}, "
          f"acknowledged upserts: {len(acknowledged)}, lost: {len(lost)}, "
          f"idle connections still served: {still}/20")
    for kind, values in latencies.items():
        if not values:
            continue
        values.sort()
        pct = lambda p: values[min(len(values) - 1, int(p * len(values)))] * 1000  # noqa: E731
        print(f"  {kind:16s} n={len(values):6d}  p50={pct(0.5):7.2f} ms  p99={pct(0.99):7.2f} ms"
              f"  max={values[-1] * 1000:7.2f} ms")
    for e in errors[:5]:
        print("  error:", e)
    sys.exit(1 if errors or lost else 0)
finally:
    server.kill()
    server.wait()
    subprocess.run(["rm", "-rf", tmp])
