#!/usr/bin/env bash
# Makes a throw-away device identity for tests and local runs:
#   scripts/make-test-identity.sh DIR
#
# DIR receives
#   ca.pem                          the test CA that apps (and tests) trust
#   velmo_connect_certkey.dat       the device certificate file: an S/MIME (CMS
#                                   enveloped, AES-256) message that holds the
#                                   server certificate (localhost, 127.0.0.1,
#                                   ::1), the intermediate, the server key and
#                                   DH parameters (ffdhe2048), encrypted to the
#                                   recipient below (--vc-certificate-path)
#   velmo_connect_recipient.pem     the recipient's private key and certificate,
#                                   mode 0600 (--vc-recipient-key-path)
# Every key is RSA 2048 and every signature SHA-256 (OpenSSL's default
# security level). The CA, intermediate and server keys are not kept.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 DIR" >&2
    exit 2
fi
dir=$1
mkdir -p "$dir"
umask 077
work=$(mktemp -d "$dir/.identity-XXXXXX")
trap 'rm -rf "$work"' EXIT

quiet() {
    "$@" >/dev/null 2>"$work/openssl.log" || {
        cat "$work/openssl.log" >&2
        exit 1
    }
}

cat >"$work/ext.cnf" <<'CNF'
[req]
distinguished_name = dn
[dn]

[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[recipient]
basicConstraints = critical, CA:FALSE
keyUsage = critical, keyEncipherment
subjectKeyIdentifier = hash
CNF

days=3650
# Test CA, self-signed.
quiet openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$days" -subj "/CN=streamd test CA" \
    -config "$work/ext.cnf" -extensions ca \
    -keyout "$work/ca.key" -out "$work/ca.pem"
# Intermediate, signed by the CA.
quiet openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "/CN=streamd test intermediate" -config "$work/ext.cnf" \
    -keyout "$work/intermediate.key" -out "$work/intermediate.csr"
quiet openssl x509 -req -sha256 -days "$days" -in "$work/intermediate.csr" \
    -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 2 \
    -extfile "$work/ext.cnf" -extensions intermediate -out "$work/intermediate.pem"
# Server certificate, signed by the intermediate.
quiet openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" -config "$work/ext.cnf" \
    -keyout "$work/server.key" -out "$work/server.csr"
quiet openssl x509 -req -sha256 -days "$days" -in "$work/server.csr" \
    -CA "$work/intermediate.pem" -CAkey "$work/intermediate.key" -set_serial 3 \
    -extfile "$work/ext.cnf" -extensions server -out "$work/server.pem"
# DH parameters of a named group: no prime search.
quiet openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out "$work/dh.pem"
# The recipient the device certificate file is encrypted to.
quiet openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$days" -subj "/CN=streamd test recipient" \
    -config "$work/ext.cnf" -extensions recipient \
    -keyout "$work/recipient.key" -out "$work/recipient.pem"

# The PEM text the daemon decrypts: server certificate first, then its chain,
# the key and the DH parameters.
cat "$work/server.pem" "$work/intermediate.pem" "$work/server.key" "$work/dh.pem" >"$work/bundle.pem"
quiet openssl cms -encrypt -aes256 -in "$work/bundle.pem" -outform SMIME \
    -out "$work/velmo_connect_certkey.dat" "$work/recipient.pem"
cat "$work/recipient.key" "$work/recipient.pem" >"$work/velmo_connect_recipient.pem"

chmod 0644 "$work/ca.pem" "$work/velmo_connect_certkey.dat"
chmod 0600 "$work/velmo_connect_recipient.pem"
mv -f "$work/ca.pem" "$work/velmo_connect_certkey.dat" "$work/velmo_connect_recipient.pem" "$dir/"
