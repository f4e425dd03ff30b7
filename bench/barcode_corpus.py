#!/usr/bin/python3
"""Writes the barcode benchmark's corpus: 500 640x480 grey scenes (PGM) of one Code 128 or Code 93
label each, drawn by zint at 2 to 6 pixels a module, turned by 0 to 360 degrees, seen with up to
10 % perspective, blurred (sigma 0 to 1.5) and noised, from a fixed seed; truth.txt lists each
file with its text. One scene without a code (nocode.pgm) measures the time to give up. more/
holds as many scenes of Code 39, Codabar, Interleaved 2 of 5, EAN-13 and UPC-E made the same way;
its truth.txt gives per file the text our tool reports, the one zxing-cpp reports (it drops
Codabar's start and stop) and the one zbar reports (it writes UPC-E as its 13-digit expansion).
databar/ holds as many DataBar (Omnidirectional and Limited) and DataBar Expanded scenes, with the
three texts the same way (our tool prefixes the symbology identifier, zxing-cpp gives the item
number without its AI and Expanded with its AIs in brackets, zbar reads no Limited). The stacked
forms are left out: zxing-cpp 1.4 aborts on them. composite/ holds as many GS1 composite labels
(DataBar, Limited and Expanded, EAN-13, UPC-A and GS1-128 with a CC-A, CC-B or CC-C component) with
the text our tool reports with each symbology's default flags; no peer reads the 2-D components.
Usage: barcode_corpus.py <folder> [count]"""
import io
import os
import random
import subprocess
import sys

import numpy as np
from PIL import Image, ImageFilter

W, H = 640, 480
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-. "


def symbol(symbology, text, scale):
    # A composite's symbology comes with its options: "EANX_CC --mode=2 --primary=...".
    args = str(symbology).split()
    png = subprocess.run(["zint", "-b", args[0], *args[1:], "-d", text, "--direct", "--filetype=PNG", "--notext",
                          "--scale=%g" % scale, "--height=%d" % 25], check=True, capture_output=True).stdout
    return Image.open(io.BytesIO(png)).convert("L")


def perspective_coefficients(src, dst):
    """The 8 coefficients PIL's PERSPECTIVE transform takes, mapping output points dst to input src."""
    rows, rhs = [], []
    for (x, y), (u, v) in zip(dst, src):
        rows.append([x, y, 1, 0, 0, 0, -u * x, -u * y])
        rows.append([0, 0, 0, x, y, 1, -v * x, -v * y])
        rhs += [u, v]
    return np.linalg.solve(np.array(rows, float), np.array(rhs, float)).tolist()


def module_size(rng, width):
    """Pixels a module for a symbol width modules wide: at most 380 pixels wide, at least 2 a module."""
    module = rng.uniform(2.0, 6.0)
    while width * module > 380 and module > 2.0:
        module = max(2.0, module * 0.9)
    return module


def scene(rng, symbology, text, module, drawn=None):
    """The scene's image; drawn, when given, receives how it was drawn (for bench/barcode_unread.py):
    the label's size, the angle, where the turned ground went, the moved image corners and the blur."""
    label = symbol(symbology, text, module / 2.0)
    ground = Image.new("L", (label.width + 40, label.height + 40), 255)
    ground.paste(label, (20, 20))
    angle = rng.uniform(0, 360)
    turned = ground.rotate(angle, resample=Image.BICUBIC, expand=True, fillcolor=255)
    canvas = Image.new("L", (W, H), 255)
    x = rng.randint(0, max(0, W - turned.width))
    y = rng.randint(0, max(0, H - turned.height))
    canvas.paste(turned, (x, y))
    # Perspective: each corner moved by up to 10 % of the image's size.
    corners = [(0, 0), (W, 0), (W, H), (0, H)]
    moved = [(cx + rng.uniform(-0.05, 0.05) * W, cy + rng.uniform(-0.05, 0.05) * H) for cx, cy in corners]
    canvas = canvas.transform((W, H), Image.PERSPECTIVE, perspective_coefficients(corners, moved),
                              resample=Image.BICUBIC, fillcolor=255)
    blur = rng.uniform(0, 1.5)
    if drawn is not None:
        drawn.update(label=label.size, angle=angle, ground=ground.size, turned=turned.size, at=(x, y),
                     moved=moved, blur=blur)
    canvas = canvas.filter(ImageFilter.GaussianBlur(blur))
    grey = np.asarray(canvas, float) * rng.uniform(0.6, 0.85) + rng.uniform(10, 40)
    grey += np.random.RandomState(rng.randint(0, 1 << 30)).normal(0, rng.uniform(0, 6), grey.shape)
    return Image.fromarray(np.clip(np.rint(grey), 0, 255).astype(np.uint8), mode="L")


