#!/usr/bin/env bash
# Runs a command with an X display: the current one, or a private Xvfb with
# openbox (maximize and minimum sizes need a window manager).
set -euo pipefail
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$@"
fi
# Xvfb picks a free display number itself and writes it to fd 3.
numfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$numfile" >/dev/null 2>&1 &
xvfb=$!
cleanup() { kill "${wm:-}" "$xvfb" 2>/dev/null || true; rm -f "$numfile"; }
trap cleanup EXIT
for _ in $(seq 1 100); do
  [ -s "$numfile" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
display=":$(tr -dc '0-9' <"$numfile")"
[ "$display" != ":" ] || { echo "Xvfb gave no display number" >&2; exit 1; }
export DISPLAY="$display"
for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
# Under load openbox now and then fails to open a display that has only just
# come up and exits; without it nothing gets maximized and windows keep their
# default size, so it is started again while it dies without answering.
for _ in 1 2 3; do
  openbox >/dev/null 2>&1 &
  wm=$!
  for _ in $(seq 1 50); do
    wmctrl -m >/dev/null 2>&1 && break 2
    kill -0 "$wm" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$wm" 2>/dev/null && break
done
wmctrl -m >/dev/null 2>&1 || echo "with-display: no window manager answers; windows will not be maximized" >&2
unset WAYLAND_DISPLAY
"$@"
