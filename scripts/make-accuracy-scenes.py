#!/usr/bin/python3
"""Makes the scenes of the accuracy benchmark, each in a training picture and a test picture:
collages of 4 to 9 textures cut from the sample pictures of Debian's python3-skimage, and
photographs and microscope pictures of objects from the same package with a truth derived
from their pixels.

Usage, from the repository's root:

    /usr/bin/python3 scripts/make-accuracy-scenes.py [--size N] [--seed S] [--scenes A,B] DIR

For every scene it writes into DIR (made if missing):

    SCENE_train.png                  the picture to train on, colour
    SCENE_train_truth.png            its labels, 0 to K-1, 8-bit single channel
    SCENE_test.png                   the picture to measure on, from other source pixels
    SCENE_test_truth.png             its labels
    SCENE_train_scribbles.png        a few brush strokes per label on the training picture,
                                     labels 1 to K, 0 for the unlabelled rest
    SCENE_test_truth_shifted.png     the test truth as the scribbles number labels: 1 to K

and scenes.json, which lists for each scene its size, its files, its two regimes (dense: the
truths as they are; scribbles: the scribbles against the shifted truth, 0 to be ignored) and
its labels: name, source picture, what it shows, the area of the picture it comes from and
the two parts of that area, all as [top, bottom, left, right] in the source picture's pixels.

Every source area is cut across its longer side into two parts 16 pixels apart
(texture_collage.part_rects): training pictures are made from the first part only and test
pictures from the second only, so held-out accuracy measures how a model carries over to a
second picture, never to pixels it has seen.

Texture scenes are N x N (default 512). A region whose bounding box fits its texture's part
shows the part's pixels as they are; a larger one is quilted from blocks of the part along
matching seams. The regions are blobs with wavy boundaries; some scenes have several blobs per
texture. Object scenes are the two parts of one picture as they are, at N / 512 times their
size (the source's own pixels at the default size), with a truth made from the whole picture
by thresholds and morphology before it is cut. Grey sources are repeated into three channels,
so every scene is colour.

The texture scenes:

    grey     6 grey textures: brick, grass, gravel, lunar surface, microscope noise, print
    photo    5 textures of photographs (dusk sky, cat fur, flight suit, wood, retina),
             4 small blobs each, as those areas are small
    scale    fine against coarse: brick, grass and gravel each at full and at half size
    many     9 textures, grey and colour, 2 blobs each
    micro    4 textures of microscope and telescope pictures: tissue, retina, cells, galaxies
    outdoor  5 surfaces of photographs of people and places, 2 blobs each: mown lawn and a
             black wool coat (the cameraman, grey), a concrete garage floor (the motorcycle), a
             launch tower's steel lattice against the dusk sky (the rocket), handwritten
             formulae on lined paper (text, grey)
    steps    scale in smaller steps: the lunar surface and gravel each at 1, 0.71 and 0.5 times
             their size, neighbours a square root of two apart
    orient   direction alone: brick wall, printed page and handwritten formulae on lined
             paper, each as it is and turned a quarter (textures of an even light: a turned
             texture whose light changes from top to bottom would differ in more than its
             direction)

The object scenes, their truths, and the parts they train and test on:

    coins    ancient coins on a dark background (coins, grey), 2 labels: background, coin.
             Truth: a watershed of the Sobel gradient from markers below 30 (background) and
             above 150 (coin), holes filled, pieces under 60 pixels dropped, opened with a
             disk of radius 2. Left and right halves, 184 x 303 each (width x height).
    stain    immunohistochemistry of a colon tissue (immunohistochemistry, colour), 3 labels:
             stroma and lumen, hematoxylin-stained nuclei, DAB-stained (brown) epithelium.
             Truth from skimage.color.rgb2hed: DAB smoothed at sigma 2 above its Otsu
             threshold, closed by a disk of 8 (over the epithelium's own nuclei) and opened by
             a disk of 3, pieces under 400 and holes under 1500 pixels removed, less the
             bright lumens (grey smoothed at sigma 2 above 225, opened by a disk of 2, pieces
             of 40 pixels or more), is epithelium; elsewhere (and not touching it)
             hematoxylin smoothed at sigma 1 above its Otsu threshold, opened by a disk of 1,
             pieces under 20 pixels dropped, is nuclei; the rest stroma and lumen. Left and
             right halves, 248 x 512 each.
    vessels  blood vessels of a retinal fundus (retina, colour), rows 440 to 952 and columns
             340 to 1320, clear of the optic disc and inside the fundus, 2 labels: fundus,
             vessel. Truth: the Sato filter of the green channel for dark ridges at sigma 1.5,
             2.5, 3.5 and 5, divided by the green channel smoothed at sigma 25 (so that faint
             vessels of dark parts count as those of bright parts), with a hysteresis
             threshold between its 85th and 94th percentiles inside the fundus, pieces under
             150 pixels dropped. Left and right halves, 482 x 512 each.

The scribbles label what a person might brush onto the training picture: for every label
2 to 5 strokes of a round brush of radius 2 to 4 pixels (drawn for each label; smaller where
the label's region has no room for it), smooth random curves that start far from the label's
earlier strokes, bend away from the region's edge and run along the middle of thin regions
(vessels), all at least 6 pixels from the
picture's border (so that every tool can train on every scribbled pixel), then cut to the
region eroded by one pixel, so that no stroke touches another label. They aim at 2 to 3.5 %
of the picture (drawn for each scene), shared among labels half equally, half by their area,
and cover 2.5 to 5 % as drawn. A label whose region is in pieces too small for strokes of
the length asked (coins, nuclei) gets further short strokes, up to 12 in all, until it has
half its share.

Every draw comes from a stream of its scene, so that a scene is the same whichever others are
made with it, and the scribbles from a stream of their own, so that the pictures are those
made before the scribbles existed. The output depends only on --seed (default 1), --size and
the packaged pictures; no network is used. It needs Debian's python3 with python3-numpy,
python3-opencv, python3-scipy and python3-skimage (scripts/install-deps.sh data installs them).
Making all eleven scenes at 512 takes about ten seconds.
"""

