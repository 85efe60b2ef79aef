#!/usr/bin/env bash
# Time from process start to the operator page's load-finished, with the
# program's real settings and frontend, over several runs under Xvfb.
# Usage: bash bench/startup.sh [runs]   (after tools/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-9}
# The window's web processes outlive it by a moment and may still write into
# its data folder; they carry its XDG_DATA_HOME, so the folder goes only once
# no process with that value is left (bounded, then they are ended).
wait_for_window_processes() {
  local data=$1 pids _
  for _ in $(seq 100); do
    pids=$(grep -lsxzF "XDG_DATA_HOME=$data" /proc/[0-9]*/environ | cut -d/ -f3) || true
    [ -z "$pids" ] && return 0
    sleep 0.1
  done
  kill -KILL $pids 2>/dev/null || true
}
measure() {
  local data times=()
  for _ in $(seq "$runs"); do
    data=$(mktemp -d)
    times+=("$(XDG_DATA_HOME="$data" XDG_CACHE_HOME="$data/cache" ./build/tests/native/window_tests --phase=read |
      sed -n 's/^loaded_ms=//p')")
    wait_for_window_processes "$data"
    rm -rf "$data"
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "start to operator page loaded: median %.1f ms, min %.1f ms, max %.1f ms over %d runs\n", a[int((NR+1)/2)], a[1], a[NR], NR}'
}
export -f measure wait_for_window_processes
export runs
bash tools/with-display.sh bash -c measure
