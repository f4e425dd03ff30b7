"""The 2D Reader end to end over the system terminal, on a model that offers it (ZOR_Q22): a client
adds the tool, sets its region and its records with 'S' 'P', reads them back with 'S' 'Q', sets the
match string with 'S' 'm', and the digitizer plays DataMatrix images written by dmtx-utils (checked
with libdmtx): the first trigger learns the symbol, every trigger's result string carries the text
and the grades, and pass or fail follows the match string. After 'P' 'F' 'S' and a restart the
records (with the learned settings, learning no longer pending) read back the same and the symbols
still read."""
import os
import struct
import subprocess
import tempfile
import unittest

import numpy as np
from PIL import Image
from pylibdmtx import pylibdmtx

from emulator_harness import EmulatorHome, Session, handle_bytes, write_sequence_profile
from test_result_strings import ALWAYS, ON_FAIL, ON_PASS, DataLinkReader, string_record

READER_2D = 41
# Offsets in the DataMatrix record (tag 3) of LearnPending and ModuleSize.
LEARN_PENDING = 30
MODULE_SIZE = 37
# One symbol an image: (text, degrees turned); the match string is the first text.
IMAGES = ((b"LOT 42", 0.0), (b"LOT 42", 12.0), (b"LOT 99", -7.0))
MATCH = b"LOT 42"


