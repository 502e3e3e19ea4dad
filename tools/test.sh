#!/usr/bin/env bash
# Builds everything and runs every test: unit suites, the front end's suite and the
# end-to-end runs of the real program under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh

jobs=$(nproc)
(cd build && ctest --output-on-failure --timeout 900 -j "$jobs")
