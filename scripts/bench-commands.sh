#!/usr/bin/env bash
# Benchmarks the train and classify commands (bench/command_benchmark.py): builds tamrel,
# tamrel-scene and tamrel-bench-passes in Release and passes its arguments on, for example
#     bash scripts/bench-commands.sh --side 1000 --pairs 5
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh bench
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTAMREL_BUILD_TESTS=OFF -DTAMREL_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j"$(nproc)" --target tamrel tamrel-scene tamrel-bench-passes >/dev/null
/usr/bin/python3 bench/command_benchmark.py --build build/release "$@"
