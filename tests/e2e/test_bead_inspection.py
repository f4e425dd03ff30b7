"""Bead inspection end to end: a client builds a product of two Bead Inspection tools over the system
terminal on a rough point-list path beside the bead, one measuring without limits and one judging,
and raises their teach input through the register memory's command word: the next counted
inspection follows the bead along the region path and keeps its centre line and width. The digitizer
then plays good beads and beads with a gap, a thin place and a wide place: the result strings on the
data-link port carry the bead statistics, good beads pass and the faulty ones fail. The first
parameter upload after the teach carries the taught path once. After 'P' 'F' 'S' and a restart the
taught path and width are there and the beads are judged alike without teaching again."""
import os
import struct
import sys
import unittest

from PIL import Image

from emulator_harness import ROOT, EmulatorHome, greeted_client, handle_bytes, write_sequence_profile
from tool_terminal import ToolTerminalMixin

sys.path.insert(0, os.path.join(ROOT, "tests", "tool_harness"))
import test_bead  # noqa: E402
from toolkit import save_grey  # noqa: E402

MODEL = "ZOR_Q16"  # a grey imager, 640 x 480
BEAD = 71
TEACH_BIT = 8
# A level stretch first, where the gap cuts the bead square across; a bend, then a slope.
BEAD_LINE = [(80.0, 236.0), (220.0, 236.0), (360.0, 254.0), (560.0, 246.0)]
REGION_PATH = [(80.0, 250.0), (560.0, 250.0)]
WIDTH = 13.0

# Per image: what it holds and whether the judge passes it.
KINDS = ("good", "good", "gap", "thin", "wide")
IMAGES = (
    test_bead.bead_image(BEAD_LINE, WIDTH),
    test_bead.bead_image(BEAD_LINE, WIDTH + 0.5),
    test_bead.bead_image(BEAD_LINE, WIDTH, cuts=[(120, 165)]),
    test_bead.bead_image(BEAD_LINE, WIDTH, narrow=[(380, 440, 6.0)]),
    test_bead.bead_image(BEAD_LINE, WIDTH, narrow=[(260, 310, 21.0)]),
)


def d(v):
    return struct.pack(">d", v)


def path_region(points):
    """Tag 0: a point list in pixels."""
    shape = struct.pack(">i", len(points)) + b"".join(d(x) + d(y) for x, y in points)
    return (b"\x00" + b"\x06" + b"\x01" + struct.pack(">h", -1) + d(0.0) + d(0) + d(0) + d(1) + d(0) + shape +
            struct.pack(">h", -1) + b"\x00\x00\x00" + b"\x00\x00" + d(0.0) + shape)


def bead_params(max_offset, min_tol, max_tol, max_gap, max_fail):
    """Tag 2: teach bit, sample width, scan length, step, expected width, polarity, edge width,
    minimum contrast, the five limits, the fail share and the three drawing flags."""
    return (b"\x02" + struct.pack(">biH", TEACH_BIT, 1, 244) + d(10.0) + d(20.0) + struct.pack(">BHB", 1, 4, 15) +
            d(max_offset) + d(min_tol) + d(max_tol) + d(max_gap) + d(-1.0) + struct.pack(">h", max_fail) +
            b"\x00\x00\x00")


