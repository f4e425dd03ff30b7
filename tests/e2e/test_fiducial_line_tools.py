"""A Fiducial and a Position Line built over the terminal measure rendered marks in the images the
digitizer plays: every trigger's result string on TCP 3247 carries the mark's position and the
edge's offset, and the tools' records come back through 'S' 'Q' as they were sent."""
import os
import re
import struct
import unittest

import numpy as np

from emulator_harness import EmulatorHome, SharedEmulator, greeted_client, handle_bytes, write_sequence_profile
from test_result_strings import ALWAYS, DataLinkReader, quote

FIDUCIAL, POSITION_LINE, CALIPER_LINE, COUNTING_LINE = 45, 40, 63, 50
WIDTH, HEIGHT = 160, 120
# Per image: the bright square's columns and rows (inclusive), and the step's first bright column
# on row 100.
SCENES = [((40, 60), (30, 50), 37), ((70, 91), (50, 70), 64), ((100, 120), (20, 40), 101)]


def bmp8(pixels):
    height, width = pixels.shape
    row = (width + 3) & ~3
    palette = b"".join(struct.pack("<BBBB", g, g, g, 0) for g in range(256))
    data = b"".join(bytes(pixels[y]) + b"\0" * (row - width) for y in reversed(range(height)))
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(data), 2835, 2835, 256, 0)
    return header + info + palette + data


def write_scenes(folder):
    os.makedirs(folder, exist_ok=True)
    for n, ((x0, x1), (y0, y1), step) in enumerate(SCENES, 1):
        img = np.full((HEIGHT, WIDTH), 30, np.uint8)
        img[y0:y1 + 1, x0:x1 + 1] = 210
        img[90:, step:] = 190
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


def region(kind, shape, extra):
    """A region record as a client sends it: placed, no reference, the shape twice."""
    return (bytes([kind, 1]) + struct.pack(">h", -1) + d(0.0) + d(0, 0, 1, 0) + shape + struct.pack(">h", -1) +
            b"\0\0\0" + extra + shape)


def rectangle(x0, y0, x1, y1):
    shape = d(x0, y0, x1, y0, x1, y1, x0, y1) + b"\0"
    return region(7, shape, b"\0" + d(1.0, 10.0) + struct.pack(">i", 0))


def segment(x0, y0, x1, y1, width=1.0):
    return region(3, d(x0, y0, x1, y1), d(width))


class FiducialLineToolsTest(SharedEmulator, unittest.TestCase):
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
        self.assertTrue({FIDUCIAL, POSITION_LINE, CALIPER_LINE, COUNTING_LINE} <= types, types)

    def test_rendered_marks_reach_the_result_string(self):
        handle = struct.unpack(">h", self.ok(b"PAMarks\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        fiducial = self.add_tool(FIDUCIAL, b"Mark")
        bright = struct.pack(">H", 1) + b"\x01"  # run length 1, bright mark
        self.ok(b"SP" + struct.pack(">h", fiducial) + b"\x00" + rectangle(20, 10, 140, 80) + b"\x03" + bright)
        line = self.add_tool(POSITION_LINE, b"Step")
        edge_mode = struct.pack(">bHBHH", -1, 1, 1, 0, 5)  # no teach bit, edge mode, rising, first, run 5
        self.ok(b"SP" + struct.pack(">h", line) + b"\x00" + segment(10, 100, 150, 100) + d(0.0, 1.0) +
                b"\x02" + edge_mode)
        # The records come back as they went in.
        replies = self.ok(b"SQ" + struct.pack(">h", fiducial))
        self.assertIn(b"\x03" + bright, replies)
        replies = self.ok(b"SQ" + struct.pack(">h", line))
        self.assertIn(b"\x02" + edge_mode, replies)

        fmt = "X=%%f1.0<%d.PositionInImage.X> Y=%%f1.0<%d.PositionInImage.Y> O=%%f1.2<%d.Offset>\r\n" % (
            fiducial, fiducial, line)
        string_id = struct.unpack(">H", self.ok(b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
        record = (bytes([1]) + struct.pack(">H", string_id) + bytes([2, 0, 3]) + b"#\0" + quote(fmt) +
                  bytes([4, ALWAYS, 5]) + quote("") + bytes([6, 0, 255]))
        self.ok(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" + record)

        reader = DataLinkReader()
        try:
            self.ok(b"Yp-")
            self.ok(b"PI" + handle_bytes(handle))
            self.ok(b"Y+")
            lines = []
            for n in range(len(SCENES) + 1):
                self.ok(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\r\n") > n, "trigger %d sent nothing" % n)
            lines = reader.strings().split(b"\r\n")[:len(SCENES) + 1]
        finally:
            self.c.call(b"Y-")
            self.c.call(b"PI" + handle_bytes(-1))
            reader.close()
        expected = [b"X=%d Y=%d O=%.2f" % ((x0 + x1) // 2, (y0 + y1) // 2, step - 10)
                    for (x0, x1), (y0, y1), step in SCENES]
        for text in lines:
            self.assertRegex(text, re.compile(rb"^X=\d+ Y=\d+ O=\d+\.\d\d$"))
            self.assertIn(text, expected)
        # The digitizer plays the images in turn.
        first = expected.index(lines[0])
        self.assertEqual(lines, [expected[(first + k) % len(SCENES)] for k in range(len(lines))])


if __name__ == "__main__":
    unittest.main()
