#!/usr/bin/env bash
# Builds the player if needed and starts it; arguments go to the player.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
exec build/quelp "$@"
