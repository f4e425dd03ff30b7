#!/usr/bin/python3
"""Sorts the scenes of the barcode benchmark's databar/ or composite/ corpus that our tool did not
read correctly, from a dump of bench_barcode (MORVANTIS_BARCODE_DUMP): each scene's drawing
parameters are drawn again from the corpus's fixed seed (barcode_corpus.py, which this imports), so
that a miss is put down to the symbol leaving the image, to another symbology's text winning the
vote, to an EAN/UPC composite read without its component, or to the blur against the module size;
the peers' reads of the same scenes are counted beside ours.
Usage: barcode_unread.py <corpus folder> <dump folder> databar|composite [--list]"""
import collections
import math
import os
import random
import sys


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import barcode_corpus as corpus  # noqa: E402

def scene_parameters(which, count):
    """Per scene: symbology, module, blur, the symbol's smallest distance to the image's border
    (negative when a corner lies outside), from the generator drawing the scenes again."""
    seed, label = corpus.SUB_CORPORA[which]
    rng = random.Random(seed)
    w, h = corpus.W, corpus.H
    out = []
    for _ in range(count):
        symbology, data, ours, _, _, width = label(rng)
        module = corpus.module_size(rng, width)
        drawn = {}
        corpus.scene(rng, symbology, data, module, drawn)
        (lw, lh), (gw, gh), (tw, th), (x, y) = drawn["label"], drawn["ground"], drawn["turned"], drawn["at"]
        # The label's corners through the rotation (about the ground's centre, PIL's sense) and the
        # perspective (the image corners moved, as the generator maps them).
        a = math.radians(drawn["angle"])
        c = corpus.perspective_coefficients(drawn["moved"], [(0, 0), (w, 0), (w, h), (0, h)])
        margin = 1e9
        for px, py in ((20, 20), (20 + lw, 20), (20 + lw, 20 + lh), (20, 20 + lh)):
            dx, dy = px - gw / 2, py - gh / 2
            u = x + tw / 2 + math.cos(a) * dx + math.sin(a) * dy
            v = y + th / 2 - math.sin(a) * dx + math.cos(a) * dy
            d = c[6] * u + c[7] * v + 1
            ox, oy = (c[0] * u + c[1] * v + c[2]) / d, (c[3] * u + c[4] * v + c[5]) / d
            margin = min(margin, ox, w - ox, oy, h - oy)
        out.append({"symbology": symbology.split()[0], "ours": ours, "module": module, "blur": drawn["blur"],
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
    # The peers given the corpus's forms only (their passes over every format end without "Forms").
    peers = [read_dump(os.path.join(dumps, "BM_%s%sForms.txt" % (p, suffix))) for p in ("ZXingCpp", "ZBar")]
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
