#!/usr/bin/env bash
# make package-test: the package in a Debian 12 root (see install_test.py).
#   tests/packaging/install_test.sh BUILD_DIR ROOTS_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$2"
exec python3 "$here/install_test.py" "$here/../.." "$1" "$2"
