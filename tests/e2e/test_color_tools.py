"""Colour checks and the filter tool end to end: on a colour camera model a client builds a product
of a Color Monitoring tool, a Color Tool and a Filter tool feeding an Edge Line Find over the system
terminal; the digitizer plays rendered colour images; each trigger's result string on the data-link
port carries the matched colour and score, the pixel count and the edge measured on the filtered
image. The first image teaches both colour tools; the product passes or fails by their limits, and
after 'P' 'F' 'S' and a restart the taught colours and the filter are there and nothing is taught
again."""
import os
import struct
import sys
import unittest

import numpy as np
from PIL import Image

from emulator_harness import ROOT, EmulatorHome, greeted_client, handle_bytes, write_sequence_profile
from test_result_strings import DataLinkReader
from tool_terminal import ToolTerminalMixin

sys.path.insert(0, os.path.join(ROOT, "tests", "tool_harness"))
import toolkit  # noqa: E402

MODEL = "ZOR_Q16C"  # a colour imager, 640 x 480
COLOR_TOOL, COLOR_MONITORING, FILTER, EDGE_LINE_FIND = 17, 21, 22, 43
WIDTH, HEIGHT = 640, 480

MONITOR_BOX = (40, 40, 139, 139)
TEACH_BOX = (200, 40, 239, 79)
COUNT_BOX = (260, 40, 419, 139)  # 160 x 100
GOLDEN = (200, 120, 40)
RED = (200, 30, 30)
MAX_SCORE = 1500
TEACH_BIT = 8
MIN_PIXELS = 800

# Per image: the monitored patch's colour, the red pixels in the counting region, the step's x.
IMAGES = (
    (GOLDEN, 1000, 520.5),
    (GOLDEN, 2000, 510.5),
    ((206, 116, 43), 1500, 500.5),
    ((60, 90, 200), 500, 530.5),
)
EDGE_CORNERS = ((50, 260), (250, 260), (250, 360), (50, 360))
# Per image: the Color Tool's teach box and the blue pixels at the bottom of its counting region.
# Only the last image's teach box is blue, so only a teach on that image learns blue.
BLUE = (30, 60, 210)
TEACH_COLOURS = (RED, RED, RED, BLUE)
BLUE_PIXELS = (1200, 300, 900, 1600)


def render(patch, red_pixels, step, teach=RED, blue_pixels=0):
    """The grey step (dark left, bright right) below, the colour patches above."""
    grey = toolkit.render(WIDTH, HEIGHT, lambda x, y: x >= step)
    rgb = np.repeat(np.clip(np.rint(grey), 0, 255).astype(np.uint8)[:, :, None], 3, axis=2)
    rgb[:200, :, :] = 60
    x0, y0, x1, y1 = MONITOR_BOX
    rgb[y0:y1 + 1, x0:x1 + 1] = patch
    x0, y0, x1, y1 = TEACH_BOX
    rgb[y0:y1 + 1, x0:x1 + 1] = teach
    # The red pixels of the counting region fill whole rows of it from its top, the blue ones from
    # its bottom.
    x0, y0, x1, y1 = COUNT_BOX
    width = x1 - x0 + 1
    flat = rgb[y0:y1 + 1, x0:x1 + 1].reshape(-1, 3)
    flat[:red_pixels] = RED
    flat[flat.shape[0] - blue_pixels:] = BLUE
    rgb[y0:y1 + 1, x0:x1 + 1] = flat.reshape(y1 - y0 + 1, width, 3)
    return rgb


def d(value):
    return struct.pack(">d", value)


def corners_of(box):
    x0, y0, x1, y1 = box
    return ((x0, y0), (x1, y0), (x1, y1), (x0, y1))


def shape(corners):
    return b"".join(d(x) + d(y) for x, y in corners) + b"\x00"


def region_record(corners, second=None):
    """Tag 0: a rectangle in pixels; the Color Tool's second region follows it."""
    record = (b"\x00" + b"\x07" + b"\x01" + struct.pack(">h", -1) + d(0.0) + d(0) + d(0) + d(1) + d(0) +
              shape(corners) + struct.pack(">h", -1) + b"\x00\x00\x00" + b"\x00" + d(1.0) + d(10.0) +
              struct.pack(">i", 0) + shape(corners))
    if second is not None:
        record += b"\x07" + shape(second)
    return record


def monitoring_params():
    return b"\x01" + struct.pack(">bBBBBbbBBBiiii", 0, 0, 255, 0, 0, 50, 20, 0, 0, 255, -1, -1, -1, MAX_SCORE) + b'""'


def color_tool_params():
    return b"\x01" + struct.pack(">iBbbBbbBBiBiiiiiiBBB", 200, 0, 50, 50, 0, 80, 0, 255, 0, 10, 1, -1, -1, -1,
                                 MIN_PIXELS, -1, -1, 0, 0, 255) + b'""'


