#!/usr/bin/env python3
"""What a user could write instead of halofix: the same dilation over a tree, in one
process, with Pillow and numpy (Debian's python3-pil and python3-numpy). Saves each
image of TREE as OUT/<same path>.png with Pillow's default PNG settings.

    python3 bench/pillow_dilate.py TREE OUT"""
import os
import sys

import numpy as np
from PIL import Image

IMAGE_EXTENSIONS = (".png", ".jpg", ".jpeg", ".bmp", ".tga", ".psd", ".gif", ".ppm", ".pgm", ".pnm")


def dilate(rgba):
    """Each fully transparent pixel takes the integer mean colour of the visible pixels
    in its 3 x 3 neighbourhood, or black; alpha and visible pixels stay."""
    height, width = rgba.shape[:2]
    visible = rgba[..., 3] > 0
    colour = np.pad(np.where(visible[..., None], rgba[..., :3], 0).astype(np.int32), ((1, 1), (1, 1), (0, 0)))
    count = np.pad(visible.astype(np.int32), 1)
    sums = sum(colour[dy:dy + height, dx:dx + width] for dy in range(3) for dx in range(3))
    counts = sum(count[dy:dy + height, dx:dx + width] for dy in range(3) for dx in range(3))
    mean = np.where(counts[..., None] > 0, sums // np.maximum(counts, 1)[..., None], 0)
    out = rgba.copy()
    out[..., :3] = np.where(visible[..., None], rgba[..., :3], mean).astype(np.uint8)
    return out


def main(tree, out):
    for folder, _, names in os.walk(tree):
        for name in sorted(names):
            if name.startswith(".") or not name.lower().endswith(IMAGE_EXTENSIONS):
                continue
            source = os.path.join(folder, name)
            target = os.path.join(out, os.path.relpath(source, tree))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            rgba = np.asarray(Image.open(source).convert("RGBA"))
            Image.fromarray(dilate(rgba), "RGBA").save(os.path.splitext(target)[0] + ".png")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