import argparse
import importlib.util
import json
import os
import sys
import zlib
from dataclasses import dataclass

# Debian's packages are what this needs: run by a python3 that lacks one of them (another
# python3 first on PATH), it runs itself again under Debian's /usr/bin/python3.
needs = ("cv2", "numpy", "scipy", "skimage")
if sys.executable != "/usr/bin/python3" and os.access("/usr/bin/python3", os.X_OK) and any(
        importlib.util.find_spec(name) is None for name in needs):
    os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)

import cv2
import numpy as np

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import texture_collage as tc  # noqa: E402

# Texture scenes. name: (textures in label order, blobs per texture)
SCENES = {
    "grey": (["brick", "grass", "gravel", "moon", "cell", "page"], 1),
    "photo": (["sky", "fur", "suit", "wood", "retina"], 4),
    "scale": (["brick", "brick_fine", "grass", "grass_fine", "gravel", "gravel_fine"], 1),
    "many": (["brick", "grass", "gravel", "moon", "stars", "tissue", "retina", "fur", "wood"], 2),
    "micro": (["tissue", "retina", "cell", "stars"], 1),
    "outdoor": (["lawn", "coat", "concrete", "lattice", "handwriting"], 2),
    "steps": (["moon", "moon_71", "moon_fine", "gravel", "gravel_71", "gravel_fine"], 1),
    "orient": (["brick", "brick_turned", "page", "page_turned", "handwriting",
                "handwriting_turned"], 1),
}

# Scribbled pixels keep this far from the picture's border: the interior that the benchmark's
# tools with the widest patch (13 x 13) train on.
SCRIBBLE_BORDER = 6
# Strokes of a label whose region is in pieces too small for strokes of the length asked.
MOST_STROKES = 12


