#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache clang-format git
  clang libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libsecret-1-dev libsystemd-dev libglib2.0-dev libnftables-dev libc-ares-dev
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev-tools libqt6svg6-dev qt6-svg-dev
  qt6-qpa-plugins libgl-dev
  openvpn openssl iproute2 iputils-ping procps psmisc nftables
  dnsmasq-base  # the resolver inside the leak test's tunnel
  systemd-container debootstrap  # the package's tests under a real systemd, in a container
  python3
  gnome-keyring dbus dbus-x11 libsecret-tools
  xvfb xauth x11-apps imagemagick xdotool
  famfamfam-flag-png
  fonts-dejavu-core
  # The Windows build: cross compiler, Wine to run its tests, NSIS for the installer.
  g++-mingw-w64-x86-64-posix googletest wine wine64 nsis
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