class BeadHome(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-bead-", args=("Model=" + MODEL,))
        folder = os.path.join(self.home, "beads")
        os.makedirs(folder)
        for n, image in enumerate(IMAGES, 1):
            save_grey(image, os.path.join(folder, "Image%03d.png" % n))
        write_sequence_profile(self.home, folder, len(IMAGES), "png")


class BeadInspectionTest(ToolTerminalMixin, unittest.TestCase):
    def setUp(self):
        self.env = BeadHome()
        self.addCleanup(self.env.remove)
        self.env.start()
        self.c = greeted_client(self)

    def teach_input(self, on):
        answer = self.c.request(b"Rs" + struct.pack(">H", 20) + b"I" +
                                struct.pack(">I", (1 << TEACH_BIT) if on else 0))
        self.assertTrue(answer.endswith(b"?"), answer)

    def add_tool(self, name, params):
        reply = self.ok(b"SA" + struct.pack(">h", BEAD) + name + b"\r")[0]
        tool = struct.unpack(">h", reply[:2])[0]
        self.ok(b"SP" + struct.pack(">h", tool) + path_region(REGION_PATH) + params)
        return tool

    def build_product(self):
        handle = struct.unpack(">h", self.ok(b"PA" + b"Beads\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        measure = self.add_tool(b"Measure", bead_params(-1.0, -1.0, -1.0, -1.0, -1))
        judge = self.add_tool(b"Judge", bead_params(4.0, 3.0, 3.0, 20.0, 100))
        m = measure
        fmt = ("A=%%f0.2<{m}.BeadStatistics.AverageWidth> N=%%f0.2<{m}.BeadStatistics.MinWidth> "
               "X=%%f0.2<{m}.BeadStatistics.MaxWidth> G=%%f0.1<{m}.BeadStatistics.MaxGapLength> "
               "O=%%f0.2<{m}.BeadStatistics.MaxPositionOffset> S=%%i<{m}.NumScans>").format(m=m)
        self.add_result_string(handle, fmt % ())
        return handle, (measure, judge)

    def inspect_teaching(self, handle, count):
        """As inspect, with the teach input raised for the first inspection only."""
        from test_result_strings import DataLinkReader
        reader = DataLinkReader()
        try:
            self.ok(b"Yp-")
            self.ok(b"PI" + handle_bytes(handle))
            self.ok(b"Y+")
            for n in range(count):
                if n == 0:
                    self.teach_input(True)
                self.ok(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
                if n == 0:
                    self.teach_input(False)
            lines = reader.strings().decode().splitlines()
            self.assertEqual(len(lines), count, lines)
            return lines
        finally:
            self.c.call(b"Y-")
            reader.close()

    def check_line(self, line, kind):
        fields = dict(f.split("=") for f in line.split()[:6])
        numbers = {k: float(v) for k, v in fields.items()}
        if kind == "good":
            ok = (line.endswith(" pass") and numbers["G"] == 0.0 and numbers["O"] < 1.0 and
                  WIDTH - 2.0 < numbers["N"] and numbers["X"] < WIDTH + 2.0)
        elif kind == "gap":
            ok = line.endswith(" fail") and 35.0 <= numbers["G"] <= 55.0 and numbers["N"] == 0.0
        elif kind == "thin":
            ok = line.endswith(" fail") and numbers["G"] == 0.0 and numbers["N"] < 7.5
        else:
            ok = line.endswith(" fail") and numbers["G"] == 0.0 and numbers["X"] > 19.0
        return ok

    def judge(self, lines):
        """The image each line came from: the sequence plays in order from wherever it stands, and
        exactly one start fits every line."""
        fits = [start for start in range(len(IMAGES))
                if all(self.check_line(line, KINDS[(start + n) % len(IMAGES)]) for n, line in enumerate(lines))]
        self.assertEqual(len(fits), 1, lines)
        return fits[0]

    def records(self, tool):
        """The tool's parameter upload: tag byte -> record."""
        return {r[:1]: r for r in self.ok(b"SQ" + struct.pack(">h", tool)) if r[:1] in (b"\x02", b"\x04")}

    def test_taught_path_judges_beads_also_after_a_restart(self):
        modules = {struct.unpack(">h", m[:2])[0]: m for m in self.ok(b"SM")[1:]}
        self.assertIn(BEAD, modules)
        self.assertIn(b"Bead Inspection", modules[BEAD])
        handle, tools = self.build_product()
        measure, judge = tools
        untaught = self.records(judge)
        self.assertNotIn(b"\x04", untaught)
        # Against the region path the judge fails any bead: it lies up to 20 pixels off the path. The
        # untaught runs also find where the sequence stands: the wide bead (the last image) is
        # followed by a good one, which the teach then takes.
        for _ in range(len(IMAGES)):
            line = self.inspect(handle, 1)[0]
            self.assertTrue(line.endswith(" fail"), line)
            if float(dict(f.split("=") for f in line.split()[:6])["X"]) > 19.0:
                break
        else:
            self.fail("the wide bead never came")
        lines = self.inspect_teaching(handle, 1 + 2 * len(IMAGES))
        # The teaching run judges the bead against the centre line it found.
        self.assertTrue(lines[0].endswith(" pass"), lines)
        self.assertEqual(self.judge(lines[1:]), 1)
        # The first upload after the teach carries the taught path, the next one does not.
        first = self.records(judge)
        self.assertIn(b"\x04", first)
        self.assertNotEqual(first[b"\x02"], untaught[b"\x02"])  # the taught width
        second = self.records(judge)
        self.assertNotIn(b"\x04", second)
        self.assertEqual(first[b"\x02"], second[b"\x02"])
        self.save_and_restart(handle)
        # The loaded path is the taught one; its first upload carries it again.
        again = self.records(judge)
        self.assertEqual(again, first)
        self.judge(self.inspect(handle, len(IMAGES)))


if __name__ == "__main__":
    unittest.main()
