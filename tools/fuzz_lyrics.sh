#!/usr/bin/env bash
# Builds the lyrics fuzz target (clang, address and undefined-behaviour
# sanitizers) and runs it for a bounded time: time stamps, LRC, SRT and LRCLIB
# replies from the same bytes.
#   tools/fuzz_lyrics.sh [seconds]   (default 60 s)
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${QUELP_FUZZ_BUILD:-$root/build-fuzz}/lyrics"
cxx="${QUELP_FUZZ_CXX:-clang++-19}"
mkdir -p "$out/corpus" "$out/findings"

"$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer \
  -I"$root/src" -I"$root/quelp-shared/include" "$root/tools/fuzz/lyrics_fuzz.cpp" \
  "$root/src/lyrics/parse.cpp" "$root/src/lyrics/reply.cpp" -o "$out/lyrics_fuzz"

printf '%s' $'[offset:500]\n[ar:x]\n[00:10.00][00:40.00]<00:10.10>Re<x>frain\n[Chorus]\n' > "$out/corpus/seed-lrc"
printf '%s' $'1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n<i>world</i>\r\n\r\n2\r\n00:00:03,000 --> 4\r\nx\r\n' \
  > "$out/corpus/seed-srt"
printf '%s' '{"instrumental":false,"plainLyrics":"a","syncedLyrics":"[00:01.00]a","id":1}' > "$out/corpus/seed-reply"

ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" "$out/lyrics_fuzz" \
  -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$out/findings/lyrics-" -print_final_stats=1 "$out/corpus"
