"""EAN-8, UPC-A, UPC/EAN add-ons, BC412, Pharmacode, POSTNET and PLANET end to end: on a camera model
that offers the One-D Barcode tool, a client builds a product over the terminal with four such tools
(one on auto with BC412 added, one for Pharmacode, one each for POSTNET and PLANET, as a user sets a
tool to a code auto does not try), the digitizer plays generated labels, rotated and blurred, and
every trigger's result string carries the text of the tool that reads its label. Two independent
encoders draw the labels where both write the symbology: zint, and python3-reportlab (EAN-8, UPC-A,
POSTNET) or Barcode Writer in Pure PostScript through ghostscript (Pharmacode, PLANET). Each EAN/UPC
label is first read by zxing-cpp and zbar (add-ons by zxing-cpp, which reads them), so a generator
slip is never taken for a reader fault. No peer here reads BC412, Pharmacode or the postal codes:
their texts are the encoders' inputs, BC412's check character worked out from the symbology's
weighted sum."""
import math
import os
import struct
import subprocess
import tempfile
import unittest

import numpy as np
import pyzbar.pyzbar
import zxingcpp
from reportlab.graphics.barcode import eanbc, usps
from reportlab.graphics.shapes import Rect

from emulator_harness import EmulatorHome, greeted_client, handle_bytes, write_sequence_profile
from test_barcode_tool import BARCODE, HEIGHT, WIDTH, d, finish, modules
from test_result_strings import quote
from test_databar import rows as zint_rows
from tool_terminal import ToolTerminalMixin


def reportlab_linear(widget):
    """The bars of a reportlab EAN/UPC widget drawn with one unit a module: (modules, text it encodes)."""
    widget.barWidth = 1
    rects = []

    def walk(group):
        for item in getattr(group, "contents", []):
            if isinstance(item, Rect):
                rects.append((item.x, item.width))
            else:
                walk(item)

    walk(widget.draw())
    # The first rectangle is the light ground the bars stand on (the UPC-A guard bars reach past it).
    bits = np.zeros(int(round(max(x + width for x, width in rects))), dtype=int)
    for x, width in rects[1:]:
        bits[int(round(x)):int(round(x + width))] = 1
    return np.trim_zeros(bits)


def reportlab_postnet(digits):
    """reportlab's POSTNET as two module rows: the full bars alone on top, every bar below."""
    code = usps.POSTNET(digits)
    code.validate()
    code.encode()
    code.decompose()
    top = [v for c in code.decomposed for v in ((1 if c == "|" else 0), 0)]
    bottom = [v for _ in code.decomposed for v in (1, 0)]
    return [np.array(top[:-1]), np.array(bottom[:-1])]


BWIPP = "/usr/share/libpostscriptbarcode/barcode.ps"


def bwipp(encoder, text, options, width=1500):
    """The symbol drawn by Barcode Writer in Pure PostScript through ghostscript, 4 device pixels to its
    unit: a grey array whose dark pixels are the bars."""
    from PIL import Image
    with tempfile.TemporaryDirectory() as folder:
        source, png = os.path.join(folder, "symbol.ps"), os.path.join(folder, "symbol.png")
        with open(source, "w") as f:
            f.write("%%!PS\n(%s) run\n20 20 translate 4 4 scale\n0 0 moveto (%s) (%s) /%s "
                    "/uk.co.terryburton.bwipp findresource exec\nshowpage\n" % (BWIPP, text, options, encoder))
        subprocess.run(["gs", "-q", "-dSAFER", "--permit-file-read=%s" % os.path.dirname(BWIPP) + "/", "-dBATCH",
                        "-dNOPAUSE", "-sDEVICE=pnggray", "-r72", "-g%dx200" % width, "-sOutputFile=" + png, source],
                       check=True, timeout=120)
        grey = np.array(Image.open(png))
    rows, cols = np.flatnonzero((grey < 128).any(axis=1)), np.flatnonzero((grey < 128).any(axis=0))
    return grey[rows.min():rows.max() + 1, cols.min():cols.max() + 1] < 128


def runs(row):
    """(dark, length) of each run along a row of dark flags."""
    edges = np.flatnonzero(np.diff(row.astype(int))) + 1
    bounds = np.concatenate(([0], edges, [len(row)]))
    return [(bool(row[a]), b - a) for a, b in zip(bounds[:-1], bounds[1:])]


def bwipp_pharmacode(value):
    """Pharmacode's bars as zint's modules: a narrow bar 1, a wide bar 3, a space 2."""
    row = bwipp("pharmacode", value, "")[-3]
    bars = [n for is_bar, n in runs(row) if is_bar]
    split = (min(bars) + max(bars)) / 2
    bits = []
    for is_bar, n in runs(row):
        bits += ([1] * (3 if n > split else 1)) if is_bar else [0, 0]
    return [np.array(bits)], [70]


