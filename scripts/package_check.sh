#!/usr/bin/env bash
# Builds the Debian packages from a built folder and checks them: lintian
# without errors, desktop-file-validate and appstreamcli on the installed
# files, then apt-get install, each program's --help from the PATH, and
# removal. Needs root or sudo. Usage: scripts/package_check.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="$(cd "${1:-build}" && pwd)"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

WORK="$(mktemp -d)"
packages=()
cleanup() {
  if [ "${#packages[@]}" -gt 0 ]; then
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq --purge "${packages[@]}" >/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

rm -rf "$BUILD/packages"
(cd "$BUILD" && cpack -G DEB >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log" >&2; exit 1; }
shopt -s nullglob
debs=("$BUILD"/packages/*.deb)
gui=("$BUILD"/packages/loomcrest-gui_*.deb)
headless=("$BUILD"/packages/loomcrest_*.deb)
if [ "${#gui[@]}" -ne 1 ]; then
  echo "package_check: no loomcrest-gui package in $BUILD/packages" >&2
  exit 1
fi
echo "package_check: ${debs[*]##*/}"

lintian --fail-on error --tag-display-limit 0 "${debs[@]}"
# The programs link libcurl, so dpkg-shlibdeps finds it among their libraries.
for deb in "${debs[@]}"; do
  dpkg-deb -f "$deb" Depends | grep -q "libcurl4" || { echo "package_check: ${deb##*/} does not depend on libcurl4" >&2; exit 1; }
done

# The files as installed, checked where the desktop finds them.
dpkg-deb -x "${gui[0]}" "$WORK/unpacked"
desktop-file-validate "$WORK"/unpacked/usr/share/applications/*.desktop
appstreamcli validate --no-net "$WORK"/unpacked/usr/share/metainfo/*.metainfo.xml

programs=(loomcrest-gui)
packages=(loomcrest-gui)
if [ "${#headless[@]}" -eq 1 ]; then
  programs+=(loomcrest)
  packages+=(loomcrest)
fi
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >"$WORK/apt.log" 2>&1 ||
  { cat "$WORK/apt.log" >&2; exit 1; }
for p in "${programs[@]}"; do
  path="$(command -v "$p")" || { echo "package_check: $p is not on the PATH" >&2; exit 1; }
  # Its own HOME: --help takes the single-instance lock first.
  mkdir -p "$WORK/home-$p"
  env -u XDG_CONFIG_HOME HOME="$WORK/home-$p" "$p" --help 2>"$WORK/help-$p.txt" ||
    { cat "$WORK/help-$p.txt" >&2; echo "package_check: $path --help failed" >&2; exit 1; }
  grep -q -- "-server" "$WORK/help-$p.txt"
  echo "package_check: $path --help ok"
  readelf -d "$path" | grep -q "NEEDED.*libcurl" || { echo "package_check: $path does not link libcurl" >&2; exit 1; }
  version="$(env HOME="$WORK/home-$p" "$p" --version)"
  [[ "$version" =~ ^$p\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "package_check: $p --version printed '$version'" >&2; exit 1; }
done
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq --purge "${packages[@]}" >/dev/null
packages=()
for p in "${programs[@]}"; do
  if command -v "$p" >/dev/null; then
    echo "package_check: $p still installed after removal" >&2
    exit 1
  fi
done
echo "package_check: ok"
