#!/usr/bin/env python3
"""Peak resident memory of the server against the number of parallel 40 MiB text uploads.

    python3 bench/upload_memory.py build/veloran [counts...]   (default: 1 2 4 8 16 32)

For each count a fresh server on 127.0.0.1 (no LLM server: the uploads are stored without
vectors) takes that many uploads at once; the line gives the answers (200 stored, 503 refused
for the memory budget), the wall time and the peak RSS (VmHWM). Bounded: one round per count,
each server is stopped after its round. ORVANE_HTTP_MEMORY_MB passes through to the server.
"""
import os, socket, subprocess, sys, tempfile, threading, time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return -1


def upload(port, head, body, out, i):
    c = socket.create_connection(("127.0.0.1", port))
    c.settimeout(300)
    c.sendall(head)
    got = b""
    while b"\r\n\r\n" not in got:
        piece = c.recv(65536)
        if not piece:
            break
        got += piece
    if got.startswith(b"HTTP/1.1 100"):
        c.sendall(body)
        got = got[got.index(b"\r\n\r\n") + 4:]
        while b"\r\n\r\n" not in got:
            piece = c.recv(65536)
            if not piece:
                break
            got += piece
    out[i] = int(got[9:12]) if len(got) > 12 else 0
    c.close()


def main():
    binary = os.path.abspath(sys.argv[1])
    counts = [int(n) for n in sys.argv[2:]] or [1, 2, 4, 8, 16, 32]
    line = "Eine Zeile Text im großen Dokument\n".encode()
    text = (line * ((40 << 20) // len(line) + 1))[: (40 << 20) - 200]
    body = (b'--grenze\r\nContent-Disposition: form-data; name="file"; filename="gross.txt"\r\n'
            b"Content-Type: text/plain\r\n\r\n" + text + b"\r\n--grenze--\r\n")
    head = (b"POST /api/documents HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
            b"Content-Type: multipart/form-data; boundary=grenze\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    print(f"{'uploads':>7} {'stored':>6} {'refused':>7} {'other':>5} {'seconds':>7} {'peak RSS MB':>11}")
    for n in counts:
        with tempfile.TemporaryDirectory() as d:
            port = free_port()
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": d,
                   "ORVANE_ADDR": f"127.0.0.1:{port}", "ORVANE_DATA": f"{d}/store.json",
                   "ORVANE_RAG_DATA": f"{d}/rag.json", "ORVANE_DEBUG_DIR": f"{d}/debug",
                   "OLLAMA_URL": "http://127.0.0.1:9", "HOME_AUTOMATION_INTERVAL": "0",
                   "TASK_SCOUT_INTERVAL": "0", "KANBAN_AI_INTERVAL": "0"}
            if "ORVANE_HTTP_MEMORY_MB" in os.environ:
                env["ORVANE_HTTP_MEMORY_MB"] = os.environ["ORVANE_HTTP_MEMORY_MB"]
            server = subprocess.Popen([binary], env=env, cwd=d, stderr=subprocess.DEVNULL)
            try:
                for _ in range(150):
                    try:
                        socket.create_connection(("127.0.0.1", port)).close()
                        break
                    except OSError:
                        time.sleep(0.1)
                out = [0] * n
                start = time.monotonic()
                threads = [threading.Thread(target=upload, args=(port, head, body, out, i))
                           for i in range(n)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                took = time.monotonic() - start
                peak = status_field(server.pid, "VmHWM") / 1024
                ok, busy = out.count(200), out.count(503)
                print(f"{n:7} {ok:6} {busy:7} {n - ok - busy:5} {took:7.1f} {peak:11.0f}")
            finally:
                server.kill()
                server.wait()


if __name__ == "__main__":
    main()
