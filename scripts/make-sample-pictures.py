#!/usr/bin/python3
"""Makes the walk-through pictures of the README: two colour collages of the same six textures,
cut from the sample pictures of Debian's python3-skimage, with their ground truth, scribbled
labels for the first, and a second set of scribbles that corrects the first.

Usage, from the repository's root (examples/ holds the committed output):

    /usr/bin/python3 scripts/make-sample-pictures.py [--seed S] DIR

It writes into DIR (made if missing):

    textures_a.png                 the first picture, 640 x 480, colour
    textures_a_truth.png           its labels, 1 to 6, one per texture, 8-bit single channel
    textures_a_scribbles.png       a few brush strokes per region carrying the region's label,
                                   0 elsewhere (unlabelled): about 2.6 % of the pixels
    textures_a_more_scribbles.png  further strokes only (none of the first), 0 elsewhere:
                                   along the longest boundaries between regions, where a
                                   model trained on the first scribbles errs most, and in the
                                   parts of regions farthest from the first strokes; for a
                                   second round of training on top of the first
    textures_a_scribbles_colour.png  the first scribbles as an image editor saves them: RGB,
                                   each label painted in a colour on black (unlabelled),
                                   the colours in the order of their #rrggbb, so that
                                   `train --label-colours auto` numbers them 1 to 6 again
    textures_b.png                 the second picture: the same textures in another layout
    textures_b_truth.png           its labels

Each region shows real pixels of its texture's source as they lie under the region moved to
some place in the source: nothing is repeated, mirrored or joined. Where a region of the second
picture is cut, no pixel of the first picture's region of that texture lies within 16 pixels,
so the second picture measures how a model carries over to new pixels of the same textures.
The labels are:

    1 brick   2 grass   3 lunar surface   4 stained tissue   5 retina   6 deep-field galaxies

The tissue shows brown cell layers and pale stroma; both pictures' tissue regions are placed
to hold between 30 and 70 % of each.

The output depends only on the seed (default 9) and the packaged pictures: no network is used.
It needs Debian's python3 with python3-numpy, python3-opencv and python3-skimage
(scripts/install-deps.sh data installs them).
"""

import argparse
import importlib.util
import os
import sys

# Debian's packages are what this needs: run by a python3 that lacks one of them (another
# python3 first on PATH), it runs itself again under Debian's /usr/bin/python3.
needs = ("cv2", "numpy", "skimage")
if sys.executable != "/usr/bin/python3" and os.access("/usr/bin/python3", os.X_OK) and any(
        importlib.util.find_spec(name) is None for name in needs):
    os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)

import cv2
import numpy as np

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import texture_collage as tc  # noqa: E402

WIDTH, HEIGHT = 640, 480
NAMES = ["brick", "grass", "moon", "tissue", "retina", "stars"]
BRUSH = 6


def scribble(labels, rng):
    """Two or three strokes per region, spread over it, as a person labelling the picture by
    hand would draw them."""
    canvas = np.zeros(labels.shape, np.uint8)
    for k in range(len(NAMES)):
        inside = labels == k
        for _ in range(int(rng.integers(2, 4))):
            points = long_stroke(inside, rng, rng.uniform(50, 110), canvas > 0)
            if points is not None:
                tc.draw_stroke(canvas, points, k + 1, BRUSH)
        if not np.any(canvas == k + 1):
            sys.exit(f"make-sample-pictures.py: region {k + 1} has no room for a stroke")
    return canvas


def long_stroke(inside, rng, length, drawn):
    """The longest of a few strokes drawn in the region, stopping at the first that reaches
    half the length asked for; None when none is 30 pixels long."""
    best = None
    for _ in range(12):
        points = tc.brush_stroke(inside, rng, length=length, width=BRUSH, margin=4, drawn=drawn)
        if points is not None and (best is None or len(points) > len(best)):
            best = points
        if best is not None and len(best) * 2 >= length / 2:
            break
    return best if best is not None and len(best) >= 15 else None


