#!/usr/bin/env bash
# The package for arm64 with Debian's cross toolchain, and the tests that need no browser under
# qemu-user, in a Debian 12 root of its own (so the machine's own packages stay as they are):
#   scripts/cross-arm64.sh OUT ROOTS_DIR
# OUT receives orvane_<version>_arm64.deb, the test log and timings.txt. Needs root and
# Debian's mirror.
set -euo pipefail

out=${1:?usage: cross-arm64.sh OUT ROOTS_DIR}
roots=${2:?usage: cross-arm64.sh OUT ROOTS_DIR}
checkout=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-8}
mkdir -p "$out" "$roots"
out=$(cd "$out" && pwd)
root=$roots/bookworm-cross-arm64

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive "$@"; }
seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }

if [ ! -e "$root/.orvane-root" ]; then
  bash "$checkout/scripts/make-debian-root.sh" "$roots/bookworm"
  cp -a "$roots/bookworm" "$root.partial"
  mv "$root.partial" "$root"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The source as it is now, in the root.
rm -rf "$root/src" "$root/build-arm64" "$root"/orvane_*
mkdir -p "$root/src"
git -C "$checkout" ls-files -z --cached --others --exclude-standard |
  (cd "$checkout" && xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' _) |
  tar -C "$checkout" --null -T - -cf - | tar -C "$root/src" -xf -

# The toolchain, the :arm64 build dependencies of debian/control, and for the tests the arm64
# test libraries, qemu and the (native) programs the tests run.
start=$(seconds)
in_root dpkg --add-architecture arm64
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends crossbuild-essential-arm64 debhelper \
  dpkg-dev lintian qemu-user-static python3 ffmpeg poppler-utils tesseract-ocr tesseract-ocr-deu \
  tesseract-ocr-eng espeak-ng zip tzdata ccache iproute2
in_root sh -c 'cd /src && apt-get build-dep -y -qq --no-install-recommends -a arm64 .'
in_root apt-get install -y -qq --no-install-recommends libgtest-dev:arm64 libgmock-dev:arm64 \
  libbenchmark-dev:arm64
setup_s=$(elapsed "$start" "$(seconds)")

mount -t proc proc "$root/proc"
trap 'umount "$root/proc"' EXIT

# The package, built as for amd64 but with -a arm64 (dh passes the cross compiler to CMake).
start=$(seconds)
in_root env JOBS="$jobs" bash /src/scripts/build-deb.sh /deb-arm64 -a arm64 >"$out/package-build.log" 2>&1 ||
  { tail -50 "$out/package-build.log"; exit 1; }
package_s=$(elapsed "$start" "$(seconds)")
cp "$root"/deb-arm64/orvane_*_arm64.deb "$out/"
deb=$(ls "$out"/orvane_*_arm64.deb | head -n1)
file_line=$(in_root sh -c 'cd /tmp && rm -rf x && dpkg-deb -x /deb-arm64/orvane_*_arm64.deb x && od -An -tx1 -j18 -N2 x/usr/bin/veloran')

# The tests: cross-compiled, run under qemu-aarch64 (CMake's cross-compiling emulator serves
# the test discovery as well).
start=$(seconds)
in_root cmake -S /src -B /build-arm64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
  -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ \
  -DPKG_CONFIG_EXECUTABLE=/usr/bin/aarch64-linux-gnu-pkg-config \
  -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/bin/qemu-aarch64-static \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >"$out/tests-build.log" 2>&1
in_root ninja -C /build-arm64 -j "$jobs" >>"$out/tests-build.log" 2>&1 ||
  { tail -50 "$out/tests-build.log"; exit 1; }
tests_build_s=$(elapsed "$start" "$(seconds)")

# Every test executable, each run whole under qemu-aarch64. The programs the tests start as
# child processes (the server, the voice stand-ins) are arm64 too, which the kernel runs only
# through binfmt_misc, and a chroot has none: each is replaced by a small script that starts it
# under qemu. Left out: the browser tests (Chromium) and the checks that are no test
# executables (layering, fuzzing with clang, packaging).
in_root sh -c 'cd /build-arm64 && for f in veloran fake-ollama voice-stubs/*; do
  [ -f "$f" ] && [ -x "$f" ] && head -c 4 "$f" | grep -q ELF || continue
  mv "$f" "$f.arm64"
  printf "#!/bin/sh\nexec /usr/bin/qemu-aarch64-static \"/build-arm64/%s.arm64\" \"\$@\"\n" "$f" >"$f"
  chmod +x "$f"
done'

start=$(seconds)
tests_rc=0
: >"$out/tests.log"
: >"$out/per-test.txt"
# qemu-user runs the clone of glibc's posix_spawn as a fork without shared memory, so a program
# that cannot be started exits 127 in the child instead of failing the spawn: an emulator
# difference, not the board's.
declare -A emulator_differs=([core_test]="RunProcess.ProgramThatCannotStartIsAnError")
for bin in $(cd "$root" && ls build-arm64/tests/*/*_test); do
  name=$(basename "$bin")
  filter=${emulator_differs[$name]:+--gtest_filter=-${emulator_differs[$name]}}
  t0=$(seconds)
  set +e
  in_root sh -c "cd /tmp && qemu-aarch64-static /$bin --gtest_brief=1 $filter" >"$out/tests.$name.log" 2>&1
  rc=$?
  set -e
  cat "$out/tests.$name.log" >>"$out/tests.log"
  ran=$(grep -oE '^\[==========\] [0-9]+ tests? from' "$out/tests.$name.log" | grep -oE '[0-9]+' | head -n1)
  passed=$(grep -oE '^\[  PASSED  \] [0-9]+ tests?' "$out/tests.$name.log" | grep -oE '[0-9]+' || echo 0)
  printf '%-22s %4s passed %3s failed  %5s s  exit %s%s\n' "$name" "$passed" "$((${ran:-0} - passed))" \
    "$(elapsed "$t0" "$(seconds)")" "$rc" "${filter:+  ($filter)}" | tee -a "$out/per-test.txt"
  [ "$rc" -eq 0 ] || tests_rc=1
done
tests_s=$(elapsed "$start" "$(seconds)")

summary=$(awk '{ p += $2; f += $4 } END { printf "%d passed, %d failed", p, f }' "$out/per-test.txt")
{
  echo "package: $(basename "$deb") (ELF machine bytes of /usr/bin/veloran: $file_line; b7 00 = aarch64)"
  echo "root set-up (toolchain, :arm64 libraries): ${setup_s} s"
  echo "package cross build (dpkg-buildpackage -a arm64, server only, with lintian): ${package_s} s"
  echo "test binaries cross build: ${tests_build_s} s"
  echo "tests under qemu-aarch64-static: ${tests_s} s: $summary"
} | tee "$out/timings.txt"
exit $tests_rc
