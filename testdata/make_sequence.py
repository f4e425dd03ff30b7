#!/usr/bin/env python3
"""Writes the small bundled image sequence: 8-bit grey BMP files Image001.BMP ..
Image004.BMP, 64 x 48, a bright square on a dark field that moves from image to
image, so that an inspection sees a change on every trigger."""
import os
import struct
import sys

WIDTH, HEIGHT, COUNT = 64, 48, 4


def bmp8(pixels, width, height):
    row = (width + 3) & ~3
    palette = b"".join(struct.pack("<BBBB", g, g, g, 0) for g in range(256))
    data = b"".join(bytes(pixels[y * width:(y + 1) * width]) + b"\0" * (row - width)
                    for y in reversed(range(height)))  # bottom-up rows
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(data), 2835, 2835, 256, 0)
    return header + info + palette + data


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for n in range(1, COUNT + 1):
        x0, y0 = 8 + 10 * (n - 1), 12
        pixels = [200 if x0 <= x < x0 + 16 and y0 <= y < y0 + 16 else 30 + (x + y) % 8
                  for y in range(HEIGHT) for x in range(WIDTH)]
        with open(os.path.join(folder, "Image%03d.BMP" % n), "wb") as f:
            f.write(bmp8(pixels, WIDTH, HEIGHT))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "sequence"))
