#!/usr/bin/env python3
"""Polling, memory and write-path load of one or more server builds, side by side in one run.

For each server binary given (for example the build before a change and the build after it), on
the realistic household fixture:
1. GET /api/state and GET /api/health with wrk at 1, 16, 64 and 256 connections, each run
   followed by the same run against nginx serving the same bytes as a static file: requests per
   second, p99 and the ratios to nginx.
2. The server's RSS before the 256-connection burst on /api/state, right after it and 5 s later.
3. POST /api/tasks with wrk at 1, 4 and 16 connections, with the debug trace on and off:
   throughput, p99, the p99 as a multiple of one durable replace of the state file (write,
   fsync, rename, directory fsync of the same bytes, timed here in the same run), and the
   server's CPU time per POST (background automation runs included: the count is taken once the
   server is idle again).

Bounded: every wrk run lasts DURATION seconds (default 5); servers, nginx and their temporary
directories are removed at the end. Everything listens on 127.0.0.1 on free ports.

4. Saves per POST: 20 POSTs one after the other under strace, counting the renames of the
   state file (one per durable save) and the fsyncs, once the server is idle again.
5. An idle spell on a year of data: the server runs with the home-automation loop at
   IDLE_INTERVAL seconds (default 1) for IDLE_SECONDS (default 60) and nothing else happens; the
   bytes written to the state file (the size of every file the renames put in place) and to the
   trace are counted apart and scaled to an hour of the default one-minute loop (one run a
   minute: runs x 60 / number of runs).

PARTS (default "poll,write,saves,idle") picks the parts: "poll" for 1 and 2, "write" for 3,
"saves" for 4, "idle" for 5.

Usage: bench/write_path_load.py <fixture writer> <server binary> [<server binary> ...]
"""
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from loopback import free_port, start_fixture_server, wait_port

duration = os.environ.get("DURATION", "5")
parts = os.environ.get("PARTS", "poll,write,saves,idle").split(",")
idle_interval = float(os.environ.get("IDLE_INTERVAL", "1"))
idle_seconds = float(os.environ.get("IDLE_SECONDS", "60"))
fixture_writer = os.path.abspath(sys.argv[1])
servers = [os.path.abspath(s) for s in sys.argv[2:]]
procs = []
tmp = tempfile.mkdtemp(prefix="orvane-writepath-")
os.chmod(tmp, 0o755)  # nginx's workers run as another user and must reach its files


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(url, conns, script=None):
    cmd = ["wrk", "-t", str(min(conns, 4)), "-c", str(conns), "-d", f"{duration}s", "--latency",
           "--timeout", "10s"]
    if script:
        cmd += ["-s", script]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p99, total, int(errors.group(1)) if errors else 0


def start_server(binary, name, trace, **env):
    d = os.path.join(tmp, name)
    p, port = start_fixture_server(fixture_writer, binary, d, cwd=d,
                                   ORVANE_DEBUG_TRACE="true" if trace else "false",
                                   TASK_SCOUT_INTERVAL="0", KANBAN_AI_INTERVAL="0", **env)
    procs.append(p)
    time.sleep(1.0)  # the start-up automation run
    return p, port, d


def stop(p):
    p.send_signal(signal.SIGKILL)
    p.wait()


def start_nginx(root):
    port = free_port()
    os.makedirs(root, exist_ok=True)
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes 4; pid {root}/nginx.pid;
error_log {root}/error.log; events {{ worker_connections 1024; }}
http {{ access_log off; default_type application/json; sendfile on; keepalive_requests 100000;
client_body_temp_path {root}/tmp; proxy_temp_path {root}/tmp; fastcgi_temp_path {root}/tmp;
uwsgi_temp_path {root}/tmp; scgi_temp_path {root}/tmp;
server {{ listen 127.0.0.1:{port}; root {root}/www; }} }}""")
    os.makedirs(f"{root}/www/api", exist_ok=True)
    os.makedirs(f"{root}/tmp", exist_ok=True)
    p = subprocess.Popen(["nginx", "-c", conf, "-p", root], stderr=subprocess.DEVNULL)
    procs.append(p)
    wait_port(port)
    return p, port


def fetch(port, path):
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", path)
    return c.getresponse().read()


def durable_replace_ms(data, where):
    path = os.path.join(where, "replace.json")
    times = []
    for _ in range(30):
        t = time.perf_counter()
        fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)
        os.rename(path + ".tmp", path)
        dfd = os.open(where, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(dfd)
        os.close(dfd)
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


def wait_idle(pid):
    """Until the server has used no CPU for half a second (background runs done)."""
    last = cpu_seconds(pid)
    for _ in range(100):
        time.sleep(0.5)
        now = cpu_seconds(pid)
        if now - last < 0.005:
            return now
        last = now
    return last


def post_task(port, title):
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("POST", "/api/tasks", json.dumps({"title": title}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    if r.status != 200:
        raise SystemExit(f"POST /api/tasks answered {r.status}")


def saves_per_post(binary, n):
    """Renames of the state file and fsyncs per POST, over 20 POSTs under strace."""
    p, port, d = start_server(binary, f"saves{n}", trace=False)
    wait_idle(p.pid)
    log = os.path.join(d, "strace.log")
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", log, "-e",
                               "trace=rename,renameat,renameat2,fsync,fdatasync", "-p",
                               str(p.pid)])
    time.sleep(1.0)  # attached to every thread
    posts = 20
    for i in range(posts):
        post_task(port, f"Zaehlung {i}")
    wait_idle(p.pid)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    stop(p)
    with open(log) as f:
        lines = f.read().splitlines()
    renames = sum(1 for line in lines if "rename" in line and "store.json" in line)
    fsyncs = sum(1 for line in lines if "fsync(" in line or "fdatasync(" in line)
    print(f"  saves per POST: {renames / posts:.2f} ({renames} renames of the state file, "
          f"{fsyncs} fsyncs over {posts} POSTs)")


def idle_spell(binary, n):
    """Bytes written to the state file and to the trace while nothing happens."""
    p, port, d = start_server(binary, f"idle{n}", trace=True,
                              HOME_AUTOMATION_INTERVAL=f"{idle_interval}s")
    state = os.path.join(d, "data", "store.json")
    trace_dir = os.path.join(d, "data", "debug")

    def trace_bytes():
        total = 0
        for root, _, files in os.walk(trace_dir):
            total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
        return total

    time.sleep(2 * idle_interval + 1)  # the start-up run and the first loop run are past
    inode = os.stat(state).st_ino
    state_written = 0
    trace0 = trace_bytes()
    end = time.monotonic() + idle_seconds
    while time.monotonic() < end:
        time.sleep(0.05)
        st = os.stat(state)
        if st.st_ino != inode:  # a save put a new file in place
            inode = st.st_ino
            state_written += st.st_size
    traced = trace_bytes() - trace0
    stop(p)
    runs = idle_seconds / idle_interval
    scale = 60 / runs  # an hour of one-minute runs
    print(f"  idle {idle_seconds:.0f} s, loop every {idle_interval:g} s ({runs:.0f} runs): "
          f"state file {state_written} bytes, trace {traced} bytes; an hour of the default loop: "
          f"state file {state_written * scale / 1e6:.2f} MB, trace {traced * scale / 1e6:.2f} MB")


post_lua = os.path.join(tmp, "post.lua")
with open(post_lua, "w") as f:
    f.write("""wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
