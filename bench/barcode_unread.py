#!/usr/bin/python3
"""Sorts the scenes of the barcode benchmark's databar/ or composite/ corpus that our tool did not
read correctly, from a dump of bench_barcode (MORVANTIS_BARCODE_DUMP): each scene's drawing
parameters are drawn again from the corpus's fixed seed (barcode_corpus.py, which this imports), so
that a miss is put down to the symbol leaving the image, to another symbology's text winning the
vote, to an EAN/UPC composite read without its component (or an EAN-13 number with a leading 0,
which is a UPC-A symbol), or to the blur against the module size; the peers' reads of the same
scenes are counted beside ours.
Usage: barcode_unread.py <corpus folder> <dump folder> databar|composite [--list]"""
import collections
import math
import os
import random
import sys

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import barcode_corpus as corpus  # noqa: E402

SEEDS = {"databar": (20261217, corpus.databar_label), "composite": (20261218, corpus.composite_label)}


def scene_parameters(which, count):
    """Per scene: symbology, module, blur, the symbol's smallest distance to the image's border
    (negative when a corner lies outside), replaying the generator's draws in its order."""
    seed, label = SEEDS[which]
    rng = random.Random(seed)
    w, h = corpus.W, corpus.H
    out = []
    for _ in range(count):
        symbology, data, ours, _, _, width = label(rng)
        module = rng.uniform(2.0, 6.0)
        while width * module > 380 and module > 2.0:
            module = max(2.0, module * 0.9)
        drawn = corpus.symbol(symbology, data, module / 2.0)
        gw, gh = drawn.width + 40, drawn.height + 40
        angle = rng.uniform(0, 360)
        turned = Image.new("L", (gw, gh), 255).rotate(angle, expand=True)
        x = rng.randint(0, max(0, w - turned.width))
        y = rng.randint(0, max(0, h - turned.height))
        moved = [(cx + rng.uniform(-0.05, 0.05) * w, cy + rng.uniform(-0.05, 0.05) * h)
                 for cx, cy in ((0, 0), (w, 0), (w, h), (0, h))]
        blur = rng.uniform(0, 1.5)
        rng.uniform(0.6, 0.85), rng.uniform(10, 40), rng.randint(0, 1 << 30), rng.uniform(0, 6)
        # The label's corners through the rotation (about the ground's centre, PIL's sense) and the
        # perspective (the image corners moved, as the generator maps them).
        a = math.radians(angle)
        c = corpus.perspective_coefficients(moved, [(0, 0), (w, 0), (w, h), (0, h)])
        margin = 1e9
        right, bottom = 20 + drawn.width, 20 + drawn.height
        for px, py in ((20, 20), (right, 20), (right, bottom), (20, bottom)):
            dx, dy = px - gw / 2, py - gh / 2
            u = x + turned.width / 2 + math.cos(a) * dx + math.sin(a) * dy
            v = y + turned.height / 2 - math.sin(a) * dx + math.cos(a) * dy
            d = c[6] * u + c[7] * v + 1
            ox, oy = (c[0] * u + c[1] * v + c[2]) / d, (c[3] * u + c[4] * v + c[5]) / d
            margin = min(margin, ox, w - ox, oy, h - oy)
        out.append({"symbology": symbology.split()[0], "ours": ours, "module": module, "blur": blur,
                    "margin": margin})
    return out


def read_dump(path):
    texts = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                texts[fields[0]] = fields[1]
    return texts


def main():
    folder, dumps, which = sys.argv[1], sys.argv[2], sys.argv[3]
    listing = "--list" in sys.argv[4:]
    truth = []
    with open(os.path.join(folder, which, "truth.txt")) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            truth.append((fields[0], fields[1:]))
    params = scene_parameters(which, len(truth))
    suffix = "DataBar" if which == "databar" else "Composite"
    ours = read_dump(os.path.join(dumps, "BM_OurTool%s.txt" % suffix))
    peers = [read_dump(os.path.join(dumps, "BM_%s%s.txt" % (p, suffix))) for p in ("ZXingCpp", "ZBar")]
    counts = collections.Counter()
    members = collections.defaultdict(list)
    for (name, texts), p in zip(truth, params):
        if p["ours"] != texts[0]:
            sys.exit("the corpus was not drawn by this barcode_corpus.py (%s)" % name)
        text = ours.get(name, "")
        if text == texts[0]:
            kind = "read"
        elif p["margin"] < 0:
            kind = "symbol partly outside the image" + (" (read wrong)" if text else "")
        elif text and texts[0].startswith("]E00") and text == "]E0" + texts[0][4:]:
            # An EAN-13 number that starts with 0 is the UPC-A symbol of the other 12 digits.
            kind = "read as UPC-A: the EAN-13 number starts with 0"
        elif text and texts[0].startswith("]E0") and texts[0][3:].startswith(text[3:] if text[:3] == "]E0" else text):
            kind = "read wrong: the linear symbol alone (no component)"
        elif text:
            kind = "read wrong: another text won the vote"
        else:
            ratio = p["blur"] / p["module"]
            kind = "nothing read, blur/module %s" % ("< 0.3" if ratio < 0.3 else "0.3-0.4" if ratio < 0.4 else ">= 0.4")
        counts[(kind, p["symbology"])] += 1
        members[kind].append(name)
        if kind != "read":
            for peer, label, expected in zip(peers, ("zxing-cpp", "zbar"), texts[1:3]):
                if expected and peer.get(name) == expected:
                    counts[(kind, "read by " + label)] += 1
    for key in sorted(counts):
        print("%-52s %-17s %4d" % (key[0], key[1], counts[key]))
    if listing:
        for kind in sorted(members):
            if kind != "read":
                print(kind + ":", " ".join(n[3:6] for n in members[kind]))


if __name__ == "__main__":
    main()
