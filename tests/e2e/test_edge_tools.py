"""Edge tools end to end: a client builds a product with an Edge Line Find over the system terminal
(region, threshold, scan and limit records), the digitizer plays rendered step images, and every
trigger's result string on the data-link port carries the measured line, passing or failing by the
tool's limits; under the identity and under a scale calibration set over the terminal; the product
survives a restart. The default model's registry offers Edge Line Find and Caliper but not Edge qLine
Find; a model outside the filter table (KY_301) offers every type, qLine Find included."""
import math
import os
import struct
import sys
import unittest

from emulator_harness import ROOT, EmulatorHome, greeted_client, handle_bytes, write_sequence_profile
from test_result_strings import quote
from tool_terminal import ToolTerminalMixin

sys.path.insert(0, os.path.join(ROOT, "tests", "tool_harness"))
import toolkit  # noqa: E402  (rendering at 16x, shared with the tool tests)

EDGE_LINE_FIND, EDGE_LINE_CALIPER, EDGE_QLINE_FIND = 43, 64, 46
TILT = 4.0
STEPS = (100.5, 110.5, 120.5, 130.5)  # where the step crosses y = 100 in each image
CORNERS = ((50, 50), (250, 50), (250, 150), (50, 150))  # spokes run along x from x = 50
SCALE = 0.25  # world units per pixel of the scale calibration
MAX_DISTANCE = 75.0  # pixels: the first two steps pass, the last two fail


def crossing(step):
    """Where the step crosses the first spoke (y = 50)."""
    return step + (50 - 100) * math.tan(math.radians(TILT))


def write_steps(folder):
    os.makedirs(folder, exist_ok=True)
    slope = math.tan(math.radians(TILT))
    for n, step in enumerate(STEPS, 1):
        image = toolkit.render(640, 480, lambda x, y, s=step: x >= s + (y - 100) * slope)
        toolkit.save_grey(image, os.path.join(folder, "Image%03d.BMP" % n))


