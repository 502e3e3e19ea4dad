#!/usr/bin/env bash
# Installs everything the build, the player and the tests need. Safe to run again:
# when nothing is missing it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libasound2-dev alsa-utils
  libavformat-dev libavcodec-dev libavutil-dev libopus-dev
  libsoxr-dev libfftw3-dev libtag1-dev libcurl4-openssl-dev
  nlohmann-json3-dev libsodium-dev libzip-dev libspdlog-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # test tools
  xvfb xauth dbus-x11 openbox webkit2gtk-driver xdotool wmctrl x11-utils imagemagick xcompmgr
  xclip
  ffmpeg sox flac python3 python3-pytest clang openssl
  curl  # the fake browser of the YouTube sign-in tests and the YouTube benchmark
  # libFuzzer with a clang whose C++23 library support covers std::expected
  clang-19 libclang-rt-19-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm usually come with the machine; take Debian's only when absent.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi
