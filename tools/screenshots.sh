#!/usr/bin/env bash
# Pictures of the client's real windows in each main state: splash, login, disconnected,
# connecting, connected (with its elapsed time), the country list, the log window, three
# failed connects and the tray menu with the protection settings (as a copy of the real
# service answers them, and greyed without a service). Runs under Xvfb when it is there
# (offscreen otherwise); needs no network, tunnel or keyring: a scriptable account service on
# loopback answers, a stand-in reports progress.
#   tools/screenshots.sh [BUILD_DIR] [OUTPUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-$build/screenshots}

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S . -B "$build" -G Ninja
fi
cmake --build "$build" --target ui_screenshots client_art
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Private settings and no keyring: nothing of the user's is read or written.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME=$scratch/config XDG_RUNTIME_DIR=$scratch/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tarnwick-no-bus

# The program lies in bin/, beside the pictures it loads.
if command -v xvfb-run >/dev/null; then
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" "$build/bin/ui_screenshots" "$out"
else
  QT_QPA_PLATFORM=offscreen "$build/bin/ui_screenshots" "$out"
fi
echo "screenshots in $out"
