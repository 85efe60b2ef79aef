#!/usr/bin/env bash
# Stops at once, with one clear line, when a program that the tests call is
# missing, instead of letting dozens of tests fail on it one by one.
set -euo pipefail
missing=()
for program in "$@"; do
  command -v "$program" >/dev/null 2>&1 || missing+=("$program")
done
if ((${#missing[@]})); then
  echo "Missing programs: ${missing[*]} (tools/install-deps.sh installs them on Debian 12)." >&2
  exit 1
fi