@dataclass(frozen=True)
class ObjectScene:
    """A picture of objects: its area (None for the whole picture), its labels in order, what
    it shows, how its truth is made and the function that makes it from the whole picture."""
    picture: str
    rect: tuple
    labels: list
    description: str
    truth_text: str
    truth: object


def coins_truth(bgr):
    """Coins against their background: a watershed of the grey values' Sobel gradient from
    markers of sure background (below 30) and sure coin (above 150), the coins' holes filled,
    specks dropped and the outlines opened."""
    import scipy.ndimage as ndi
    import skimage.filters
    import skimage.morphology as morphology
    import skimage.segmentation
    grey = bgr[..., 0]
    markers = np.zeros(grey.shape, np.int32)
    markers[grey < 30] = 1
    markers[grey > 150] = 2
    coins = skimage.segmentation.watershed(skimage.filters.sobel(grey), markers) == 2
    coins = ndi.binary_fill_holes(coins)
    coins = morphology.remove_small_objects(coins, 60)
    coins = morphology.binary_opening(coins, morphology.disk(2))
    return coins.astype(np.uint8)


def stain_truth(bgr):
    """Stroma (0), nuclei (1) and DAB-stained epithelium (2) from the stains' amounts that
    colour deconvolution gives: epithelium where the brown DAB is strong over areas the size
    of cells, closed over its own nuclei (which show blue through the brown, also at its
    edge), less the bright unstained lumens that closing bridged; nuclei where hematoxylin is
    strong outside it."""
    import skimage.color
    import skimage.filters
    import skimage.morphology as morphology
    hed = skimage.color.rgb2hed(cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB))
    dab = skimage.filters.gaussian(hed[..., 2], 2.0)
    epithelium = dab > skimage.filters.threshold_otsu(dab)
    epithelium = morphology.binary_closing(epithelium, morphology.disk(8))
    epithelium = morphology.binary_opening(epithelium, morphology.disk(3))
    epithelium = morphology.remove_small_objects(epithelium, 400)
    epithelium = morphology.remove_small_holes(epithelium, 1500)
    grey = cv2.GaussianBlur(cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY).astype(np.float32), (0, 0), 2)
    lumen = morphology.binary_opening(grey > 225, morphology.disk(2))
    epithelium &= ~morphology.remove_small_objects(lumen, 40)
    hematoxylin = skimage.filters.gaussian(hed[..., 0], 1.0)
    nuclei = hematoxylin > skimage.filters.threshold_otsu(hematoxylin)
    nuclei &= ~morphology.binary_dilation(epithelium, morphology.disk(1))
    nuclei = morphology.binary_opening(nuclei, morphology.disk(1))
    nuclei = morphology.remove_small_objects(nuclei, 20)
    labels = np.zeros(epithelium.shape, np.uint8)
    labels[nuclei] = 1
    labels[epithelium] = 2
    return labels


def vessels_truth(bgr):
    """Vessels (1) against the fundus (0): dark ridges of the green channel, where vessels
    show best, at the widths of capillaries to main vessels, relative to the local brightness,
    with a hysteresis threshold so that faint stretches count where they continue strong
    ones."""
    import skimage.filters
    import skimage.morphology as morphology
    green = bgr[..., 1].astype(np.float32)
    fundus = bgr[..., 2] > 30
    # Away from the fundus' rim, whose dark edge is a ridge too.
    inside = cv2.erode(fundus.astype(np.uint8), np.ones((41, 41), np.uint8)) > 0
    ridges = skimage.filters.sato(green, sigmas=[1.5, 2.5, 3.5, 5], black_ridges=True)
    relative = ridges / np.maximum(cv2.GaussianBlur(green, (0, 0), 25), 1)
    low, high = np.percentile(relative[inside], [85, 94])
    vessels = skimage.filters.apply_hysteresis_threshold(relative, low, high) & inside
    vessels = morphology.remove_small_objects(vessels, 150)
    return vessels.astype(np.uint8)


