#!/usr/bin/env bash
# Installs every Debian and npm package that building, running and testing Kelmo needs.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # build; packaging (dpkg-shlibdeps finds the Depends, CPack sorts the binaries with file)
  cmake g++ ninja-build pkg-config git dpkg-dev file
  libboost1.81-dev nlohmann-json3-dev libicu-dev libbrotli-dev libgtest-dev
  # desktop shell
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin
  qt6-base-dev-tools libgl-dev
  # fuzzing and sanitizers (llvm: the symbolizer that puts names in their reports)
  clang libclang-rt-14-dev llvm
  # browser and desktop tests
  chromium
  xvfb xauth dbus dbus-x11 python3-gi libglib2.0-bin gir1.2-glib-2.0
  openbox wmctrl xdotool imagemagick x11-utils
  curl procps
  # folder-check tests: setfacl gives a folder an access ACL
  acl
  # install test: desktop-file-validate reads the desktop entry, readelf the programs' hardening,
  # lintian judges the package
  desktop-file-utils binutils lintian
  # integration tests: ss finds the port a relay on port 0 was given
  iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node 20 comes with the machine; fall back to Debian's only where it is absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node packages for the browser tests; never let a tool fetch a browser of its own.
if [ -f package.json ]; then
  export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
  if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
fi
