#!/usr/bin/env bash
# Time from process start to the operator page's load-finished, with the
# program's real settings and frontend, over several runs under Xvfb.
# Usage: bash bench/startup.sh [runs]   (after tools/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-9}
measure() {
  local data times=()
  for _ in $(seq "$runs"); do
    data=$(mktemp -d)
    times+=("$(XDG_DATA_HOME="$data" XDG_CACHE_HOME="$data/cache" ./build/tests/native/window_tests --phase=read |
      sed -n 's/^loaded_ms=//p')")
    rm -rf "$data"
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "start to operator page loaded: median %.1f ms, min %.1f ms, max %.1f ms over %d runs\n", a[int((NR+1)/2)], a[1], a[NR], NR}'
}
export -f measure
export runs
bash tools/with-display.sh bash -c measure
