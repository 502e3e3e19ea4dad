#!/usr/bin/env bash
# Builds a ThreadSanitizer tree and runs the engine soak for the given number of
# seconds (default 60) on ALSA's null device. Fails on any race report.
#   tools/tsan_soak.sh [seconds]
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUELP_TSAN_BUILD:-$root/build-tsan}"
[ -d "$root/ui/node_modules" ] || (cd "$root/ui" && npm ci --no-audit --no-fund)
launcher=()  # ccache when the machine has it; never needed
command -v ccache >/dev/null 2>&1 &&
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# -O1 and line tables only: what ThreadSanitizer's reports need, built faster.
cmake -S "$root" -B "$build" -G Ninja -DQUELP_SANITIZE=thread -DQUELP_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "${launcher[@]}" >/dev/null
ninja -C "$build" test_audio
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
QUELP_SOAK_SECONDS="$seconds" "$build/tests/test_audio" --gtest_filter='Soak.*' --gtest_brief=0
