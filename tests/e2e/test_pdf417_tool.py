"""The One-D Barcode tool reads PDF417 end to end: on a camera model that offers the tool, a client
builds products over the terminal, the digitizer plays generated PDF417 labels (zint's symbols,
rotated, blurred and noisy, each confirmed upright by zxing-cpp), and every trigger's result string
on the data-link port carries the decoded text; with the symbology fixed to PDF417 it also carries
the error-correction codewords left unused, which fall as a label is progressively damaged until
the read fails, never with a wrong text."""
import math
import os
import struct
import subprocess
import unittest

import numpy as np
import zxingcpp
from PIL import Image, ImageFilter

from emulator_harness import EmulatorHome, greeted_client, handle_bytes, write_sequence_profile
from test_result_strings import ALWAYS, ON_FAIL, ON_PASS, DataLinkReader, string_record

BARCODE = 11
WIDTH, HEIGHT = 640, 480
BOX = (40, 30, 600, 450)
# (zint arguments, text, angle, pixels per module, blur sigma)
LABELS = (
    ("-b PDF417 --secure=3 --cols=4 -d 'Ship to: Dock 7, Bay 12'", "Ship to: Dock 7, Bay 12", 20.0, 2.5, 0.6),
    ("-b PDF417 --secure=2 -d 012345678901234567890123456789", "012345678901234567890123456789", 160.0, 3.0, 0.8),
    ("-b PDF417COMP --secure=3 --cols=3 -d 'Compact PDF'", "Compact PDF", -35.0, 3.0, 0.5),
)
DAMAGED = ("-b PDF417 --secure=3 --cols=4 -d 'Damaged label 0123456789'", "Damaged label 0123456789", 10.0, 3.0, 0.5)
# Blanked data rows: each loses four codewords of the sixteen (two held back for detection).
DAMAGE_STEPS = ((0, 16), (1, 12), (2, 8), (3, 4), (4, None))


def rows_of(args):
    dump = subprocess.run("zint %s --dump" % args, shell=True, check=True, capture_output=True,
                          text=True).stdout.split("\n")
    return np.array([[int(b) for c in line.replace(" ", "") for b in format(int(c, 16), "04b")]
                     for line in dump if line.strip()])


def render(rows, angle, module, size, centre, factor=4, row_height=3):
    w, h = size
    ys, xs = np.mgrid[0:h * factor, 0:w * factor]
    xs = (xs + 0.5) / factor - centre[0]
    ys = (ys + 0.5) / factor - centre[1]
    a = math.radians(angle)
    ux, uy = math.cos(a), -math.sin(a)
    u = xs * ux + ys * uy
    v = -xs * uy + ys * ux
    cols = np.floor((u + rows.shape[1] * module / 2) / module).astype(int)
    lines = np.floor((v + rows.shape[0] * row_height * module / 2) / (row_height * module)).astype(int)
    inside = (cols >= 0) & (cols < rows.shape[1]) & (lines >= 0) & (lines < rows.shape[0])
    bar = inside & (rows[np.clip(lines, 0, rows.shape[0] - 1), np.clip(cols, 0, rows.shape[1] - 1)] == 1)
    return np.where(bar, 35.0, 215.0).reshape(h, factor, w, factor).mean(axis=(1, 3))


def finish(grey, sigma, seed):
    image = Image.fromarray(np.clip(np.rint(grey), 0, 255).astype(np.uint8), mode="L")
    image = image.filter(ImageFilter.GaussianBlur(sigma))
    noisy = np.asarray(image, dtype=float) + np.random.RandomState(seed).normal(0, 3, (image.height, image.width))
    return Image.fromarray(np.clip(np.rint(noisy), 0, 255).astype(np.uint8), mode="L")


def write_labels(folder, test):
    os.makedirs(folder, exist_ok=True)
    images = []
    for args, text, angle, module, sigma in LABELS:
        images.append((rows_of(args), text, angle, module, sigma))
    args, text, angle, module, sigma = DAMAGED
    clean = rows_of(args)
    for blanked, _ in DAMAGE_STEPS:
        rows = clean.copy()
        for r in range(blanked):
            rows[2 * r + 1, 34:34 + 17 * 4] = 0
        images.append((rows, text, angle, module, sigma))
    for n, (rows, text, angle, module, sigma) in enumerate(images, 1):
        if n <= len(LABELS) + 1:
            # zxing-cpp confirms the generator's symbol, drawn upright at the same module width.
            size = (int((rows.shape[1] + 20) * module), int((rows.shape[0] * 3 + 20) * module))
            upright = finish(render(rows, 0.0, module, size, (size[0] / 2, size[1] / 2)), sigma, n)
            test.assertEqual({r.text for r in zxingcpp.read_barcodes(upright)}, {text})
        finish(render(rows, angle, module, (WIDTH, HEIGHT), (320, 240)), sigma, n).save(
            os.path.join(folder, "Image%03d.BMP" % n))
    return len(images)


