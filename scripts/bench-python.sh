#!/usr/bin/env bash
# Benchmarks the Python package's calls against the command line's passes
# (bench/python_overhead.py): builds tamrel, tamrel-scene and the Python module in Release and
# passes its arguments on, for example
#     bash scripts/bench-python.sh --threads 0 --repeat 9
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh test
cmake -S . -B build/release-python -DCMAKE_BUILD_TYPE=Release -DTAMREL_BUILD_TESTS=OFF \
    -DTAMREL_BUILD_BENCH=OFF -DTAMREL_BUILD_PYTHON=ON >/dev/null
cmake --build build/release-python -j"$(nproc)" --target tamrel tamrel-scene tamrel_python >/dev/null
/usr/bin/python3 bench/python_overhead.py --build build/release-python "$@"
