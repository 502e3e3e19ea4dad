#!/usr/bin/env bash
# Installs everything the build, the player and the tests need. Safe to run again:
# when nothing is missing it only checks and returns. Without root, it installs
# through sudo when sudo needs no password; otherwise it names what is missing and
# the command that installs it, and fails.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libasound2-dev
  libavformat-dev libavcodec-dev libavutil-dev libopus-dev
  libsoxr-dev libfftw3-dev libtag1-dev libcurl4-openssl-dev
  nlohmann-json3-dev libsodium-dev libzip-dev libspdlog-dev libbrotli-dev
  libegl-dev libgles-dev  # the renderer name of a GL context of our own
  libgtest-dev libgmock-dev libbenchmark-dev
  # test tools: a private desktop, WebDriver, window control, fixtures
  xvfb dbus-daemon openbox webkit2gtk-driver xdotool wmctrl x11-utils xclip
  ffmpeg sox flac python3 python3-pytest openssl
  glslang-tools  # offline compilation of the screen's shaders
  curl  # the fake browser of the YouTube sign-in tests and the YouTube benchmark
  # libFuzzer with a clang whose C++23 library support covers std::expected
  clang-19 libclang-rt-19-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The front end's tools run on Node.js 18 or later. A machine that has such a Node
# keeps it (with its own npm); otherwise Debian's nodejs and npm are taken.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if ! [[ "$node_major" =~ ^[0-9]+$ ]] || ((node_major < 18)); then
  missing+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

((${#missing[@]})) || exit 0

install=(apt-get install -y "${missing[@]}")
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  SUDO=(sudo)
else
  {
    echo "setup: these Debian packages are missing: ${missing[*]}"
    echo "setup: install them as root, then run this again:"
    echo "  sudo apt-get update && sudo ${install[*]}"
    echo "  (or, without sudo: su -c 'apt-get update && ${install[*]}')"
  } >&2
  exit 1
fi
"${SUDO[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" "${install[@]}"