def bwipp_postal(encoder, digits):
    """POSTNET or PLANET as two module rows: the full bars alone on top, every bar below."""
    dark = bwipp(encoder, digits, "includecheck")
    top, bottom = [], []
    at = 0
    for is_bar, n in runs(dark[-3]):
        if is_bar:
            top += [int(dark[2, at + n // 2]), 0]
            bottom += [1, 0]
        at += n
    return [np.array(top[:-1]), np.array(bottom[:-1])], [12, 12]


def render(rows, heights, angle, module, centre, size, factor=4):
    """Module rows stacked top to bottom at their heights in pixels, drawn at 4x4 samples a pixel and
    box-averaged: dark 35 bars on a light 215 ground."""
    width = max(len(r) for r in rows)
    grid = np.zeros((len(rows), width), dtype=int)
    for i, r in enumerate(rows):
        grid[i, :len(r)] = r
    edges = np.cumsum([0] + list(heights)) - sum(heights) / 2
    w, h = size
    ys, xs = np.mgrid[0:h * factor, 0:w * factor]
    xs = (xs + 0.5) / factor - centre[0]
    ys = (ys + 0.5) / factor - centre[1]
    a = math.radians(angle)
    ux, uy = math.cos(a), -math.sin(a)
    u = xs * ux + ys * uy
    v = -xs * uy + ys * ux
    k = np.floor((u + width * module / 2) / module).astype(int)
    r = np.searchsorted(edges, v, side="right") - 1
    inside = (k >= 0) & (k < width) & (r >= 0) & (r < len(rows))
    bar = inside & (grid[np.clip(r, 0, len(rows) - 1), np.clip(k, 0, width - 1)] == 1)
    return np.where(bar, 35.0, 215.0).reshape(h, factor, w, factor).mean(axis=(1, 3))


def zint_linear(symbology, text):
    return [modules(symbology, text)], [70]


def bc412(data):
    """BC412's text as the tool reads it: the check character second, where the symbol carries it,
    chosen so that the character values (in the symbology's value order) weighted 1 at even and 2 at
    odd positions sum to a multiple of 35."""
    order = "0R9GLVHA8EZ4NTS1J2Q6C7DYKBUIX3FWP5M"
    text = data[0] + "?" + data[1:]
    known = sum((1 if i % 2 == 0 else 2) * order.index(c) for i, c in enumerate(text) if i != 1)
    # 2 v + known = 0 (mod 35); 18 is the inverse of 2.
    return data[0] + order[-known * 18 % 35] + data[1:]


def zint_postal(symbology, digits):
    return [np.trim_zeros(np.array(row), "b") for row in zint_rows("-b %d -d %s" % (symbology, digits))[:2]], [12, 12]


def peers(image, add_on=False):
    """What zxing-cpp (reading add-ons) and zbar read in the image; zbar is not asked for add-ons."""
    zx = {r.text for r in zxingcpp.read_barcodes(image, ean_add_on_symbol=zxingcpp.EanAddOnSymbol.Read)}
    return zx if add_on else (zx, {r.data.decode() for r in pyzbar.pyzbar.decode(image)})


def band_record(box):
    """Tag 0: a rectangle in pixels, (x0, y0, x1, y1)."""
    x0, y0, x1, y1 = box
    corners = b"".join(d(x) + d(y) for x, y in ((x0, y0), (x1, y0), (x1, y1), (x0, y1))) + b"\x00"
    return (b"\x00" + b"\x07" + b"\x01" + struct.pack(">h", -1) + d(0.0) + d(0) + d(0) + d(1) + d(0) + corners +
            struct.pack(">h", -1) + b"\x00\x00\x00" + b"\x00" + d(1.0) + d(10.0) + struct.pack(">i", 0) + corners)


def match_record(text):
    """Tag 4: the defaults with a match string."""
    return b"\x04" + struct.pack(">hhhi", 1000, -1, -1, 1) + quote(text)


# The product's tools: name, symbology, enabled set, angle, further records. Auto over the default
# set with BC412 added, and Pharmacode (auto asks that reader only with a match string) look at the
# lower band, where the retail labels and the special codes lie; POSTNET and PLANET (not among auto's
# readers) at the upper band, where the postal labels lie, each a tool of its own as a user sets
# them, searching 15 degrees about level.
LOWER, UPPER = (40, 190, 600, 470), (40, 20, 600, 180)
TOOLS = (
    (b"Auto", 9, 16670831 | 1 << 7, -10000, LOWER, b""),
    (b"Pharma", 4, 16670831, -10000, LOWER, match_record("1234")),
    (b"Postnet", 15, 16670831, 0, UPPER, b""),
    (b"Planet", 24, 16670831, 0, UPPER, b""),
)
# (encoder, rows and heights, what the peers read (None: no peer reads the symbology), the tool that
# reads it and the text it reads, angle, px/module, blur sigma). Pharmacode is drawn turned half a
# turn: its lightest bar's end must come first along the scan. zbar writes UPC-A as thirteen digits.
LABELS = (
    ("zint", zint_linear(13, "1234567"), ({"12345670"}, {"12345670"}), 0, "12345670", 20.0, 3.0, 0.7),
    ("reportlab", ([reportlab_linear(eanbc.Ean8BarcodeWidget("7654321"))], [70]), ({"76543210"}, {"76543210"}),
     0, "76543210", -30.0, 3.0, 0.8),
    ("zint", zint_linear(34, "03600029145"), ({"036000291452"}, {"0036000291452"}), 0, "036000291452",
     150.0, 2.5, 0.6),
    ("reportlab", ([reportlab_linear(eanbc.UPCA("01234567890"))], [70]), ({"012345678905"}, {"0012345678905"}),
     0, "012345678905", 15.0, 3.0, 0.7),
    ("zint", zint_linear(13, "123456789012+12"), {"1234567890128 12"}, 0, "123456789012812", 10.0, 2.5, 0.6),
    ("zint", zint_linear(34, "03600029145+12345"), {"036000291452 12345"}, 0, "03600029145212345", -15.0, 2.5,
     0.6),
    ("zint", zint_linear("BC412", "HELL19Z"), None, 0, bc412("HELL19Z"), 25.0, 3.0, 0.6),
    ("zint", zint_linear(51, "1234"), None, 1, "1234", 170.0, 3.0, 0.6),
    ("bwipp", bwipp_pharmacode("1234"), None, 1, "1234", -175.0, 3.0, 0.6),
    ("zint", zint_postal(40, "12345678901"), None, 2, "12345678901", 8.0, 3.0, 0.5),
    ("reportlab", (reportlab_postnet("12345678901"), [12, 12]), None, 2, "12345678901", -12.0, 3.0, 0.5),
    ("zint", zint_postal(82, "12345678901"), None, 3, "12345678901", 5.0, 3.0, 0.5),
    ("bwipp", bwipp_postal("planet", "12345678901"), None, 3, "12345678901", -6.0, 3.0, 0.5),
)


def decoding_record(symbology, enabled, angle):
    """Tag 3: the given symbology, enabled set and angle, learning nothing but the size (the tool keeps
    its symbology)."""
    return b"\x03" + struct.pack(">BibbbBBbbIIBBBBBIiBBBBII", 1, 0, 92, 1, 0, 0, 0, -1, symbology, 0, 0, 0, 0, 1,
                                 1, 1, enabled, angle, 15, 15, 10, 3, 21, 0)


class LabelHome(EmulatorHome):
    def __init__(self, test):
        super().__init__(prefix="morvantis-postal-")
        folder = os.path.join(self.home, "labels")
        os.makedirs(folder, exist_ok=True)
        for n, (encoder, (rows, heights), peer, tool, want, angle, module, sigma) in enumerate(LABELS, 1):
            if peer is not None:
                # The peers read level rows: they confirm the symbol with the same module, blur and noise.
                width = max(len(r) for r in rows)
                size = (int((width + 30) * module), sum(heights) + 40)
                level = finish(render(rows, heights, 0.0, module, (size[0] / 2, size[1] / 2), size), sigma, n)
                test.assertEqual(peers(level, isinstance(peer, set)), peer, (encoder, want))
            centre = (320, 100) if tool >= 2 else (320, 330)
            finish(render(rows, heights, angle, module, centre, (WIDTH, HEIGHT)), sigma, n).save(
                os.path.join(folder, "Image%03d.BMP" % n))
        write_sequence_profile(self.home, folder, len(LABELS))


class PostalRetailTest(ToolTerminalMixin, unittest.TestCase):
    def setUp(self):
        self.env = LabelHome(self)
        self.addCleanup(self.env.remove)
        self.env.start("Model=ZOR_Q22")
        self.c = greeted_client(self)

    def add_tool(self, name, records):
        tool = struct.unpack(">h", self.ok(b"SA" + struct.pack(">h", BARCODE) + name + b"\r")[0][:2])[0]
        self.ok(b"SP" + struct.pack(">h", tool) + records)
        return tool

    def test_each_label_is_read_by_its_tool(self):
        handle = struct.unpack(">h", self.ok(b"PA" + b"Labels\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        tools = [self.add_tool(name, band_record(band) + decoding_record(symbology, enabled, angle) + extra)
                 for name, symbology, enabled, angle, band, extra in TOOLS]
        self.add_result_string(handle, "S=" + "/".join("%%s<%d.String>" % tool for tool in tools))
        # The digitizer plays the labels in turn from wherever it stands: the lines are compared as a
        # set. A failed tool's text shows as "#"; the product fails wherever a tool does.
        lines = self.inspect(handle, len(LABELS))
        want = []
        for label in LABELS:
            texts = ["#"] * len(TOOLS)
            texts[label[3]] = label[4]
            want.append("S=%s fail" % "/".join(texts))
        self.assertEqual(sorted(lines), sorted(want))


if __name__ == "__main__":
    unittest.main()
