"""Defect detection end to end: a client builds a product of two Defect Detection tools over the
system terminal, one reporting the defects it finds and one judging the part by the default limit
(no defect at all); the digitizer plays rendered good parts and parts with spots and a scratch. The
first image played teaches both tools; each trigger's result string on the data-link port carries
the defect count and total area, which equal what OpenCV labels in the same difference image, and
the product passes the good parts and fails the others. After 'P' 'F' 'S' and a restart the learned
model judges the parts again without learning anew."""
import os
import struct
import unittest

import cv2
import numpy as np
from PIL import Image

from emulator_harness import EmulatorHome, greeted_client, handle_bytes, write_sequence_profile
from test_color_tools import corners_of, region_record
from tool_terminal import ToolTerminalMixin

MODEL = "ZOR_Q16"  # a grey imager, 640 x 480
DEFECT_DETECTION = 20
WIDTH, HEIGHT = 640, 480
REGION = (120, 80, 519, 399)
THRESHOLD, MIN_AREA = 26, 100


def render(spots=(), bars=()):
    """A bright disc with a soft edge on a gentle gradient; dark or bright spots and bars on it."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(float)
    disc = 1.0 / (1.0 + np.exp((np.hypot(x - 320, y - 240) - 120) / 8.0))
    image = 50 + 0.15 * x + 120 * disc
    for cx, cy, r, value in spots:
        image[np.hypot(x - cx, y - cy) <= r] = value
    for x0, y0, x1, y1, value in bars:
        image[y0:y1 + 1, x0:x1 + 1] = value
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


IMAGES = (
    render(),
    render(spots=((250, 200, 10, 10),)),
    render(spots=((300, 330, 7, 10),), bars=((380, 250, 384, 319, 20),)),
    render(),
)


def tolerance_of(model):
    """110 % of the larger central difference across and along; 255 on the border."""
    m = model.astype(int)
    t = np.full(m.shape, 255, int)
    across = np.abs(m[1:-1, :-2] - m[1:-1, 2:])
    along = np.abs(m[:-2, 1:-1] - m[2:, 1:-1])
    t[1:-1, 1:-1] = np.minimum(255, np.maximum(across, along) * 110 // 100)
    return t


def expected_defects(learned, live):
    """OpenCV's count and total area of the defect blobs of live against the learned image."""
    x0, y0, x1, y1 = REGION
    model = learned[y0:y1 + 1, x0:x1 + 1].astype(int)
    part = live[y0:y1 + 1, x0:x1 + 1].astype(int)
    difference = np.clip(np.abs(part - model) - tolerance_of(model), 0, 255)
    marked = (difference > THRESHOLD).astype(np.uint8)
    n, _, stats, _ = cv2.connectedComponentsWithStats(marked, connectivity=8)
    areas = [int(stats[i, cv2.CC_STAT_AREA]) for i in range(1, n) if stats[i, cv2.CC_STAT_AREA] >= MIN_AREA]
    return len(areas), sum(areas)


class DefectHome(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-defects-", args=("Model=" + MODEL,))
        folder = os.path.join(self.home, "parts")
        os.makedirs(folder)
        for n, image in enumerate(IMAGES, 1):
            Image.fromarray(image, mode="L").save(os.path.join(folder, "Image%03d.png" % n))
        write_sequence_profile(self.home, folder, len(IMAGES), "png")


def limits(check_count, check_area, max_count, max_area):
    return b"\x05" + struct.pack(">BBii", check_count, check_area, max_count, max_area)


class DefectDetectionTest(ToolTerminalMixin, unittest.TestCase):
    def setUp(self):
        self.env = DefectHome()
        self.addCleanup(self.env.remove)
        self.env.start()
        self.c = greeted_client(self)

    def add_tool(self, name, records):
        reply = self.ok(b"SA" + struct.pack(">h", DEFECT_DETECTION) + name + b"\r")[0]
        tool = struct.unpack(">h", reply[:2])[0]
        self.ok(b"SP" + struct.pack(">h", tool) + records)
        return tool

    def build_product(self):
        handle = struct.unpack(">h", self.ok(b"PA" + b"Defects\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        region = region_record(corners_of(REGION))
        counter = self.add_tool(b"Counter", region + limits(0, 0, 0, 500))
        judge = self.add_tool(b"Judge", region)
        fmt = "N=%%i<%d.DefectCount> A=%%i<%d.TotalDefectArea> J=%%i<%d.DefectCount>" % (counter, counter, judge)
        self.add_result_string(handle, fmt)
        return handle, (counter, judge)

    def match(self, lines, learned=None):
        """The image the sequence started on, the one learned first, and each line's expectation.
        The sequence plays in order from wherever it stands; exactly one start fits the lines."""
        fits = []
        for start in range(len(IMAGES)):
            taught = start if learned is None else learned
            expected = []
            for n in range(len(lines)):
                count, area = expected_defects(IMAGES[taught], IMAGES[(start + n) % len(IMAGES)])
                verdict = "pass" if count == 0 else "fail"
                judged = str(count) if count == 0 else "#"  # a failed tool shows no results
                expected.append("N=%d A=%d J=%s %s" % (count, area, judged, verdict))
            if expected == lines:
                fits.append(taught)
        self.assertEqual(len(fits), 1, lines)
        return fits[0]

    def test_learned_good_part_fails_defective_parts_by_opencv_counts_and_survives_a_restart(self):
        modules = {struct.unpack(">h", m[:2])[0]: m for m in self.ok(b"SM")[1:]}
        self.assertIn(DEFECT_DETECTION, modules)
        self.assertIn(b"Defect Detection", modules[DEFECT_DETECTION])
        # The oracle sees the rendered defects: one spot, then a spot and a scratch.
        self.assertEqual([expected_defects(IMAGES[0], image)[0] for image in IMAGES], [0, 1, 2, 0])

        handle, tools = self.build_product()
        lines = self.inspect(handle, len(IMAGES))
        learned = self.match(lines)
        self.assertTrue(any(line.endswith("fail") for line in lines) and any(line.endswith("pass") for line in lines))
        params = [self.ok(b"SQ" + struct.pack(">h", tool)) for tool in tools]
        self.save_and_restart(handle)
        self.assertEqual([self.ok(b"SQ" + struct.pack(">h", tool)) for tool in tools], params)
        # The stored model judges: nothing is learned from the first image after the restart.
        self.assertEqual(self.match(self.inspect(handle, len(IMAGES)), learned), learned)


if __name__ == "__main__":
    unittest.main()
