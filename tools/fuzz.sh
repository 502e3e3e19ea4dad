#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address and undefined-behaviour
# sanitizers) and runs each for a bounded time:
#   decode  the decoding layer: files of every supported kind, opened, decoded,
#           seeked into (Opus in Ogg, WebM and MP4 goes through our Opus decoder)
#   opus    our Opus decoder on its own: headers, packets, timestamps and trims
#   overflow  a deliberate signed overflow, which must fail the run (never by default)
#   tools/fuzz.sh [seconds] [decode|opus|overflow]   (default 60 s each, decode and opus)
# Every sanitizer report ends the run with a failure.
set -euo pipefail
seconds="${1:-60}"
only="${2:-}"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${QUELP_FUZZ_BUILD:-$root/build-fuzz}"
cxx="${QUELP_FUZZ_CXX:-clang++-19}"
libs="libavformat libavcodec libavutil opus fmt glib-2.0"
mkdir -p "$out/corpus" "$out/opus-corpus" "$out/overflow-corpus" "$out/findings"

build() {
  local name="$1"; shift
  "$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
    -I"$root/src" -I"$root/quelp-shared/include" $(pkg-config --cflags $libs) \
    "$@" $(pkg-config --libs $libs) -o "$out/$name"
}
decoders=("$root/src/audio/decode.cpp" "$root/src/audio/opus.cpp" "$root/src/util/file_names.cpp")

# Seeds: a quarter second of each format (generated, never taken from outside).
seed() {
  local name="$1"; shift
  [ -s "$out/corpus/$name" ] || ffmpeg -nostdin -v error -y -f lavfi \
    -i "aevalsrc=exprs='0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t)':s=22050:d=0.25" "$@" "$out/corpus/$name"
}

run() {
  local name="$1" corpus="$2"
  ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" "$out/$name" \
    -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$out/findings/$name-" -print_final_stats=1 "$corpus"
}

if [ -z "$only" ] || [ "$only" = decode ]; then
  build decode_fuzz "$root/tools/fuzz/decode_fuzz.cpp" "${decoders[@]}"
  seed seed.flac -c:a flac
  seed seed.mp3 -c:a libmp3lame -b:a 64k
  seed seed.wav -c:a pcm_s16le
  seed seed.aiff -c:a pcm_s16be
  seed seed.ogg -c:a libvorbis
  seed seed.m4a -c:a aac -b:a 64k
  seed seed.opus -c:a libopus -ar 48000
  seed seed-opus.webm -c:a libopus -ar 48000
  seed seed-opus.mp4 -c:a libopus -ar 48000
  seed seed-opus51.opus -af "pan=5.1|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1" -c:a libopus -ar 48000
  seed seed.mka -c:a pcm_f32le
  run decode_fuzz "$out/corpus"
fi

if [ -z "$only" ] || [ "$only" = opus ]; then
  build opus_fuzz "$root/tools/fuzz/opus_fuzz.cpp" "${decoders[@]}"
  # Seeds: a stereo header and packets taken from a generated file, as the target reads them.
  if [ ! -s "$out/opus-corpus/seed-stereo" ]; then
    seed seed.opus -c:a libopus -ar 48000
    python3 - "$out/corpus/seed.opus" "$out/opus-corpus/seed-stereo" <<'PY'
import sys, struct
data = open(sys.argv[1], "rb").read()
# Ogg pages: gather the packets (lacing values of 255 continue a packet).
packets, cur, i = [], b"", 0
while i + 27 <= len(data) and data[i:i+4] == b"OggS":
    nseg = data[i + 26]
    lace = data[i + 27:i + 27 + nseg]
    j = i + 27 + nseg
    for l in lace:
        cur += data[j:j + l]
        j += l
        if l < 255:
            packets.append(cur)
            cur = b""
    i = j
head = packets[0]
out = bytes([0x2 | 0x4 | 0x1 | (2 << 4)]) + struct.pack("<H", 312) + bytes([len(head) - 8]) + head[8:]
for p in packets[2:12]:
    p = p[:255]
    out += bytes([0x00, len(p)]) + p
open(sys.argv[2], "wb").write(out)
PY
  fi
  run opus_fuzz "$out/opus-corpus"
fi

if [ "$only" = overflow ]; then
  build overflow_fuzz "$root/tools/fuzz/overflow_fuzz.cpp"
  printf '\001\000\000\000' > "$out/overflow-corpus/seed"
  run overflow_fuzz "$out/overflow-corpus"
fi
