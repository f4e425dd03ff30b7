"""Rectangular DataMatrix symbols end to end over the system terminal, on a model that offers the
2D Reader (ZOR_Q22): two tools set with 'S' 'P', one over each half of the scene, learn with the
rectangle flag (0x80) set in their learning flags; a third over the left half keeps the default
flags. The digitizer plays scenes holding a 12 x 26 symbol on the left and a 16 x 36 on the right,
written by dmtx-utils at several angles and checked with libdmtx. The first trigger learns, every
trigger's result string carries both texts; the tool that may not learn rectangles reads nothing."""
import os
import struct
import subprocess
import tempfile
import unittest

import numpy as np
from PIL import Image
from pylibdmtx import pylibdmtx

from emulator_harness import EmulatorHome, Session, handle_bytes, write_sequence_profile
from test_reader2d import LEARN_PENDING, MODULE_SIZE, region_record
import test_result_strings
from test_result_strings import ALWAYS, DataLinkReader, string_record

# The first trigger learns three symbols; under the sanitizers on a busy machine that outlasts the
# usual wait for a result string.
test_result_strings.TIMEOUT = 300.0

READER_2D = 41
LEARN_FLAGS = 31  # offset of LearnFlags in the DataMatrix record (tag 3)
RECTANGLES = 0xCF  # the default flags with the rectangle bit (0x80)
MODULE = 6
# One scene a trigger: (left 12 x 26 text, its degrees, right 16 x 36 text, its degrees).
SCENES = ((b"AB12", 0.0, b"RECT 16", 0.0), (b"CD34", 8.0, b"WIDE 36", -6.0), (b"EF56", -11.0, b"LONG ONE", 14.0))
LEFT = ((20, 20), (299, 20), (299, 459), (20, 459))
RIGHT = ((340, 20), (619, 20), (619, 459), (340, 459))


def half_scene(text, size, degrees):
    """A 320 x 480 half with the symbol at MODULE pixels a module, turned about the half's centre."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "s.png")
        subprocess.run(["dmtxwrite", "-d", str(MODULE), "-m", "1", "-s", size, "-o", path], input=text,
                       check=True)
        symbol = np.array(Image.open(path).convert("L"))
    half = Image.new("L", (320, 480), 210)
    tile = Image.fromarray(np.where(symbol < 128, 40, 210).astype(np.uint8))
    # dmtxwrite writes a margin of one pixel round the symbol.
    rows, cols = ((n - 2) // MODULE for n in symbol.shape)
    assert (rows, cols) == tuple(int(n) for n in size.split("x")), (rows, cols)
    half.paste(tile, ((320 - tile.width) // 2, (480 - tile.height) // 2))
    half = half.rotate(degrees, resample=Image.BILINEAR, fillcolor=210)
    found = pylibdmtx.decode(half, max_count=1, timeout=5000)
    assert found and found[0].data == text, "the scene itself is not readable"
    return half


def write_scenes(folder):
    os.makedirs(folder, exist_ok=True)
    for n, (left, left_deg, right, right_deg) in enumerate(SCENES, 1):
        canvas = Image.new("L", (640, 480), 210)
        canvas.paste(half_scene(left, "12x26", left_deg), (0, 0))
        canvas.paste(half_scene(right, "16x36", right_deg), (320, 0))
        canvas.save(os.path.join(folder, "Image%03d.BMP" % n))


class Q22Home(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-dmrect-", args=("Model=ZOR_Q22",))
        folder = os.path.join(self.home, "symbols")
        write_scenes(folder)
        write_sequence_profile(self.home, folder, len(SCENES))


class Reader2DRectanglesTest(unittest.TestCase):
    def setUp(self):
        self.env = Q22Home()
        self.addCleanup(self.env.remove)
        self.env.start()
        self.s = Session(self)

    def records(self, tool):
        return {r[0]: r[1:] for r in self.s.call(b"SQ" + struct.pack(">h", tool)) if r}

    def add_tool(self, name, corners, learn_flags):
        reply = self.s.call(b"SA" + struct.pack(">h", READER_2D) + name + b"\r")[0]
        tool = struct.unpack(">h", reply[:2])[0]
        own = self.records(tool)
        dm = own[3][:LEARN_FLAGS] + struct.pack(">I", learn_flags) + own[3][LEARN_FLAGS + 4:]
        # Learning a rectangle under the sanitizers takes several seconds of CPU time; a user whose
        # camera is that slow raises the tool's limits the same way.
        third = struct.unpack(">III", own[253])[2]
        limits = b"\xfd" + struct.pack(">III", 60000, 60000, third)
        self.s.call(b"SP" + struct.pack(">h", tool) + region_record(corners) + b"\x03" + dm + limits)
        got = self.records(tool)
        self.assertEqual(struct.unpack(">I", got[3][LEARN_FLAGS:LEARN_FLAGS + 4])[0], learn_flags)
        self.assertEqual(got[3][LEARN_PENDING], 1)
        return tool

    def test_rectangles_learn_then_read_when_the_flag_allows_them(self):
        handle = struct.unpack(">h", self.s.call(b"PA" + b"Rects\r")[0][:2])[0]
        self.s.call(b"PS" + handle_bytes(handle))
        short = self.add_tool(b"Short", LEFT, RECTANGLES)
        long_ = self.add_tool(b"Long", RIGHT, RECTANGLES)
        square = self.add_tool(b"Square", LEFT, 0x4F)
        self.s.call(b"PI" + handle_bytes(handle))

        fmt = "L=%%s<%d.String> R=%%s<%d.String> Q=%%s<%d.String>\n" % (short, long_, square)
        string_id = struct.unpack(">H", self.s.call(b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
        self.s.call(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" +
                    string_record(string_id, fmt, ALWAYS))

        reader = DataLinkReader()
        try:
            self.s.call(b"Yp-")
            self.s.call(b"Y+\r")
            for n in range(len(SCENES)):
                self.s.call(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
                if n == 0:
                    # The first trigger learned: learning is no longer pending and the module size is set.
                    for tool in (short, long_):
                        learned = self.records(tool)[3]
                        self.assertEqual(learned[LEARN_PENDING], 0)
                        size = struct.unpack(">d", learned[MODULE_SIZE:MODULE_SIZE + 8])[0]
                        self.assertAlmostEqual(size, MODULE, delta=0.5)
        finally:
            self.s.c.call(b"Y-\r")
            reader.close()
        # The digitizer's sequence may start at any scene: every scene reads once.
        lines = sorted(reader.strings().decode().splitlines())
        self.assertEqual(lines, sorted("L=%s R=%s Q=#" % (left.decode(), right.decode())
                                       for left, _, right, _ in SCENES))


if __name__ == "__main__":
    unittest.main()
