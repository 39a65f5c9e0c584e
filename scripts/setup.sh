#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test loomcrest. Idempotent.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev libasio-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  qt6-base-dev qt6-svg-dev qt6-translations-l10n libgl-dev
  nginx-light ngircd iroffer socat curl openssl iproute2 util-linux procps time aria2
  xvfb xauth trayer imagemagick x11-apps librsvg2-bin libx11-dev
  clang-format clang-tidy clang-tidy-16 ccache python3
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
  chromium
  lintian desktop-file-utils appstream help2man dpkg-dev file
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # Keep package daemons (nginx, ngircd) from being started by their install scripts.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
