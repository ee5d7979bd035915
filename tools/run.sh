#!/usr/bin/env bash
# Installs the dependencies, builds streamd and runs it in the foreground.
#   tools/run.sh [streamd options...]     (default: --clientid test-client)
# Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build
cmake --build build -j"$(nproc)" --target streamd
if [ $# -eq 0 ]; then
    set -- --clientid test-client
fi
exec build/framework/app/streamd "$@"
