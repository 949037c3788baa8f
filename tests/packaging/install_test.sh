#!/usr/bin/env bash
# make package-test: the package in Debian 12 roots: installed, upgraded, removed and purged
# (install_test.py), then its service under a booted systemd (service_test.py). A skip (no
# root, no mirror, no systemd-nspawn) is reported and is not a failure.
#   tests/packaging/install_test.sh BUILD_DIR ROOTS_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$2"
status=0
for test in install_test.py service_test.py; do
  python3 "$here/$test" "$here/../.." "$1" "$2"
  rc=$?
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then status=1; fi
done
exit "$status"
