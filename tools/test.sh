#!/usr/bin/env bash
# Builds everything and runs every test: unit suites, the front end's suite and the
# end-to-end runs of the real program under Xvfb; then, on their own, the fuzzers
# and the engine's soak under ThreadSanitizer, which build their own trees and keep
# every core busy (beside them, timing-sensitive tests would fail for no fault).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
# Tests point the catalogue at a local server with keys made per run.
cmake -S . -B build -DQUELP_TEST_CATALOGUE_ENV=ON >/dev/null
ninja -C build

jobs=$(nproc)  # the cores this process may use
status=0
(cd build && ctest --output-on-failure -j "$jobs" -LE '^(fuzz|soak)$') || status=1
(cd build && ctest --output-on-failure -L '^(fuzz|soak)$') || status=1
exit "$status"
