"""The One-D Barcode tool (type 11) through the tool harness: zint labels, confirmed by zxing-cpp,
turned to any angle and read in a rectangle under the identity and a scale-and-rotation
calibration; the String result by name, the match string set by its record, and no pass on a
scene without a code."""
import subprocess
import unittest

import numpy as np
import zxingcpp
from PIL import Image

import toolkit

BARCODE = 11
RECT = "region rect 20 20 620 20 620 460 20 460"


def label(symbology, text, module, angle):
    """A 640x480 scene with the zint label (module pixels a module) turned by angle degrees about
    the centre; the peer reads the label before it is turned."""
    png = subprocess.run(["zint", "-b", str(symbology), "-d", text, "--direct", "--filetype=PNG", "--notext",
                          "--scale=%g" % (module / 2.0), "--height=30"], check=True, capture_output=True).stdout
    import io
    symbol = Image.open(io.BytesIO(png)).convert("L")
    assert {r.text for r in zxingcpp.read_barcodes(symbol)} == {text}, text
    ground = Image.new("L", (symbol.width + 60, symbol.height + 60), 255)
    ground.paste(symbol, (30, 30))
    turned = ground.rotate(angle, resample=Image.BICUBIC, expand=True, fillcolor=255)
    scene = Image.new("L", (640, 480), 255)
    scene.paste(turned, ((640 - turned.width) // 2, (480 - turned.height) // 2))
    return np.asarray(scene, dtype=float) * 0.75 + 20


class BarcodeHarnessTest(unittest.TestCase):
    def test_reads_labels_at_any_angle_under_both_calibrations(self):
        for symbology, text in ((20, "Harness-128"), (25, "HARNESS 93")):
            for angle in (0, 37, 118, 251):
                with toolkit.Scene(label(symbology, text, 2, angle)) as scene:
                    for cal in (toolkit.IDENTITY, toolkit.SCALE_ROTATION):
                        runs = toolkit.run_harness(["image " + scene.path, cal.script_line(), "tool %d" % BARCODE,
                                                    RECT, "run 2"])
                        for r in runs:  # the learning run, then the reading run
                            self.assertEqual(r.status, 0, (text, angle, dict(r)))
                            self.assertEqual(r["String"], text, (angle, cal.script_line()))
                            self.assertEqual(r["Result"], "0")

    def test_match_string_and_empty_scene(self):
        with toolkit.Scene(label(20, "ABC-123", 3, 30)) as scene:
            # Tag 4: minimum contrast 1000, two reserved values, minimum grade 1, the match string.
            match = "set 4 i16:1000 i16:-1 i16:-1 i32:1 str:\"ABC-124\""
            # Learned first (the symbology then fixed to Code 128), then matched against another text.
            learned, r = toolkit.run_harness(["image " + scene.path, "tool %d" % BARCODE, RECT, "run", match, "run"])
            self.assertEqual(learned.status, 0)
            self.assertEqual(r.status, -3)
        with toolkit.Scene(np.full((480, 640), 180.0)) as scene:
            r = toolkit.run_harness(["image " + scene.path, "tool %d" % BARCODE, RECT, "run"])[0]
            self.assertEqual(r.status, -11)


if __name__ == "__main__":
    unittest.main()
