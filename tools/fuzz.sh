#!/usr/bin/env bash
# Builds the decoding layer's libFuzzer target (clang, address and undefined-
# behaviour sanitizers) and runs it for a bounded time on a corpus seeded with
# small files of every supported kind.
#   tools/fuzz.sh [seconds]        (default 60)
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${QUELP_FUZZ_BUILD:-$root/build-fuzz}"
cxx="${QUELP_FUZZ_CXX:-clang++-19}"
mkdir -p "$out/corpus" "$out/findings"

"$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer \
  -I"$root/src" -I"$root/quelp-shared/include" \
  $(pkg-config --cflags libavformat libavcodec libavutil fmt) \
  "$root/tools/fuzz/decode_fuzz.cpp" "$root/src/audio/decode.cpp" \
  $(pkg-config --libs libavformat libavcodec libavutil fmt) -o "$out/decode_fuzz"

# Seeds: a quarter second of each format (generated, never taken from outside).
seed() {
  local name="$1"; shift
  [ -s "$out/corpus/$name" ] || ffmpeg -nostdin -v error -y -f lavfi \
    -i "aevalsrc=exprs='0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t)':s=22050:d=0.25" "$@" "$out/corpus/$name"
}
seed seed.flac -c:a flac
seed seed.mp3 -c:a libmp3lame -b:a 64k
seed seed.wav -c:a pcm_s16le
seed seed.aiff -c:a pcm_s16be
seed seed.ogg -c:a libvorbis
seed seed.m4a -c:a aac -b:a 64k
seed seed.opus -c:a libopus -ar 48000
seed seed.mka -c:a pcm_f32le

ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" "$out/decode_fuzz" \
  -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$out/findings/" -print_final_stats=1 "$out/corpus"
