#!/usr/bin/env bash
# Installs what is missing, builds qmlinux, the simulator and the tests, and runs every test.
# Usage: scripts/test.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
failed=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -E '^E2E' || failed=1
# The end-to-end tests mostly wait on the protocol's real-time timers (keepalives, retries, the
# silence limit), each in a network namespace of its own: more of them run side by side.
ctest --test-dir "$build" --output-on-failure -j"$(( $(nproc) * 4 ))" -R '^E2E' || failed=1
exit "$failed"
