#!/usr/bin/env python3
"""Latency of a fresh client while many connections are held open.

Opens IDLE (default 1000) idle keep-alive connections, each after one request, and SLOW
(default 300) slowloris connections that send half a header, spread over several loopback
client addresses; then times ROUNDS (default 50) fresh GET /api/health requests, each on a new
connection. Target: every fresh request answers within 1 s (p99 and max printed). Bounded:
the slowloris connections are closed by the server after its 5 s header deadline, so the
measurement happens right after they are opened.

Usage: bench/slow_clients.py <build dir>
"""
import os
import resource
import socket
import sys
import tempfile
import time

from loopback import start_fixture_server

build = sys.argv[1] if len(sys.argv) > 1 else "build"
idle_count = int(os.environ.get("IDLE", "1000"))
slow_count = int(os.environ.get("SLOW", "300"))
rounds = int(os.environ.get("ROUNDS", "50"))

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(port, source):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return head


tmp = tempfile.mkdtemp(prefix="orvane-slow-")
server, port = start_fixture_server(f"{build}/bench/write-fixture", f"{build}/veloran", tmp)
held = []
try:
    for i in range(idle_count):
        s = connect(port, f"127.0.2.{1 + i % 8}")
        s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")
        read_answer(s)
        held.append(s)
    for i in range(slow_count):
        s = connect(port, f"127.0.3.{1 + i % 4}")
        s.sendall(b"GET /api/state HTTP/1.1\r\nHost: x\r\nX-Slow: ")
        held.append(s)
    latencies = []
    for _ in range(rounds):
        started = time.monotonic()
        s = connect(port, "127.0.0.1")
        s.settimeout(10)
        s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head = read_answer(s)
        latencies.append(time.monotonic() - started)
        s.close()
        if not head.startswith(b"HTTP/1.1 200"):
            print("fresh request failed:", head[:80])
    latencies.sort()
    p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
    print(f"{idle_count} idle + {slow_count} slowloris connections held; {rounds} fresh "
          f"GET /api/health: p50 {p(0.5):.1f} ms, p99 {p(0.99):.1f} ms, max {latencies[-1]*1000:.1f} ms "
          f"(target: max under 1000 ms)")
finally:
    for s in held:
        s.close()
    server.kill()
    server.wait()