def more_scribbles(labels, first, rng):
    """Strokes that a person would add after seeing the first model's mistakes: along the
    longest boundaries, on both sides, and in parts of the regions far from every first stroke."""
    count = len(NAMES)
    canvas = np.zeros(labels.shape, np.uint8)
    # Shared boundary length between each pair of regions.
    pairs = []
    for i in range(count):
        grown = cv2.dilate((labels == i).astype(np.uint8), np.ones((3, 3), np.uint8)) > 0
        for j in range(i + 1, count):
            shared = int(np.count_nonzero(grown & (labels == j)))
            if shared:
                pairs.append((shared, i, j))
    pairs.sort(reverse=True)
    for _, i, j in pairs[:4]:
        for region, neighbour in ((i, j), (j, i)):
            stroke = tc.boundary_stroke(labels, region, neighbour, rng, offset=9, reach=45,
                                        width=BRUSH - 2)
            if stroke is not None:
                canvas[stroke & (canvas == 0)] = region + 1
    # Far from the first strokes: one stroke in each of the two regions with the most room.
    unlabelled = cv2.distanceTransform((first == 0).astype(np.uint8), cv2.DIST_L2, 5)
    far = [(float(unlabelled[labels == k].max()), k) for k in range(count)]
    for _, k in sorted(far, reverse=True)[:2]:
        inside = (labels == k) & (unlabelled > 60)
        points = long_stroke(inside, rng, 90, None)
        if points is not None:
            layer = np.zeros_like(canvas)
            tc.draw_stroke(layer, points, k + 1, BRUSH)
            canvas[(layer > 0) & (canvas == 0) & (labels == k)] = k + 1
    canvas[first > 0] = 0
    return canvas


# The colours the first scribbles are painted in, for labels 1 to 6: six of the commands'
# palette, whose #rrggbb order is the labels' order.
SCRIBBLE_COLOURS = ["#0072b2", "#009e73", "#56b4e9", "#cc79a7", "#d55e00", "#f0e442"]


def painted(labels):
    """The label image `labels` (0 unlabelled, 1 to 6) painted in SCRIBBLE_COLOURS on black,
    in OpenCV's BGR order."""
    canvas = np.zeros(labels.shape + (3,), np.uint8)
    for label, colour in enumerate(SCRIBBLE_COLOURS, start=1):
        rgb = [int(colour[i : i + 2], 16) for i in (1, 3, 5)]
        canvas[labels == label] = rgb[::-1]
    return canvas


def write(path, image):
    if not cv2.imwrite(path, image, [cv2.IMWRITE_PNG_COMPRESSION, 9]):
        sys.exit(f"make-sample-pictures.py: cannot write {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dir", help="directory to write the pictures into")
    parser.add_argument("--seed", type=int, default=9, help="seed of every random draw")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    rng = np.random.default_rng(args.seed)

    areas = [tc.area_pixels(name) for name in NAMES]
    smallest = (min(a.shape[0] for a in areas), min(a.shape[1] for a in areas))
    layouts, offsets = place_pictures(areas, smallest, rng)
    for tag, labels, placed in zip("ab", layouts, offsets):
        image = tc.compose_placed(labels, areas, placed)
        write(os.path.join(args.dir, f"textures_{tag}.png"), image)
        write(os.path.join(args.dir, f"textures_{tag}_truth.png"), labels + 1)
    first = scribble(layouts[0], rng)
    more = more_scribbles(layouts[0], first, rng)
    write(os.path.join(args.dir, "textures_a_scribbles.png"), first)
    write(os.path.join(args.dir, "textures_a_more_scribbles.png"), more)
    write(os.path.join(args.dir, "textures_a_scribbles_colour.png"), painted(first))
    for name, canvas in (("scribbles", first), ("more scribbles", more)):
        share = np.count_nonzero(canvas) / canvas.size
        print(f"{name}: {share:.1%} of the pixels")


def looks(name, area):
    """For a texture of two looks, the mask of one of them in its area and the share of a
    region it must cover, so that the region is the same texture in both pictures; None for
    the others. The stained tissue shows brown cell layers and pale stroma with blue nuclei."""
    if name != "tissue":
        return None
    pixels = area.astype(np.int16)
    stroma = (pixels[..., 0] > pixels[..., 2] + 5) | (pixels.min(axis=2) > 215)
    return stroma, 0.3, 0.7


def place_pictures(areas, extent, rng):
    """Layouts of the two pictures and, for each region, where in its texture's area it is
    cut: the second picture's region never within tc.PART_GAP pixels of the first's."""
    shares = [looks(name, area) for name, area in zip(NAMES, areas)]
    for _ in range(100):
        layouts = [tc.blob_layout(HEIGHT, WIDTH, len(NAMES), rng, min_share=0.6,
                                  max_extent=extent) for _ in range(2)]
        offsets = ([], [])
        for k, area in enumerate(areas):
            shape = area.shape[:2]
            for _ in range(10):
                first = tc.place_apart(layouts[0], k, shape, rng, share=shares[k], outward=True)
                if first is None:
                    continue
                used = tc.footprint(layouts[0], k, first, shape)
                second = tc.place_apart(layouts[1], k, shape, rng, avoid=used, share=shares[k])
                if second is not None:
                    break
            else:
                break
            offsets[0].append(first)
            offsets[1].append(second)
        else:
            return layouts, offsets
    sys.exit("make-sample-pictures.py: found no layouts whose regions fit their textures apart")

if __name__ == "__main__":
    main()
