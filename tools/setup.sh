#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
mapfile -t packages < <(cat .ci/packages/*.txt | sed -e 's/#.*//' -e '/^[[:space:]]*$/d' | sort -u)
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}"