def write_symbols(folder):
    """640 x 480 scenes: each symbol at 6 pixels a module, turned about the scene centre."""
    os.makedirs(folder, exist_ok=True)
    for n, (text, degrees) in enumerate(IMAGES, 1):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "s.png")
            subprocess.run(["dmtxwrite", "-d", "6", "-m", "1", "-o", path], input=text, check=True)
            symbol = np.array(Image.open(path).convert("L"))
        canvas = Image.new("L", (640, 480), 210)
        tile = Image.fromarray(np.where(symbol < 128, 40, 210).astype(np.uint8))
        canvas.paste(tile, ((640 - tile.width) // 2, (480 - tile.height) // 2))
        canvas = canvas.rotate(degrees, resample=Image.BILINEAR, fillcolor=210)
        found = pylibdmtx.decode(canvas, max_count=1, timeout=5000)
        assert found and found[0].data == text, "the scene itself is not readable"
        canvas.save(os.path.join(folder, "Image%03d.BMP" % n))


def region_record(corners):
    """Tag 0: a rectangle in pixels (sensors/README.md gives the record)."""
    d = lambda v: struct.pack(">d", v)  # noqa: E731
    shape = b"".join(d(x) + d(y) for x, y in corners) + b"\x00"
    return (b"\x00" + b"\x07" + b"\x01" + struct.pack(">h", -1) + d(0.0) + d(0) + d(0) + d(1) + d(0) + shape +
            struct.pack(">h", -1) + b"\x00\x00\x00" + b"\x00" + d(1.0) + d(10.0) + struct.pack(">i", 0) + shape)


class Q22Home(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-dm-", args=("Model=ZOR_Q22",))
        folder = os.path.join(self.home, "symbols")
        write_symbols(folder)
        write_sequence_profile(self.home, folder, len(IMAGES))


def quoted(text):
    return b'"' + text + b'"'


def dm_record(symbol_type=0, grade_flag=-3):
    """Tag 3 in stream order, every field off its default."""
    return (struct.pack(">BBBBhhbBBBBIhhBBBBHBBBBIBB", symbol_type, 7, 2, 9, 40, 900, grade_flag, 1, 55, 60,
                        150, 0x60, -9, 4, 2, 5, 9, 30, 750, 2, 3, 0, 0, 0xCF, 25, 1) +
            struct.pack(">ddddBh", 4.5, 120.25, 80.5, -0.75, 12, 3))


RECORDS = {
    2: struct.pack(">bB", -1, 0),
    3: dm_record(),
    4: struct.pack(">14BIh", 12, 6, 140, 160, 0, 1, 0, 1, 9, 3, 2, 1, 0, 4, 0x11, 77),
    5: struct.pack(">17h", 1, 24, 5, 2, 1, -1, 4, 2, -7, 1, 8, 9, 0, 3, 4, 5, 6),
    6: struct.pack(">h", 0) + quoted(b"LOT 7"),
}


class Reader2DTest(unittest.TestCase):
    def setUp(self):
        self.env = Q22Home()
        self.addCleanup(self.env.remove)
        self.env.start()
        self.s = Session(self)

    def restart(self):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)
        self.env.start()
        self.s = Session(self)

    def own_records(self, tool):
        """'S' 'Q': one reply per tag; the tool's own tags 2..6 by tag."""
        replies = self.s.call(b"SQ" + struct.pack(">h", tool))
        return {r[0]: r[1:] for r in replies if r and 2 <= r[0] <= 6}

    def test_a_client_configures_saves_and_reloads_a_2d_reader(self):
        modules = self.s.call(b"SM")
        types = {struct.unpack(">h", m[:2])[0]: m for m in modules[1:]}
        self.assertIn(READER_2D, types)
        self.assertIn(b"2D Reader", types[READER_2D])

        handle = struct.unpack(">h", self.s.call(b"PA" + b"Codes\r")[0][:2])[0]
        self.s.call(b"PS" + handle_bytes(handle))
        reply = self.s.call(b"SA" + struct.pack(">h", READER_2D) + b"Mark\r")[0]
        tool = struct.unpack(">h", reply[:2])[0]
        self.assertIn(b"Mark", reply[2:])

        # Fresh: reader DataMatrix, no relearn input, learning pending, the finder's defaults.
        fresh = self.own_records(tool)
        self.assertEqual(fresh[2], struct.pack(">bB", -1, 0))
        self.assertEqual(fresh[3][:4], bytes([15, 30, 0, 5]))
        self.assertEqual(fresh[6], struct.pack(">h", 0) + quoted(b""))

        whole = ((20, 20), (619, 20), (619, 459), (20, 459))
        payload = region_record(whole) + b"".join(bytes([tag]) + record for tag, record in RECORDS.items())
        self.s.call(b"SP" + struct.pack(">h", tool) + payload)
        self.assertEqual(self.own_records(tool), RECORDS)

        # Ranged fields clamp: SymbolType 20 is kept as 15.
        self.s.call(b"SP" + struct.pack(">h", tool) + b"\x03" + dm_record(symbol_type=20))
        self.assertEqual(self.own_records(tool)[3][0], 15)
        # Back to the fresh DataMatrix settings: the first run learns the symbol.
        self.s.call(b"SP" + struct.pack(">h", tool) + b"\x03" + fresh[3])
        self.assertEqual(self.own_records(tool)[3][LEARN_PENDING], 1)

        # The match string by the tool's name, in the inspection product.
        self.s.call(b"PI" + handle_bytes(handle))
        self.s.call(b"Sm" + b"Mark\t" + MATCH + b"\r")
        self.assertEqual(self.own_records(tool)[6], struct.pack(">h", 0) + quoted(MATCH))

        fmt = "S=%%s<%d.String> D=%%s<%d.DecodeGrade> A=%%s<%d.AxialNonuniformityGrade>" % (tool, tool, tool)
        for text, condition in ((fmt, ALWAYS), (" pass", ON_PASS), (" fail", ON_FAIL), ("\n", ALWAYS)):
            string_id = struct.unpack(">H", self.s.call(b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
            self.s.call(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" +
                        string_record(string_id, text, condition))
        self.check_round(handle)
        # The first trigger learned: learning is no longer pending, the module size and sides are set.
        learned = self.own_records(tool)[3]
        self.assertEqual(learned[LEARN_PENDING], 0)
        self.assertAlmostEqual(struct.unpack(">d", learned[MODULE_SIZE:MODULE_SIZE + 8])[0], 6.0, delta=0.5)

        expected = self.own_records(tool)
        self.assertEqual(self.s.c.call(b"PFS")[1], 0)
        self.restart()

        self.s.call(b"PS" + handle_bytes(handle))
        listed = self.s.call(b"SL")
        self.assertEqual([struct.unpack(">hh", r[:4]) for r in listed], [(tool, READER_2D)])
        self.assertEqual(self.own_records(tool), expected)
        self.s.call(b"PI" + handle_bytes(handle))
        self.check_round(handle)

    def check_round(self, handle):
        """One trigger per image: the matching symbols pass with their text and grades, the other
        fails on the match string (a failed tool's values show as '#')."""
        reader = DataLinkReader()
        try:
            self.s.call(b"Yp-")
            self.s.call(b"Y+\r")
            for n in range(len(IMAGES)):
                self.s.call(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
        finally:
            self.s.c.call(b"Y-\r")
            reader.close()
        lines = sorted(reader.strings().decode().splitlines())
        passing = sum(1 for text, _ in IMAGES if text == MATCH)
        self.assertEqual(lines, sorted(["S=%s D=A A=A pass" % MATCH.decode()] * passing +
                                       ["S=# D=# A=# fail"] * (len(IMAGES) - passing)))


if __name__ == "__main__":
    unittest.main()
