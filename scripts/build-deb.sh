#!/usr/bin/env bash
# Builds the Debian package orvane_<version>_<arch>.deb into OUT with Debian's own tooling
# (dpkg-buildpackage over debian/), from a copy of the checkout in OUT/src so that the build
# leaves the checkout as it was, and checks it with lintian (errors fail the build).
#   scripts/build-deb.sh OUT [dpkg-buildpackage option...]      (for example -a arm64)
# ORVANE_PREBUILT=<build dir>: package the server built there instead of building it.
# DEB_VERSION=<version>: give the package that version (a changelog entry is added in the copy).
set -euo pipefail

out=${1:?usage: build-deb.sh OUT [dpkg-buildpackage option...]}
shift
checkout=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
src=$out/src

rm -rf "$src"
mkdir -p "$src"
# The files of the checkout as they are now (changes not yet committed included), without the
# build folders.
if git -C "$checkout" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$checkout" ls-files -z --cached --others --exclude-standard |
    (cd "$checkout" && xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' _) |
    tar -C "$checkout" --null -T - -cf - | tar -C "$src" -xf -
else
  tar -C "$checkout" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$src" -xf -
fi

if [ -n "${DEB_VERSION:-}" ]; then
  {
    printf 'orvane (%s) bookworm; urgency=medium\n\n  * Rebuilt as version %s.\n\n' \
      "$DEB_VERSION" "$DEB_VERSION"
    printf ' -- ORVANE Home Core developers <orvane@home.arpa>  %s\n\n' "$(date -R)"
    cat "$src/debian/changelog"
  } >"$src/debian/changelog.new"
  mv "$src/debian/changelog.new" "$src/debian/changelog"
fi

# debhelper gives the build a HOME of its own; the compile cache stays the user's.
if command -v ccache >/dev/null 2>&1; then
  CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
  export CCACHE_DIR
fi
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }nocheck parallel=${JOBS:-8}"
(cd "$src" && dpkg-buildpackage -us -uc -b "$@")

changes=$(ls -t "$out"/orvane_*.changes | head -n1)
lintian --fail-on error "$changes"
echo "package: $(ls -t "$out"/orvane_*.deb | head -n1)"
