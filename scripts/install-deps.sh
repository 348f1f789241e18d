#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the program need.
# Idempotent: packages already present are skipped, and the package lists are
# refreshed only when something has to be installed.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake pkg-config clang-format googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of the program
  libsqlite3-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libbrotli-dev libicu-dev
  libpng-dev libasio-dev libsodium-dev libre2-dev libgdk-pixbuf-2.0-dev
  # desktop backend
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libx11-dev
  # end-to-end tests and tools
  xvfb xauth dbus dbus-x11 xdotool x11-utils openbox imagemagick openssl minisign
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
