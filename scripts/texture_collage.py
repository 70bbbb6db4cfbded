"""Texture collages cut from the sample pictures of Debian's python3-skimage.

A module, not a program: make-sample-pictures.py and make-accuracy-scenes.py import it. It
knows a catalogue of textured areas of those pictures, splits each area into two parts that do
not overlap (one for the pictures a model learns from, one for the pictures it is measured on),
draws layouts of blob-shaped regions with wavy boundaries, fills each region with its texture,
and paints brush strokes inside regions as a person scribbling labels would.

Everything is drawn from a numpy Generator that the caller seeds, and loads offline: only the
pictures that ship inside the package are used, none that its fetcher would download.
All images are numpy arrays in OpenCV's order (BGR, uint8), labels uint8.
"""

import math
from dataclasses import dataclass

import cv2
import numpy as np

# A gap left between the two parts of an area, so that no row or column of source pixels is
# shared between them, even by a resampled neighbour.
PART_GAP = 16


@dataclass(frozen=True)
class Texture:
    """A textured area of a sample picture.

    picture: the skimage.data function name ("moto_left" is stereo_motorcycle's left image);
    rect: (top, bottom, left, right) of the area in the picture, None for the whole picture;
    scale: resampling applied to each part after the split (0.5 halves the texture's size);
    description: a few words on what it shows;
    turns: quarter turns counter-clockwise applied to each part after resampling (1 turns
    horizontal structure vertical), exact, as no pixel is resampled by it.
    """
    picture: str
    rect: tuple
    scale: float
    description: str
    turns: int = 0


TEXTURES = {
    "brick": Texture("brick", None, 1.0, "brick wall, grey"),
    "grass": Texture("grass", None, 1.0, "grass seen from above, grey"),
    "gravel": Texture("gravel", None, 1.0, "gravel, grey"),
    "moon": Texture("moon", None, 1.0, "lunar surface with small craters, grey"),
    "page": Texture("page", (50, 180, 0, 384), 1.0, "printed page of text, grey"),
    "cell": Texture("cell", (0, 270, 0, 550), 1.0, "noisy microscope background, grey"),
    "stars": Texture("hubble_deep_field", None, 1.0, "deep-field sky: galaxies on black"),
    "tissue": Texture("immunohistochemistry", None, 1.0, "stained tissue, brown and blue"),
    "retina": Texture("retina", (280, 1130, 790, 1240), 1.0, "retinal fundus with vessels"),
    "fur": Texture("chelsea", (100, 300, 0, 135), 1.5,
                   "tabby cat's cheek fur and whiskers, enlarged 1.5 times"),
    "wood": Texture("coffee", (0, 400, 480, 600), 1.0, "worn wooden table top"),
    "sky": Texture("rocket", (0, 115, 95, 555), 1.0, "dusk sky, dark blue"),
    "suit": Texture("astronaut", (300, 490, 42, 128), 1.5,
                    "orange flight-suit fabric, enlarged 1.5 times"),
    # The same areas at half size: the fine-against-coarse scene tells them apart.
    "gravel_fine": Texture("gravel", None, 0.5, "gravel at half size"),
    "grass_fine": Texture("grass", None, 0.5, "grass at half size"),
    "brick_fine": Texture("brick", None, 0.5, "brick wall at half size"),
    # Steps of a square root of two between full and half size.
    "moon_71": Texture("moon", None, 0.71, "lunar surface at 0.71 times its size"),
    "moon_fine": Texture("moon", None, 0.5, "lunar surface at half size"),
    "gravel_71": Texture("gravel", None, 0.71, "gravel at 0.71 times its size"),
    # Surfaces of photographs of people and places.
    "lawn": Texture("camera", (250, 450, 400, 512), 1.0, "mown lawn in sunlight, grey"),
    "coat": Texture("camera", (380, 512, 0, 80), 1.0, "black wool coat, grey"),
    "concrete": Texture("moto_left", (440, 500, 0, 520), 1.0, "stained concrete garage floor"),
    "lattice": Texture("rocket", (20, 390, 0, 80), 1.0,
                       "steel lattice of a launch tower against the dusk sky"),
    "handwriting": Texture("text", None, 1.0, "handwritten formulae on lined paper, grey"),
    # The same areas turned a quarter: what tells them apart is only the direction of their
    # structure.
    "brick_turned": Texture("brick", None, 1.0, "brick wall turned a quarter", 1),
    "page_turned": Texture("page", (50, 180, 0, 384), 1.0, "printed page turned a quarter", 1),
    "handwriting_turned": Texture("text", None, 1.0,
                                  "handwritten formulae on lined paper turned a quarter", 1),
}