def ean_check(digits):
    s = sum(int(d) * (3 if i % 2 == 0 else 1) for i, d in enumerate(reversed(digits)))
    return str((10 - s % 10) % 10)


def upce_expanded(six):
    """The 11 digits of UPC-A (number system 0) that a UPC-E body stands for."""
    d = six
    if d[5] in "012":
        return "0" + d[0:2] + d[5] + "0000" + d[2:5]
    if d[5] == "3":
        return "0" + d[0:3] + "00000" + d[3:5]
    if d[5] == "4":
        return "0" + d[0:4] + "00000" + d[4]
    return "0" + d[0:5] + "0000" + d[5]


def more_label(rng):
    """(zint symbology, data, our text, zxing-cpp's, zbar's, modules wide) of one label."""
    kind = rng.choice(("code39", "codabar", "i2of5", "ean13", "upce"))
    digits = lambda n: "".join(rng.choice("0123456789") for _ in range(n))
    if kind == "code39":
        text = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(3, 8))).strip() or "X"
        return 8, text, text, text, text, 13 * (len(text) + 2) + 10
    if kind == "codabar":
        body = digits(rng.randint(4, 10))
        text = "A" + body + "B"
        return 18, text, text, body, text, 10 * len(text) + 10
    if kind == "i2of5":
        text = digits(2 * rng.randint(2, 6))
        return 3, text, text, text, text, 9 * len(text) + 20
    if kind == "ean13":
        body = digits(12)
        text = body + ean_check(body)
        return 13, body, text, text, text, 113
    # Digits 3 to 5 of the body kept above 2: every last digit then names a valid compression.
    body = "0" + digits(2) + "".join(rng.choice("3456789") for _ in range(3)) + rng.choice("0123456789")
    expanded = upce_expanded(body[1:])
    check = ean_check(expanded)
    return 37, body, body + check, body + check, "0" + expanded + check, 69


def databar_label(rng):
    """(zint symbology, data, our text, zxing-cpp's, zbar's, modules wide) of one DataBar label."""
    kind = rng.choice(("omn", "ltd", "exp"))
    digits = lambda n: "".join(rng.choice("0123456789") for _ in range(n))
    if kind == "omn":
        body = digits(13)
        gtin = body + ean_check(body)
        return "DBAR_OMN", body, "]e001" + gtin, gtin, "01" + gtin, 96
    if kind == "ltd":
        body = rng.choice("01") + digits(12)
        gtin = body + ean_check(body)
        return "DBAR_LTD", body, "]e001" + gtin, "", "", 74
    body = digits(13)
    gtin = body + ean_check(body)
    lot = "".join(rng.choice("ABCDEFGHJKLMNPQRSTUVWXYZ0123456789") for _ in range(rng.randint(2, 5)))
    data = "[01]%s[10]%s" % (gtin, lot)
    plain = "01%s10%s" % (gtin, lot)
    dump = subprocess.run(["zint", "-b", "DBAR_EXP", "-d", data, "--dump"], check=True, capture_output=True,
                          text=True).stdout.split("\n")[0].replace(" ", "")
    return "DBAR_EXP", data, "]e0" + plain, "(01)%s(10)%s" % (gtin, lot), plain, 4 * len(dump)


