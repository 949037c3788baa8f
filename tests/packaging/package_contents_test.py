#!/usr/bin/env python3
"""Builds the Debian package around an existing server build and checks what it holds: files
and modes, the control fields against scripts/setup.sh, the service unit (systemd-analyze
verify and its security score), and /etc/default/orvane against the README's settings table.

    package_contents_test.py SOURCE_DIR BUILD_DIR

Exits 77 (skipped) when the packaging tools are not installed."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
# The unit's exposure as systemd-analyze security rates it (0 safest, 10 unsafe); a change that
# loosens the sandbox past this fails.
MAX_EXPOSURE = 1.5
# -dev packages of scripts/setup.sh that only the tests and benchmarks use, and the groups of
# its list that hold no library of the server (the package tools, fuzzing, tests).
TEST_ONLY_DEV = re.compile(r"^(libgtest-dev|libgmock-dev|libbenchmark-dev)$")
NOT_THE_SERVERS = re.compile(r"^# (tests|fuzzing|the Debian package)")

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
    return ok


def run(args, **kw):
    return subprocess.run(args, check=True, text=True, capture_output=True, **kw).stdout


def setup_packages(source):
    """The package names of setup.sh's list, each with the comment heading its group."""
    text = open(os.path.join(source, "scripts/setup.sh")).read()
    body = re.search(r"packages=\(\n(.*?)\n\)", text, re.S).group(1)
    group, found = "", []
    for line in body.splitlines():
        line = line.strip()
        if line.startswith("#"):
            group = line
            continue
        found += [(p, group) for p in line.split()]
    return found


def control_field(control, name):
    m = re.search(r"^%s:(.*(?:\n[ \t].*)*)" % re.escape(name), control, re.M)
    if not m:
        return []
    names = []
    for part in m.group(1).split(","):
        part = part.strip()
        if part:
            names.append(re.split(r"[\s(\[<]", part)[0])
    return names


def readme_settings(source):
    """(primary names, alias names, default or None) per row of the README's settings table."""
    text = open(os.path.join(source, "README.md")).read()
    section = re.search(r"^## Configuration\n(.*?)(?=^##)", text, re.S | re.M).group(1)
    rows = []
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or cells[0] in ("Variable", "") or set(cells[0]) <= set("-"):
            continue
        aliases = re.findall(r"\(else `([A-Z][A-Z0-9_]*)`\)", cells[0])
        names = [n for n in re.findall(r"`([A-Z][A-Z0-9_]*)`", cells[0]) if n not in aliases]
        if cells[1] == "empty":
            defaults = [""]
        else:
            defaults = [d.strip().strip("`") for d in cells[1].split(",")]
            # Prose ("`backups` beside the state file") is not a value to compare with.
            if any(" " in d for d in defaults):
                defaults = None
        if defaults is not None and len(defaults) == 1:
            defaults = defaults * len(names)
        if defaults is not None and len(defaults) != len(names):
            defaults = None
        for i, n in enumerate(names):
            rows.append((n, aliases, None if defaults is None else defaults[i]))
    return rows


