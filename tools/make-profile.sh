#!/usr/bin/env bash
# Prints a self-contained OpenVPN client profile for a server of tools/vpn-server.sh.
#   tools/make-profile.sh --pki DIR --port PORT [--proto udp|tcp-client] [--rogue]
#
# Certificates and keys are inline. With --rogue the client presents a certificate from a CA
# the server does not trust, so the server refuses it. Retries and time-outs are short so that
# a failure shows quickly. Only directives the service's profile allow-list accepts.
set -euo pipefail

usage() {
  sed -n '3p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

pki= port= proto=udp client=vpn-client
while [[ $# -gt 0 ]]; do
  case "$1" in
    --pki) pki=${2:-}; shift 2 || usage ;;
    --port) port=${2:-}; shift 2 || usage ;;
    --proto) proto=${2:-}; shift 2 || usage ;;
    --rogue) client=vpn-rogue-client; shift ;;
    *) usage ;;
  esac
done

fail() {
  echo "make-profile.sh: $*" >&2
  exit 2
}
[[ -n "$pki" && -n "$port" ]] || usage
[[ "$port" =~ ^[0-9]{1,5}$ && "$port" -ge 1 && "$port" -le 65535 ]] || fail "bad port: $port"
[[ "$proto" == udp || "$proto" == tcp-client ]] || fail "bad --proto (udp or tcp-client): $proto"
for f in ca.crt "$client.crt" "$client.key" tls-crypt.key; do
  [[ -r "$pki/$f" ]] || fail "missing $pki/$f (make it with tools/make-pki.sh)"
done

# inline TAG FILE: the file between <TAG> and </TAG>; only the PEM blocks of certificates.
inline() {
  echo "<$1>"
  if [[ "$2" == *.crt ]]; then
    openssl x509 -in "$2"
  else
    cat "$2"
  fi
  echo "</$1>"
}

cat <<EOF
client
dev tun
proto $proto
remote 127.0.0.1 $port
nobind
remote-cert-tls server
verify-x509-name tarnwick-vpn-server name
connect-retry 1 2
connect-timeout 5
server-poll-timeout 5
verb 3
EOF
inline ca "$pki/ca.crt"
inline cert "$pki/$client.crt"
inline key "$pki/$client.key"
inline tls-crypt "$pki/tls-crypt.key"
