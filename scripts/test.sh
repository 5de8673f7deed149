#!/usr/bin/env bash
# Installs everything, builds Kelmo and runs every test (unit, integration, browser, desktop),
# then builds the relay again with clang under AddressSanitizer and UBSan and runs its unit
# and integration tests and the fuzz tests there. The last lines are CTest's own summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
(cd build && ctest --output-on-failure --timeout 900 -j "$(nproc)")

# The sanitizer folder: no desktop shell, the relay library built once for tests and fuzzers.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DKELMO_DESKTOP=OFF -DKELMO_FUZZ=ON
cmake --build build-asan -j "$(nproc)"
cd build-asan
ctest --output-on-failure --timeout 900 -j "$(nproc)"
