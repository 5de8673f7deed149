#!/usr/bin/env bash
# Installs everything, builds Kelmo and starts the desktop program (tray icon and window).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
exec build/src/main/kelmo
