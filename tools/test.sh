#!/usr/bin/env bash
# Builds everything and runs every test: unit suites, the front end's suite and the
# end-to-end runs of the real program under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
# Tests point the catalogue at a local server with keys made per run.
cmake -S . -B build -DQUELP_TEST_CATALOGUE_ENV=ON >/dev/null
ninja -C build

jobs=$(nproc)
(cd build && ctest --output-on-failure -j "$jobs")
