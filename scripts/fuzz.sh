#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
scripts/setup.sh --full
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON -DQM_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target $(cd fuzz && ls *_fuzz.cpp | sed "s/\.cpp$//" | tr "\n" " ")
shopt -s nullglob
for bin in build-fuzz/fuzz/*_fuzz; do
    name=$(basename "$bin" _fuzz)
    work=build-fuzz/corpus/$name
    mkdir -p "$work"
    seeds=()
    [[ -d fuzz/corpus/$name ]] && seeds=(fuzz/corpus/$name)
    echo "--- fuzzing $name for ${secs}s"
    "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 "$work" "${seeds[@]}"
done
