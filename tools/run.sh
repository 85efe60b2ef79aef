#!/usr/bin/env bash
# Installs what is missing, builds, and starts Zembra Delivery.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Keine Anzeige gefunden: Zembra Delivery braucht eine grafische Sitzung (DISPLAY oder WAYLAND_DISPLAY)." >&2
  exit 1
fi
exec ./build/zembra-delivery
