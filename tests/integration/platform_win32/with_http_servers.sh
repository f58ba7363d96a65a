#!/usr/bin/env bash
# Runs a Windows test program beside real HTTP(S) servers on 127.0.0.1 (tests/support/
# http_server.py, run by the build machine's python3, since Wine runs the program itself):
#   with_http_servers.sh PKI_DIR COMMAND...
# Four servers: plain http, https with the test CA's certificate, https with a certificate of
# the untrusted CA, https with the test CA's certificate for another host name. The program
# finds their ports in TARNWICK_TEST_PORT_{HTTP,HTTPS,UNTRUSTED,WRONG_HOST}, the test CA in
# TARNWICK_TEST_CA_BUNDLE (a Windows path), and each server's request log as NAME.log in the
# folder TARNWICK_TEST_LOG_DIR (a Windows path). Every server is ended when the program ends.
set -euo pipefail

pki=$1
shift
for arg in "$@"; do
  # Listing the tests needs no server.
  if [[ $arg == --gtest_list_tests ]]; then
    exec "$@"
  fi
done

script="$(cd "$(dirname "$0")/../../support" && pwd)/http_server.py"
dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# start NAME [ARGS...]; a server outlives a killed wrapper by ten minutes at most.
start() {
  local name=$1
  shift
  timeout 600 python3 "$script" --port-file "$dir/$name" --log "$dir/$name.log" "$@" &
  pids+=($!)
}
start HTTP
start HTTPS --cert "$pki/https-server.crt" --key "$pki/https-server.key"
start UNTRUSTED --cert "$pki/untrusted-server.crt" --key "$pki/untrusted-server.key"
start WRONG_HOST --cert "$pki/wrong-host.crt" --key "$pki/wrong-host.key"
for name in HTTP HTTPS UNTRUSTED WRONG_HOST; do
  for _ in $(seq 100); do
    [[ -s "$dir/$name" ]] && break
    sleep 0.1
  done
  [[ -s "$dir/$name" ]] || { echo "with_http_servers.sh: the $name server did not start" >&2; exit 1; }
  export "TARNWICK_TEST_PORT_$name=$(cat "$dir/$name")"
done
export TARNWICK_TEST_CA_BUNDLE="Z:$pki/ca.crt"
export TARNWICK_TEST_LOG_DIR="Z:$dir"
"$@"
