#!/usr/bin/env python3
"""The package in a Debian 12 root made with debootstrap (scripts/make-debian-root.sh): dpkg -i
and apt-get -f install, the service user and its data folder, the server started as that user
with the unit's environment answering GET /api/health (and telling a service manager that it
listens), an upgrade to a higher version that keeps the state file byte for byte, removal that
keeps the data and purge that deletes it.

    install_test.py SOURCE_DIR BUILD_DIR ROOTS_DIR

The root is not a container with systemd: the maintainer scripts run as on a machine without
it, and the server is started the way the unit starts it. Needs root and Debian's mirror; exits
77 (skipped) without them. WITH_RECOMMENDS=1 installs the Recommends (ffmpeg, tesseract) too."""

import ctypes
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
CHROOT = shutil.which("chroot") or "/usr/sbin/chroot"


def log(message):
    print("install test: " + message, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Root:
    def __init__(self, path):
        self.path = path

    def file(self, rel):
        return os.path.join(self.path, rel.lstrip("/"))

    def run(self, *args, check=True, user=None):
        command = [CHROOT] + (["--userspec=%s:%s" % (user, user)] if user else []) + [self.path]
        env = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "DEBIAN_FRONTEND": "noninteractive",
            "LANG": "C.UTF-8",
        }
        done = subprocess.run(command + list(args), env=env, text=True, capture_output=True)
        if check and done.returncode != 0:
            raise AssertionError(
                "%s failed (%d):\n%s%s"
                % (" ".join(args), done.returncode, done.stdout[-3000:], done.stderr[-3000:])
            )
        return done


def deny_write_execute():
    """The unit's MemoryDenyWriteExecute=yes, where the kernel has it as a process flag (PR_SET_MDWE,
    Linux 6.3 and later); elsewhere the server runs without it."""
    ctypes.CDLL(None).prctl(65, 1, 0, 0, 0)


def unit_environment(root):
    env = {}
    for line in open(root.file("/lib/systemd/system/orvane.service")):
        m = re.match(r"^Environment=([A-Z_][A-Z0-9_]*)=(.*)$", line.strip())
        if m:
            env[m.group(1)] = m.group(2)
    # EnvironmentFile= comes after Environment= and wins.
    for line in open(root.file("/etc/default/orvane")):
        m = re.match(r"^([A-Z_][A-Z0-9_]*)=(.*)$", line.strip())
        if m:
            env[m.group(1)] = m.group(2)
    return env


class Server:
    """The server as the unit starts it: the service user, the unit's environment, the state
    directory as working directory, a notification socket of Type=notify, and no memory that is
    both writable and executable."""

    def __init__(self, root):
        self.root = root
        self.port = free_port()
        self.dead_llm = socket.socket()
        self.dead_llm.bind(("127.0.0.1", 0))  # bound, never listening: degraded mode
        env = unit_environment(root)
        env.update(
            {
                "PATH": "/usr/bin:/bin",
                "ORVANE_ADDR": "127.0.0.1:%d" % self.port,
                "OLLAMA_URL": "http://127.0.0.1:%d" % self.dead_llm.getsockname()[1],
                "NOTIFY_SOCKET": "/run/orvane-test-notify",
            }
        )
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify_path = root.file("/run/orvane-test-notify")
        if os.path.exists(notify_path):
            os.unlink(notify_path)
        self.notify.bind(notify_path)
        os.chmod(notify_path, 0o666)
        self.log = open(root.file("/tmp/orvane-test-server.log"), "w+")
        self.process = subprocess.Popen(
            [
                CHROOT,
                "--userspec=orvane:orvane",
                root.path,
                "/bin/sh",
                "-c",
                "cd /var/lib/orvane && exec /usr/bin/veloran",
            ],
            env=env,
            stdout=self.log,
            stderr=subprocess.STDOUT,
            preexec_fn=deny_write_execute,
        )
        self.notify.settimeout(30)
        try:
            message = self.notify.recv(4096).decode()
        except socket.timeout:
            raise AssertionError("no READY=1 within 30 s:\n" + self.output())
        assert message.startswith("READY=1"), message

    def get(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path), timeout=10) as r:
            return r.status, json.loads(r.read())

    def post(self, path, body):
        req = urllib.request.Request(
            "http://127.0.0.1:%d%s" % (self.port, path),
            data=json.dumps(body).encode(),
            headers={"Content-Type": "application/json"},
        )
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, json.loads(r.read())

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.notify.close()
        self.dead_llm.close()
        os.unlink(self.root.file("/run/orvane-test-notify"))


