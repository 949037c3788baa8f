#!/usr/bin/env bash
# Installs the Debian packages the build, the server and the tests need.
# Idempotent: only missing packages are installed, so a second run is quick.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make tzdata ca-certificates ccache
  # Boost.Beast/Asio for the HTTP server and client (the versioned name: the default
  # libboost-dev is 1.74)
  libboost1.81-dev
  nlohmann-json3-dev libhowardhinnant-date-dev libre2-dev
  libzip-dev libarchive-dev libexpat1-dev libssl-dev libfmt-dev zlib1g-dev
  # leptonica, the image library tesseract reads with: an upload must decode before OCR
  libleptonica-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # iCalendar feed, import and subscriptions; ICU maps Windows zone names to Olson ones
  libical-dev libicu-dev
  # programs the server runs
  ffmpeg poppler-utils tesseract-ocr tesseract-ocr-deu tesseract-ocr-eng
  # tests, stand-ins and benchmarks
  espeak-ng wrk strace zip python3 chromium iproute2 fonts-dejavu-core
  # a second, independent iCalendar reader for the feed's round-trip tests
  python3-icalendar
  # fuzzing the request and multipart readers: clang with libc++ and libFuzzer
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev libfuzzer-16-dev
  # the format check (scripts/check-format.sh)
  clang-format
  # the Debian package (make deb, its test) and the Debian 12 roots of make package-test
  debhelper dpkg-dev lintian debootstrap systemd-container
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

# The browser tests' npm packages, from the lock file; again only when the installed driver is
# not the locked one.
browser_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
locked=$(node -p "require('$browser_dir/package-lock.json').packages['node_modules/playwright-core'].version")
installed=$(node -p "require('$browser_dir/node_modules/playwright-core/package.json').version" 2>/dev/null || true)
if [ "$locked" != "$installed" ]; then
  echo "setup: installing the browser tests' npm packages (playwright-core $locked)"
  (cd "$browser_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
