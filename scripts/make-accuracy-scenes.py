#!/usr/bin/python3
"""Makes the scenes of the accuracy benchmark: collages of 4 to 9 textures cut from the sample
pictures of Debian's python3-skimage, each in a training picture and a test picture.

Usage, from the repository's root:

    /usr/bin/python3 scripts/make-accuracy-scenes.py [--size N] [--seed S] [--scenes A,B] DIR

For every scene it writes into DIR (made if missing):

    SCENE_train.png        the picture to train on, N x N (default 512), colour
    SCENE_train_truth.png  its labels, 0 to K-1 (one per texture), 8-bit single channel
    SCENE_test.png         the picture to measure on: the same textures in another layout
    SCENE_test_truth.png   its labels

and scenes.json, which lists for each scene its files and its labels: texture name, source
picture, what it shows, the area of the picture it comes from and the two parts of that area,
all as [top, bottom, left, right] in the source picture's pixels.

Every texture's area is cut across its longer side into two parts 16 pixels apart
(texture_collage.part_rects): training pictures are filled from the first part only and test
pictures from the second only, so held-out accuracy measures how a model carries over to a
second picture of the same textures, never to pixels it has seen. A region whose bounding box
fits its part shows the part's pixels as they are; a larger one is quilted from blocks of the
part along matching seams. Grey sources are repeated into three channels, so every scene is
colour. The regions are blobs with wavy boundaries; some scenes have several blobs per texture.

The scenes:

    grey    6 grey textures: brick, grass, gravel, lunar surface, microscope noise, print
    photo   5 textures of photographs (dusk sky, cat fur, flight suit, wood, retina),
            4 small blobs each, as those areas are small
    scale   fine against coarse: brick, grass and gravel each at full and at half size
    many    9 textures, grey and colour, 2 blobs each
    micro   4 textures of microscope and telescope pictures: tissue, retina, cells, galaxies

The output depends only on --seed (default 1), --size and the packaged pictures; no network
is used. It needs Debian's python3 with python3-numpy, python3-opencv and python3-skimage
(scripts/install-deps.sh data installs them). Making all five scenes at 512 takes seconds.
"""

import argparse
import json
import os
import sys
import zlib

import cv2
import numpy as np

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import texture_collage as tc  # noqa: E402

# name: (textures in label order, blobs per texture)
SCENES = {
    "grey": (["brick", "grass", "gravel", "moon", "cell", "page"], 1),
    "photo": (["sky", "fur", "suit", "wood", "retina"], 4),
    "scale": (["brick", "brick_fine", "grass", "grass_fine", "gravel", "gravel_fine"], 1),
    "many": (["brick", "grass", "gravel", "moon", "stars", "tissue", "retina", "fur", "wood"], 2),
    "micro": (["tissue", "retina", "cell", "stars"], 1),
}


def make_picture(textures, blobs, which, size, rng):
    """A picture of the scene and its labels, filled from part `which` of every texture."""
    count = len(textures)
    regions = tc.blob_layout(size, size, count * blobs, rng, min_share=0.45)
    # Region r shows texture owner[r]; the owners are shuffled so that a texture's blobs lie
    # apart rather than side by side.
    owner = rng.permutation(np.arange(count * blobs) % count)
    parts = [tc.texture_part(name, which) for name in textures]
    image = tc.compose(regions, [parts[t] for t in owner], rng)
    return image, owner.astype(np.uint8)[regions]


def write(path, image):
    if not cv2.imwrite(path, image, [cv2.IMWRITE_PNG_COMPRESSION, 6]):
        sys.exit(f"make-accuracy-scenes.py: cannot write {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dir", help="directory to write the scenes into")
    parser.add_argument("--size", type=int, default=512, help="side of every picture (512)")
    parser.add_argument("--seed", type=int, default=1, help="seed of every random draw (1)")
    parser.add_argument("--scenes", default=",".join(SCENES),
                        help="comma-separated scenes to make (all: %(default)s)")
    args = parser.parse_args()
    chosen = [name for name in args.scenes.split(",") if name]
    unknown = [name for name in chosen if name not in SCENES]
    if unknown:
        parser.error(f"unknown scene {unknown[0]}; the scenes are {', '.join(SCENES)}")
    if args.size < 64:
        parser.error("--size must be at least 64")
    os.makedirs(args.dir, exist_ok=True)

    described = []
    for scene in chosen:
        textures, blobs = SCENES[scene]
        # Each scene draws from its own stream, so that a scene is the same whichever others
        # are made with it.
        rng = np.random.default_rng([args.seed, zlib.crc32(scene.encode())])
        files = {}
        for which, kind in ((0, "train"), (1, "test")):
            image, truth = make_picture(textures, blobs, which, args.size, rng)
            files[kind] = f"{scene}_{kind}.png"
            files[kind + "_truth"] = f"{scene}_{kind}_truth.png"
            write(os.path.join(args.dir, files[kind]), image)
            write(os.path.join(args.dir, files[kind + "_truth"]), truth)
        labels = []
        for label, name in enumerate(textures):
            texture = tc.TEXTURES[name]
            train_rect, test_rect = tc.part_rects(texture)
            labels.append({
                "label": label,
                "texture": name,
                "picture": texture.picture,
                "description": texture.description,
                "area": list(tc.area_rect(texture)),
                "train_part": list(train_rect),
                "test_part": list(test_rect),
                "scale": texture.scale,
            })
        described.append({"name": scene, "size": [args.size, args.size], "labels": labels,
                          "blobs_per_label": blobs, **files})
        print(f"{scene}: {len(textures)} labels, {args.size} x {args.size}")

    with open(os.path.join(args.dir, "scenes.json"), "w") as out:
        json.dump({"seed": args.seed, "size": args.size,
                   "rects": "[top, bottom, left, right] in the source picture",
                   "source": "skimage.data of Debian's python3-skimage",
                   "scenes": described}, out, indent=2)
        out.write("\n")


if __name__ == "__main__":
    main()
