#!/usr/bin/python3
"""Renders a line of text for the omni-font reader's tests.

The line is drawn at 16x with Pillow, optionally rotated, box-downsampled to the target
size, then blurred and given noise with OpenCV/numpy. Writes a binary PGM and prints
"width height" followed by one "left top right bottom" line per character: the ink box of
each glyph as the renderer drew it (unrotated renderings only are exact).

usage: render_text.py font text height out.pgm [--dx F] [--dy F] [--angle DEG]
                      [--blur SIGMA] [--noise SIGMA] [--seed N] [--track F] [--light]
       render_text.py --batch FILE   (one argument list per line, shell-quoted; prints
                                      each line's output in turn)
"""
import argparse
import math
import shlex
import sys

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

SCALE = 16


def parser():
    ap = argparse.ArgumentParser()
    ap.add_argument("font")
    ap.add_argument("text")
    ap.add_argument("height", type=int)
    ap.add_argument("out")
    ap.add_argument("--dx", type=float, default=0.0)
    ap.add_argument("--dy", type=float, default=0.0)
    ap.add_argument("--angle", type=float, default=0.0)
    ap.add_argument("--blur", type=float, default=0.0)
    ap.add_argument("--noise", type=float, default=0.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--track", type=float, default=0.25)
    ap.add_argument("--light", action="store_true")
    return ap


def render(a):

    size = a.height * SCALE
    font = ImageFont.truetype(a.font, size)
    # Cap height from a reference glyph, so that `height` is the height of a capital.
    cap = font.getbbox("H")
    scale = size / max(cap[3] - cap[1], 1)
    font = ImageFont.truetype(a.font, int(round(size * scale)))
    track = a.track * size
    margin = size
    pen = margin + a.dx * SCALE
    top = margin + a.dy * SCALE
    boxes, glyphs = [], []
    for ch in a.text:
        l, t, r, b = font.getbbox(ch)
        glyphs.append((ch, pen, top))
        boxes.append((pen + l, top + t, pen + r, top + b))
        pen += font.getlength(ch) + track
    width = int(math.ceil((pen + margin) / SCALE)) * SCALE
    height = int(math.ceil((top + size * 1.3 + margin) / SCALE)) * SCALE
    ink, paper = (220, 40) if a.light else (40, 210)
    img = Image.new("L", (width, height), paper)
    draw = ImageDraw.Draw(img)
    exact = []
    for ch, x, y in glyphs:
        # The glyph's own ink box, measured on its own canvas.
        mask = Image.new("L", (width, height), 0)
        ImageDraw.Draw(mask).text((x, y), ch, font=font, fill=255)
        exact.append(mask.getbbox())
        draw.text((x, y), ch, font=font, fill=ink)
    if a.angle:
        img = img.rotate(a.angle, resample=Image.BICUBIC, fillcolor=paper)
    big = np.asarray(img, dtype=np.float64)
    small = big.reshape(height // SCALE, SCALE, width // SCALE, SCALE).mean(axis=(1, 3))
    if a.blur > 0:
        small = cv2.GaussianBlur(small, (0, 0), a.blur)
    if a.noise > 0:
        small = small + np.random.default_rng(a.seed).normal(0, a.noise, small.shape)
    out = np.clip(np.rint(small), 0, 255).astype(np.uint8)
    h, w = out.shape
    with open(a.out, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (w, h))
        f.write(out.tobytes())
    print(w, h)
    for box in exact:
        if box is None:
            print(0, 0, 0, 0)
            continue
        l, t, r, b = box
        print(l // SCALE, t // SCALE, -(-r // SCALE), -(-b // SCALE))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--batch":
        with open(sys.argv[2]) as f:
            for line in f:
                if line.strip():
                    render(parser().parse_args(shlex.split(line)))
        return
    render(parser().parse_args())


if __name__ == "__main__":
    main()
