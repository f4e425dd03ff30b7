"""The One-D Barcode tool end to end: on a camera model that offers it (ZOR_Q22; the default ZOR_Q11
does not list it), a client builds products with the tool over the terminal, the digitizer plays
generated Code 128 and Code 93 labels (rotated, blurred, noisy; each label first confirmed by
zxing-cpp and zbar), and every trigger's result string on the data-link port carries the decoded
text; the match string set over the terminal passes and fails the runs as the pass and fail
counts show; a tool that learned its code from the first image keeps it across a restart."""
import math
import os
import struct
import subprocess
import sys
import unittest

import numpy as np
import pyzbar.pyzbar
import zxingcpp
from PIL import Image, ImageFilter

from emulator_harness import EmulatorHome, greeted_client, handle_bytes, write_sequence_profile
from test_result_strings import ALWAYS, ON_FAIL, ON_PASS, DataLinkReader, quote, string_record

BARCODE = 11
WIDTH, HEIGHT = 640, 480
# (zint symbology, text, angle in degrees, pixels per module, blur sigma, centre); each code keeps
# its reading direction, which a tool that learns its code learns too.
LABELS = (
    (20, "ABC-123", 30.0, 3.0, 0.8, (330, 230)),
    (25, "CODE93 TEST", -20.0, 3.0, 1.0, (300, 250)),
    (20, "ABC-123", 34.0, 2.5, 1.2, (310, 260)),
    (25, "CODE93 TEST", -26.0, 3.5, 0.6, (340, 240)),
)
BOX = (60, 40, 580, 440)


def modules(symbology, text):
    dump = subprocess.run(["zint", "-b", str(symbology), "-d", text, "--dump"], check=True,
                          capture_output=True, text=True).stdout.split("\n")[0]
    bits = [int(b) for c in dump.replace(" ", "") for b in format(int(c, 16), "04b")]
    while bits and bits[-1] == 0:
        bits.pop()
    return np.array(bits)


def render(bits, angle, module, centre, size, factor=4, height=70):
    """The symbol drawn at 4x4 samples a pixel and box-averaged: dark 35 bars on a light 215 ground."""
    w, h = size
    ys, xs = np.mgrid[0:h * factor, 0:w * factor]
    xs = (xs + 0.5) / factor - centre[0]
    ys = (ys + 0.5) / factor - centre[1]
    a = math.radians(angle)
    ux, uy = math.cos(a), -math.sin(a)
    u = xs * ux + ys * uy
    v = -xs * uy + ys * ux
    k = np.floor((u + len(bits) * module / 2) / module).astype(int)
    inside = (np.abs(v) <= height / 2) & (k >= 0) & (k < len(bits))
    bar = inside & (bits[np.clip(k, 0, len(bits) - 1)] == 1)
    big = np.where(bar, 35.0, 215.0)
    return big.reshape(h, factor, w, factor).mean(axis=(1, 3))


def finish(grey, sigma, seed):
    image = Image.fromarray(np.clip(np.rint(grey), 0, 255).astype(np.uint8), mode="L")
    image = image.filter(ImageFilter.GaussianBlur(sigma))
    noisy = np.asarray(image, dtype=float) + np.random.RandomState(seed).normal(0, 3, (image.height, image.width))
    return Image.fromarray(np.clip(np.rint(noisy), 0, 255).astype(np.uint8), mode="L")


def peers_read(image):
    return ({r.text for r in zxingcpp.read_barcodes(image)},
            {r.data.decode() for r in pyzbar.pyzbar.decode(image)})


def write_labels(folder, test):
    os.makedirs(folder, exist_ok=True)
    for n, (symbology, text, angle, module, sigma, centre) in enumerate(LABELS, 1):
        bits = modules(symbology, text)
        # The peers read rows and only slightly skewed codes: they confirm the symbol drawn
        # level with the same module width, blur and noise.
        size = (int((len(bits) + 30) * module), 110)
        level = finish(render(bits, 0.0, module, (size[0] / 2, 55), size), sigma, n)
        test.assertEqual(peers_read(level), ({text}, {text}), text)
        finish(render(bits, angle, module, centre, (WIDTH, HEIGHT)), sigma, n).save(
            os.path.join(folder, "Image%03d.BMP" % n))


class LabelHome(EmulatorHome):
    def __init__(self, test):
        super().__init__(prefix="morvantis-barcode-")
        folder = os.path.join(self.home, "labels")
        write_labels(folder, test)
        write_sequence_profile(self.home, folder, len(LABELS))


def d(value):
    return struct.pack(">d", value)


def region_record():
    """Tag 0: a rectangle in pixels."""
    x0, y0, x1, y1 = BOX
    corners = b"".join(d(x) + d(y) for x, y in ((x0, y0), (x1, y0), (x1, y1), (x0, y1))) + b"\x00"
    return (b"\x00" + b"\x07" + b"\x01" + struct.pack(">h", -1) + d(0.0) + d(0) + d(0) + d(1) + d(0) + corners +
            struct.pack(">h", -1) + b"\x00\x00\x00" + b"\x00" + d(1.0) + d(10.0) + struct.pack(">i", 0) + corners)


