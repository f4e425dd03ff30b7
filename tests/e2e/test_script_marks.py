"""Marks of a Script tool in the running emulator: the script marks a pixel, a point set, a line and
a polyline on the inspected image, and asks for focus statistics that mark an equalised view of one
window and the strong gradients of another. A counted inspection draws none of them; the background
terminal's display re-run of the same image draws them into the overlay it streams to its client,
which compares that overlay with Pillow's ImageDraw rendering of the same marks, numpy's histogram
equalisation and OpenCV's Sobel gradients."""
import struct
import unittest

import cv2
import numpy as np
from PIL import Image, ImageDraw

from emulator_harness import Session, single_image_home, wait_for
from image_records import decode_image, next_rendered_images
from test_background import Monitor
from test_script_tool import SCRIPT_TYPE, compile_source, transfer_records

W, H = 640, 480
PIXEL = (5, 5, 3)
POINTS = (10, 12, [0, 2, 4, 6, 30], [0, 1, 2, 3, -4], 5)
# Pillow and the camera round a line pixel that falls exactly half-way between two rows to different
# sides (the camera as OpenCV's 8-connected line does): the lines here have no such ties.
LINE = (20, 5, 50, 27, 2)
STEEP = (60, 2, 48, 33, 1)
POLYLINE = (30, 35, [0, 10, 25, 5, -20], [0, 8, 2, 10, 3], 6)
# Marks on no pixel at all: nothing drawn, and no run ended.
EMPTY = (7, 7, [], [], 4)
# Focus statistics marking the equalised view (mode 1) and the gradients above the threshold (2).
EQUALISED = (100, 100, 139, 129)
GRADIENTS = (200, 100, 259, 149)
THRESHOLD = 300

SOURCE = """
import ZOR.Sensor;

public class Marks {
    static Sensor Me;

    public static void inspect() {
        int n = ZOR.System.RegisterReadInteger(200);
        ZOR.System.MarkImage(%(pixel)s);
        ZOR.System.MarkImagePoints(%(points)s);
        ZOR.System.MarkImage(%(line)s);
        ZOR.System.MarkImage(%(steep)s);
        ZOR.System.MarkImage(%(polyline)s);
        ZOR.System.MarkImagePoints(%(empty)s);
        ZOR.System.MarkImage(%(empty)s);
        int[] focus = new int[4];
        ZOR.System.ImageFocus(new ZOR.Window(%(equalised)s), 40, 1, focus);
        ZOR.System.ImageFocus(new ZOR.Window(%(gradients)s), %(threshold)d, 2, focus);
        ZOR.System.RegisterWriteInteger(200, n + 1);
    }
}
"""


def java_args(mark):
    parts = []
    for v in mark[:-1]:
        parts.append("new int[] {%s}" % ", ".join(map(str, v)) if isinstance(v, list) else str(v))
    return ", ".join(parts + ["(byte) %d" % mark[-1]])


def pillow_marks(grey):
    """The same marks drawn with Pillow over the overlay's background (grey levels start at 8; the
    indices below are the mark colours): one-pixel lines, point sets and polylines at their origin."""
    im = Image.fromarray(np.maximum(grey, 8), "L")
    d = ImageDraw.Draw(im)
    x, y, c = PIXEL
    d.point((x, y), fill=c)
    x, y, xs, ys, c = POINTS
    d.point([(x + a, y + b) for a, b in zip(xs, ys)], fill=c)
    for line in (LINE, STEEP):
        d.line(line[:4], fill=line[4], width=1)
    x, y, xs, ys, c = POLYLINE
    d.line([(x + a, y + b) for a, b in zip(xs, ys)], fill=c, width=1)
    return np.array(im)


def focus_marks(overlay, grey):
    """The focus statistics' marks drawn into overlay: in the first window each pixel in the grey of
    its histogram-equalised level (levels below 8 black, index 0), in the second every interior pixel
    whose Sobel magnitude |dx| + |dy| exceeds the threshold in the grey magnitude / 2 + 128."""
    x1, y1, x2, y2 = EQUALISED
    window = grey[y1:y2 + 1, x1:x2 + 1]
    level = np.cumsum(np.bincount(window.ravel(), minlength=256)) * 255 // window.size
    level[level < 8] = 0
    overlay[y1:y2 + 1, x1:x2 + 1] = level[window]
    x1, y1, x2, y2 = GRADIENTS
    window = grey[y1:y2 + 1, x1:x2 + 1].astype(np.float64)
    magnitude = (np.abs(cv2.Sobel(window, cv2.CV_64F, 1, 0, ksize=3)) +
                 np.abs(cv2.Sobel(window, cv2.CV_64F, 0, 1, ksize=3))).astype(int)[1:-1, 1:-1]
    interior = overlay[y1 + 1:y2, x1 + 1:x2]
    strong = magnitude > THRESHOLD
    interior[strong] = np.minimum(magnitude[strong], 255) // 2 + 128
    return overlay