_pictures = {}


def load_picture(name):
    """The whole sample picture, as 3-channel BGR uint8 (grey pictures repeated 3 times)."""
    if name not in _pictures:
        import skimage.data
        if name == "moto_left":
            rgb = skimage.data.stereo_motorcycle()[0]
        else:
            rgb = getattr(skimage.data, name)()
        rgb = np.asarray(rgb)
        if rgb.dtype != np.uint8:
            raise ValueError(f"skimage.data.{name} is not 8-bit")
        if rgb.ndim == 2:
            bgr = cv2.cvtColor(rgb, cv2.COLOR_GRAY2BGR)
        else:
            bgr = cv2.cvtColor(np.ascontiguousarray(rgb[..., :3]), cv2.COLOR_RGB2BGR)
        _pictures[name] = bgr
    return _pictures[name]


def area_rect(texture):
    """The (top, bottom, left, right) of the texture's area in its picture."""
    if texture.rect is not None:
        return texture.rect
    h, w = load_picture(texture.picture).shape[:2]
    return (0, h, 0, w)


def part_rects(texture):
    """The two parts of the area, as rects in the picture: the area cut across its longer side
    (left and right halves of a square or wide area, top and bottom of a tall one) with
    PART_GAP pixels between them."""
    top, bottom, left, right = area_rect(texture)
    if right - left >= bottom - top:
        mid = (left + right) // 2
        return ((top, bottom, left, mid - PART_GAP // 2),
                (top, bottom, mid + PART_GAP // 2, right))
    mid = (top + bottom) // 2
    return ((top, mid - PART_GAP // 2, left, right),
            (mid + PART_GAP // 2, bottom, left, right))


def area_pixels(name):
    """Pixels of a texture's whole area, at the picture's own scale."""
    top, bottom, left, right = area_rect(TEXTURES[name])
    return load_picture(TEXTURES[name].picture)[top:bottom, left:right]


def texture_part(name, which):
    """Pixels of part `which` (0 or 1) of a texture, resampled by its scale and turned by its
    quarter turns."""
    texture = TEXTURES[name]
    top, bottom, left, right = part_rects(texture)[which]
    pixels = load_picture(texture.picture)[top:bottom, left:right]
    if texture.scale != 1.0:
        h, w = pixels.shape[:2]
        size = (max(1, round(w * texture.scale)), max(1, round(h * texture.scale)))
        interpolation = cv2.INTER_AREA if texture.scale < 1 else cv2.INTER_CUBIC
        pixels = cv2.resize(pixels, size, interpolation=interpolation)
    if texture.turns:
        pixels = np.rot90(pixels, texture.turns)
    return np.ascontiguousarray(pixels)


def texture_field(part, height, width, rng):
    """A height x width piece of texture cut from `part` at a random place. Where the part is
    smaller, the piece is quilted from blocks of it instead (see quilt)."""
    ph, pw = part.shape[:2]
    if ph >= height and pw >= width:
        oy = int(rng.integers(0, ph - height + 1))
        ox = int(rng.integers(0, pw - width + 1))
        return part[oy:oy + height, ox:ox + width].copy()
    return quilt(part, height, width, rng)


def quilt(part, height, width, rng, candidates=48):
    """Image quilting: covers height x width with square blocks cut from `part` (their side
    two thirds of the part's shorter side, at most 128), overlapping by a quarter of their side.
    Of `candidates` blocks cut at random places (at random columns, and rows near those the
    output row maps to, below), each step takes one of those that match what is already laid
    in the overlap best (least squared difference) and joins it along the cheapest seam through
    the overlap, softened over a few pixels, so that the joins follow the texture instead of
    cutting straight across it."""
    ph, pw = part.shape[:2]
    block = max(min(ph, pw, 24), min(min(ph, pw) * 2 // 3, 128))
    overlap = max(4, block // 4)
    step = block - overlap
    rows = max(1, math.ceil((height - overlap) / step))
    cols = max(1, math.ceil((width - overlap) / step))
    out_h, out_w = rows * step + overlap, cols * step + overlap
    out = np.zeros((out_h, out_w, 3), np.float32)
    source = part.astype(np.float32)
    for r in range(rows):
        for c in range(cols):
            y, x = r * step, c * step
            laid = out[y:y + block, x:x + block]
            # Blocks come from about the height of the part that the row maps to, going down
            # the part and back up, so that a texture which changes from top to bottom (a sky
            # darkening upwards) changes smoothly rather than in bands.
            span = ph - block
            turn = (r * step) % (2 * span) if span else 0
            target = turn if turn <= span else 2 * span - turn
            low, high = max(0, target - block // 4), min(span, target + block // 4)
            blocks, costs = [], []
            for _ in range(candidates if (r or c) else 1):
                oy = int(rng.integers(low, high + 1))
                ox = int(rng.integers(0, pw - block + 1))
                cand = source[oy:oy + block, ox:ox + block]
                cost = 0.0
                if c:
                    cost += float(np.sum((cand[:, :overlap] - laid[:, :overlap]) ** 2))
                if r:
                    cost += float(np.sum((cand[:overlap] - laid[:overlap]) ** 2))
                blocks.append(cand)
                costs.append(cost)
            # Any of the blocks that match almost as well as the best, so that a small part
            # is not repeated block for block.
            costs = np.array(costs)
            good = np.nonzero(costs <= costs.min() * 1.15 + 1e-6)[0]
            best = blocks[int(good[rng.integers(good.size)])]
            take = np.ones((block, block), bool)
            if c:
                error = np.sum((best[:, :overlap] - laid[:, :overlap]) ** 2, axis=2)
                take[:, :overlap] &= _seam_mask(error)
            if r:
                error = np.sum((best[:overlap] - laid[:overlap]) ** 2, axis=2)
                take[:overlap] &= _seam_mask(error.T).T
            # Soften the seam over a few pixels, so that smooth textures show no step.
            weight = cv2.GaussianBlur(take.astype(np.float32), (7, 7), 0)
            weight[overlap:, overlap:] = 1.0
            if not r:
                weight[:overlap, overlap:] = 1.0
            if not c:
                weight[overlap:, :overlap] = 1.0
            if not (r or c):
                weight[:] = 1.0
            laid[:] = weight[..., None] * best + (1.0 - weight[..., None]) * laid
    return np.clip(out[:height, :width] + 0.5, 0, 255).astype(np.uint8)


def _seam_mask(error):
    """For an overlap of n rows and m columns (old block on the left, new on the right), the
    cheapest top-to-bottom path through `error`, as a mask of the pixels right of it (those the
    new block gives)."""
    n, m = error.shape
    cost = error.copy()
    for i in range(1, n):
        prev = cost[i - 1]
        left = np.concatenate(([np.inf], prev[:-1]))
        right = np.concatenate((prev[1:], [np.inf]))
        cost[i] += np.minimum(np.minimum(left, prev), right)
    path = np.empty(n, int)
    path[-1] = int(np.argmin(cost[-1]))
    for i in range(n - 2, -1, -1):
        j = path[i + 1]
        lo, hi = max(0, j - 1), min(m, j + 2)
        path[i] = lo + int(np.argmin(cost[i, lo:hi]))
    return np.arange(m)[None, :] >= path[:, None]


def _smooth_noise(height, width, cell, rng):
    """Noise of unit standard deviation that varies smoothly over about `cell` pixels."""
    gh = max(2, math.ceil(height / cell) + 1)
    gw = max(2, math.ceil(width / cell) + 1)
    coarse = rng.standard_normal((gh, gw)).astype(np.float32)
    noise = cv2.resize(coarse, (width, height), interpolation=cv2.INTER_CUBIC)
    return noise / max(float(noise.std()), 1e-6)


def blob_layout(height, width, count, rng, min_share=0.45, max_extent=None):
    """A label image (0 .. count-1) of `count` blob-shaped regions with wavy boundaries.

    Seeds are spread by best-candidate sampling; each pixel takes the seed nearest to it by a
    distance that smooth noise of two scales bends, so boundaries wander instead of running
    straight; a majority filter then rounds off corners and removes specks. Layouts in which
    a region is smaller than min_share of the mean region, or has a bounding box taller or
    wider than max_extent (height, width), are drawn again.
    """
    mean_radius = math.sqrt(height * width / count / math.pi)
    for _ in range(200):
        seeds = []
        for _ in range(count):
            candidates = np.column_stack([rng.uniform(0.08, 0.92, 16) * height,
                                          rng.uniform(0.08, 0.92, 16) * width])
            if not seeds:
                seeds.append(candidates[0])
                continue
            existing = np.array(seeds)
            nearest = np.min(np.linalg.norm(candidates[:, None, :] - existing[None, :, :], axis=2),
                             axis=1)
            seeds.append(candidates[int(np.argmax(nearest))])
        yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
        distance = np.empty((count, height, width), np.float32)
        for k, (sy, sx) in enumerate(seeds):
            bend = (0.45 * _smooth_noise(height, width, mean_radius * 1.2, rng)
                    + 0.12 * _smooth_noise(height, width, mean_radius * 0.3, rng))
            distance[k] = np.hypot(yy - sy, xx - sx) + bend * mean_radius
        labels = np.argmin(distance, axis=0).astype(np.uint8)
        labels = majority_filter(labels, count, max(5, int(mean_radius / 8) | 1))
        labels = remove_islands(labels, count, int(0.15 * labels.size / count))
        shares = np.bincount(labels.ravel(), minlength=count) / labels.size
        if shares.min() < min_share / count:
            continue
        if max_extent is not None and any(
                h > max_extent[0] or w > max_extent[1]
                for h, w in (region_extent(labels, k) for k in range(count))):
            continue
        return labels
    raise RuntimeError("no layout found with regions large enough")


def region_extent(labels, k):
    """Height and width of the bounding box of region k."""
    ys, xs = np.nonzero(labels == k)
    return (int(ys.max() - ys.min() + 1), int(xs.max() - xs.min() + 1)) if ys.size else (0, 0)


def remove_islands(labels, count, smallest):
    """Gives every connected piece of a region smaller than `smallest` pixels to the region that
    surrounds it most, so that each region is one blob (or a few large ones)."""
    labels = labels.copy()
    ring_kernel = np.ones((3, 3), np.uint8)
    for k in range(count):
        n, pieces, stats, _ = cv2.connectedComponentsWithStats((labels == k).astype(np.uint8), 8)
        for piece in range(1, n):
            if stats[piece, cv2.CC_STAT_AREA] >= smallest:
                continue
            mask = pieces == piece
            ring = (cv2.dilate(mask.astype(np.uint8), ring_kernel) > 0) & ~mask
            around = np.bincount(labels[ring], minlength=count)
            around[k] = 0
            if around.sum():
                labels[mask] = int(np.argmax(around))
    return labels


def majority_filter(labels, count, size):
    """Each pixel takes the label most frequent in the size x size box around it."""
    votes = np.stack([cv2.blur((labels == k).astype(np.float32), (size, size),
                               borderType=cv2.BORDER_REFLECT) for k in range(count)])
    return np.argmax(votes, axis=0).astype(np.uint8)


def compose(labels, parts, rng):
    """The picture of a layout: region k filled with a piece of texture parts[k] the size of
    the region's bounding box, cut at a random place (quilted where the part is smaller)."""
    height, width = labels.shape
    image = np.zeros((height, width, 3), np.uint8)
    for k, part in enumerate(parts):
        ys, xs = np.nonzero(labels == k)
        if ys.size == 0:
            continue
        top, bottom, left, right = ys.min(), ys.max() + 1, xs.min(), xs.max() + 1
        field = texture_field(part, bottom - top, right - left, rng)
        region = labels[top:bottom, left:right] == k
        image[top:bottom, left:right][region] = field[region]
    return image


def place_apart(labels, k, area_shape, rng, avoid=None, gap=PART_GAP, share=None,
                outward=False):
    """An offset (top, left) at which region k of `labels`, moved over an area of area_shape
    (height, width), lies inside the area and, when `avoid` (a boolean mask of the area) is
    given, at least `gap` pixels from every pixel of it. With share = (mask, low, high), only
    offsets where between low and high of the region's pixels fall on the mask are taken.
    Chosen at random among all such offsets, or with `outward` the farthest from the area's
    centre of a few random ones (leaving room for another region); None when there is none."""
    ys, xs = np.nonzero(labels == k)
    top, left = ys.min(), xs.min()
    shape = np.zeros((ys.max() - top + 1, xs.max() - left + 1), np.float32)
    shape[ys - top, xs - left] = 1
    fh, fw = shape.shape
    ah, aw = area_shape
    if fh > ah or fw > aw:
        return None

    def under_region(mask):
        # Pixels of the mask under the region, for every offset at once.
        padded = np.zeros((ah + fh, aw + fw), np.float32)
        padded[:ah, :aw] = mask
        return cv2.filter2D(padded, -1, shape, anchor=(0, 0),
                            borderType=cv2.BORDER_CONSTANT)[:ah - fh + 1, :aw - fw + 1]

    allowed = np.ones((ah - fh + 1, aw - fw + 1), bool)
    if avoid is not None:
        grown = cv2.dilate(avoid.astype(np.uint8), cv2.getStructuringElement(
            cv2.MORPH_ELLIPSE, (2 * gap + 1, 2 * gap + 1)))
        allowed &= under_region(grown) < 0.5
    if share is not None:
        mask, low, high = share
        covered = under_region(mask.astype(np.float32)) / ys.size
        allowed &= (covered >= low) & (covered <= high)
    free_y, free_x = np.nonzero(allowed)
    if free_y.size == 0:
        return None
    picks = rng.integers(free_y.size, size=8 if outward else 1)
    if outward:
        centre_y, centre_x = (ah - fh) / 2, (aw - fw) / 2
        far = (free_y[picks] - centre_y) ** 2 + (free_x[picks] - centre_x) ** 2
        picks = picks[np.argmax(far):]
    return int(free_y[picks[0]]), int(free_x[picks[0]])


def footprint(labels, k, offset, area_shape):
    """The pixels of the area that region k covers when moved to `offset` (see place_apart)."""
    ys, xs = np.nonzero(labels == k)
    mask = np.zeros(area_shape, bool)
    mask[ys - ys.min() + offset[0], xs - xs.min() + offset[1]] = True
    return mask


def compose_placed(labels, areas, offsets):
    """The picture of a layout whose region k shows areas[k] as it lies under the region moved
    to offsets[k] (see place_apart): real pixels, nothing repeated or joined."""
    image = np.zeros(labels.shape + (3,), np.uint8)
    for k, (area, (oy, ox)) in enumerate(zip(areas, offsets)):
        ys, xs = np.nonzero(labels == k)
        image[ys, xs] = area[ys - ys.min() + oy, xs - xs.min() + ox]
    return image


def _region_distance(mask):
    """Distance of each pixel of the mask to the nearest pixel outside it or the image edge."""
    padded = np.pad(mask.astype(np.uint8), 1)
    return cv2.distanceTransform(padded, cv2.DIST_L2, 5)[1:-1, 1:-1]


def brush_stroke(inside, rng, length, width, margin, drawn=None):
    """Points of one hand-drawn stroke inside the region `inside` (a boolean mask).

    The stroke starts at a random point at least `margin` + width/2 from the region's edge and
    moves in steps of 2 pixels, its heading drifting smoothly like a wrist's; when it comes close
    to the edge it bends away, and it ends once it cannot. When `drawn` (a mask of strokes made
    before) is given, the start is the farthest from them of a few random points, as a person
    spreads strokes over a region. Returns an N x 2 array (x, y), or None when the region has
    no room for a stroke.
    """
    room = _region_distance(inside)
    keep = margin + width / 2.0
    ys, xs = np.nonzero(room >= keep + 2)
    if ys.size == 0:
        return None
    i = int(rng.integers(ys.size))
    if drawn is not None and np.any(drawn):
        away = cv2.distanceTransform((~drawn).astype(np.uint8), cv2.DIST_L2, 5)
        starts = rng.integers(ys.size, size=8)
        i = int(starts[np.argmax(away[ys[starts], xs[starts]])])
    y, x = float(ys[i]), float(xs[i])
    heading = rng.uniform(0, 2 * math.pi)
    turn = 0.0
    points = [(x, y)]
    step = 2.0
    height, width_px = inside.shape
    for _ in range(int(length / step)):
        turn = 0.92 * turn + rng.normal(0, 0.012)
        heading += turn
        for attempt in range(5):
            # Try bending a little more each time, alternately left and right.
            bend = (attempt + 1) // 2 * 0.2 * (1 if attempt % 2 else -1)
            nx = x + step * math.cos(heading + bend)
            ny = y + step * math.sin(heading + bend)
            if 0 <= nx < width_px and 0 <= ny < height and room[int(ny), int(nx)] >= keep:
                heading += bend
                break
        else:
            break
        x, y = nx, ny
        points.append((x, y))
    return np.array(points)


def draw_stroke(canvas, points, value, width):
    """Paints the stroke on the label canvas with a round brush of the given width."""
    pts = np.round(points * 8).astype(np.int32).reshape(-1, 1, 2)
    cv2.polylines(canvas, [pts], False, int(value), thickness=int(width), lineType=cv2.LINE_8,
                  shift=3)


def boundary_stroke(labels, region, neighbour, rng, offset, reach, width):
    """A stroke in `region` that runs along its boundary with `neighbour`, `offset` pixels
    inside, for about 2 * `reach` pixels; a mask, or None when the two do not touch."""
    near_neighbour = cv2.distanceTransform((labels != neighbour).astype(np.uint8), cv2.DIST_L2, 5)
    room = _region_distance(labels == region)
    line = (labels == region) & (np.abs(near_neighbour - offset) <= 0.75)
    # Stay clear of the region's other boundaries and of the image edge.
    line &= room >= offset - 0.5
    ys, xs = np.nonzero(line)
    if ys.size < reach:
        return None
    i = int(rng.integers(ys.size))
    cy, cx = ys[i], xs[i]
    yy, xx = np.mgrid[0:labels.shape[0], 0:labels.shape[1]]
    piece = (line & ((yy - cy) ** 2 + (xx - cx) ** 2 <= reach * reach)).astype(np.uint8)
    _, components = cv2.connectedComponents(piece, connectivity=8)
    piece = components == components[cy, cx]
    brush = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (width, width))
    stroke = cv2.dilate(piece.astype(np.uint8), brush) > 0
    return stroke & (labels == region)
