#!/usr/bin/env bash
# Installs the Debian packages the build, the server and the tests need.
# Idempotent: only missing packages are installed, so a second run is quick.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make tzdata ca-certificates ccache
  libcpp-httplib-dev nlohmann-json3-dev libhowardhinnant-date-dev libre2-dev
  libzip-dev libexpat1-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # programs the server runs
  ffmpeg poppler-utils tesseract-ocr tesseract-ocr-deu tesseract-ocr-eng
  # tests, stand-ins and benchmarks
  espeak-ng wrk zip python3 chromium
  # the format check (scripts/check-format.sh)
  clang-format
)

# The browser tests run on Node.js; Debian's nodejs and npm serve when none is installed.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
