#!/usr/bin/env bash
# Installs everything, builds Kelmo and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
if [ -x build/src/main/kelmo ]; then
  exec build/src/main/kelmo
fi
exec build/src/relay/kelmo-relay
