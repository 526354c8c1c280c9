#!/usr/bin/env python3
"""Remakes the README's pictures from samples/leaf.png with the halofix binary, or prints
one pixel of an 8-bit RGBA PNG.

    python3 docs/figures.py [path/to/halofix]
    python3 docs/figures.py pixel FILE X Y

Standard library only: it reads and writes 8-bit RGBA PNG files itself."""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def read_rgba_png(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), "needs 8-bit RGBA, not interlaced"
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * 4:x * 4 + 4]) for x in range(width)])
        prev = line
    return rows


def write_rgb_png(path, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def colour_only(rows):
    """What a texture's colour channels hold, alpha ignored."""
    return [[px[:3] for px in row] for row in rows]


def enlarge(rows, factor):
    return [[px for px in row for _ in range(factor)] for row in rows for _ in range(factor)]


def side_by_side(*images, gap=8, background=(255, 255, 255)):
    height = max(len(img) for img in images)
    out = []
    for y in range(height):
        row = []
        for i, img in enumerate(images):
            if i:
                row += [background] * gap
            row += img[y] if y < len(img) else [background] * len(img[0])
        out.append(row)
    return out


def mip_level(rows, factor):
    """Box-filters straight RGBA, each channel on its own, as mipmap generation does."""
    out = []
    for y in range(0, len(rows), factor):
        out_row = []
        for x in range(0, len(rows[0]), factor):
            block = [rows[y + j][x + i] for j in range(factor) for i in range(factor)]
            out_row.append(tuple(sum(px[c] for px in block) // len(block) for c in range(4)))
        out.append(out_row)
    return out


def over(rows, background):
    """Composites straight RGBA over a solid colour, as a renderer blends it."""
    return [[tuple((px[c] * px[3] + background[c] * (255 - px[3])) // 255 for c in range(3)) for px in row]
            for row in rows]


def run(binary, *args):
    subprocess.run([binary, *args], check=True, stdout=subprocess.DEVNULL)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "pixel":
        print(read_rgba_png(sys.argv[2])[int(sys.argv[4])][int(sys.argv[3])])
        return
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release", "halofix")
    sample = os.path.join(ROOT, "samples", "leaf.png")
    with tempfile.TemporaryDirectory() as tmp:
        dilated = os.path.join(tmp, "dilated.png")
        filled = os.path.join(tmp, "filled.png")
        smooth = os.path.join(tmp, "smooth.png")
        run(binary, sample, dilated)
        run(binary, "-radius", "all", sample, filled)
        run(binary, "-fill", "smooth", sample, smooth)
        before, after, after_all = read_rgba_png(sample), read_rgba_png(dilated), read_rgba_png(filled)
        after_smooth = read_rgba_png(smooth)
    # Enlarged, so that the one-pixel rim of colour around the leaf is plain to see.
    write_rgb_png(os.path.join(HERE, "colour-channels.png"),
                  side_by_side(enlarge(colour_only(before), 3), enlarge(colour_only(after), 3), gap=12))
    # Mip level 2 (1/4 size) over a light background, enlarged back: the dark fringe of the
    # untreated file, what one pixel of reach leaves of it, -radius all's streaks of edge
    # colour, and -fill smooth.
    light = (235, 235, 235)
    crop = lambda rows: [row[5:19] for row in rows[5:19]]
    levels = [enlarge(crop(over(mip_level(img, 4), light)), 14) for img in (before, after, after_all, after_smooth)]
    write_rgb_png(os.path.join(HERE, "mip-level-2.png"), side_by_side(*levels, gap=12, background=(255, 255, 255)))


if __name__ == "__main__":
    main()
