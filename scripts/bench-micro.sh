#!/usr/bin/env bash
# Micro-benchmarks of the hot operations: builds tamrel-microbench in Release and runs it pinned
# to one core, passing its arguments on (for example --benchmark_filter=Classify).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh bench
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTAMREL_BUILD_TESTS=OFF \
    -DTAMREL_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j"$(nproc)" --target tamrel-microbench
pin=()
if command -v taskset >/dev/null; then
    pin=(taskset -c 2)
fi
"${pin[@]}" build/release/bench/tamrel-microbench "$@"
