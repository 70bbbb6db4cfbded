#!/usr/bin/env bash
# The README's walk-through of the commands, on the texture pictures in examples/: trains a
# model on scribbles over the first picture, classifies the second, measures the result against
# its ground truth, resumes with more scribbles, trains once more with chosen splits, and
# writes the pictures that the README shows into examples/walkthrough/.
# Deterministic: the seed is fixed, and any number of threads gives the same files.
#
#     bash scripts/walkthrough.sh [TAMREL]     (default: build/release/tamrel)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
tamrel="${1:-build/release/tamrel}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
figures=examples/walkthrough
mkdir -p "$figures"

echo "\$ tamrel train -o textures.model --ignore 0 --seed 1 textures_a.png textures_a_scribbles.png"
"$tamrel" train -o "$work/textures.model" --ignore 0 --seed 1 \
    examples/textures_a.png examples/textures_a_scribbles.png
echo "\$ tamrel classify -m textures.model -o results --uncertainty textures_b.png"
"$tamrel" classify -m "$work/textures.model" -o "$work/results" --uncertainty examples/textures_b.png
echo "\$ tamrel eval -m textures.model textures_b.png textures_b_truth.png"
"$tamrel" eval -m "$work/textures.model" examples/textures_b.png examples/textures_b_truth.png \
    | tee "$figures/eval.txt"

echo "\$ tamrel train --resume textures.model -o textures2.model textures_a.png textures_a_more_scribbles.png"
"$tamrel" train --resume "$work/textures.model" -o "$work/textures2.model" \
    examples/textures_a.png examples/textures_a_more_scribbles.png
echo "\$ tamrel classify -m textures2.model -o results2 textures_b.png"
"$tamrel" classify -m "$work/textures2.model" -o "$work/results2" examples/textures_b.png
echo "\$ tamrel eval -m textures2.model textures_b.png textures_b_truth.png"
"$tamrel" eval -m "$work/textures2.model" examples/textures_b.png examples/textures_b_truth.png \
    | tee "$figures/eval_resumed.txt"

echo "\$ tamrel train -o chosen.model --ignore 0 --seed 1 --split-candidates 24 --split-after 32 --bagging textures_a.png textures_a_scribbles.png"
"$tamrel" train -o "$work/chosen.model" --ignore 0 --seed 1 --split-candidates 24 \
    --split-after 32 --bagging examples/textures_a.png examples/textures_a_scribbles.png
echo "\$ tamrel classify -m chosen.model -o results3 textures_b.png"
"$tamrel" classify -m "$work/chosen.model" -o "$work/results3" examples/textures_b.png
echo "\$ tamrel eval -m chosen.model textures_b.png textures_b_truth.png"
"$tamrel" eval -m "$work/chosen.model" examples/textures_b.png examples/textures_b_truth.png \
    | tee "$figures/eval_chosen.txt"

cp "$work/results/legend.png" "$figures/"
# The figures, at half size: the scribbles drawn in their labels' colours over the picture
# they label, the second picture, and what classify made of it before and after resuming.
/usr/bin/python3 - "$work/results" "$figures" "$work/results2" "$work/results3" <<'PY'
import sys
import cv2
import numpy as np
results, figures, resumed, chosen = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
picture = cv2.imread("examples/textures_a.png", cv2.IMREAD_COLOR)
scribbles = cv2.imread("examples/textures_a_scribbles.png", cv2.IMREAD_UNCHANGED)
colours = cv2.imread(f"{results}/textures_b_colour.png", cv2.IMREAD_COLOR)
labels = cv2.imread(f"{results}/textures_b_labels.png", cv2.IMREAD_UNCHANGED)
def scribbled(scribbles):
    overlay = picture.copy()
    # Strokes a little wider, so that they show at half size.
    for label in range(1, int(scribbles.max()) + 1):
        where = cv2.dilate((scribbles == label).astype(np.uint8), np.ones((3, 3), np.uint8)) > 0
        # The colour classify draws this label in, taken from a pixel it gave that label.
        ys, xs = np.nonzero(labels == label)
        overlay[where] = colours[ys[0], xs[0]] if len(ys) else (255, 255, 255)
    return overlay
def half(image, interpolation=cv2.INTER_AREA):
    return cv2.resize(image, None, fx=0.5, fy=0.5, interpolation=interpolation)
cv2.imwrite(f"{figures}/textures_a_scribbled.png", half(scribbled(scribbles), cv2.INTER_NEAREST))
more = cv2.imread("examples/textures_a_more_scribbles.png", cv2.IMREAD_UNCHANGED)
cv2.imwrite(f"{figures}/textures_a_more_scribbled.png", half(scribbled(more), cv2.INTER_NEAREST))
cv2.imwrite(f"{figures}/textures_b_colour_resumed.png",
            half(cv2.imread(f"{resumed}/textures_b_colour.png", cv2.IMREAD_COLOR), cv2.INTER_NEAREST))
cv2.imwrite(f"{figures}/textures_b_colour_chosen.png",
            half(cv2.imread(f"{chosen}/textures_b_colour.png", cv2.IMREAD_COLOR), cv2.INTER_NEAREST))
cv2.imwrite(f"{figures}/textures_b.png", half(cv2.imread("examples/textures_b.png")))
cv2.imwrite(f"{figures}/textures_b_colour.png", half(colours, cv2.INTER_NEAREST))
cv2.imwrite(f"{figures}/textures_b_uncertainty.png",
            half(cv2.imread(f"{results}/textures_b_uncertainty.png", cv2.IMREAD_UNCHANGED)))
PY
echo "Pictures in $figures"