def composite_label(rng):
    """(zint symbology and options, component data, our text, "", "", modules wide) of one composite."""
    digits = lambda n: "".join(rng.choice("0123456789") for _ in range(n))
    lot = "".join(rng.choice("ABCDEFGHJKLMNPQRSTUVWXYZ0123456789") for _ in range(rng.randint(2, 6)))
    # A fixed-length date first, so that no separator falls between the two fields.
    date = "%02d%02d%02d" % (rng.randint(20, 35), rng.randint(1, 12), rng.randint(1, 28))
    data = "[17]%s[10]%s" % (date, lot)
    component = "17%s10%s" % (date, lot)
    kind = rng.choice(("omn", "ltd", "exp", "ean", "upca", "gs1"))
    mode = rng.choice((1, 2, 3) if kind == "gs1" else (1, 2))
    body = digits(13)
    gtin = body + ean_check(body)
    if kind == "omn":
        return "DBAR_OMN_CC --mode=%d --primary=%s" % (mode, body), data, "]e001" + gtin + component, "", "", 100
    if kind == "ltd":
        body = rng.choice("01") + body[1:]
        gtin = body + ean_check(body)
        return "DBAR_LTD_CC --mode=%d --primary=%s" % (mode, body), data, "]e001" + gtin + component, "", "", 80
    if kind == "exp":
        when = "%02d%02d%02d" % (rng.randint(20, 35), rng.randint(1, 12), rng.randint(1, 28))
        primary = "[01]%s[15]%s" % (gtin, when)
        return ("DBAR_EXP_CC --mode=%d --primary=%s" % (mode, primary), data,
                "]e001%s15%s%s" % (gtin, when, component), "", "", 160)
    if kind == "ean":
        body = body[:12]
        code = body + ean_check(body)
        # A number starting with 0 draws the same bars as a UPC-A, which reads as its 12 digits.
        shown = code[1:] if code.startswith("0") else code
        return "EANX_CC --mode=%d --primary=%s" % (mode, body), data, "]E0%s]e0%s" % (shown, component), "", "", 110
    if kind == "upca":
        body = body[:11]
        code = "0" + body + ean_check("0" + body)
        return ("UPCA_CC --mode=%d --primary=%s" % (mode, body), data, "]E0%s]e0%s" % (code[1:], component), "", "",
                110)
    # GS1-128: Code 128's default flags send no identifier.
    return ("GS1_128_CC --mode=%d --primary=[01]%s" % (mode, gtin), data, "01%s%s" % (gtin, component), "", "",
            11 * 9 + 35)


# The sub-folders: the seed each is drawn from and its labels.
SUB_CORPORA = {"more": (20261216, more_label), "databar": (20261217, databar_label),
               "composite": (20261218, composite_label)}


def write_more(folder, count, rng, label=more_label):
    os.makedirs(folder, exist_ok=True)
    truth = []
    for n in range(count):
        symbology, data, ours, zx, zb, width = label(rng)
        module = module_size(rng, width)
        name = "img%03d.pgm" % n
        scene(rng, symbology, data, module).save(os.path.join(folder, name))
        truth.append("%s\t%s\t%s\t%s\n" % (name, ours, zx, zb))
    with open(os.path.join(folder, "truth.txt"), "w") as f:
        f.writelines(truth)


def main():
    folder = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20261215)
    truth = []
    for n in range(count):
        symbology = rng.choice((20, 25))
        module = rng.uniform(2.0, 6.0)
        while True:
            text = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(4, 12))).strip() or "X"
            width = (11 * (len(text) + 3) + 2) if symbology == 20 else (9 * (len(text) + 4) + 1)
            if width * module <= 380:
                break
            module = max(2.0, module * 0.9)
        name = "img%03d.pgm" % n
        scene(rng, symbology, text, module).save(os.path.join(folder, name))
        truth.append("%s\t%s\n" % (name, text))
    with open(os.path.join(folder, "truth.txt"), "w") as f:
        f.writelines(truth)
    noise = np.random.RandomState(5).normal(170, 20, (H, W))
    Image.fromarray(np.clip(noise, 0, 255).astype(np.uint8), mode="L").save(os.path.join(folder, "nocode.pgm"))
    for name, (seed, label) in SUB_CORPORA.items():
        write_more(os.path.join(folder, name), count, random.Random(seed), label)


if __name__ == "__main__":
    main()
