"""Computing tools built over the terminal: two Fiducials find rendered marks in the images the
digitizer plays, a Math tool measures the distance between them in world units under a
scale-and-rotation calibration, and a Statistics tool samples that distance; every trigger's result
string on TCP 3247 carries the distance and the sample count."""
import math
import os
import re
import struct
import unittest

import numpy as np

from emulator_harness import EmulatorHome, SharedEmulator, greeted_client, handle_bytes, write_sequence_profile
from test_fiducial_line_tools import bmp8, rectangle
from test_result_strings import ALWAYS, DataLinkReader, quote

FIDUCIAL, MATH, STATISTICS, DATUM, REPLICATION = 45, 5, 65, 62, 83
WIDTH, HEIGHT = 200, 120
SCALE, ANGLE_DEGREES, OFFSET = 0.25, 30.0, (12.0, -7.0)
# Per image: the two bright squares' columns and rows (inclusive); the left one inside the left
# Fiducial's region (x < 90), the right one inside the right one's (x > 110).
SCENES = [
    (((20, 40), (20, 40)), ((130, 150), (60, 80))),
    (((30, 49), (50, 70)), ((120, 141), (10, 30))),
    (((50, 70), (70, 90)), ((160, 180), (70, 90))),
]


def centre(box):
    (x0, x1), (y0, y1) = box
    return (x0 + x1) // 2, (y0 + y1) // 2


def write_scenes(folder):
    os.makedirs(folder, exist_ok=True)
    for n, boxes in enumerate(SCENES, 1):
        img = np.full((HEIGHT, WIDTH), 30, np.uint8)
        for (x0, x1), (y0, y1) in boxes:
            img[y0:y1 + 1, x0:x1 + 1] = 210
        with open(os.path.join(folder, "Image%03d.BMP" % n), "wb") as f:
            f.write(bmp8(img))


class ScenesHome(EmulatorHome):
    def __init__(self):
        super().__init__()
        folder = os.path.join(self.home, "scenes")
        write_scenes(folder)
        write_sequence_profile(self.home, folder, len(SCENES))


def d(*values):
    return b"".join(struct.pack(">d", v) for v in values)


def scaled_transform_record():
    """A full transform record of a pinhole camera looking straight down (focal length, pixel size
    and height 1, no distortion), scaled and turned: world = R(angle) scale (x - cx, cy - y) +
    offset, in metres. A mirror image of the pixel plane, so distances are the pixel distances
    times the scale."""
    b = lambda v: bytes([1 if v else 0])
    identity = d(1, 0, 0, 0, 1, 0, 0, 0, 1)
    out = b"\x01" + d(0, 0, 0) + d(0.0) + d(WIDTH / 2, HEIGHT / 2) + b(True) + d(0, 0, 0, 0, 0, 0) + b(True)
    out += d(0.0, 1.0) + d(0.0) + d(1.0) + d(0.0, 0.0, 0.0) + d(1.0) + b'"m"' + struct.pack(">i", 0)
    out += d(ANGLE_DEGREES) + d(OFFSET[0], OFFSET[1], 0.0) + d(0, 0, 1) + struct.pack(">h", 0) + d(SCALE)
    out += struct.pack(">i", 0) + identity + b(True) + struct.pack(">ihi", 0, 0, 2) + struct.pack(">i", 0)
    out += b'"Scaled"' + struct.pack(">ii", 3, 0) + b(True) + b(False) + b(True) + d(0.0)
    return out


