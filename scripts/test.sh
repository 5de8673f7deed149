#!/usr/bin/env bash
# Installs everything, builds Kelmo and runs every test (unit, integration, browser, desktop).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
cd build
ctest --output-on-failure --timeout 900 -j "$(nproc)"
