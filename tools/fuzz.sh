#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and ASan+UBSan and runs each one.
#   tools/fuzz.sh [seconds per target, default 60] [target ...]
# Without targets every fuzzer runs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(spkcon_packet_fuzzer clientcomm_frame_fuzzer velmo_playback_info_fuzzer)
fi
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSTREAMD_SANITIZE=address -DSTREAMD_FUZZ=ON -DBUILD_TESTING=OFF -DSTREAMD_BUILD_BENCH=OFF -DSTREAMD_WERROR=ON
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
for target in "${targets[@]}"; do
    mkdir -p "$corpus/$target"
    ./build-fuzz/fuzz/"$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus/$target"
done
