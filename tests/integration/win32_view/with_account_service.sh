#!/usr/bin/env bash
# Runs a Windows test program beside the scriptable account service on 127.0.0.1
# (tests/integration/ui/account_service.py, run by the build machine's python3, since Wine runs
# the program itself):
#   with_account_service.sh COMMAND...
# The service lists two countries and accepts every login. The program finds its address in
# TARNWICK_ACCOUNT_URL (which the client reads too) and the service's folder, with its request
# log requests.jsonl, in TARNWICK_TEST_ACCOUNT_DIR (a Windows path). The service is ended when
# the program ends.
set -euo pipefail

for arg in "$@"; do
  # Listing the tests needs no service.
  if [[ $arg == --gtest_list_tests ]]; then
    exec "$@"
  fi
done

script="$(cd "$(dirname "$0")/../ui" && pwd)/account_service.py"
dir=$(mktemp -d)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

cat >"$dir/plan.json" <<'PLAN'
{"GetOVPN": [{"status": 200, "body": "http://127.0.0.1:9/profile.ovpn"}],
 "GetVPNServers": [{"status": 200, "body": "[{\"code\":\"de\",\"name\":\"Germany\"},{\"code\":\"us\",\"name\":\"United States\"}]"}]}
PLAN
# At most ten minutes, even when the wrapper itself is killed.
timeout 600 python3 "$script" --dir "$dir" &
pid=$!
for _ in $(seq 100); do
  [[ -s "$dir/port" ]] && break
  sleep 0.1
done
[[ -s "$dir/port" ]] || { echo "with_account_service.sh: the account service did not start" >&2; exit 1; }
export TARNWICK_ACCOUNT_URL="http://127.0.0.1:$(cat "$dir/port")/api"
export TARNWICK_TEST_ACCOUNT_DIR="Z:$dir"
"$@"