OBJECT_SCENES = {
    "coins": ObjectScene(
        "coins", None, ["background", "coin"], "ancient coins on a dark background, grey",
        "watershed of the Sobel gradient from markers below 30 and above 150, holes filled, "
        "pieces under 60 px dropped, opened by a disk of 2", coins_truth),
    "stain": ObjectScene(
        "immunohistochemistry", None, ["stroma", "nuclei", "epithelium"],
        "immunohistochemistry of colon tissue: DAB (brown) and hematoxylin (blue)",
        "rgb2hed: DAB at sigma 2 above Otsu, closed 8, opened 3, pieces under 400 px and holes "
        "under 1500 px removed, less grey at sigma 2 above 225 opened 2, is epithelium; "
        "hematoxylin at sigma 1 above Otsu outside it, opened 1, pieces under 20 px dropped, "
        "is nuclei", stain_truth),
    "vessels": ObjectScene(
        "retina", (440, 952, 340, 1320), ["fundus", "vessel"],
        "blood vessels of a retinal fundus, clear of the optic disc",
        "Sato filter of the green channel (dark ridges, sigma 1.5 to 5) over the green "
        "smoothed at sigma 25, hysteresis between its 85th and 94th percentiles, pieces under "
        "150 px dropped", vessels_truth),
}

ALL_SCENES = list(SCENES) + list(OBJECT_SCENES)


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


def object_pictures(scene, size):
    """The training and the test picture of an object scene with their truths: the two parts
    of its area, resampled by size / 512."""
    picture = tc.load_picture(scene.picture)
    truth = scene.truth(picture)
    area = tc.Texture(scene.picture, scene.rect, 1.0, scene.description)
    factor = size / 512
    pictures = []
    for top, bottom, left, right in tc.part_rects(area):
        image = picture[top:bottom, left:right]
        labels = truth[top:bottom, left:right]
        if factor != 1:
            height, width = labels.shape
            shape = (max(1, round(width * factor)), max(1, round(height * factor)))
            image = cv2.resize(image, shape, interpolation=cv2.INTER_AREA if factor < 1
                               else cv2.INTER_CUBIC)
            labels = cv2.resize(labels, shape, interpolation=cv2.INTER_NEAREST)
        pictures.append((np.ascontiguousarray(image), np.ascontiguousarray(labels)))
    return pictures


def room_of(region):
    """Distance of every pixel of the region to the nearest pixel outside it."""
    padded = np.pad(region.astype(np.uint8), 1)
    return cv2.distanceTransform(padded, cv2.DIST_L2, 5)[1:-1, 1:-1]


def brush_path(room, rng, length, radius, drawn):
    """The path of one stroke of a brush of `radius` through a region whose distances to its
    edge are `room`: an N x 2 array (x, y), or None when the region has no room for the brush.

    It starts where the brush has a pixel to spare, the farthest from the strokes `drawn`
    before of a few random points, and moves in steps of 1.5 pixels with a heading that drifts
    smoothly like a wrist's. Of the headings up to 0.5 radians either way that keep the brush
    a pixel inside the region it takes the one with the most room, up to 3 pixels more than
    the brush needs, less a cost of turning: in the open it goes on as it drifts, near an
    edge it bends away, and along a thin region (a vessel) it follows the middle. It ends at
    the length asked for or where no heading keeps it inside."""
    keep = radius + 1.0
    ys, xs = np.nonzero(room >= keep + 0.5)
    if ys.size == 0:
        return None
    i = int(rng.integers(ys.size))
    if np.any(drawn):
        away = cv2.distanceTransform((~drawn).astype(np.uint8), cv2.DIST_L2, 5)
        starts = rng.integers(ys.size, size=8)
        i = int(starts[np.argmax(away[ys[starts], xs[starts]])])
    x, y = float(xs[i]), float(ys[i])
    height, width = room.shape
    heading = rng.uniform(0, 2 * np.pi)
    turn = 0.0
    bends = np.linspace(-0.5, 0.5, 11)
    step = 1.5
    points = [(x, y)]
    for _ in range(int(length / step)):
        turn = 0.92 * turn + rng.normal(0, 0.012)
        heading += turn
        nx = x + step * np.cos(heading + bends)
        ny = y + step * np.sin(heading + bends)
        inside = (nx >= 0) & (nx < width) & (ny >= 0) & (ny < height)
        there = np.zeros(bends.size)
        there[inside] = room[ny[inside].astype(int), nx[inside].astype(int)]
        fits = there >= keep
        if not fits.any():
            break
        score = np.where(fits, np.minimum(there, keep + 3.0) - 2.0 * np.abs(bends), -np.inf)
        best = int(np.argmax(score))
        heading += bends[best]
        x, y = float(nx[best]), float(ny[best])
        points.append((x, y))
    return np.array(points)


