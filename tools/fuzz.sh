#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and ASan+UBSan and runs each one.
#   tools/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSTREAMD_SANITIZE=address -DSTREAMD_FUZZ=ON -DBUILD_TESTING=OFF -DSTREAMD_BUILD_BENCH=OFF -DSTREAMD_WERROR=ON
cmake --build build-fuzz -j"$(nproc)" --target spkcon_packet_fuzzer
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
./build-fuzz/fuzz/spkcon_packet_fuzzer -max_total_time="$seconds" -print_final_stats=1 "$corpus"
