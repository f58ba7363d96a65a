#!/usr/bin/env bash
# The demo: installs what is needed, builds, makes the throwaway PKI, starts the demo account
# service, one local OpenVPN server per demo country and the service tarnwicksvc (as root,
# with sudo when not root), then opens the client tarnwickvpn pointed at the demo service.
#
#   scripts/demo.sh              with a display: the client opens; log in as demo / demo.
#                                Everything stops when the client ends.
#   scripts/demo.sh --headless   (also chosen when there is no display) runs the client under
#                                Xvfb, logs in, connects to the first country, pings the
#                                server through the tunnel, takes screenshots and stops.
#   --leak-guard                 (with either) turns the service's leak guard on: while
#                                connected, this machine reaches nothing but the loopback, the
#                                local network and the tunnel (the demo servers push no default
#                                route), until the client disconnects or ends.
#
# Everything runs on this machine only (127.0.0.1); nothing started is left running.
# Logs and screenshots land in build/demo/ (TARNWICK_DEMO_BUILD_DIR names another build
# directory).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

headless=0
leak_guard=off
[[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] || headless=1
for arg in "$@"; do
  case "$arg" in
    --headless) headless=1 ;;
    --leak-guard) leak_guard=on ;;
    *)
      sed -n '6,14p' "$0" | sed 's/^# \{0,1\}//' >&2
      exit 2
      ;;
  esac
done

say() { printf '\n== %s\n' "$*"; }
# Prefix for commands that need root. Used directly (never through a function) for programs
# started in the background, so that $! is the program itself (or sudo, which passes
# signals on).
root=()
if [[ $(id -u) -ne 0 ]]; then root=(sudo); fi
as_root() { "${root[@]}" "$@"; }

say "Installing packages"
scripts/install-deps.sh

build=${TARNWICK_DEMO_BUILD_DIR:-$repo/build}
say "Building ($build)"
cmake -S . -B "$build" -G Ninja >/dev/null
# The programs and what lies beside them; the tests are left to scripts/test.sh.
targets=(tarnwicksvc tarnwickvpn pki)
for t in openvpn_link client_art flags; do
  if cmake --build "$build" --target help | grep -q "^$t:"; then targets+=("$t"); fi
done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
bin=$build/bin
pki=$build/pki
if [[ ! -e "$bin/openvpn" ]]; then
  ln -sfn "$(command -v openvpn || echo /usr/sbin/openvpn)" "$bin/openvpn"
fi

run=$build/demo
if [[ $(id -u) -ne 0 && -d "$run" ]]; then as_root rm -rf "$run"; fi
rm -rf "$run"
mkdir -p "$run/logs" "$run/screenshots"
pipe_dir=/run/tarnwick-demo

# --- Stopping what was started, in reverse order --------------------------------------
pids=()        # started here, stopped with SIGTERM in reverse order
stop_pid() {
  local pid=$1 name=$2
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  echo "   $name did not stop within 10 s; killing it"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
# Every process below PID, deepest first (OpenVPN runs as a child of the service).
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    descendants "$child"
    echo "$child"
  done
}
# True once the process has ended, within 5 s.
wait_gone() {
  for _ in $(seq 50); do
    ps -p "$1" >/dev/null || return 0
    sleep 0.1
  done
  return 1
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  say "Stopping everything the demo started"
  local i entry pid left
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    entry=${pids[$i]}
    pid=${entry%%:*}
    left=$(descendants "$pid")
    echo "   stopping ${entry#*:}"
    stop_pid "$pid" "${entry#*:}"
    # Whatever it started and left behind, by process id.
    for pid in $left; do
      if ! wait_gone "$pid"; then
        echo "   ending process $pid ($(ps -o comm= -p "$pid" || true)), left behind"
        as_root kill -TERM "$pid" 2>/dev/null || true
      fi
    done
  done
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# wait_until SECONDS WHAT COMMAND...: polls COMMAND every 0.1 s.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  for _ in $(seq $((seconds * 10))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "demo: gave up waiting for $what after ${seconds} s" >&2
  return 1
}
require_alive() {
  if ! kill -0 "$1" 2>/dev/null; then
    echo "demo: $2 ended early; its log: $3" >&2
    tail -n 30 "$3" >&2 || true
    exit 1
  fi
}