def long_stroke(room, rng, length, radius, drawn):
    """The longest of a few strokes, stopping at the first that reaches half the length asked
    for: a stroke that starts in a small piece of the region ends early, and a person would
    have drawn it in a larger one. None when the region has no room for the brush."""
    best = None
    for _ in range(12):
        points = brush_path(room, rng, length, radius, drawn)
        if points is None:
            return None
        if best is None or len(points) > len(best):
            best = points
        if 1.5 * len(best) >= length / 2:
            break
    return best


def scribble(truth, count, rng):
    """Brush strokes on a label image: labels 1 to count where a stroke of label - 1 lies,
    0 elsewhere (see the module's description)."""
    height, width = truth.shape
    interior = np.zeros(truth.shape, bool)
    interior[SCRIBBLE_BORDER:height - SCRIBBLE_BORDER, SCRIBBLE_BORDER:width - SCRIBBLE_BORDER] \
        = True
    areas = np.bincount(truth.ravel(), minlength=count)
    coverage = rng.uniform(0.02, 0.035)
    canvas = np.zeros(truth.shape, np.uint8)
    for k in range(count):
        region = (truth == k) & interior
        strokes = int(rng.integers(2, 6))
        radius = int(rng.integers(2, 5))
        share = 0.5 / count + 0.5 * areas[k] / truth.size
        budget = coverage * truth.size * share
        room = room_of(region)
        mine = np.zeros(truth.shape, bool)
        for number in range(MOST_STROKES):
            # Strokes beyond those drawn for the label only where its pieces are too small for
            # strokes of the length asked, as a person dabs a few more nuclei.
            if number >= strokes and np.count_nonzero(mine) >= budget / 2:
                break
            # The brush this label was given, or the largest smaller one that has room.
            for brush in range(radius, 0, -1):
                diameter = 2 * brush + 1
                points = long_stroke(room, rng, budget / strokes / diameter, brush, mine)
                if points is not None:
                    break
            if points is None:
                continue
            layer = np.zeros(truth.shape, np.uint8)
            tc.draw_stroke(layer, points, 1, diameter)
            mine |= layer > 0
        # A stroke's round ends may reach past the path's room: keep every scribbled pixel at
        # least one pixel inside its region, so that none touches another label.
        mine &= cv2.erode(region.astype(np.uint8), np.ones((3, 3), np.uint8)) > 0
        if not mine.any():
            sys.exit(f"make-accuracy-scenes.py: label {k} has no room for a stroke")
        canvas[mine] = k + 1
    return canvas


def write(path, image):
    if not cv2.imwrite(path, image, [cv2.IMWRITE_PNG_COMPRESSION, 6]):
        sys.exit(f"make-accuracy-scenes.py: cannot write {path}")


def texture_labels(textures):
    labels = []
    for label, name in enumerate(textures):
        texture = tc.TEXTURES[name]
        train_rect, test_rect = tc.part_rects(texture)
        labels.append({
            "label": label,
            "name": name,
            "texture": name,
            "picture": texture.picture,
            "description": texture.description,
            "area": list(tc.area_rect(texture)),
            "train_part": list(train_rect),
            "test_part": list(test_rect),
            "scale": texture.scale,
            "turns": texture.turns,
        })
    return labels


