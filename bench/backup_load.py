#!/usr/bin/env python3
"""Backups of a year of household data with a large document index, and writes beside them.

On the realistic household fixture plus an index of CHUNKS chunks (default 10,000) of 768-value
embeddings:
1. GET /api/backup three times: wall time, archive bytes, and the server's peak RSS (VmHWM)
   before and after.
2. POST /api/tasks from WRITERS threads (default 4) for SECONDS (default 5): latency p50/p99
   without a backup, then the same while backups stream to a slow reader (64 KiB every 5 ms),
   and the ratio.

Bounded: fixed durations; the server and its directory are removed at the end. Everything
listens on 127.0.0.1 on a free port.

Usage: bench/backup_load.py <fixture writer> <server binary>
"""
import http.client
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import threading
import time

from loopback import start_fixture_server

chunks = int(os.environ.get("CHUNKS", "10000"))
writers = int(os.environ.get("WRITERS", "4"))
seconds = float(os.environ.get("SECONDS", "5"))
fixture_writer, binary = (os.path.abspath(a) for a in sys.argv[1:3])


def write_index(path):
    rnd = random.Random(7)
    with open(path, "w") as f:
        f.write("[")
        for i in range(chunks):
            doc = f"doc_bench{i // 20}"
            vec = ",".join(f"{rnd.uniform(-1, 1):.6f}" for _ in range(768))
            f.write(("," if i else "") + json.dumps(
                {"id": f"{doc}#{i % 20}", "documentId": doc, "name": f"brief{i // 20}.txt",
                 "text": f"Abschnitt {i} eines Briefs der Stadtwerke über den Abschlag."})[:-1]
                + f',"embedding":[{vec}]}}')
        f.write("]")


def vm(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024
    return -1


def backup(port, slow=False):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("GET", "/api/backup")
    r = c.getresponse()
    total = 0
    while True:
        piece = r.read(65536)
        if not piece:
            break
        total += len(piece)
        if slow:
            time.sleep(0.005)
    c.close()
    return r.status, total


def post_latencies(port, stop_at, out):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    n = 0
    while time.time() < stop_at:
        body = json.dumps({"title": f"Last {threading.get_ident()} {n}"})
        t = time.perf_counter()
        c.request("POST", "/api/tasks", body, {"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        out.append((time.perf_counter() - t) * 1000)
        n += 1
    c.close()


def write_round(port, with_backup):
    lat = []
    stop_at = time.time() + seconds
    threads = [threading.Thread(target=post_latencies, args=(port, stop_at, lat)) for _ in range(writers)]
    streaming = []
    def stream():
        while time.time() < stop_at:
            streaming.append(backup(port, slow=True))
    if with_backup:
        threads.append(threading.Thread(target=stream))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lat.sort()
    return statistics.median(lat), lat[int(len(lat) * 0.99) - 1], len(lat), len(streaming)


def main():
    tmp = tempfile.mkdtemp(prefix="orvane-backup-bench-")
    try:
        os.makedirs(f"{tmp}/srv/data")
        t = time.time()
        write_index(f"{tmp}/srv/data/rag.json")
        print(f"index: {chunks} chunks, {os.path.getsize(f'{tmp}/srv/data/rag.json') / 1e6:.1f} MB "
              f"(written in {time.time() - t:.1f} s)")
        server, port = start_fixture_server(fixture_writer, binary, f"{tmp}/srv",
                                            ORVANE_DEBUG_TRACE="false")
        try:
            # The start-up snapshot runs in the background first; let it finish.
            for _ in range(200):
                if os.path.isdir(f"{tmp}/srv/data/backups") and any(
                        n.endswith(".tar.gz") for n in os.listdir(f"{tmp}/srv/data/backups")):
                    break
                time.sleep(0.1)
            print(f"state: {os.path.getsize(f'{tmp}/srv/data/store.json') / 1e6:.2f} MB; "
                  f"RSS {vm(server.pid, 'VmRSS')} MB, peak {vm(server.pid, 'VmHWM')} MB before")
            for i in range(3):
                t = time.perf_counter()
                status, size = backup(port)
                print(f"backup {i + 1}: status {status}, {size / 1e6:.1f} MB in "
                      f"{(time.perf_counter() - t) * 1000:.0f} ms; peak RSS {vm(server.pid, 'VmHWM')} MB")
            base = write_round(port, False)
            during = write_round(port, True)
            print(f"POST /api/tasks, {writers} writers, {seconds:.0f} s each:")
            print(f"  without backup: p50 {base[0]:.1f} ms, p99 {base[1]:.1f} ms ({base[2]} posts)")
            print(f"  while backups stream: p50 {during[0]:.1f} ms, p99 {during[1]:.1f} ms "
                  f"({during[2]} posts, {during[3]} backups)")
            print(f"  ratio: p50 {during[0] / base[0]:.2f}x, p99 {during[1] / base[1]:.2f}x")
        finally:
            server.kill()
            server.wait()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


main()
