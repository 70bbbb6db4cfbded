#!/usr/bin/env bash
# Builds tamrel and runs it on the sample scene in examples/. The outputs go to out/sample/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh run
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTAMREL_BUILD_TESTS=OFF -DTAMREL_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target tamrel -j"$(nproc)"

mkdir -p out/sample
cd out/sample
"$root/build/release/tamrel" "$root/examples/scene.png" "$root/examples/scene_truth.png"
echo "Outputs in $root/out/sample: ground_truth.png, tamrel.rf, classification.png"
