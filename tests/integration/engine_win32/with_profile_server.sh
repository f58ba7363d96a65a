#!/usr/bin/env bash
# Runs a Windows test program beside a plain HTTP server on 127.0.0.1 that hands out profiles
# (tests/support/http_server.py, run by the build machine's python3, since Wine runs the
# program itself):
#   with_profile_server.sh COMMAND...
# The program finds the server's port in TARNWICK_TEST_PORT_PROFILES. /connect.ovpn is a
# profile the stand-in openvpn.exe connects with. The server ends when the program ends.
set -euo pipefail

for arg in "$@"; do
  # Listing the tests needs no server.
  if [[ $arg == --gtest_list_tests ]]; then
    exec "$@"
  fi
done

script="$(cd "$(dirname "$0")/../../support" && pwd)/http_server.py"
dir=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

cat >"$dir/routes.json" <<'JSON'
{"/connect.ovpn": {"status": 200,
                   "body": "# standin: connect\nclient\ndev tun\nproto udp\nremote 127.0.0.1 1194\nnobind\n"}}
JSON
# The server outlives a killed wrapper by ten minutes at most.
timeout 600 python3 "$script" --port-file "$dir/port" --routes "$dir/routes.json" &
pid=$!
for _ in $(seq 100); do
  [[ -s "$dir/port" ]] && break
  sleep 0.1
done
[[ -s "$dir/port" ]] || { echo "with_profile_server.sh: the server did not start" >&2; exit 1; }
export TARNWICK_TEST_PORT_PROFILES="$(cat "$dir/port")"
"$@"
