#!/usr/bin/env bash
# Scene benchmark: builds tamrel in Release and times the complete program on synthetic scenes
# of about 0.25, 1, 4 and 16 million pixels; see bench/scene_benchmark.py for the options.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh bench
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTAMREL_BUILD_TESTS=OFF -DTAMREL_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j"$(nproc)" --target tamrel tamrel-scene tamrel-bench-passes
/usr/bin/python3 bench/scene_benchmark.py --build build/release "$@"
