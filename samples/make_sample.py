#!/usr/bin/env python3
"""Draws samples/leaf.png: a soft-edged sprite whose transparent pixels are black, as
most painting programs and exporters leave them. Standard library only."""
import math
import os
import struct
import zlib

SIZE = 96


def leaf_pixel(x, y):
    # Two overlapping discs make a leaf; alpha falls off over two pixels at the edge.
    cx, cy = x + 0.5 - SIZE / 2, y + 0.5 - SIZE / 2
    d1 = math.hypot(cx - 12, cy - 12) - 30
    d2 = math.hypot(cx + 12, cy + 12) - 30
    inside = max(d1, d2)
    alpha = min(1.0, max(0.0, 0.5 - inside / 2.0))
    if alpha <= 0.0:
        return (0, 0, 0, 0)
    t = (cx - cy) / SIZE + 0.5
    vein = math.exp(-((cx - cy) ** 2) / 6.0)
    r = int(40 + 120 * t + 60 * vein)
    g = int(150 + 80 * (1 - t) + 20 * vein)
    b = int(30 + 40 * t)
    return (min(r, 255), min(g, 255), min(b, 255), int(round(alpha * 255)))


def write_png(path, width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        out.write(chunk(b"IEND", b""))


if __name__ == "__main__":
    rows = [[leaf_pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    write_png(os.path.join(os.path.dirname(os.path.abspath(__file__)), "leaf.png"), SIZE, SIZE, rows)
