#!/usr/bin/env bash
# Compares tamrel with scikit-learn on the same synthetic scenes: installs the missing Debian
# packages, builds tamrel, tamrel-scene and tamrel-bench-passes in build/release and runs
# bench/peer_comparison.py under Debian's python3 with this script's arguments, for example
#     bash scripts/bench-peers.sh --width 500 --height 500 --skip-rf
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh bench
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTAMREL_BUILD_TESTS=OFF -DTAMREL_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j"$(nproc)" --target tamrel tamrel-scene tamrel-bench-passes >/dev/null

# Debian's own interpreter: it is the one that sees python3-sklearn and python3-opencv.
exec /usr/bin/python3 bench/peer_comparison.py --build build/release "$@"
