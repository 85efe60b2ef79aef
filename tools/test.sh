#!/usr/bin/env bash
# Everything from a fresh Debian 12 machine to a full test run: installs
# what is missing, builds, then runs the native tests (with a private X
# display for the window tests) and the page tests in headless Chromium
# (the customer page's main paths also in headless Firefox ESR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/check-programs.sh cmake ninja node chromium firefox-esr ffmpeg ffprobe Xvfb openbox xdpyinfo wmctrl xdotool openssl python3
bash tools/build.sh
status=0
# Window tests keep their web storage in a throwaway data folder.
export XDG_DATA_HOME="$(mktemp -d)" XDG_CACHE_HOME="$(mktemp -d)"
# Window tests drive a real WebKit under Xvfb, where a busy machine now and
# then stalls a media pipeline; a test gets one more try, and ctest's log
# names every test that needed it.
bash tools/with-display.sh ctest --test-dir build --output-on-failure -j 4 --repeat until-pass:2 || status=1
node --test --test-concurrency=4 tests/page/ || status=1
exit $status