class StepHome(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-edge-")
        folder = os.path.join(self.home, "steps")
        write_steps(folder)
        write_sequence_profile(self.home, folder, len(STEPS))


def d(value):
    return struct.pack(">d", value)


def region_record(transform_id):
    """Tag 0: a rectangle in pixels, spoke density 10 per 100 pixels, averaging width 1."""
    corners = b"".join(d(x) + d(y) for x, y in CORNERS) + b"\x00"
    return (b"\x00" + b"\x07" + b"\x01" + struct.pack(">h", transform_id) + d(0.0) +
            d(0) + d(0) + d(1) + d(0) + corners + struct.pack(">h", -1) + b"\x00\x00\x00" +
            b"\x00" + d(1.0) + d(10.0) + struct.pack(">i", 0) + corners)


def tool_records(transform_id, max_distance):
    return (region_record(transform_id) +
            # Threshold: the gradient profile with a fixed level of 20 percent.
            b"\xfb" + b"\x20" + struct.pack(">h", 2000) +
            # Scan: edge width 5, any polarity, the first edge, no outlier removal.
            b"\x02" + struct.pack(">HBBiiBii", 5, 0, 0, -500, 0, 0, 2, 2) +
            # Line limits: contrast 1500, at most max_distance.
            b"\x06" + struct.pack(">i", 1500) + d(-1) + d(max_distance) + d(-100) + d(-100) + d(-1))


def scale_transform_record(scale):
    """A short transform record: no perspective or distortion, scale only (transform level 1)."""
    return (b"\x00" + b"\x00" + d(0) * 6 + b"\x00" + d(0) + d(0) + quote("mm") + d(0) + d(0) * 3 +
            struct.pack(">h", -1) + d(scale) + b"\x01" + struct.pack(">i", 0) + struct.pack(">h", -1) +
            struct.pack(">i", 1) + quote("Quarter") + struct.pack(">ii", 1, 0) + b"\x00\x00" + d(0))


class EdgeToolsTest(ToolTerminalMixin, unittest.TestCase):
    def setUp(self):
        self.env = StepHome()
        self.addCleanup(self.env.remove)
        self.env.start()
        self.c = greeted_client(self)

    def restart(self):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)
        self.env.start()
        self.c = greeted_client(self)

    def build_product(self, name, transform_id, scale, tool_type=EDGE_LINE_FIND):
        handle = struct.unpack(">h", self.ok(b"PA" + name + b"\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        if transform_id != -1:
            # Before any tool: a region set afterwards is taught in this calibration.
            self.ok(b"PP" + handle_bytes(handle) + b"T" + struct.pack(">h", transform_id) + b"\r")
        reply = self.ok(b"SA" + struct.pack(">h", tool_type) + b"Step\r")[0]
        tool = struct.unpack(">h", reply[:2])[0]
        self.assertIn(b"Step", reply[2:])
        self.ok(b"SP" + struct.pack(">h", tool) + tool_records(transform_id, MAX_DISTANCE * scale))
        self.add_result_string(handle, "X=%%f0.3<%d.Frame.X> D=%%f0.3<%d.Distance>" % (tool, tool))
        return handle, tool

    @staticmethod
    def measured_x(line):
        """The line's X, or None for a failed tool, whose results a result string does not show."""
        text = line.split()[0][2:]
        return None if text == "#" else float(text)

    def check_all(self, lines, scale):
        """Each line belongs to one step image: those within the limit pass with their measured
        position, the others fail."""
        passing = [s for s in STEPS if crossing(s) - 50 <= MAX_DISTANCE]
        measured = sorted(x for x in map(self.measured_x, lines) if x is not None)
        self.assertEqual(len(measured) + sum(1 for line in lines if line.endswith(" fail")), len(lines), lines)
        for line in lines:
            x = self.measured_x(line)
            if x is None:
                self.assertEqual(line, "X=# D=# fail")
                continue
            step = min(STEPS, key=lambda s: abs(crossing(s) - x))
            self.assertIn(step, passing, line)
            self.assertAlmostEqual(x, crossing(step), delta=0.05, msg=line)
            distance = float(line.split()[1][2:])
            self.assertAlmostEqual(distance, (crossing(step) - 50) * scale, delta=0.05 * scale, msg=line)
            self.assertTrue(line.endswith(" pass"), line)
        return measured

    def test_edge_line_find_measures_every_trigger_and_survives_a_restart(self):
        # On this model (ZOR_Q11) the registry offers Edge Line Find and Caliper, not qLine Find.
        modules = self.ok(b"SM")
        types = {struct.unpack(">h", m[:2])[0]: m for m in modules[1:]}
        self.assertIn(EDGE_LINE_FIND, types)
        self.assertIn(b"Edge Line Find", types[EDGE_LINE_FIND])
        self.assertIn(EDGE_LINE_CALIPER, types)
        self.assertNotIn(EDGE_QLINE_FIND, types)

        # The identity, and a quarter-scale calibration set up over the terminal.
        transform = struct.unpack(">h", self.ok(b"YU" + struct.pack(">h", 4))[0][:2])[0]
        self.ok(b"YU" + struct.pack(">hh", 8, transform) + scale_transform_record(SCALE))
        plain, plain_tool = self.build_product(b"Plain", -1, 1.0)
        scaled, _ = self.build_product(b"Scaled", transform, SCALE)

        for handle, scale in ((plain, 1.0), (scaled, SCALE)):
            # One round of the sequence: every passing step measured once, the others failed.
            measured = self.check_all(self.inspect(handle, len(STEPS)), scale)
            expected = sorted(crossing(s) for s in STEPS if crossing(s) - 50 <= MAX_DISTANCE)
            self.assertEqual(len(measured), len(expected))
            for x, truth in zip(measured, expected):
                self.assertAlmostEqual(x, truth, delta=0.05)

        self.ok(b"PS" + handle_bytes(plain))
        params = self.ok(b"SQ" + struct.pack(">h", plain_tool))
        self.ok(b"YU" + struct.pack(">h", 10))  # the calibration list to its file
        self.assertEqual(self.c.call(b"PFS")[1], 0)
        self.restart()

        self.ok(b"PS" + handle_bytes(plain))
        listed = self.ok(b"SL")
        self.assertEqual(len(listed), 1)
        self.assertEqual(struct.unpack(">hh", listed[0][:4]), (plain_tool, EDGE_LINE_FIND))
        self.assertEqual(self.ok(b"SQ" + struct.pack(">h", plain_tool)), params)
        for handle, scale in ((plain, 1.0), (scaled, SCALE)):
            self.check_all(self.inspect(handle, len(STEPS)), scale)


class QLineFindTest(EdgeToolsTest):
    def setUp(self):
        self.env = StepHome()
        self.env.args = ("Model=KY_301",)
        self.addCleanup(self.env.remove)
        self.env.start()
        self.c = greeted_client(self)

    def test_edge_line_find_measures_every_trigger_and_survives_a_restart(self):
        pass  # the default model's case, above

    def test_qline_find_is_offered_and_measures(self):
        modules = self.ok(b"SM")
        types = {struct.unpack(">h", m[:2])[0]: m for m in modules[1:]}
        self.assertIn(b"Edge qLine Find", types[EDGE_QLINE_FIND])
        handle, tool = self.build_product(b"Quick", -1, 1.0, EDGE_QLINE_FIND)
        self.assertEqual(struct.unpack(">hh", self.ok(b"SL")[0][:4]), (tool, EDGE_QLINE_FIND))
        # qLine Find measures the line but publishes no distance; its limit still fails the far step.
        passing = [crossing(s) for s in STEPS if crossing(s) - 50 <= MAX_DISTANCE]
        found = []
        for line in self.inspect(handle, len(STEPS)):
            x = self.measured_x(line)
            if x is None:
                self.assertTrue(line.endswith(" fail"), line)
                continue
            self.assertTrue(line.endswith(" pass"), line)
            found.append(min(passing, key=lambda truth: abs(truth - x)))
            self.assertAlmostEqual(x, found[-1], delta=0.05, msg=line)
        self.assertEqual(sorted(found), passing)


if __name__ == "__main__":
    unittest.main()