def unit_settings(text):
    settings = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", "[")):
            continue
        key, _, value = line.partition("=")
        settings.setdefault(key, []).append(value)
    return settings


def main():
    source, build = sys.argv[1], sys.argv[2]
    missing = [t for t in ("dpkg-buildpackage", "dh", "lintian") if not shutil.which(t)]
    if missing:
        print(
            "skipped: the packaging tools are not installed (%s); scripts/setup.sh installs them"
            % ", ".join(missing)
        )
        return SKIP

    out = tempfile.mkdtemp(prefix="orvane-deb-")
    try:
        # No debug-symbol package: the test build's debug information is large and not under test.
        env = dict(os.environ, ORVANE_PREBUILT=os.path.abspath(build), DEB_BUILD_OPTIONS="noddebs")
        built = subprocess.run(
            ["bash", os.path.join(source, "scripts/build-deb.sh"), out],
            env=env,
            text=True,
            capture_output=True,
        )
        if not check(
            built.returncode == 0,
            "package build or lintian failed:\n" + built.stdout[-4000:] + built.stderr[-4000:],
        ):
            return 1
        print(built.stdout[-600:])
        debs = [f for f in os.listdir(out) if re.fullmatch(r"orvane_[^_]+_[a-z0-9]+\.deb", f)]
        check(len(debs) == 1, "one package orvane_<version>_<arch>.deb, found %s" % debs)
        deb = os.path.join(out, debs[0])

        # Files, owners and modes.
        listing = {}
        for line in run(["dpkg-deb", "-c", deb]).splitlines():
            mode, owner, _size, _day, _time, path = line.split(None, 5)
            listing[path.lstrip(".").rstrip("/") or "/"] = (mode, owner)
        for path, mode in [
            ("/usr/bin/veloran", "-rwxr-xr-x"),
            ("/lib/systemd/system/orvane.service", "-rw-r--r--"),
            ("/etc/default/orvane", "-rw-r--r--"),
            ("/usr/share/doc/orvane/README.md.gz", "-rw-r--r--"),
            ("/usr/share/doc/orvane/copyright", "-rw-r--r--"),
        ]:
            if check(path in listing, "missing from the package: " + path):
                check(
                    listing[path] == (mode, "root/root"),
                    "%s is %s, want %s root/root" % (path, listing[path], mode),
                )
        # The data folder is made by the maintainer scripts for the service user, not shipped.
        check(
            not any(p.startswith("/var/lib/orvane") for p in listing),
            "the package ships /var/lib/orvane",
        )

        control = run(["dpkg-deb", "-I", deb, "control"])
        depends = control_field(control, "Depends")
        recommends = control_field(control, "Recommends")
        for needed in ("adduser", "tzdata", "libc6"):
            check(needed in depends, "Depends lacks %s: %s" % (needed, depends))
        check(
            "/etc/default/orvane" in run(["dpkg-deb", "-I", deb, "conffiles"]).split(),
            "/etc/default/orvane is not a conffile",
        )
        # An upgrade restarts the running service (debhelper's snippet, unless told otherwise).
        check(
            "_dh_action=restart" in run(["dpkg-deb", "-I", deb, "postinst"]),
            "postinst does not restart the service after an upgrade",
        )

        # What setup.sh installs for the server must reach the package's relations: the programs
        # it runs as Depends or Recommends, the libraries it is built with as Build-Depends.
        source_control = open(os.path.join(source, "debian/control")).read()
        build_depends = control_field(source_control, "Build-Depends")
        for package, group in setup_packages(source):
            if "programs the server runs" in group:
                check(
                    package in depends + recommends,
                    "setup.sh's %s is neither Depends nor Recommends" % package,
                )
            elif (
                package.endswith("-dev")
                and not TEST_ONLY_DEV.match(package)
                and not NOT_THE_SERVERS.match(group)
            ):
                check(package in build_depends, "setup.sh's %s is not in Build-Depends" % package)

        # The unit.
        root = os.path.join(out, "root")
        run(["dpkg-deb", "-x", deb, root])
        unit_path = os.path.join(root, "lib/systemd/system/orvane.service")
        unit = unit_settings(open(unit_path).read())
        for key, value in [
            ("Type", "notify"),
            ("ExecStart", "/usr/bin/veloran"),
            ("Restart", "on-failure"),
            ("User", "orvane"),
            ("Group", "orvane"),
            ("StateDirectory", "orvane"),
            ("StateDirectoryMode", "0750"),
            ("EnvironmentFile", "-/etc/default/orvane"),
            ("ProtectSystem", "strict"),
            ("ProtectHome", "yes"),
            ("PrivateTmp", "yes"),
            ("NoNewPrivileges", "yes"),
            ("PrivateDevices", "yes"),
            ("RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"),
            ("CapabilityBoundingSet", ""),
            ("SystemCallFilter", "@system-service"),
            ("MemoryDenyWriteExecute", "yes"),
        ]:
            check(
                value in unit.get(key, []),
                "the unit lacks %s=%s (has %s)" % (key, value, unit.get(key)),
            )
        if not shutil.which("systemd-analyze"):
            print("not checked: systemd-analyze verify and security (systemd is not installed)")
        else:
            # verify resolves the unit's dependencies and programs on this machine: a copy of the
            # unit runs the extracted binary.
            verify_unit = os.path.join(out, "verify", "orvane.service")
            os.makedirs(os.path.dirname(verify_unit))
            with open(verify_unit, "w") as f:
                f.write(
                    open(unit_path)
                    .read()
                    .replace(
                        "ExecStart=/usr/bin/veloran",
                        "ExecStart=" + os.path.join(root, "usr/bin/veloran"),
                    )
                )
            verify = subprocess.run(
                ["systemd-analyze", "verify", verify_unit], text=True, capture_output=True
            )
            check(
                verify.returncode == 0 and not verify.stderr.strip(),
                "systemd-analyze verify: " + verify.stdout + verify.stderr,
            )
            security = subprocess.run(
                [
                    "systemd-analyze",
                    "security",
                    "--offline=yes",
                    "--root=" + root,
                    "--no-pager",
                    "orvane.service",
                ],
                text=True,
                capture_output=True,
            )
            score = re.search(
                r"Overall exposure level for orvane\.service: ([0-9.]+)", security.stdout
            )
            if check(
                score is not None,
                "systemd-analyze security gave no score:\n" + security.stdout + security.stderr,
            ):
                print("systemd-analyze security: exposure %s" % score.group(1))
                check(
                    float(score.group(1)) <= MAX_EXPOSURE,
                    "exposure %s is above %s" % (score.group(1), MAX_EXPOSURE),
                )

        # The package's own data paths: in /var/lib/orvane, and the same in the default file.
        packaged = {}
        for assignment in unit.get("Environment", []):
            name, _, value = assignment.partition("=")
            packaged[name] = value
        for name in ("ORVANE_DATA", "ORVANE_RAG_DATA", "ORVANE_DEBUG_DIR"):
            check(
                packaged.get(name, "").startswith("/var/lib/orvane/"),
                "the unit does not put %s into /var/lib/orvane" % name,
            )

        # /etc/default/orvane: every setting of the README's table, commented out, with its
        # default (the package's where the unit sets one).
        default_text = open(os.path.join(root, "etc/default/orvane")).read()
        listed = dict(re.findall(r"^#([A-Z][A-Z0-9_]*)=(.*)$", default_text, re.M))
        check(not re.search(r"^[A-Z]", default_text, re.M), "/etc/default/orvane sets a value")
        rows = readme_settings(source)
        check(len(rows) >= 30, "read only %d settings from the README's table" % len(rows))
        for name, aliases, default in rows:
            if not check(name in listed, "/etc/default/orvane does not list %s" % name):
                continue
            want = packaged.get(name, default)
            if want is not None:
                check(
                    listed[name] == want,
                    "/etc/default/orvane: %s=%s, want %s" % (name, listed[name], want),
                )
            for alias in aliases:
                check(alias in default_text, "/etc/default/orvane does not mention %s" % alias)
    finally:
        shutil.rmtree(out, ignore_errors=True)

    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
