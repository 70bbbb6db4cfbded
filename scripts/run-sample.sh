#!/usr/bin/env bash
# Builds tamrel and runs it on the sample pictures in examples/, writing into out/sample/:
# the two-image run on the sample scene, and the commands' walk-through on the texture
# pictures (train on scribbles, classify another picture, measure it, describe the model).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh run
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTAMREL_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target tamrel -j"$(nproc)"
tamrel="$root/build/release/tamrel"
examples="$root/examples"

mkdir -p out/sample
cd out/sample
echo "== The two-image run: tamrel scene.png scene_truth.png"
"$tamrel" "$examples/scene.png" "$examples/scene_truth.png"

echo "== The commands: train on scribbles, classify a second picture, measure it"
"$tamrel" train -o textures.model --ignore 0 --seed 1 \
    "$examples/textures_a.png" "$examples/textures_a_scribbles.png"
"$tamrel" classify -m textures.model -o classified --uncertainty "$examples/textures_b.png"
"$tamrel" eval -m textures.model "$examples/textures_b.png" "$examples/textures_b_truth.png"
"$tamrel" info textures.model | head -12
echo "Outputs in $root/out/sample: ground_truth.png, tamrel.rf, classification.png," \
    "textures.model and classified/"
