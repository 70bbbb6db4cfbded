#!/usr/bin/env bash
# Benchmarks start-up and the writing of classify's outputs (bench/startup_benchmark.py):
# builds tamrel and tamrel-scene in Release and passes its arguments on, for example
#     bash scripts/bench-startup.sh --baseline /path/to/an/older/tamrel --repeat 31
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh bench
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTAMREL_BUILD_TESTS=OFF -DTAMREL_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j"$(nproc)" --target tamrel tamrel-scene tamrel-bench-png >/dev/null
/usr/bin/python3 bench/startup_benchmark.py --build build/release "$@"
