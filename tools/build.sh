#!/usr/bin/env bash
# Sets up the machine (once), installs the front end's packages from the lock file
# and builds everything into build/. Quick when nothing changed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

# npm ci only when the lock file changed since the last install.
lock_sum=$(sha256sum ui/package-lock.json | cut -d' ' -f1)
stamp=ui/node_modules/.quelp-lock-sha256
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  (cd ui && npm ci --no-audit --no-fund)
  echo "$lock_sum" > "$stamp"
fi

if [ ! -f build/build.ninja ]; then
  launcher=()  # ccache when the machine has it; never needed
  command -v ccache >/dev/null 2>&1 &&
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
fi
ninja -C build
