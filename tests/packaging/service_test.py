#!/usr/bin/env python3
"""The package's service under a real systemd: a Debian 12 root with systemd, booted with
systemd-nspawn on a network of its own (nothing reaches the host's ports), where the package is
installed with its recommended converters. Checks that the unit started the server as the
service user with its sandbox (Type=notify: active once it listens), that the data folder keeps
0750, and that pdftotext and tesseract work inside the sandbox (memory-deny-write-execute, the
system-call filter), through uploads over the API.

    service_test.py SOURCE_DIR BUILD_DIR ROOTS_DIR

Exits 77 (skipped) without root, systemd-nspawn or Debian's mirror."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from converters_mdwe_test import FONT, minimal_pdf  # noqa: E402
from install_test import CHROOT, build_package  # noqa: E402

SKIP = 77


def log(message):
    print("service test: " + message, flush=True)


def main():
    source, build, roots = sys.argv[1], sys.argv[2], sys.argv[3]
    if os.geteuid() != 0 or not shutil.which("systemd-nspawn"):
        print("skipped: needs root and systemd-nspawn (systemd-container)")
        return SKIP
    base = os.path.join(roots, "bookworm")
    if (
        subprocess.run(
            ["bash", os.path.join(source, "scripts/make-debian-root.sh"), base], capture_output=True
        ).returncode
        != 0
    ):
        print("skipped: could not make a Debian 12 root (is Debian's mirror reachable?)")
        return SKIP

    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="orvane-service-", dir=roots)
    container = None
    failures = []
    try:
        deb = build_package(source, build, os.path.join(work, "deb"))
        root = os.path.join(work, "root")
        subprocess.run(["cp", "-a", base, root], check=True)
        shutil.copy(deb, os.path.join(root, "tmp/orvane.deb"))
        # Installed from outside while no systemd runs: the service starts at the first boot. The
        # fixtures go to /srv: the container has a /tmp of its own.
        installed = subprocess.run(
            [
                CHROOT,
                root,
                "apt-get",
                "install",
                "-y",
                "-qq",
                "systemd",
                "systemd-sysv",
                "dbus",
                "curl",
                "/tmp/orvane.deb",
            ],
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive"},
            capture_output=True,
            text=True,
        )
        if installed.returncode != 0:
            raise AssertionError(
                "apt-get install: " + installed.stdout[-2000:] + installed.stderr[-2000:]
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
                os.path.join(root, "srv/scan.png"),
            ],
            check=True,
        )
        with open(os.path.join(root, "srv/brief.pdf"), "wb") as f:
            f.write(minimal_pdf("Elternabend am Dienstag"))
        log("installed %s with systemd and the converters" % os.path.basename(deb))

        container = subprocess.Popen(
            [
                "systemd-nspawn",
                "-D",
                root,
                "--boot",
                "--register=no",
                "--keep-unit",
                "--private-network",
                "-M",
                "orvane-test-%d" % os.getpid(),
            ],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        init = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and init is None:
            children = subprocess.run(
                ["pgrep", "-P", str(container.pid)], capture_output=True, text=True
            ).stdout.split()
            init = children[0] if children else None
            time.sleep(0.2)
        assert init, "the container did not start"

        def inside(*args, check=True):
            done = subprocess.run(
                ["nsenter", "-t", init, "-a"] + list(args), capture_output=True, text=True
            )
            if check and done.returncode != 0:
                raise AssertionError("%s: %s%s" % (" ".join(args), done.stdout, done.stderr))
            return done.stdout.strip()

        # Boot up to multi-user.target; the unit is active only once the server said it listens.
        while time.monotonic() < deadline:
            state = inside("systemctl", "is-system-running", check=False)
            if state in ("running", "degraded"):
                break
            time.sleep(0.5)
        show = dict(
            line.split("=", 1)
            for line in inside(
                "systemctl",
                "show",
                "orvane",
                "-p",
                "ActiveState",
                "-p",
                "StatusText",
                "-p",
                "MainPID",
                "-p",
                "Type",
            ).splitlines()
        )
        log("unit: " + str(show))
        if show.get("ActiveState") != "active" or show.get("Type") != "notify":
            failures.append(
                "the unit is not active: %s\n%s"
                % (show, inside("journalctl", "-u", "orvane", "--no-pager"))
            )
            return 1
        uid = inside("id", "-u", "orvane")
        status = inside("cat", "/proc/%s/status" % show["MainPID"])
        if "\nUid:\t%s\t" % uid not in status:
            failures.append("the server does not run as orvane (uid %s):\n%s" % (uid, status))
        if "Seccomp:\t2" not in status or "NoNewPrivs:\t1" not in status:
            failures.append("the server runs without its system-call filter or with new privileges")
        health = json.loads(inside("curl", "-sf", "http://127.0.0.1:8080/api/health"))
        if health.get("ok") is not True:
            failures.append("GET /api/health: %s" % health)

        for name, want in [("brief.pdf", "Elternabend am Dienstag"), ("scan.png", "Einkaufsliste")]:
            answer = inside(
                "curl",
                "-s",
                "-F",
                "file=@/srv/%s" % name,
                "http://127.0.0.1:8080/api/documents",
                check=False,
            )
            documents = json.loads(inside("curl", "-sf", "http://127.0.0.1:8080/api/state"))[
                "documents"
            ]
            texts = [d.get("text", "") for d in documents if d.get("name") == name]
            if not texts or want not in texts[0]:
                failures.append("upload of %s in the sandbox: %s" % (name, answer[:500]))
            else:
                log("%s extracted in the sandbox: %r" % (name, texts[0].strip()))

        mode = inside("stat", "-c", "%a %U:%G", "/var/lib/orvane")
        if mode != "750 orvane:orvane":
            failures.append("/var/lib/orvane is %s after the service ran" % mode)
        inside("systemctl", "restart", "orvane")
        if inside("systemctl", "is-active", "orvane", check=False) != "active":
            failures.append("restart failed: " + inside("journalctl", "-u", "orvane", "--no-pager"))
        log("as orvane, filtered, %s; restart ok" % mode)
    except AssertionError as e:
        failures.append(str(e))
    finally:
        if container:
            container.terminate()  # nspawn powers the container off
            try:
                container.wait(timeout=30)
            except subprocess.TimeoutExpired:
                container.kill()
                container.wait()
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    if not failures:
        log("passed in %.0f s" % (time.monotonic() - started))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
