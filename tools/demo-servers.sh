#!/usr/bin/env bash
# Runs one local OpenVPN server per demo country (tools/vpn-server.sh), in the foreground.
# Needs root.
#   tools/demo-servers.sh --pki DIR [--countries FILE] [--logdir DIR] [--ready-file FILE]
#
# The countries file (default tools/demo-countries.txt) has lines
#   code port net device udp|tcp name
# Each server logs to LOGDIR/CODE.log (default: a scratch directory). Once every server has
# finished its start-up, the ready file is written (one line per country: code port net
# device). SIGTERM or SIGINT stops every server; so does the end of any one of them.
set -euo pipefail
tools=$(dirname "$(readlink -f "$0")")

usage() {
  sed -n '4p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

pki= countries=$tools/demo-countries.txt logdir= ready=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --pki) pki=${2:-} ;;
    --countries) countries=${2:-} ;;
    --logdir) logdir=${2:-} ;;
    --ready-file) ready=${2:-} ;;
    *) usage ;;
  esac
  shift 2 || usage
done
[[ -n "$pki" ]] || usage
[[ -r "$countries" ]] || { echo "demo-servers.sh: cannot read $countries" >&2; exit 2; }

scratch=
if [[ -z "$logdir" ]]; then
  scratch=$(mktemp -d)
  logdir=$scratch
fi
mkdir -p "$logdir"
[[ -z "$ready" ]] || rm -f "$ready"

pids=()
stop_all() {
  trap - TERM INT HUP EXIT
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [[ -z "$ready" ]] || rm -f "$ready"
  [[ -z "$scratch" ]] || rm -rf "$scratch"
}
trap 'stop_all; exit 0' TERM INT HUP
trap stop_all EXIT

lines=()
while read -r code port net dev proto name; do
  [[ -z "$code" || "$code" == \#* ]] && continue
  case "$proto" in
    udp) server_proto=udp ;;
    tcp) server_proto=tcp-server ;;
    *) echo "demo-servers.sh: $countries: bad protocol '$proto' for $code" >&2; exit 2 ;;
  esac
  "$tools/vpn-server.sh" --pki "$pki" --port "$port" --net "$net" --dev "$dev" \
    --proto "$server_proto" >"$logdir/$code.log" 2>&1 &
  pids+=($!)
  lines+=("$code $port $net $dev")
  echo "server for $code ($name): 127.0.0.1:$port $proto, tunnel $net.0/24, server $net.1 on $dev"
done <"$countries"
[[ ${#pids[@]} -gt 0 ]] || { echo "demo-servers.sh: no countries in $countries" >&2; exit 2; }

# Ready once every log says so; give up when a server ends before that.
for i in "${!pids[@]}"; do
  code=${lines[$i]%% *}
  until grep -q "Initialization Sequence Completed" "$logdir/$code.log" 2>/dev/null; do
    if ! kill -0 "${pids[$i]}" 2>/dev/null; then
      echo "demo-servers.sh: the server for $code did not start:" >&2
      tail -n 20 "$logdir/$code.log" >&2
      exit 1
    fi
    sleep 0.1
  done
done
if [[ -n "$ready" ]]; then
  printf '%s\n' "${lines[@]}" >"$ready.tmp"
  mv -f "$ready.tmp" "$ready"
fi
echo "all ${#pids[@]} servers are up"

# Stay until told to stop, or until one server ends by itself.
set +e
wait -n "${pids[@]}"
echo "demo-servers.sh: a server ended; stopping the others" >&2
exit 1
