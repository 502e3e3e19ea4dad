#!/usr/bin/env bash
# Builds the player if needed and starts it; arguments go to the player. The player
# starts in the caller's folder, so relative paths mean what they mean there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/build.sh"
exec "$root/build/quelp" "$@"
