#!/usr/bin/env bash
# Makes a throwaway PKI for tests and the demo in OUTDIR. Never use it for anything real.
#   tools/make-pki.sh OUTDIR
# Keys are EC (P-256); with PKI_KEY_TYPE=rsa they are RSA 2048 (the Windows tests under Wine,
# whose ECDSA signature check fails at random).
# Does nothing when OUTDIR/ca.crt exists. Files are made in a scratch directory first and
# ca.crt is moved in last, so a run that breaks off leaves no half-made PKI behind.
#
#   ca.crt/.key                  the test CA that tests trust (TARNWICK_CA_BUNDLE)
#   https-server.crt/.key        from the test CA, 127.0.0.1 and localhost, serverAuth
#   wrong-host.crt/.key          from the test CA, only wrong-host.invalid
#   untrusted-ca.crt/.key        a second CA that nobody trusts
#   untrusted-server.crt/.key    from the untrusted CA, 127.0.0.1 and localhost
#   vpn-server.crt/.key          from the test CA, serverAuth, for an OpenVPN server
#   vpn-client.crt/.key          from the test CA, clientAuth
#   vpn-rogue-client.crt/.key    from the untrusted CA, clientAuth (an OpenVPN server rejects it)
#   tls-crypt.key                OpenVPN tls-crypt key
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
if [[ -e "$out/ca.crt" ]]; then
  exit 0
fi

openvpn_bin=${OPENVPN:-/usr/sbin/openvpn}
mkdir -p "$out"
# Two runs into one directory at once would mix the files of two CAs: one runs, the other
# then finds its work done.
exec 9>"$out/.lock"
flock 9
if [[ -e "$out/ca.crt" ]]; then
  exit 0
fi
work=$(mktemp -d "$out/.pki.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077

days=825

new_key() {
  if [[ ${PKI_KEY_TYPE:-ec} == rsa ]]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/$1.key" 2>/dev/null
    return
  fi
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$work/$1.key" 2>/dev/null
}

# make_ca NAME SUBJECT
make_ca() {
  new_key "$1"
  openssl req -new -x509 -key "$work/$1.key" -out "$work/$1.crt" -days "$days" -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash"
}

# make_leaf NAME ISSUER SUBJECT EXTENDED_KEY_USAGE [SUBJECT_ALT_NAME]
make_leaf() {
  local name=$1 issuer=$2 subject=$3 eku=$4 san=${5:-}
  new_key "$name"
  openssl req -new -key "$work/$name.key" -out "$work/$name.csr" -subj "$subject"
  {
    echo "basicConstraints=critical,CA:FALSE"
    echo "keyUsage=critical,digitalSignature,keyAgreement"
    echo "extendedKeyUsage=$eku"
    echo "subjectKeyIdentifier=hash"
    echo "authorityKeyIdentifier=keyid"
    if [[ -n "$san" ]]; then
      echo "subjectAltName=$san"
    fi
  } >"$work/$name.ext"
  openssl x509 -req -in "$work/$name.csr" -CA "$work/$issuer.crt" -CAkey "$work/$issuer.key" \
    -set_serial "0x$(openssl rand -hex 8)" -days "$days" -extfile "$work/$name.ext" \
    -out "$work/$name.crt" 2>/dev/null
  rm -f "$work/$name.csr" "$work/$name.ext"
}

local_names="IP:127.0.0.1,DNS:localhost"

make_ca ca "/CN=Tarnwick Test CA"
make_ca untrusted-ca "/CN=Tarnwick Untrusted CA"
make_leaf https-server ca "/CN=localhost" serverAuth "$local_names"
make_leaf wrong-host ca "/CN=wrong-host.invalid" serverAuth "DNS:wrong-host.invalid"
make_leaf untrusted-server untrusted-ca "/CN=localhost" serverAuth "$local_names"
make_leaf vpn-server ca "/CN=tarnwick-vpn-server" serverAuth
make_leaf vpn-client ca "/CN=tarnwick-vpn-client" clientAuth
make_leaf vpn-rogue-client untrusted-ca "/CN=tarnwick-vpn-rogue-client" clientAuth
"$openvpn_bin" --genkey secret "$work/tls-crypt.key" >/dev/null

chmod 0600 "$work"/*.key
chmod 0644 "$work"/*.crt
for f in "$work"/*; do
  [[ "$(basename "$f")" == ca.crt ]] || mv -f "$f" "$out/"
done
mv -f "$work/ca.crt" "$out/ca.crt"
