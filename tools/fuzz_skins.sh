#!/usr/bin/env bash
# Builds the skin fuzz target (clang, address and undefined-behaviour sanitizers)
# and runs it for a bounded time over skin.json texts and skin packages.
#   tools/fuzz_skins.sh [seconds]   (default 60 s)
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${QUELP_FUZZ_BUILD:-$root/build-fuzz}/skins"
cxx="${QUELP_FUZZ_CXX:-clang++-19}"
mkdir -p "$out/corpus" "$out/findings"

# shellcheck disable=SC2046
"$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -I"$root/src" -I"$root/quelp-shared/include" $(pkg-config --cflags glib-2.0) \
  "$root/tools/fuzz/skins_fuzz.cpp" "$root/src/skins/format.cpp" "$root/src/skins/collect.cpp" \
  "$root/src/util/enclosed_name.cpp" "$root/src/util/file_names.cpp" "$root/quelp-shared/src/json.cpp" \
  "$root/quelp-shared/src/small_file.cpp" \
  -lzip $(pkg-config --libs glib-2.0) -o "$out/skins_fuzz"

# Seeds: a skin.json (first byte even) and a package (first byte odd), made here.
[ -s "$out/corpus/seed.zip" ] || python3 - "$out/corpus" <<'PY'
import sys, zipfile, io, os
d = sys.argv[1]
doc = b'{"name": "Moja Sk\xc3\xb3rka!", "tokens": {"accent": "#fff"}, "images": {"logo": "l.png"},' \
      b' "glass": {"effect": "mica", "tint": "#10203040", "tokens": {"window-radius": "4px"}}}'
open(os.path.join(d, "seed.json"), "wb").write(b"\0" + doc)
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("s/skin.json", doc)
    z.writestr("s/l.png", b"\x89PNG" * 50)
    z.writestr("s/b/skin.json", doc)
    z.writestr("s\\x.gif", b"GIF89a")
open(os.path.join(d, "seed.zip"), "wb").write(b"\1" + buf.getvalue())
PY
ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" "$out/skins_fuzz" \
  -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$out/findings/skins_fuzz-" -print_final_stats=1 "$out/corpus"
