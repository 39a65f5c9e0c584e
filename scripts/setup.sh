#!/usr/bin/env bash
# Installs the Debian packages loomcrest needs, by purpose. Idempotent.
#   bash scripts/setup.sh [demo|test|package|all]   (default: all)
#   demo     build the two programs and the demo service without tests, run the
#            demo (ngircd and iroffer for its XDCC job; Xvfb when there is no display)
#   test     everything scripts/test.sh needs on top of demo
#   package  the package check (scripts/package_check.sh)
#   all      all of these (what scripts/test.sh installs)
set -euo pipefail

# What the programs and the demo service link, the tools that build them, and
# the demo's IRC network and bot.
DEMO_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libasio-dev nlohmann-json3-dev libfmt-dev libcpp-httplib-dev zlib1g-dev
  qt6-base-dev qt6-svg-dev qt6-translations-l10n libgl-dev
  ngircd iroffer python3 curl iproute2 procps
)
TEST_PACKAGES=(
  git ccache libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light socat openssl util-linux time prometheus aria2
  dante-server tinyproxy nftables
  libfuse3-dev fuse3
  xvfb xauth trayer imagemagick x11-apps libx11-dev
  clang-format clang-tidy clang-tidy-16
  clang-19 libclang-rt-19-dev
  chromium
)
PACKAGE_CHECK_PACKAGES=(
  lintian desktop-file-utils appstream help2man librsvg2-bin dpkg-dev file
)

purpose="${1:-all}"
case "$purpose" in
  demo) PACKAGES=("${DEMO_PACKAGES[@]}")
    # The demo's window needs a display; without one it runs in Xvfb.
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then PACKAGES+=(xvfb); fi ;;
  test) PACKAGES=("${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  package) PACKAGES=("${DEMO_PACKAGES[@]}" "${PACKAGE_CHECK_PACKAGES[@]}") ;;
  all) PACKAGES=("${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${PACKAGE_CHECK_PACKAGES[@]}") ;;
  *) echo "setup: unknown purpose $purpose (demo, test, package or all)" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup ($purpose): installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # Keep package daemons (nginx, ngircd, prometheus, danted, tinyproxy) from being started by their install scripts.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  # --force-unsafe-io: dpkg skips its fsync per unpacked file, which is most of
  # an install's time on a fresh machine; a crash mid-install means running this again.
  $SUDO apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-unsafe-io "${missing[@]}"
fi
