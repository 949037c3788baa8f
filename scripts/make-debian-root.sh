#!/usr/bin/env bash
# Makes a minimal Debian 12 root with debootstrap for the package tests, once: a root that
# already holds the marker of a finished run is kept as it is. Needs root and Debian's mirror.
#   scripts/make-debian-root.sh DIR [package...]   (the packages are installed into the root)
set -euo pipefail

root=${1:?usage: make-debian-root.sh DIR [package...]}
shift
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [ ! -e "$root/.orvane-root" ]; then
  rm -rf "$root"
  mkdir -p "$(dirname "$root")"
  debootstrap --variant=minbase bookworm "$root.partial" "$mirror"
  # The host's resolver and the security updates, as on an installed system.
  echo "deb $mirror bookworm-updates main" >>"$root.partial/etc/apt/sources.list"
  echo "deb http://deb.debian.org/debian-security bookworm-security main" \
    >>"$root.partial/etc/apt/sources.list"
  touch "$root.partial/.orvane-root"
  mv "$root.partial" "$root"
fi

cp /etc/resolv.conf "$root/etc/resolv.conf"
if (($#)); then
  missing=()
  for p in "$@"; do
    chroot "$root" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$p")
  done
  if ((${#missing[@]})); then
    chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      --no-install-recommends "${missing[@]}"
  fi
fi
