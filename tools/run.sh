#!/usr/bin/env bash
# Installs the dependencies, builds streamd and runs it in the foreground.
#   tools/run.sh [streamd options...]     (default: --clientid test-client)
# Unless the options name a device certificate file and recipient key, a test
# identity is made on first use (build/run-identity, see
# scripts/make-test-identity.sh) and streamd is pointed at it; apps trust
# build/run-identity/ca.pem. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build
cmake --build build -j"$(nproc)" --target streamd
if [ $# -eq 0 ]; then
    set -- --clientid test-client
fi
identity=build/run-identity
given_certificate=0
given_recipient=0
for arg in "$@"; do
    case "$arg" in
        --vc-certificate-path*) given_certificate=1 ;;
        --vc-recipient-key-path*) given_recipient=1 ;;
    esac
done
if [ "$given_certificate" -eq 0 ] || [ "$given_recipient" -eq 0 ]; then
    if [ ! -f "$identity/velmo_connect_recipient.pem" ]; then
        scripts/make-test-identity.sh "$identity"
    fi
    [ "$given_certificate" -eq 1 ] || set -- "$@" --vc-certificate-path "$identity/velmo_connect_certkey.dat"
    [ "$given_recipient" -eq 1 ] || set -- "$@" --vc-recipient-key-path "$identity/velmo_connect_recipient.pem"
fi
exec build/framework/app/streamd "$@"