counter = 0
request = function()
  counter = counter + 1
  return wrk.format(nil, nil, nil, '{"title":"Last ' .. counter .. ' ' .. math.random(1e9) .. '"}')
end
""")

try:
    for n, binary in enumerate(servers):
        label = f"[{n}] {binary}"
        print(f"\n##### {label}")
        if "poll" in parts:
            # 1 and 2: polling routes against nginx, RSS around the burst.
            p, port, d = start_server(binary, f"poll{n}", trace=True)
            ng, ng_port = start_nginx(os.path.join(d, "nginx"))
            print(f"  RSS idle after start-up: {rss_mb(p.pid):.0f} MB")
            for path in ("/api/state", "/api/health"):
                body = fetch(port, path)
                with open(os.path.join(d, "nginx", "www") + path, "wb") as f:
                    f.write(body)
                print(f"== GET {path} ({len(body)} bytes)   server rps, p99 | nginx rps, p99 | "
                      "rps ratio, p99 ratio")
                for conns in (1, 16, 64, 256):
                    before = rss_mb(p.pid)
                    s_rps, s_p99, _, s_err = wrk(f"http://127.0.0.1:{port}{path}", conns)
                    after = rss_mb(p.pid)
                    n_rps, n_p99, _, n_err = wrk(f"http://127.0.0.1:{ng_port}{path}", conns)
                    if n_err:
                        raise SystemExit(f"nginx answered {n_err} requests with an error")
                    print(f"  c={conns:<3} {s_rps:9.0f} {s_p99:9.2f} ms | {n_rps:9.0f} {n_p99:9.2f} ms "
                          f"| {s_rps / n_rps:5.2f}x {s_p99 / n_p99:6.2f}x" +
                          (f"  ({s_err} errors)" if s_err else ""))
                    if path == "/api/state" and conns == 256:
                        time.sleep(5)
                        print(f"  RSS around the 256 burst: before {before:.0f} MB, right after "
                              f"{after:.0f} MB, 5 s later {rss_mb(p.pid):.0f} MB")
            stop(ng)
            stop(p)

        # 3: the write path.
        if "write" in parts:
            fixture = os.path.join(tmp, f"fixture{n}.json")
            subprocess.run([fixture_writer, fixture], check=True)
            with open(fixture, "rb") as f:
                state_bytes = f.read()
            for trace in (False, True):
                for conns in (1, 4, 16):
                    p, port, d2 = start_server(binary, f"post{n}-{int(trace)}-{conns}", trace)
                    replace = durable_replace_ms(state_bytes, f"{d2}/data")
                    cpu0 = wait_idle(p.pid)
                    rps, p99, total, err = wrk(f"http://127.0.0.1:{port}/api/tasks", conns, post_lua)
                    cpu1 = wait_idle(p.pid)
                    print(f"  POST trace={'on ' if trace else 'off'} c={conns:<2} {rps:7.1f}/s "
                          f"p99 {p99:8.1f} ms = {p99 / replace:5.1f}x durable replace "
                          f"({replace:.1f} ms), CPU {1000 * (cpu1 - cpu0) / max(total, 1):6.2f} ms/POST"
                          + (f"  ({err} errors)" if err else ""))
                    stop(p)
        if "saves" in parts:
            saves_per_post(binary, n)
        if "idle" in parts:
            idle_spell(binary, n)
finally:
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(tmp, ignore_errors=True)
