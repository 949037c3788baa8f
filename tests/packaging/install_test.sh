#!/usr/bin/env bash
# make package-test: the package in a Debian 12 root (see install_test.py). A skip (no root, no
# mirror) is reported and is not a failure.
#   tests/packaging/install_test.sh BUILD_DIR ROOTS_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$2"
python3 "$here/install_test.py" "$here/../.." "$1" "$2"
rc=$?
[ "$rc" -eq 77 ] && exit 0
exit "$rc"
