#!/usr/bin/env bash
# The labeller's latency from the end of a stroke to the new overlay in view, over HTTP: builds
# tamrel-bench-labeller in Release and runs it, passing its arguments on (--strokes N,
# --threads N, PICTURE TRUTH). Figures for the README's "Label your own pictures".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh bench
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTAMREL_BUILD_TESTS=OFF \
    -DTAMREL_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j"${TAMREL_BUILD_JOBS:-$(nproc)}" --target tamrel-bench-labeller
build/release/bench/tamrel-bench-labeller "$@"