def decoding_record(learn_mask):
    """Tag 3 with the defaults but the learn mask: learn pending, auto over the default symbologies."""
    return b"\x03" + struct.pack(">BibbbBBbbIIBBBBBIiBBBBII", 1, 0, 92, 1, 0, 0, 0, -1, 9, 0, 0, 0, 0, 1, 1, 1,
                                 16670831, -10000, 15, 15, 10, 3, 21, learn_mask)


class BarcodeToolTest(unittest.TestCase):
    def setUp(self):
        self.env = LabelHome(self)
        self.addCleanup(self.env.remove)

    def boot(self, *args):
        self.env.args = args
        self.env.start()
        self.c = greeted_client(self)

    def ok(self, payload):
        replies, status = self.c.call(payload)
        self.assertEqual(status, 0, payload)
        return replies

    def restart(self):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)
        self.boot(*self.env.args)

    def types(self):
        return {struct.unpack(">h", m[:2])[0]: m for m in self.ok(b"SM")[1:]}

    def build_product(self, name, learn_mask):
        handle = struct.unpack(">h", self.ok(b"PA" + name + b"\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        reply = self.ok(b"SA" + struct.pack(">h", BARCODE) + b"Label\r")[0]
        tool = struct.unpack(">h", reply[:2])[0]
        records = region_record()
        if learn_mask is not None:
            records += decoding_record(learn_mask)
        self.ok(b"SP" + struct.pack(">h", tool) + records)
        for text, condition in (("S=%%s<%d.String>" % tool, ALWAYS), (" pass", ON_PASS), (" fail", ON_FAIL),
                                ("\n", ALWAYS)):
            string_id = struct.unpack(">H", self.ok(b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
            self.ok(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" +
                    string_record(string_id, text, condition))
        return handle, tool

    def inspect(self, handle, count):
        reader = DataLinkReader()
        try:
            self.ok(b"Yp-")
            self.ok(b"PI" + handle_bytes(handle))
            self.ok(b"Y+")
            for n in range(count):
                self.ok(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
            lines = reader.strings().decode().splitlines()
            self.assertEqual(len(lines), count, lines)
            return lines
        finally:
            self.c.call(b"Y-")
            reader.close()

    def counts(self, handle):
        return struct.unpack(">II", self.ok(b"Pq" + handle_bytes(handle))[0][:8])

    def test_default_model_does_not_offer_the_tool(self):
        self.boot()
        self.assertNotIn(BARCODE, self.types())

    def test_reads_every_label_matches_and_keeps_what_it_learned(self):
        self.boot("Model=ZOR_Q22")
        types = self.types()
        self.assertIn(BARCODE, types)
        self.assertIn(b"One-D Barcode", types[BARCODE])

        # Learning nothing but the size (added by itself while no size is known): reads both codes
        # at every angle.
        mixed, _ = self.build_product(b"Mixed", 0)
        lines = self.inspect(mixed, 2 * len(LABELS))
        self.assertEqual(sorted(lines), sorted(["S=ABC-123 pass", "S=CODE93 TEST pass"] * len(LABELS)), lines)

        # The match string: the Code 93 labels now fail (a failed tool's results show as "#").
        self.ok(b"Sm" + b"ABC-123\r")
        passed, failed = self.counts(mixed)
        lines = self.inspect(mixed, len(LABELS))
        self.assertEqual(sorted(lines), ["S=# fail", "S=# fail", "S=ABC-123 pass", "S=ABC-123 pass"], lines)
        self.assertEqual(self.counts(mixed), (passed + 2, failed + 2))

        # The default tool learns symbology, angle and size from its first image: it then reads
        # the labels of that code and no others.
        learned, tool = self.build_product(b"Learned", None)
        lines = self.inspect(learned, len(LABELS))
        passes = [line for line in lines if line.endswith(" pass")]
        self.assertEqual(len(passes), 2, lines)
        self.assertEqual(len(set(passes)), 1, lines)
        self.assertIn(passes[0], ("S=ABC-123 pass", "S=CODE93 TEST pass"))
        self.assertEqual(sorted(line for line in lines if not line.endswith(" pass")), ["S=# fail", "S=# fail"])

        self.ok(b"PS" + handle_bytes(learned))
        params = self.ok(b"SQ" + struct.pack(">h", tool))
        self.assertEqual(self.c.call(b"PFS")[1], 0)
        self.restart()

        self.ok(b"PS" + handle_bytes(learned))
        self.assertEqual(self.ok(b"SQ" + struct.pack(">h", tool)), params)
        again = self.inspect(learned, len(LABELS))
        self.assertEqual(sorted(again), sorted(lines), again)


if __name__ == "__main__":
    unittest.main()