class ScriptMarksTest(unittest.TestCase):
    def setUp(self):
        self.grey = np.random.default_rng(80).integers(0, 256, (H, W)).astype(np.uint8)
        self.env, self.work = single_image_home(self, "morvantis-marks-", self.grey)

    def compile(self):
        source = SOURCE % {"pixel": java_args(PIXEL), "points": java_args(POINTS), "line": java_args(LINE), "steep": java_args(STEEP),
                           "polyline": java_args(POLYLINE), "empty": java_args(EMPTY),
                  "equalised": ", ".join(map(str, EQUALISED)), "gradients": ", ".join(map(str, GRADIENTS)),
                  "threshold": THRESHOLD}
        return compile_source(self.work, "Marks", source)

    def rendered_overlay(self, m, handle):
        """The overlay of the next image the terminal renders: its preview window (decoded) and the
        whole image from its bands."""
        start, images = next_rendered_images(m)
        self.assertEqual(struct.unpack(">iIh", start[1:11])[2], handle)
        preview = decode_image(images[0])
        full = np.zeros((H, W), dtype=np.uint8)
        for band in images[1:]:
            header, _, values, _ = decode_image(band)
            x0, y0, x1, y1 = header["window"]
            full[y0:y1 + 1, x0:x1 + 1] = np.array(values, dtype=np.uint8).reshape(y1 - y0 + 1, x1 - x0 + 1)
        return preview, full

    def test_marks_of_a_display_rerun_equal_pillows_drawing(self):
        program = self.compile()
        self.env.start()
        s = Session(self)
        s.call(b"Yp-")
        handle = s.add_product(b"Marked")
        s.call(b"PS" + struct.pack(">h", handle))
        tool = struct.unpack(">h", s.call(b"SA" + struct.pack(">h", SCRIPT_TYPE))[0][:2])[0]
        for record in transfer_records(program):
            s.call(b"SP" + struct.pack(">h", tool) + record)
        s.call(b"Y+\r")

        m = Monitor(self)
        # The terminal renders with this product; every sensor marks in detail; the subscribed window is
        # the whole image.
        self.assertEqual(m.call(b"BP" + struct.pack(">h", handle))[0], 0)
        self.assertEqual(m.call(b"BY" + struct.pack(">h", -4))[0], 0)
        self.assertEqual(m.call(b"BAI" + struct.pack(">4hBBB", 0, 0, W - 1, H - 1, 0, 0, 1))[0], 0)
        self.assertEqual(m.call(b"B+")[0], 0)

        s.call(b"YI")
        wait_for(lambda: sum(s.counts(handle)[:2]) == 1, "the inspection", timeout=60)
        preview, full = self.rendered_overlay(m, handle)
        # The counted inspection ran the script to its end (it marks nothing itself); the re-run writes
        # no registers.
        self.assertEqual(struct.unpack(">i", s.call(b"Rq" + struct.pack(">H", 200) + b"k" +
                                                    struct.pack(">H", 4))[0][:4])[0], 1)
        expected = focus_marks(pillow_marks(self.grey), self.grey)
        header, _, values, _ = preview
        self.assertEqual((header["plane"], header["marked"]), (5, 1), "the terminal streams its overlay")
        # The preview may carry fewer grey levels; the marks keep their colours in every encoding.
        marks = np.array(values, dtype=np.uint8).reshape(H, W)
        marks[marks >= 8] = 0
        want = expected.copy()
        want[want >= 8] = 0
        self.assertGreater(np.count_nonzero(want), 80)
        for name, got, wanted in (("preview marks", marks, want), ("full overlay", full, expected)):
            with self.subTest(name):
                diff = np.argwhere(got != wanted)
                self.assertEqual(len(diff), 0, "first differences (y, x): %s" % diff[:5].tolist())
        self.assertEqual(m.call(b"B-")[0], 0)
        s.c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
