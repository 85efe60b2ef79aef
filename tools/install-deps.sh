#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12, only when
# something is missing. Needs root (or sudo) for apt-get; never asks.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libwebkit2gtk-4.1-dev libgtk-3-dev nlohmann-json3-dev libbrotli-dev
  libcurl4-openssl-dev libarchive-dev liblzma-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb openbox x11-utils xdotool wmctrl xdg-utils imagemagick
  chromium nodejs npm
  # The customer page's tests run in Firefox ESR too; it plays H.264 through
  # the system's libavcodec.
  firefox-esr libavcodec59
  # Test fixtures are made and checked with Debian's ffmpeg and ffprobe; the
  # bridge's conversion tests run them too.
  ffmpeg openssl python3 time dbus
  # Where the program may not make namespaces of its own, its tools run
  # inside bubblewrap's (WebKitGTK depends on it too; named here so that the
  # tests of that way always run).
  bubblewrap
  # WebKitGTK plays and records media through GStreamer: H.264/AAC camera
  # files need libav, MP4 muxing and recording need -bad and -ugly.
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-gl libgstreamer1.0-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A node that came with the machine serves as well as Debian's.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs/}"); missing=("${missing[@]/npm/}")
fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo -n)
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# Page-test packages come from the lock file; no browser is downloaded (the
# tests drive Debian's Chromium and Firefox ESR).
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/puppeteer-core ] || [ ! -d node_modules/axe-core ] \
  || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund </dev/null
fi
