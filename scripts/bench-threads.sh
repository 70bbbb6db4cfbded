#!/usr/bin/env bash
# Benchmarks train and classify on threads and against ExtraTrees on every processor
# (bench/thread_scaling.py): builds tamrel and tamrel-scene in Release and passes its arguments
# on, for example
#     bash scripts/bench-threads.sh --threads 1,2,4 --skip-peer
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh bench
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTAMREL_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target tamrel tamrel-scene >/dev/null
/usr/bin/python3 bench/thread_scaling.py --build build/release "$@"
