#!/usr/bin/env bash
# Installs the dependencies, builds with warnings as errors and runs every test.
#   tools/test.sh                      plain build in build/
#   tools/test.sh --sanitize address   ASan+UBSan build in build-address/
#   tools/test.sh --sanitize thread    TSan build in build-thread/
#   tools/test.sh --no-setup ...       skip the package installation
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=""
setup=1
while [ $# -gt 0 ]; do
    case "$1" in
        --sanitize) sanitize="$2"; shift 2 ;;
        --no-setup) setup=0; shift ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
if [ "$setup" -eq 1 ]; then tools/setup.sh; fi
jobs=$(nproc)
if [ -z "$sanitize" ]; then
    dir=build
    cmake -S . -B "$dir" -DSTREAMD_WERROR=ON
else
    dir=build-$sanitize
    cmake -S . -B "$dir" -DSTREAMD_WERROR=ON -DSTREAMD_SANITIZE="$sanitize" -DSTREAMD_BUILD_BENCH=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
fi
cmake --build "$dir" -j"$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
run=()
if [ "$sanitize" = "thread" ]; then
    # ThreadSanitizer needs the classic address-space layout on kernels with
    # high mmap randomisation.
    run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" ctest --test-dir "$dir" --output-on-failure -j"$jobs"