def edge_records():
    return (region_record(EDGE_CORNERS) +
            b"\xfb" + b"\x20" + struct.pack(">h", 2000) +
            b"\x02" + struct.pack(">HBBiiBii", 5, 0, 0, -500, 0, 0, 2, 2) +
            b"\x06" + struct.pack(">i", 1500) + d(-1) + d(-1) + d(-100) + d(-100) + d(-1))


class ColourHome(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-colour-tools-", args=("Model=" + MODEL,))
        folder = os.path.join(self.home, "colour")
        os.makedirs(folder)
        for n, image in enumerate(IMAGES, 1):
            rgb = render(*image, TEACH_COLOURS[n - 1], BLUE_PIXELS[n - 1])
            Image.fromarray(rgb, mode="RGB").save(os.path.join(folder, "Image%03d.png" % n))
        write_sequence_profile(self.home, folder, len(IMAGES), "png")


def monitored_score(patch, taught):
    """The RGB distance of the patch's mean from the taught one, 10000 = full scale."""
    diff = (np.array(patch, float) - np.array(taught, float)) * 10000 / 255
    return np.sqrt((diff ** 2).sum())


def image_of(line):
    """The played image a result line belongs to, by the edge it measured (x -> 639 - x), or when
    none was measured by the red pixels counted (only the last image has too few to count)."""
    x = line.split("X=")[1].split()[0]
    if x != "#":
        return min(IMAGES, key=lambda image: abs(639 - image[2] - float(x)))
    count = line.split("C=")[1].split()[0]
    return next(image for image in IMAGES if (str(image[1]) if image[1] >= MIN_PIXELS else "#") == count)


class ColourToolsTest(ToolTerminalMixin, unittest.TestCase):
    def setUp(self):
        self.env = ColourHome()
        self.addCleanup(self.env.remove)
        self.env.start()
        self.c = greeted_client(self)

    def add_tool(self, kind, name, records):
        reply = self.ok(b"SA" + struct.pack(">h", kind) + name + b"\r")[0]
        tool = struct.unpack(">h", reply[:2])[0]
        self.ok(b"SP" + struct.pack(">h", tool) + records)
        return tool

    def build_product(self):
        handle = struct.unpack(">h", self.ok(b"PA" + b"Colours\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        monitor = self.add_tool(COLOR_MONITORING, b"Golden", region_record(corners_of(MONITOR_BOX)) +
                                monitoring_params())
        counter = self.add_tool(COLOR_TOOL, b"Reds", region_record(corners_of(TEACH_BOX), corners_of(COUNT_BOX)) +
                                color_tool_params())
        # The filter mirrors the whole image left to right.
        mirror = self.add_tool(FILTER, b"Mirror", region_record(((0, 0), (639, 0), (639, 479), (0, 479))) +
                               b"\x02" + bytes([26, 2]))
        edge = self.add_tool(EDGE_LINE_FIND, b"Step", edge_records() + b"\xff" + struct.pack(">h", mirror))
        fmt = ("M=%%s<%d.MatchColorName> S=%%i<%d.MatchScore> G=%%i<%d.NumGoldenColors> C=%%i<%d.PixelCount> "
               "N=%%s<%d.Match.ColorName> F=%%i<%d.Result> X=%%f0.3<%d.Frame.X>" % (monitor, monitor, monitor, counter, counter, mirror, edge))
        self.add_result_string(handle, fmt)
        return handle, (monitor, counter, mirror, edge)

    def check(self, lines, taught):
        """Each line against its image; taught is the patch colour the monitoring tool learned."""
        self.assertEqual(sorted(image_of(line)[2] for line in lines), sorted(image[2] for image in IMAGES), lines)
        for line in lines:
            patch, red, step = image_of(line)
            fields = dict(item.split("=", 1) for item in line.split()[:-1])
            score = monitored_score(patch, taught)
            monitor_passes = score <= MAX_SCORE
            counter_passes = red >= MIN_PIXELS
            self.assertEqual(line.split()[-1], "pass" if monitor_passes and counter_passes else "fail", line)
            if monitor_passes:
                self.assertEqual(fields["M"], "C1", line)
                self.assertAlmostEqual(int(fields["S"]), score, delta=1.0, msg=line)
                self.assertEqual(fields["G"], "1", line)
            else:
                self.assertEqual(fields["S"], "#", line)  # a failed tool shows no results
            if counter_passes:
                self.assertEqual(int(fields["C"]), red, line)
                self.assertEqual(fields["N"], "C1", line)
            else:
                self.assertEqual(fields["C"], "#", line)
            # The edge is found on the mirrored image: x -> 639 - x.
            self.assertAlmostEqual(float(fields["X"]), 639 - step, delta=0.05, msg=line)

    def inspect_teaching_on_the_last_image(self, handle, on=IMAGES[3]):
        """Triggers the sequence with the teach input raised through the register command for the
        one run that plays the image on (the last one unless named), then once more through every
        image; the result lines and the index of the teaching run."""
        before = IMAGES[(IMAGES.index(on) - 1) % len(IMAGES)]
        self.ok(b"PI" + handle_bytes(handle))
        reader = DataLinkReader()
        lines, taught_at = [], None
        try:
            self.ok(b"Yp-")
            self.ok(b"Y+")
            # The input goes up for the one run after the run of the image before the last.
            while len(lines) < 3 * len(IMAGES) and (taught_at is None or len(lines) < taught_at + len(IMAGES)):
                teach = taught_at is None and lines and image_of(lines[-1]) is before
                if teach:
                    taught_at = len(lines)
                    self.ok(b"Rs" + struct.pack(">H", 20) + b"I" + struct.pack(">I", 1 << TEACH_BIT))
                self.ok(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > len(lines), "inspection sent nothing")
                lines = reader.strings().decode().split("\n")[:-1]
                if teach:
                    self.ok(b"Rs" + struct.pack(">H", 20) + b"I" + struct.pack(">I", 0))
        finally:
            self.c.call(b"Y-")
            reader.close()
        self.assertIsNotNone(taught_at, lines)
        self.assertIs(image_of(lines[taught_at]), on, lines)
        return lines, taught_at

    def test_colours_taught_from_the_first_image_pass_and_fail_parts_and_survive_a_restart(self):
        modules = {struct.unpack(">h", m[:2])[0]: m for m in self.ok(b"SM")[1:]}
        for kind, name in ((COLOR_TOOL, b"Color Tool"), (COLOR_MONITORING, b"Color Monitoring"), (FILTER, b"Filter")):
            self.assertIn(kind, modules)
            self.assertIn(name, modules[kind])

        handle, tools = self.build_product()
        lines = self.inspect(handle, len(IMAGES))
        # Whichever image the sequence plays first teaches the golden colour.
        taught = image_of(lines[0])[0]
        self.assertIn(taught, (GOLDEN, IMAGES[2][0]), "the sequence starts on a failing part")
        self.check(lines, taught)
        self.assertTrue(any(line.endswith("fail") for line in lines) and any(line.endswith("pass") for line in lines))
        params = [self.ok(b"SQ" + struct.pack(">h", tool)) for tool in tools]
        self.save_and_restart(handle)
        self.assertEqual([self.ok(b"SQ" + struct.pack(">h", tool)) for tool in tools], params)
        # Nothing is taught again: the first image is measured against the colours already held.
        self.check(self.inspect(handle, len(IMAGES)), taught)

    def test_teach_input_learns_a_further_golden_colour(self):
        handle, (monitor, _, _, _) = self.build_product()
        # Tag 1 again with the teach input on bit 8 (its third byte) and new colours added to the list.
        record = bytearray(monitoring_params())
        record[3] = TEACH_BIT
        self.ok(b"SP" + struct.pack(">h", monitor) + bytes(record))
        lines, taught_at = self.inspect_teaching_on_the_last_image(handle)
        first = image_of(lines[0])[0]
        for n, line in enumerate(lines):
            fields = dict(item.split("=", 1) for item in line.split()[:-1])
            patch = image_of(line)[0]
            with self.subTest(line=line):
                if n < taught_at:
                    # One golden colour, learned from the first image (a failed tool shows '#').
                    self.assertEqual(fields["G"], "1" if monitored_score(patch, first) <= MAX_SCORE else "#")
                    continue
                # From the taught run on, the blue part is the second golden colour.
                self.assertEqual(fields["G"], "2")
                if patch == IMAGES[3][0]:
                    self.assertEqual((fields["M"], fields["S"]), ("C2", "0"))
                elif monitored_score(patch, first) <= MAX_SCORE:
                    self.assertEqual(fields["M"], "C1")

    def test_color_tool_teach_input_relearns_from_the_teach_box(self):
        handle, (_, counter, _, _) = self.build_product()
        # Tag 1 again with the teach input on bit 8; teach mode 1 replaces the list by the new colour.
        record = bytearray(color_tool_params())
        record[11] = TEACH_BIT
        self.assertEqual(record[17], 1)
        self.ok(b"SP" + struct.pack(">h", counter) + bytes(record))
        lines, taught_at = self.inspect_teaching_on_the_last_image(handle)
        names = set()
        for n, line in enumerate(lines):
            fields = dict(item.split("=", 1) for item in line.split()[:-1])
            image = image_of(line)
            # Red is counted until the teach run, which learns blue from the last image's teach box
            # and counts blue already.
            count = image[1] if n < taught_at else BLUE_PIXELS[IMAGES.index(image)]
            with self.subTest(line=line):
                self.assertEqual(fields["C"], str(count) if count >= MIN_PIXELS else "#")
                if count >= MIN_PIXELS:
                    names.add((n >= taught_at, fields["N"]))
        self.assertEqual(sorted(names), [(False, "C1"), (True, "C2")], lines)

    def test_name_teach_inputs_take_the_matched_name(self):
        handle, (monitor, counter, _, _) = self.build_product()
        # Both tools check a name no colour has, and take the matched one on bit 8.
        monitoring = bytearray(monitoring_params()[:-2] + b'"Gold"')
        monitoring[8], monitoring[10] = 1, TEACH_BIT
        counting = bytearray(color_tool_params()[:-2] + b'"Gold"')
        counting[42], counting[44] = 1, TEACH_BIT
        self.ok(b"SP" + struct.pack(">h", monitor) + bytes(monitoring))
        self.ok(b"SP" + struct.pack(">h", counter) + bytes(counting))
        lines, taught_at = self.inspect_teaching_on_the_last_image(handle, on=IMAGES[0])
        first = image_of(lines[0])[0]
        for n, line in enumerate(lines):
            fields = dict(item.split("=", 1) for item in line.split()[:-1])
            patch, red, _ = image_of(line)
            with self.subTest(line=line):
                if n <= taught_at:
                    # No colour is named "Gold": both tools fail (the teach run compares before it
                    # takes the name).
                    self.assertEqual((fields["S"], fields["C"], line.split()[-1]), ("#", "#", "fail"))
                    continue
                monitor_passes = monitored_score(patch, first) <= MAX_SCORE
                self.assertEqual(fields["M"] if monitor_passes else fields["S"], "C1" if monitor_passes else "#")
                self.assertEqual(fields["C"], str(red) if red >= MIN_PIXELS else "#")
                self.assertEqual(line.split()[-1], "pass" if monitor_passes and red >= MIN_PIXELS else "fail")
        for tool in (monitor, counter):
            params = b"".join(self.ok(b"SQ" + struct.pack(">h", tool)))
            self.assertIn(b'"C1"', params)
            self.assertNotIn(b'"Gold"', params)

    def test_filter_gain_reference_step_teaches_on_its_input(self):
        handle, (_, _, mirror, _) = self.build_product()
        # A chain: correct by the field-of-view gain reference (taught on bit 8), then mirror.
        chain = bytes([16]) + struct.pack(">I", 2) + bytes([18, TEACH_BIT, 255, 1]) + bytes([26, 2])
        self.ok(b"SP" + struct.pack(">h", mirror) + b"\x02" + chain)
        lines, taught_at = self.inspect_teaching_on_the_last_image(handle)

        def check(lines, taught_at):
            for n, line in enumerate(lines):
                fields = dict(item.split("=", 1) for item in line.split()[:-1])
                with self.subTest(line=line):
                    # Untaught the step fails; from the teaching run on it corrects every image. The
                    # taught image corrected comes out flat (200 on the step's rows): no edge.
                    self.assertEqual(fields["F"], "#" if n < taught_at else "0")
                    if n < taught_at or image_of(line) is IMAGES[3]:
                        self.assertEqual(fields["X"], "#")

        check(lines, taught_at)
        # The taught reference is kept in the balance's file: after a restart it still applies.
        self.save_and_restart(handle)
        check(self.inspect(handle, len(IMAGES)), 0)

    def test_filter_background_step_teaches_on_its_input(self):
        handle, (_, _, mirror, _) = self.build_product()
        # A chain: subtract the field-of-view background (taught on bit 8, negatives clipped), then
        # mirror as before.
        chain = bytes([16]) + struct.pack(">I", 2) + bytes([19, 255, TEACH_BIT, 1]) + bytes([26, 2])
        self.ok(b"SP" + struct.pack(">h", mirror) + b"\x02" + chain)
        lines, taught_at = self.inspect_teaching_on_the_last_image(handle)

        def check(lines, taught_at):
            for n, line in enumerate(lines):
                with self.subTest(line=line):
                    x = line.split("X=")[1].split()[0]
                    last = line.split("C=")[1].split()[0] == "#"  # the last image counts too few reds
                    if n < taught_at or last:
                        # Nothing taught: the filter fails and the edge has no image. The taught
                        # image less itself is blank.
                        self.assertEqual(x, "#")
                    else:
                        # What is brighter than the taught image: from the taught step (530.5, mirrored)
                        # to the part's own.
                        self.assertAlmostEqual(float(x), 639 - IMAGES[3][2], delta=0.05)

        check(lines, taught_at)
        # The taught background is kept in the balance's file: after a restart it still applies.
        self.save_and_restart(handle)
        check(self.inspect(handle, len(IMAGES)), 0)


if __name__ == "__main__":
    unittest.main()