# --- Servers and services ---------------------------------------------------------------
say "Starting the local OpenVPN servers (root)"
"${root[@]}" "$repo/tools/demo-servers.sh" --pki "$pki" --logdir "$run/logs/servers" \
  --ready-file "$run/servers.ready" >"$run/logs/servers.log" 2>&1 &
pids+=("$!:OpenVPN servers")
servers_pid=$!
wait_until 60 "the OpenVPN servers" test -s "$run/servers.ready" ||
  { require_alive "$servers_pid" "the OpenVPN servers" "$run/logs/servers.log"; exit 1; }
sed 's/^/   /' "$run/logs/servers.log"
read -r _ _ first_net _ <"$run/servers.ready"

say "Starting the demo account service"
python3 "$repo/tools/demo_account_service.py" --pki "$pki" --ready-file "$run/accounts.json" \
  >"$run/logs/accounts.log" 2>&1 &
pids+=("$!:account service")
accounts_pid=$!
wait_until 30 "the account service" test -s "$run/accounts.json" ||
  { require_alive "$accounts_pid" "the account service" "$run/logs/accounts.log"; exit 1; }
https_url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["https"])' \
  "$run/accounts.json")
export TARNWICK_ACCOUNT_URL=$https_url/api
export TARNWICK_CA_BUNDLE=$pki/ca.crt
export TARNWICK_PIPE_DIR=$pipe_dir
echo "   $TARNWICK_ACCOUNT_URL (accounts: demo / demo)"

say "Starting the service tarnwicksvc (root)"
# The window runs as whoever started the demo; on a machine without a local login session
# (a container, an SSH login) the service serves that user as a member of its own group.
# The leak guard is off unless asked for: the client runs in this machine's own network
# namespace and the demo servers push no default route, so the guard would cut this machine
# off from everything but the loopback and the local network while connected (and, after a
# hard kill of the demo, until the service's next start). The leak test shows it at work in
# namespaces of its own: ctest --test-dir build -R protected_run_netns.
"${root[@]}" env TARNWICK_PIPE_DIR="$pipe_dir" TARNWICK_ALLOWED_GROUP="$(id -gn)" \
  TARNWICK_LEAK_GUARD="$leak_guard" TARNWICK_LOG_STDERR=1 "$bin/tarnwicksvc" >"$run/logs/tarnwicksvc.log" 2>&1 &
pids+=("$!:tarnwicksvc")
service_pid=$!
wait_until 30 "the service's pipe" test -S "$pipe_dir/TarnwickOvpnPipe" ||
  { require_alive "$service_pid" "tarnwicksvc" "$run/logs/tarnwicksvc.log"; exit 1; }
echo "   pipe $pipe_dir/TarnwickOvpnPipe"

# --- The client with a display ---------------------------------------------------------
if [[ $headless -eq 0 ]]; then
  say "Opening tarnwickvpn: log in as demo / demo, pick a country, click the picture"
  "$bin/tarnwickvpn" 2>&1 | tee "$run/logs/tarnwickvpn.log" || true
  exit 0
fi

# --- The client under Xvfb ---------------------------------------------------------------
say "No display: running the client under Xvfb"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$run/display" \
  >"$run/logs/xvfb.log" 2>&1 &
pids+=("$!:Xvfb")
wait_until 30 "Xvfb" test -s "$run/display"
export DISPLAY=:$(cat "$run/display")