def object_labels(scene):
    area = tc.Texture(scene.picture, scene.rect, 1.0, scene.description)
    train_rect, test_rect = tc.part_rects(area)
    return [{"label": label, "name": name, "picture": scene.picture,
             "description": scene.description, "truth": scene.truth_text,
             "area": list(tc.area_rect(area)), "train_part": list(train_rect),
             "test_part": list(test_rect)} for label, name in enumerate(scene.labels)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dir", help="directory to write the scenes into")
    parser.add_argument("--size", type=int, default=512,
                        help="side of every texture scene; object scenes at size / 512 (512)")
    parser.add_argument("--seed", type=int, default=1, help="seed of every random draw (1)")
    parser.add_argument("--scenes", default=",".join(ALL_SCENES),
                        help="comma-separated scenes to make (all: %(default)s)")
    args = parser.parse_args()
    chosen = [name for name in args.scenes.split(",") if name]
    unknown = [name for name in chosen if name not in ALL_SCENES]
    if unknown:
        parser.error(f"unknown scene {unknown[0]}; the scenes are {', '.join(ALL_SCENES)}")
    if args.size < 64:
        parser.error("--size must be at least 64")
    os.makedirs(args.dir, exist_ok=True)

    described = []
    for scene in chosen:
        # Each scene draws from its own stream, so that a scene is the same whichever others
        # are made with it.
        rng = np.random.default_rng([args.seed, zlib.crc32(scene.encode())])
        if scene in SCENES:
            textures, blobs = SCENES[scene]
            pictures = [make_picture(textures, blobs, which, args.size, rng) for which in (0, 1)]
            labels = texture_labels(textures)
            kind = {"kind": "textures", "blobs_per_label": blobs}
        else:
            pictures = object_pictures(OBJECT_SCENES[scene], args.size)
            labels = object_labels(OBJECT_SCENES[scene])
            kind = {"kind": "objects"}
        count = len(labels)
        # The scribbles draw from a stream of their own: the pictures above stay those that
        # the scene's stream gave before there were scribbles.
        strokes = scribble(pictures[0][1], count,
                           np.random.default_rng([args.seed, zlib.crc32(scene.encode()), 2]))
        files = {}
        for (image, truth), kind_name in zip(pictures, ("train", "test")):
            files[kind_name] = f"{scene}_{kind_name}.png"
            files[kind_name + "_truth"] = f"{scene}_{kind_name}_truth.png"
            write(os.path.join(args.dir, files[kind_name]), image)
            write(os.path.join(args.dir, files[kind_name + "_truth"]), truth)
        files["train_scribbles"] = f"{scene}_train_scribbles.png"
        files["test_truth_shifted"] = f"{scene}_test_truth_shifted.png"
        write(os.path.join(args.dir, files["train_scribbles"]), strokes)
        write(os.path.join(args.dir, files["test_truth_shifted"]), pictures[1][1] + 1)
        scribbled = float(np.count_nonzero(strokes) / strokes.size)
        height, width = pictures[0][1].shape
        regimes = {
            "dense": {"train_truth": files["train_truth"], "test_truth": files["test_truth"],
                      "ignore": None},
            "scribbles": {"train_truth": files["train_scribbles"],
                          "test_truth": files["test_truth_shifted"], "ignore": 0,
                          "scribbled": scribbled},
        }
        described.append({"name": scene, "size": [height, width], "labels": labels, **kind,
                          **files, "regimes": regimes})
        print(f"{scene}: {count} labels, {width} x {height}, scribbles on "
              f"{100 * scribbled:.1f} % of the training picture")

    with open(os.path.join(args.dir, "scenes.json"), "w") as out:
        json.dump({"seed": args.seed, "size": args.size,
                   "rects": "[top, bottom, left, right] in the source picture",
                   "source": "skimage.data of Debian's python3-skimage",
                   "scenes": described}, out, indent=2)
        out.write("\n")


if __name__ == "__main__":
    main()