def sha256(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def build_package(source, build, out, version=None):
    # No debug-symbol package: the test build's debug information is large and not under test.
    env = dict(os.environ, ORVANE_PREBUILT=os.path.abspath(build), DEB_BUILD_OPTIONS="noddebs")
    if version:
        env["DEB_VERSION"] = version
    built = subprocess.run(
        ["bash", os.path.join(source, "scripts/build-deb.sh"), out],
        env=env,
        text=True,
        capture_output=True,
    )
    assert built.returncode == 0, (
        "package build failed:\n" + built.stdout[-3000:] + built.stderr[-3000:]
    )
    debs = [f for f in os.listdir(out) if re.fullmatch(r"orvane_[^_]+_[a-z0-9]+\.deb", f)]
    assert len(debs) == 1, debs
    return os.path.join(out, debs[0])


def main():
    source, build, roots = sys.argv[1], sys.argv[2], sys.argv[3]
    if os.geteuid() != 0:
        print("skipped: a Debian root needs root (chroot, debootstrap)")
        return SKIP
    missing = [
        t for t in ("debootstrap", "dpkg-buildpackage", "dh", "lintian") if not shutil.which(t)
    ]
    if missing:
        print("skipped: %s not installed; scripts/setup.sh installs them" % ", ".join(missing))
        return SKIP

    started = time.monotonic()
    base = os.path.join(roots, "bookworm")
    made = subprocess.run(
        ["bash", os.path.join(source, "scripts/make-debian-root.sh"), base],
        text=True,
        capture_output=True,
    )
    if made.returncode != 0:
        print(
            "skipped: could not make a Debian 12 root with debootstrap (is Debian's mirror reachable?)\n"
            + made.stdout[-2000:]
            + made.stderr[-2000:]
        )
        return SKIP

    work = tempfile.mkdtemp(prefix="orvane-install-", dir=roots)
    mounted = False
    server = None
    try:
        first = build_package(source, build, os.path.join(work, "first"))
        version = subprocess.run(
            ["dpkg-deb", "-f", first, "Version"], text=True, capture_output=True, check=True
        ).stdout.strip()
        upgrade = build_package(source, build, os.path.join(work, "upgrade"), version + "+upgrade1")
        log("packages %s and %s" % (os.path.basename(first), os.path.basename(upgrade)))

        root = Root(os.path.join(work, "root"))
        subprocess.run(["cp", "-a", base, root.path], check=True)
        subprocess.run(["mount", "-t", "proc", "proc", root.file("/proc")], check=True)
        mounted = True
        shutil.copy(first, root.file("/tmp/first.deb"))
        shutil.copy(upgrade, root.file("/tmp/upgrade.deb"))

        # dpkg -i leaves the package unconfigured for want of its dependencies; apt-get -f
        # install brings them and configures it.
        root.run("dpkg", "-i", "/tmp/first.deb", check=False)
        root.run("apt-get", "update", "-qq")
        recommends = [] if os.environ.get("WITH_RECOMMENDS") == "1" else ["--no-install-recommends"]
        root.run("apt-get", "-f", "install", "-y", "-qq", *recommends)
        status = root.run("dpkg-query", "-W", "-f=${Status} ${Version}", "orvane").stdout
        assert status == "install ok installed " + version, status
        log("installed: " + status)

        user = root.run("getent", "passwd", "orvane").stdout.strip().split(":")
        assert user[5] == "/var/lib/orvane" and user[6] == "/usr/sbin/nologin", user
        assert int(user[2]) < 1000, "not a system user: %s" % user
        root.run("getent", "group", "orvane")
        data = root.file("/var/lib/orvane")
        st = os.stat(data)
        assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o750, int(user[2]), int(user[3])), (
            oct(st.st_mode),
            st.st_uid,
            st.st_gid,
        )
        log("user %s (uid %s), /var/lib/orvane 0750" % (user[0], user[2]))

        server = Server(root)
        code, health = server.get("/api/health")
        assert code == 200 and health.get("ok") is True, health
        code, task = server.post("/api/tasks", {"title": "Müll rausbringen", "priority": "high"})
        assert code == 200 and task["title"] == "Müll rausbringen", task
        for name in ("store.json", "rag.json", "debug"):
            path = os.path.join(data, name)
            assert os.path.exists(path), "the server did not make " + path
            assert os.stat(path).st_uid == int(user[2]), "%s is not the service user's" % path
        server.stop()
        server = None
        assert os.stat(data).st_mode & 0o7777 == 0o750, "the server changed the mode of " + data
        log("served /api/health as the service user; state in /var/lib/orvane")

        state = os.path.join(data, "store.json")
        before = sha256(state)
        root.run("dpkg", "-i", "/tmp/upgrade.deb")
        status = root.run("dpkg-query", "-W", "-f=${Status} ${Version}", "orvane").stdout
        assert status == "install ok installed %s+upgrade1" % version, status
        assert sha256(state) == before, "the upgrade changed the state file"
        assert os.stat(data).st_mode & 0o7777 == 0o750
        server = Server(root)
        _, now = server.get("/api/state")
        assert [t["title"] for t in now["tasks"]] == ["Müll rausbringen"], now["tasks"]
        server.stop()
        server = None
        log("upgrade to %s+upgrade1 kept the state file byte for byte" % version)

        root.run("dpkg", "--remove", "orvane")
        assert os.path.exists(state), "removal deleted the state file"
        assert os.path.exists(root.file("/etc/default/orvane")), "removal deleted the settings"
        root.run("dpkg", "--purge", "orvane")
        assert not os.path.exists(data), "purge kept /var/lib/orvane"
        assert not os.path.exists(
            root.file("/etc/default/orvane")
        ), "purge kept /etc/default/orvane"
        log("removal kept the data, purge removed it")
        log("passed in %.0f s" % (time.monotonic() - started))
        return 0
    except AssertionError as e:
        print("FAIL: %s" % e)
        if server:
            print(server.output())
        return 1
    finally:
        if server:
            server.stop()
        if mounted:
            subprocess.run(["umount", root.file("/proc")])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