def d(value):
    return struct.pack(">d", value)


def region_record():
    x0, y0, x1, y1 = BOX
    corners = b"".join(d(x) + d(y) for x, y in ((x0, y0), (x1, y0), (x1, y1), (x0, y1))) + b"\x00"
    return (b"\x00" + b"\x07" + b"\x01" + struct.pack(">h", -1) + d(0.0) + d(0) + d(0) + d(1) + d(0) + corners +
            struct.pack(">h", -1) + b"\x00\x00\x00" + b"\x00" + d(1.0) + d(10.0) + struct.pack(">i", 0) + corners)


def decoding_record(symbology):
    """Tag 3: nothing to learn, the symbology given (9 automatic, 6 PDF417)."""
    return b"\x03" + struct.pack(">BibbbBBbbIIBBBBBIiBBBBII", 1, 0, 92, 1, 0, 0, 0, -1, symbology, 0, 0, 0, 0, 1, 1,
                                 0, 16670831, -10000, 15, 15, 10, 3, 21, 0)


class Pdf417ToolTest(unittest.TestCase):
    def setUp(self):
        self.env = EmulatorHome(prefix="morvantis-pdf417-")
        self.addCleanup(self.env.remove)
        folder = os.path.join(self.env.home, "labels")
        self.count = write_labels(folder, self)
        write_sequence_profile(self.env.home, folder, self.count)
        self.env.start("Model=ZOR_Q22")
        self.c = greeted_client(self)

    def ok(self, payload):
        replies, status = self.c.call(payload)
        self.assertEqual(status, 0, payload)
        return replies

    def build_product(self, name, symbology, fmt):
        handle = struct.unpack(">h", self.ok(b"PA" + name + b"\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        tool = struct.unpack(">h", self.ok(b"SA" + struct.pack(">h", BARCODE) + b"Label\r")[0][:2])[0]
        self.ok(b"SP" + struct.pack(">h", tool) + region_record() + decoding_record(symbology))
        for text, condition in ((fmt.replace("T", str(tool)), ALWAYS), (" pass", ON_PASS), (" fail", ON_FAIL),
                                ("\n", ALWAYS)):
            string_id = struct.unpack(">H", self.ok(b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
            self.ok(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" +
                    string_record(string_id, text, condition))
        return handle

    def inspect(self, handle, count):
        reader = DataLinkReader()
        try:
            self.ok(b"Yp-")
            self.ok(b"PI" + handle_bytes(handle))
            self.ok(b"Y+")
            for n in range(count):
                self.ok(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
            return reader.strings().decode().splitlines()
        finally:
            self.c.call(b"Y-")
            reader.close()

    def test_reads_pdf417_labels_and_reports_the_capacity_left(self):
        texts = [label[1] for label in LABELS]
        damaged = DAMAGED[1]

        fixed = self.build_product(b"Fixed", 6, "S=%s<T.String> E=%i<T.NumPDFErrorCorrectionCodeWords> "
                                                "U=%i<T.NumUnusedPDFErrorCorrectionCodeWords>")
        lines = self.inspect(fixed, self.count)
        expected = ["S=%s E=%d U=%d pass" % (t, k, k) for t, k in zip(texts, (16, 8, 16))]
        expected += ["S=%s E=16 U=%d pass" % (damaged, left) for _, left in DAMAGE_STEPS if left is not None]
        expected += ["S=# E=# U=# fail"]
        self.assertEqual(sorted(lines), sorted(expected), lines)

        auto = self.build_product(b"Auto", 9, "S=%s<T.String>")
        lines = self.inspect(auto, self.count)
        expected = ["S=%s pass" % t for t in texts] + ["S=%s pass" % damaged] * 4 + ["S=# fail"]
        self.assertEqual(sorted(lines), sorted(expected), lines)


if __name__ == "__main__":
    unittest.main()
