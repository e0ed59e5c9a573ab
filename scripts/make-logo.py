#!/usr/bin/env python3
"""Draws data/img/logo.png: two opposed arrows on a rounded square, 64x64 RGBA.

Run it again after changing the drawing; the PNG is committed, nothing builds it.
"""
import struct
import sys
import zlib
from pathlib import Path

SIZE = 64
SAMPLES = 4  # per axis, for smooth edges
BACKGROUND = (31, 94, 120)
FOREGROUND = (255, 255, 255)


def in_rounded_square(x, y):
    margin, radius = 2.0, 12.0
    lo, hi = margin + radius, SIZE - margin - radius
    dx = max(lo - x, 0.0, x - hi)
    dy = max(lo - y, 0.0, y - hi)
    return dx * dx + dy * dy <= radius * radius


def in_arrow(x, y, row_y, pointing_right):
    # A shaft with a triangular head; mirrored for the arrow that points left.
    if not pointing_right:
        x = SIZE - x
    shaft = 14.0 <= x <= 40.0 and abs(y - row_y) <= 3.0
    head = 38.0 <= x <= 52.0 and abs(y - row_y) <= (52.0 - x) * 0.75
    return shaft or head


def coverage(px, py):
    square = arrows = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if in_rounded_square(x, y):
                square += 1
                if in_arrow(x, y, 23.0, True) or in_arrow(x, y, 41.0, False):
                    arrows += 1
    total = SAMPLES * SAMPLES
    return square / total, (arrows / square if square else 0.0)


def pixel(px, py):
    alpha, mix = coverage(px, py)
    rgb = [round(b + (f - b) * mix) for b, f in zip(BACKGROUND, FOREGROUND)]
    return bytes(rgb + [round(alpha * 255)])


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png():
    rows = b"".join(b"\0" + b"".join(pixel(x, y) for x in range(SIZE)) for y in range(SIZE))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else \
        Path(__file__).resolve().parent.parent / "data" / "img" / "logo.png"
    target.write_bytes(png())