# A private desktop session: own settings, keyring and runtime directory, so the demo never
# touches the settings or the keyring of whoever runs it.
session=$run/session
mkdir -p "$session/config" "$session/data" "$session/cache" "$session/runtime"
chmod 0700 "$session/runtime"
export XDG_CONFIG_HOME=$session/config XDG_DATA_HOME=$session/data
export XDG_CACHE_HOME=$session/cache XDG_RUNTIME_DIR=$session/runtime
dbus-daemon --session --fork --print-address=6 --print-pid=7 \
  6>"$run/dbus.address" 7>"$run/dbus.pid"
pids+=("$(cat "$run/dbus.pid"):D-Bus session")
export DBUS_SESSION_BUS_ADDRESS=$(cat "$run/dbus.address")
printf 'demo-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$run/logs/keyring.log" 2>&1 &
pids+=("$!:keyring")

shot() {
  import -window root "$run/screenshots/$1.png"
  echo "   screenshot $run/screenshots/$1.png"
}
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }

say "Starting tarnwickvpn"
"$bin/tarnwickvpn" >"$run/logs/tarnwickvpn.log" 2>&1 &
client_pid=$!
pids+=("$client_pid:tarnwickvpn")
wait_until 30 "the main window" xdotool search --onlyvisible --name '^Tarnwick$' ||
  { require_alive "$client_pid" "tarnwickvpn" "$run/logs/tarnwickvpn.log"; exit 1; }
window=$(xdotool search --onlyvisible --name '^Tarnwick$' | head -1)
sleep 1
shot 1-login

say "Logging in as demo / demo"
logins_before=$(grep -c 'GET /api/GetOVPN' "$run/logs/accounts.log" || true)
click 165 141
xdotool type --delay 20 demo
click 165 183
xdotool type --delay 20 demo
xdotool key Return
logged_in() { [[ $(grep -c 'GET /api/GetOVPN' "$run/logs/accounts.log") -gt $logins_before ]]; }
wait_until 30 "the login request" logged_in
sleep 1
shot 2-logged-in

say "Connecting to the first country (click on the status picture)"
click 164 178
tunnel_device() {
  ip -o -4 addr show | awk -v net="$first_net." '$4 ~ "^" net { print $2; exit }'
}
has_tunnel() { [[ -n "$(tunnel_device)" ]]; }
if ! wait_until 60 "the tunnel" has_tunnel; then
  shot 3-no-tunnel
  require_alive "$client_pid" "tarnwickvpn" "$run/logs/tarnwickvpn.log"
  exit 1
fi
device=$(tunnel_device)
echo "   tunnel device $device: $(ip -o -4 addr show dev "$device" | awk '{ print $4 }')"
sleep 2
shot 3-connected

say "Protection"
# The service's own account of the run: the leak guard's state and where lookups go.
protection=$(grep -o 'leak protection [^)]*).*' "$run/logs/tarnwicksvc.log" | tail -n 1 || true)
echo "   ${protection:-the service reported no protection line}"
resolver=$(awk '$1 == "nameserver" { print $2; exit }' /etc/resolv.conf 2>/dev/null)
echo "   name lookups are answered by ${resolver:-no name server} (/etc/resolv.conf)"
if [[ $leak_guard == off ]]; then
  echo "   the leak guard is off in this demo (it would cut this machine off; --leak-guard turns"
  echo "   it on); see it at work in namespaces: ctest --test-dir build -R protected_run_netns"
else
  echo "   nftables: $(as_root nft list table inet tarnwick >/dev/null 2>&1 &&
    echo "table inet tarnwick in place" || echo "no table inet tarnwick")"
fi

say "Ping through the tunnel to the server's tunnel address $first_net.1"
# Bound to the tunnel device, so the ping can never leave the machine another way.
ping -c 3 -W 2 -I "$device" "$first_net.1" | sed 's/^/   /'

say "Done"
cat <<EOF
   The demo logged in as demo / demo at $TARNWICK_ACCOUNT_URL, connected to the first
   country through tarnwicksvc and OpenVPN (device $device) and pinged $first_net.1.
   Protection: ${protection:-none reported}.
   Screenshots: $run/screenshots/
   Logs:        $run/logs/
EOF
