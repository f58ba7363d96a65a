#!/usr/bin/env bash
# Pictures of the Windows client's real windows under Wine, in each main state: splash,
# login, disconnected, connecting, connected (with its elapsed time), the country list, the
# log window, three failed connects and the window's menu with the protection settings. Wine
# draws them on a private Xvfb display, in a Wine prefix of their own (the test stage's prefix
# is headless); no network or tunnel: the scriptable account service answers on 127.0.0.1, a
# stand-in reports progress, and the real service runs in the prefix for the settings menu.
#   tools/screenshots-windows.sh [WINDOWS_BUILD_DIR] [OUTPUT_DIR]
# SCALE=150 (or 125, 200) draws them at that display scale (the system's DPI setting).
# The build dir is configured with cmake/mingw-w64.cmake and needs the Linux pictures
# (TARNWICK_ART_DIR, by default build/bin).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win}
out=${2:-docs/screenshots/windows}

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
fi
cmake --build "$build" --target win32_view_screenshots win32_client_files tarnwicksvc
mkdir -p "$out"
out=$(cd "$out" && pwd)
build=$(cd "$build" && pwd)

scratch=$(mktemp -d)
pids=()
prefix=$build/wineprefix-screenshots
export WINEPREFIX=$prefix WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The account service: four countries, and any login is accepted.
cat >"$scratch/plan.json" <<'PLAN'
{"GetOVPN": [{"status": 200, "body": "http://127.0.0.1:9/profile.ovpn"}],
 "GetVPNServers": [{"status": 200, "body": "[{\"code\":\"de\",\"name\":\"Germany\"},{\"code\":\"us\",\"name\":\"United States\"},{\"code\":\"se\",\"name\":\"Sweden\"},{\"code\":\"jp\",\"name\":\"Japan\"}]"}]}
PLAN
timeout 600 python3 tests/integration/ui/account_service.py --dir "$scratch" &
pids+=($!)
for _ in $(seq 100); do
  [[ -s "$scratch/port" ]] && break
  sleep 0.1
done
[[ -s "$scratch/port" ]] || { echo "screenshots-windows.sh: the account service did not start" >&2; exit 1; }
export TARNWICK_ACCOUNT_URL="http://127.0.0.1:$(cat "$scratch/port")/api"

# A display of our own.
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do
  xdpyinfo -display "$display" >/dev/null 2>&1 && break
  sleep 0.1
done

# The prefix's first start makes it; its graphics driver must be X11 (the default), never the
# null driver the headless test stage selects.
mkdir -p "$prefix"
wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f >/dev/null 2>&1 || true
# No window manager runs on the display: Wine draws the title bars and frames itself.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null
# The display scale, as the system's DPI setting.
scale=${SCALE:-100}
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d $((96 * scale / 100)) /f >/dev/null
# No stored login from an earlier run: the pictures begin at the login frame.
wine reg delete 'HKCU\Software\Tarnwick' /f >/dev/null 2>&1 || true
# The real service, for what the settings menu shows (Windows does not offer them yet); taken
# out again afterwards.
service=$(winepath -w "$build/bin/tarnwicksvc.exe")
wine "$service" /UNINSTALL /SILENT >/dev/null 2>&1 || true
wine "$service" /INSTALL /SILENT >/dev/null
wine net start svTarnwick >/dev/null
wine "$build/bin/win32_view_screenshots.exe" "$(winepath -w "$out")"
wine net stop svTarnwick >/dev/null 2>&1 || true
wine "$service" /UNINSTALL /SILENT >/dev/null 2>&1 || true
echo "screenshots in $out"
