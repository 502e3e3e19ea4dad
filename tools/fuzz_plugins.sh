#!/usr/bin/env bash
# Builds the add-on fuzz targets (clang, address and undefined-behaviour
# sanitizers) and runs each for a bounded time:
#   manifest  plugin.json and catalogue files through the strict readers
#   unpack    package bytes unpacked into a temporary folder
#   tools/fuzz_plugins.sh [seconds] [manifest|unpack]   (default 60 s each)
# Every sanitizer report ends the run with a failure.
set -euo pipefail
seconds="${1:-60}"
only="${2:-}"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${QUELP_FUZZ_BUILD:-$root/build-fuzz}/plugins"
cxx="${QUELP_FUZZ_CXX:-clang++-19}"
mkdir -p "$out/manifest-corpus" "$out/unpack-corpus" "$out/findings"

build() {
  local name="$1"; shift
  "$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
    -I"$root/src" -I"$root/quelp-shared/include" "$@" -lzip -o "$out/$name"
}

run() {
  local name="$1" corpus="$2"
  ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" "$out/$name" \
    -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$out/findings/$name-" -print_final_stats=1 "$corpus"
}

if [ -z "$only" ] || [ "$only" = manifest ]; then
  build manifest_fuzz "$root/tools/fuzz/manifest_fuzz.cpp" "$root/src/plugins/manifest.cpp" \
    "$root/src/plugins/catalogue_index.cpp" "$root/quelp-shared/src/json.cpp"
  printf '%s' '{"id":"x","name":"X","version":"1","api":1,"platform":"any","kind":"visuals"}' \
    > "$out/manifest-corpus/seed-manifest"
  printf '%s' '{"id":"x","packages":{"any":{"file":"x.zip","sha256":"00","signature":"AA=="}}}' \
    > "$out/manifest-corpus/seed-index"
  run manifest_fuzz "$out/manifest-corpus"
fi

if [ -z "$only" ] || [ "$only" = unpack ]; then
  build unpack_fuzz "$root/tools/fuzz/unpack_fuzz.cpp" "$root/src/plugins/unpack.cpp" \
    "$root/src/util/enclosed_name.cpp"
  # Seeds: small packages made here (a folder, a file, a stored link).
  [ -s "$out/unpack-corpus/seed.zip" ] || python3 - "$out/unpack-corpus" <<'PY'
import sys, zipfile, os
d = sys.argv[1]
with zipfile.ZipFile(os.path.join(d, "seed.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("plugin.json", '{"id":"x"}')
    z.writestr("bin/", "")
    z.writestr("bin/run", "#!/bin/sh\n" * 20)
with zipfile.ZipFile(os.path.join(d, "seed-link.zip"), "w") as z:
    i = zipfile.ZipInfo("l"); i.create_system = 3; i.external_attr = 0o120777 << 16
    z.writestr(i, "/etc/passwd")
PY
  run unpack_fuzz "$out/unpack-corpus"
fi
