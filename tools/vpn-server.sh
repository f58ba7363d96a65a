#!/usr/bin/env bash
# Runs a local OpenVPN server in the foreground, for tests and the demo. Needs root.
#   tools/vpn-server.sh --pki DIR --port PORT --net 10.77.N --dev DEVICE
#                       [--proto udp|tcp-server] [--workdir DIR] [--account USER]
#
# Listens on 127.0.0.1:PORT; tunnel subnet NET.0/24 (topology subnet), the server's own tunnel
# address is NET.1 on the tun device named DEVICE. TLS with the throwaway PKI of
# tools/make-pki.sh. The log goes to standard output. SIGTERM (or SIGINT) to this script stops
# the server; the device and the namespace go with it.
#
# The device lives in a network namespace of its own, tarnwick-DEVICE, so that NET.1 is not an
# address of this host: a ping to NET.1 from here is answered only through a client's tunnel.
#
# The server runs from a copy of the OpenVPN binary named tarnwick-vpnd, kept in --workdir
# (default: the user's cache directory), so a process list tells it from the OpenVPN the
# service starts (neither program ends a process it did not start). OPENVPN overrides the binary that is copied (default /usr/sbin/openvpn).
#
# With --account USER the server also checks a user name and password (its own
# --auth-user-pass-verify hook, this script, via the environment, so the password is never
# written to a file): only USER with the password in the environment variable
# TARNWICK_VPN_PASSWORD is let in. The server keeps only a SHA-256 of the pair.
set -euo pipefail

self=$(readlink -f "$0")

# Called by OpenVPN once the device is open (--up): move it into the server's namespace and
# give it the server's tunnel address there.
if [[ "${script_type:-}" == up && -n "${TARNWICK_VPN_NETNS:-}" ]]; then
  ip link set dev "$dev" netns "$TARNWICK_VPN_NETNS"
  ip -n "$TARNWICK_VPN_NETNS" addr add "$ifconfig_local/$ifconfig_netmask" dev "$dev"
  ip -n "$TARNWICK_VPN_NETNS" link set dev "$dev" mtu "$tun_mtu" up
  exit 0
fi

# Called by OpenVPN for each client's user name and password (--auth-user-pass-verify via-env).
if [[ "${script_type:-}" == user-pass-verify && -n "${TARNWICK_VPN_ACCOUNT_SHA256:-}" ]]; then
  given=$(printf '%s\n%s' "${username:-}" "${password:-}" | sha256sum)
  [[ "${given%% *}" == "$TARNWICK_VPN_ACCOUNT_SHA256" ]] && exit 0
  exit 1
fi

usage() {
  sed -n '3,4p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

pki= port= net= dev= proto=udp workdir= account=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --pki) pki=${2:-} ;;
    --port) port=${2:-} ;;
    --net) net=${2:-} ;;
    --dev) dev=${2:-} ;;
    --proto) proto=${2:-} ;;
    --workdir) workdir=${2:-} ;;
    --account) account=${2:-} ;;
    *) usage ;;
  esac
  shift 2 || usage
done

fail() {
  echo "vpn-server.sh: $*" >&2
  exit 2
}
[[ -n "$pki" && -n "$port" && -n "$net" && -n "$dev" ]] || usage
[[ "$port" =~ ^[0-9]{1,5}$ && "$port" -ge 1 && "$port" -le 65535 ]] || fail "bad port: $port"
octet='(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])'
[[ "$net" =~ ^$octet\.$octet\.$octet$ ]] || fail "bad --net (want three octets, e.g. 10.77.1): $net"
# Linux device names: at most 15 characters; a fixed name, never a pattern such as tun%d.
[[ "$dev" =~ ^[A-Za-z0-9_-]{1,15}$ ]] || fail "bad device name: $dev"
[[ "$proto" == udp || "$proto" == tcp-server ]] || fail "bad --proto (udp or tcp-server): $proto"
for f in ca.crt vpn-server.crt vpn-server.key tls-crypt.key; do
  [[ -r "$pki/$f" ]] || fail "missing $pki/$f (make it with tools/make-pki.sh)"
done

login=()
if [[ -n "$account" ]]; then
  [[ -n "${TARNWICK_VPN_PASSWORD:-}" ]] || fail "--account needs TARNWICK_VPN_PASSWORD"
  sum=$(printf '%s\n%s' "$account" "$TARNWICK_VPN_PASSWORD" | sha256sum)
  unset TARNWICK_VPN_PASSWORD
  # via-env hands the password to the hook in its environment: script-security 3.
  login=(--script-security 3 --auth-user-pass-verify "$self" via-env
    --setenv TARNWICK_VPN_ACCOUNT_SHA256 "${sum%% *}")
fi

source_bin=${OPENVPN:-/usr/sbin/openvpn}
[[ -x "$source_bin" ]] || fail "no OpenVPN at $source_bin"
workdir=${workdir:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick}
mkdir -p -m 0700 "$workdir"
bin=$workdir/tarnwick-vpnd
# Copy under a temporary name and rename, so servers started side by side never run a
# half-written binary.
if ! cmp -s "$source_bin" "$bin"; then
  tmp=$(mktemp "$workdir/.tarnwick-vpnd.XXXXXX")
  cp "$source_bin" "$tmp"
  chmod 0755 "$tmp"
  mv -f "$tmp" "$bin"
fi

ns=tarnwick-$dev
ip netns del "$ns" 2>/dev/null || true
ip netns add "$ns"
ip -n "$ns" link set lo up

cleanup() {
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT

set +e
"$bin" \
  --dev "$dev" --dev-type tun \
  --proto "$proto" --local 127.0.0.1 --port "$port" \
  --topology subnet --server "$net.0" 255.255.255.0 \
  --ca "$pki/ca.crt" --cert "$pki/vpn-server.crt" --key "$pki/vpn-server.key" \
  --tls-crypt "$pki/tls-crypt.key" --dh none \
  --duplicate-cn --keepalive 2 10 \
  --ifconfig-noexec --script-security 2 --up "$self" \
  --setenv TARNWICK_VPN_NETNS "$ns" "${login[@]}" \
  --verb 3 &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
# wait returns early when a trapped signal arrives; go on until the server has really ended.
while :; do
  wait "$child"
  rc=$?
  kill -0 "$child" 2>/dev/null || break
done
exit "$rc"
