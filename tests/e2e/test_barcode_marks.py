"""Marks of the One-D Barcode tool in the running emulator: a tool on a line region across a crisp
Code 128 label (confirmed by zxing-cpp and zbar) marks, while it reads, each pass's crossings (every
sample of its line in the colour of the run it lies in: 255 on bars, 10 on spaces) and the code's
first and last crossing (colour 4), as its options ask. A counted inspection draws nothing; the
background terminal's display re-run of the same image streams the overlay to its client, which
compares it pixel for pixel with the bars and spaces of the image itself."""
import struct
import unittest

import numpy as np
import pyzbar.pyzbar
import zxingcpp
from PIL import Image

from emulator_harness import Session, single_image_home, wait_for
from image_records import decode_image, next_rendered_images
from test_background import Monitor
from test_barcode_tool import BARCODE, modules

W, H = 640, 480
ROW, FIRST, LAST = 240, 60, 580  # the line region: along row 240 from x 60 to x 580
DARK, LIGHT, MODULE = 35, 215, 3
TEXT = "MARKS-42"


def label():
    """The symbol drawn on whole pixels (no blur, no noise): bars 35 on a light 215 ground, 70 rows tall,
    about the image's centre."""
    bits = modules(20, TEXT)
    left = 320 - len(bits) * MODULE // 2
    grey = np.full((H, W), LIGHT, dtype=np.uint8)
    columns = np.repeat(bits, MODULE) == 1
    grey[ROW - 35:ROW + 35, left:left + len(columns)][:, columns] = DARK
    return grey


def line_record():
    """Tag 0: the line region (shape kind 3) from (FIRST, ROW) to (LAST, ROW)."""
    shape = struct.pack(">4d", FIRST, ROW, LAST, ROW)
    return (b"\x00\x03\x01" + struct.pack(">h", -1) + struct.pack(">5d", 0, 0, 0, 1, 0) + shape +
            struct.pack(">h", -1) + b"\x00\x00\x00" + struct.pack(">d", 1.0) + shape)


def decoding_record(options):
    """Tag 3: Code 128, nothing to learn, with the given options."""
    return b"\x03" + struct.pack(">BibbbBBbbIIBBBBBIiBBBBII", 1, 0, 92, 1, 0, 0, 0, -1, 1, 0, 0, 0, 0, 1, 1, 0,
                                 16670831, -10000, 15, 15, 10, 3, options, 0)


def expected_overlay(grey, options):
    """The overlay: the image's grey (levels start at 8) with the line's marks. Bit 1: each sample of the
    line 255 on a bar, 10 on a space; bit 0: colour 4 on the code's first bar's first pixel and on the
    first space pixel after its last bar, where the crossings at the pixel edges round to."""
    want = np.maximum(grey, 8)
    row = grey[ROW, FIRST:LAST + 1]
    if options & 2:
        want[ROW, FIRST:LAST + 1] = np.where(row == DARK, 255, 10)
    if options & 1:
        dark = np.flatnonzero(row == DARK)
        want[ROW, FIRST + dark[0]] = 4
        want[ROW, FIRST + dark[-1] + 1] = 4
    return want


class BarcodeMarksTest(unittest.TestCase):
    def setUp(self):
        self.grey = label()
        image = Image.fromarray(self.grey, "L")
        self.assertEqual(({r.text for r in zxingcpp.read_barcodes(image)},
                          {r.data.decode() for r in pyzbar.pyzbar.decode(image)}), ({TEXT}, {TEXT}))
        self.env, self.work = single_image_home(self, "morvantis-bcmarks-", self.grey)

    def rendered_overlay(self, m, handle):
        """The whole overlay of the next image the terminal renders, from its bands."""
        start, images = next_rendered_images(m)
        self.assertEqual(struct.unpack(">iIh", start[1:11])[2], handle)
        header = decode_image(images[0])[0]
        self.assertEqual((header["plane"], header["marked"]), (5, 1), "the terminal streams its overlay")
        full = np.zeros((H, W), dtype=np.uint8)
        for band in images[1:]:
            header, _, values, _ = decode_image(band)
            x0, y0, x1, y1 = header["window"]
            full[y0:y1 + 1, x0:x1 + 1] = np.array(values, dtype=np.uint8).reshape(y1 - y0 + 1, x1 - x0 + 1)
        return full

    def test_display_rerun_marks_the_crossings_and_the_codes_ends(self):
        self.env.start("Model=ZOR_Q22")
        s = Session(self)
        s.call(b"Yp-")
        handle = s.add_product(b"Marked")
        s.call(b"PS" + struct.pack(">h", handle))
        tool = struct.unpack(">h", s.call(b"SA" + struct.pack(">h", BARCODE) + b"Label\r")[0][:2])[0]
        s.call(b"SP" + struct.pack(">h", tool) + line_record())
        s.call(b"Y+\r")

        m = Monitor(self)
        # The terminal renders with this product, every tool marking in detail, the whole image.
        self.assertEqual(m.call(b"BP" + struct.pack(">h", handle))[0], 0)
        self.assertEqual(m.call(b"BY" + struct.pack(">h", -4))[0], 0)
        self.assertEqual(m.call(b"BAI" + struct.pack(">4hBBB", 0, 0, W - 1, H - 1, 0, 0, 1))[0], 0)
        self.assertEqual(m.call(b"B+")[0], 0)

        # Both marks, the ends alone (the default options), the crossings alone, none.
        for n, options in enumerate((23, 21, 22, 20), 1):
            with self.subTest(options=options):
                s.call(b"SP" + struct.pack(">h", tool) + decoding_record(options))
                s.call(b"YI")
                wait_for(lambda: sum(s.counts(handle)[:2]) == n, "inspection %d" % n, timeout=60)
                self.assertEqual(s.counts(handle)[0], n, "the tool reads the label")
                got = self.rendered_overlay(m, handle)
                want = expected_overlay(self.grey, options)
                diff = np.argwhere(got != want)
                self.assertEqual(len(diff), 0, "first differences (y, x): %s" % diff[:5].tolist())
        self.assertEqual(m.call(b"B-")[0], 0)
        s.c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
