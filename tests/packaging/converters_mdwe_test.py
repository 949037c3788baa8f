#!/usr/bin/env python3
"""The server and the converters it runs (ffmpeg, pdftotext, tesseract, with the server's
arguments) under the kernel's memory-deny-write-execute (prctl PR_SET_MDWE, what the unit's
MemoryDenyWriteExecute=yes asks for): none of them may need memory that is writable and then
executable. Exits 77 (skipped) when the kernel has no PR_SET_MDWE (Linux before 6.3).

    converters_mdwe_test.py SERVER_BINARY"""

import ctypes
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

libc = ctypes.CDLL(None, use_errno=True)


def deny_write_execute():
    if libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_MDWE")


def under_mdwe(args):
    return subprocess.run(args, preexec_fn=deny_write_execute, capture_output=True, timeout=120)


def minimal_pdf(text):
    """One page with one line of Helvetica."""
    stream = b"BT /F1 24 Tf 72 720 Td (" + text.encode() + b") Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out, offsets = b"%PDF-1.4\n", []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1,
        xref,
    )
    return out


def serve_under_mdwe(binary, d):
    """The server itself, until it answers GET /api/health."""
    with socket.socket() as s, socket.socket() as dead_llm:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        dead_llm.bind(("127.0.0.1", 0))
        s.close()
        env = {
            "PATH": "/usr/bin:/bin",
            "ORVANE_ADDR": "127.0.0.1:%d" % port,
            "ORVANE_DATA": d + "/data/store.json",
            "ORVANE_RAG_DATA": d + "/data/rag.json",
            "ORVANE_DEBUG_DIR": d + "/data/debug",
            "OLLAMA_URL": "http://127.0.0.1:%d" % dead_llm.getsockname()[1],
        }
        server = subprocess.Popen(
            [binary], env=env, cwd=d, preexec_fn=deny_write_execute, stderr=subprocess.PIPE
        )
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and server.poll() is None:
                try:
                    with urllib.request.urlopen(
                        "http://127.0.0.1:%d/api/health" % port, timeout=5
                    ) as r:
                        if r.status == 200 and json.loads(r.read()).get("ok") is True:
                            print("server under MDWE: /api/health answered")
                            return []
                except OSError:
                    time.sleep(0.1)
        finally:
            server.kill()
            _, log = server.communicate()
        return [
            "the server under MDWE did not answer /api/health:\n"
            + log.decode(errors="replace")[-2000:]
        ]


def main():
    probe = subprocess.run(
        [
            sys.executable,
            "-c",
            "import ctypes,sys; sys.exit(ctypes.CDLL(None).prctl(65,1,0,0,0) != 0)",
        ]
    )
    if probe.returncode != 0:
        print("skipped: this kernel has no PR_SET_MDWE (Linux 6.3 or later)")
        return SKIP
    failures = []
    with tempfile.TemporaryDirectory(prefix="orvane-mdwe-") as d:
        # The guard is on: a mapping that is writable and executable is refused.
        mapping = under_mdwe(
            [
                sys.executable,
                "-c",
                "import mmap; mmap.mmap(-1, 4096, prot=mmap.PROT_READ|mmap.PROT_WRITE|mmap.PROT_EXEC)",
            ]
        )
        if mapping.returncode == 0:
            failures.append("PR_SET_MDWE did not refuse a writable and executable mapping")

        # Fixtures made without the guard: a recording as the browser sends it, a scan, a PDF.
        recording, scan, pdf = (os.path.join(d, n) for n in ("voice.webm", "scan.png", "brief.pdf"))
        subprocess.run(
            [
                "ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=440:duration=1",
                "-c:a",
                "libopus",
                recording,
            ],
            check=True,
        )
        subprocess.run(
            [
                "ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-f",
                "lavfi",
                "-i",
                "color=white:s=900x200",
                "-frames:v",
                "1",
                "-vf",
                "drawtext=fontfile=%s:text=Einkaufsliste Milch:fontsize=64:x=40:y=60" % FONT,
                scan,
            ],
            check=True,
        )
        with open(pdf, "wb") as f:
            f.write(minimal_pdf("Elternabend am Dienstag"))

        wav = os.path.join(d, "voice.wav")
        done = under_mdwe(
            [
                "ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-y",
                "-i",
                recording,
                "-ar",
                "16000",
                "-ac",
                "1",
                "-c:a",
                "pcm_s16le",
                wav,
            ]
        )
        if done.returncode != 0 or not open(wav, "rb").read(4) == b"RIFF":
            failures.append(
                "ffmpeg under MDWE: %d %s" % (done.returncode, done.stderr.decode()[-500:])
            )
        for name, args, want in [
            ("pdftotext", ["pdftotext", "-layout", pdf, "-"], "Elternabend am Dienstag"),
            ("tesseract", ["tesseract", scan, "stdout", "-l", "deu+eng"], "Einkaufsliste"),
        ]:
            done = under_mdwe(args)
            output = done.stdout.decode(errors="replace")
            if done.returncode != 0 or want not in output:
                failures.append(
                    "%s under MDWE: exit %d, output %r, %s"
                    % (name, done.returncode, output, done.stderr.decode()[-500:])
                )
            else:
                print("%s under MDWE: %r" % (name, output.strip()))
        failures += serve_under_mdwe(sys.argv[1], d)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