class ComputeToolsTest(SharedEmulator, unittest.TestCase):
    home_type = ScenesHome

    def setUp(self):
        self.c = greeted_client(self)

    def ok(self, payload):
        replies, status = self.c.call(payload)
        self.assertEqual(status, 0, payload)
        return replies

    def add_tool(self, type_number, name):
        replies = self.ok(b"SA" + struct.pack(">h", type_number) + name + b"\r")
        return struct.unpack(">h", replies[0][:2])[0]

    def test_tool_types_are_offered(self):
        replies = self.ok(b"SM")
        types = {struct.unpack(">h", r[:2])[0] for r in replies[1:]}
        self.assertTrue({MATH, STATISTICS, DATUM, REPLICATION} <= types, types)

    def test_distance_between_rendered_marks_in_world_units(self):
        tid = struct.unpack(">h", self.ok(b"YU" + struct.pack(">h", 4))[0][:2])[0]
        self.ok(b"YU" + struct.pack(">hh", 8, tid) + scaled_transform_record())
        handle = struct.unpack(">h", self.ok(b"PAMeasure\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        self.ok(b"PP" + handle_bytes(handle) + b"T" + struct.pack(">h", tid) + b"\r")

        bright = struct.pack(">H", 1) + b"\x01"  # run length 1, bright mark
        left = self.add_tool(FIDUCIAL, b"Left")
        self.ok(b"SP" + struct.pack(">h", left) + b"\x00" + rectangle(5, 5, 90, 110) + b"\x03" + bright)
        right = self.add_tool(FIDUCIAL, b"Right")
        self.ok(b"SP" + struct.pack(">h", right) + b"\x00" + rectangle(110, 5, 195, 110) + b"\x03" + bright)
        # Distance (operation 1) between the world points (1721) of the two marks; no limits.
        maths = self.add_tool(MATH, b"Gap")
        operation = b"\x01\x01" + struct.pack(">hhhh", left, 1721, right, 1721)
        limits = b"\x02" + struct.pack(">ff", -1000, -1000) + b"\x00"
        self.ok(b"SP" + struct.pack(">h", maths) + operation + limits)
        replies = self.ok(b"SQ" + struct.pack(">h", maths))
        self.assertIn(operation, replies)
        # Statistics over the distance (result 112): a window of 10, no checks.
        stats = self.add_tool(STATISTICS, b"GapStats")
        record = (b"\x01" + struct.pack(">hhii", maths, 112, -1, 0) + struct.pack(">hhii", -1, -1, -1, 0) +
                  struct.pack(">iiI", 0, 1, 10) + d(0, 100, 0, 100) + struct.pack(">iiii", -1, -1, 0, 0) + b"\xff")
        self.ok(b"SP" + struct.pack(">h", stats) + record)

        fmt = "D=%%f1.3<%d.Distance> N=%%i<%d.PopulationSize>\r\n" % (maths, stats)
        string_id = struct.unpack(">H", self.ok(b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
        string = (bytes([1]) + struct.pack(">H", string_id) + bytes([2, 0, 3]) + b"#\0" + quote(fmt) +
                  bytes([4, ALWAYS, 5]) + quote("") + bytes([6, 0, 255]))
        self.ok(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" + string)

        reader = DataLinkReader()
        runs = len(SCENES) + 1
        try:
            self.ok(b"Yp-")
            self.ok(b"PI" + handle_bytes(handle))
            self.ok(b"Y+")
            for n in range(runs):
                self.ok(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\r\n") > n, "trigger %d sent nothing" % n)
            lines = reader.strings().split(b"\r\n")[:runs]
        finally:
            self.c.call(b"Y-")
            self.c.call(b"PI" + handle_bytes(-1))
            reader.close()

        # Rotation keeps lengths: the world distance is the pixel distance times the scale.
        expected = []
        for a, b in SCENES:
            (ax, ay), (bx, by) = centre(a), centre(b)
            expected.append(SCALE * math.hypot(bx - ax, by - ay))
        distances = []
        for n, text in enumerate(lines):
            m = re.fullmatch(rb"D=(\d+\.\d{3}) N=(\d+)", text)
            self.assertIsNotNone(m, text)
            distances.append(float(m.group(1)))
            self.assertEqual(int(m.group(2)), n + 1)
        first = min(range(len(expected)), key=lambda k: abs(expected[k] - distances[0]))
        for n, value in enumerate(distances):
            self.assertAlmostEqual(value, expected[(first + n) % len(SCENES)], delta=0.002)


if __name__ == "__main__":
    unittest.main()
