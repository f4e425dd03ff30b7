#!/usr/bin/python3
"""Writes the PDF417 benchmark's corpus: 500 640x480 grey scenes (PGM) of one PDF417 label each
(zint, security levels 0-5, 2-6 pixels a module, rows 3 modules high), turned by 0 to 360 degrees,
with up to 10 % perspective, blurred (sigma 0 to 1.5) and noised, from a fixed seed; truth.txt
lists each file with its text. micro/ holds 100 MicroPDF417 scenes made the same way; nocode.pgm, a
scene of noise without a code, measures the time to give up.
Usage: pdf417_corpus.py <folder> [count]"""
import io
import os
import random
import subprocess
import sys

import numpy as np
from PIL import Image, ImageFilter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from barcode_corpus import W, H, perspective_coefficients  # noqa: E402

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-. /:"


def symbol(kind, text, level, module):
    args = ["zint", "-b", kind, "-d", text, "--direct", "--filetype=PNG", "--scale=0.5"]
    if kind == "PDF417":
        args.append("--secure=%d" % level)
    png = subprocess.run(args, check=True, capture_output=True).stdout
    label = Image.open(io.BytesIO(png)).convert("L")  # one pixel a module, rows 3 high
    return label.resize((int(label.width * module), int(label.height * module)), Image.NEAREST)


def scene(rng, kind, text, level, module):
    label = symbol(kind, text, level, module)
    ground = Image.new("L", (label.width + 40, label.height + 40), 255)
    ground.paste(label, (20, 20))
    turned = ground.rotate(rng.uniform(0, 360), resample=Image.BICUBIC, expand=True, fillcolor=255)
    canvas = Image.new("L", (W, H), 255)
    canvas.paste(turned, (rng.randint(0, max(0, W - turned.width)), rng.randint(0, max(0, H - turned.height))))
    corners = [(0, 0), (W, 0), (W, H), (0, H)]
    moved = [(cx + rng.uniform(-0.05, 0.05) * W, cy + rng.uniform(-0.05, 0.05) * H) for cx, cy in corners]
    canvas = canvas.transform((W, H), Image.PERSPECTIVE, perspective_coefficients(corners, moved),
                              resample=Image.BICUBIC, fillcolor=255)
    canvas = canvas.filter(ImageFilter.GaussianBlur(rng.uniform(0, 1.5)))
    grey = np.asarray(canvas, float) * rng.uniform(0.6, 0.85) + rng.uniform(10, 40)
    grey += np.random.RandomState(rng.randint(0, 1 << 30)).normal(0, rng.uniform(0, 6), grey.shape)
    return Image.fromarray(np.clip(np.rint(grey), 0, 255).astype(np.uint8), mode="L")


def write(folder, kind, count, rng):
    os.makedirs(folder, exist_ok=True)
    truth = []
    for n in range(count):
        text = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(4, 24))).strip() or "X"
        level = rng.randint(0, 5)
        module = rng.uniform(2.0, 6.0)
        while True:
            label = symbol(kind, text, level, 1.0)
            if max(label.width, label.height) * module <= 400 or module <= 2.0:
                break
            module = max(2.0, module * 0.9)
        name = "img%03d.pgm" % n
        scene(rng, kind, text, level, module).save(os.path.join(folder, name))
        truth.append("%s\t%s\n" % (name, text))
    with open(os.path.join(folder, "truth.txt"), "w") as f:
        f.writelines(truth)


def main():
    folder = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    rng = random.Random(929)
    write(folder, "PDF417", count, rng)
    write(os.path.join(folder, "micro"), "MICROPDF417", max(1, count // 5), rng)
    noise = np.random.RandomState(5).normal(170, 20, (H, W))
    Image.fromarray(np.clip(noise, 0, 255).astype(np.uint8), mode="L").save(os.path.join(folder, "nocode.pgm"))


if __name__ == "__main__":
    main()
