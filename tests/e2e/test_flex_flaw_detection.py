"""Flexible flaw detection end to end: a client builds a product of two Flexible Flaw Detection
tools over the system terminal, one reporting its flaws without judging and one judging by the
default limits, and raises their teach input through the register memory's command word; the next
counted inspection learns the L-shaped plate from the first region and inspects it in the same run. The digitizer then plays the plate moved and turned, with and without dark spots: the
result strings on the data-link port carry the flaw count, the total flaw area and the match score;
good parts pass wherever the plate lies and spotted parts fail. After 'P' 'F' 'S' and a restart the
learned model judges the parts again. Re-inspecting a kept image on the background terminal, the
tool's output region is the model's region where the plate lies in that image.

Under a scaled and turned calibration a second product places a tool's regions on a first tool's
frame: the first tool finds the plate by its contours, the second takes the plate's pose from it
and judges the plate wherever it lies."""
import math
import os
import struct
import unittest

import numpy as np
from PIL import Image

from emulator_harness import EmulatorHome, greeted_client, handle_bytes, write_sequence_profile
from image_records import decode_image, next_rendered_images
from test_background import Monitor
from test_color_tools import corners_of, region_record, shape
from test_compute_tools import ANGLE_DEGREES, HEIGHT as CAL_HEIGHT, OFFSET, SCALE, WIDTH as CAL_WIDTH
from test_compute_tools import scaled_transform_record
from test_result_strings import ALWAYS, ON_FAIL, ON_PASS, DataLinkReader, string_record
from tool_terminal import ToolTerminalMixin

MODEL = "ZOR_Q16"  # a grey imager, 640 x 480
FLEX_FLAW = 26
WIDTH, HEIGHT = 640, 480
MODEL_REGION = (200, 120, 440, 360)
SEARCH_REGION = (10, 10, 629, 469)
TEACH_BIT = 8


def inside(x, y):
    """The plate in its own frame: a square of 100 with a corner cut off and a round hole."""
    plate = (np.abs(x) <= 50) & (np.abs(y) <= 50) & ~((x > 10) & (y > -10))
    return plate & ((x + 20) ** 2 + (y + 20) ** 2 > 15 ** 2)


def render(cx, cy, angle, spots=()):
    """The plate scaled by 1.5, centred at (cx, cy) and turned by angle degrees, 4 x 4 supersampled;
    spots are dark squares given in the plate's own frame (centre x, y and side, in plate units)."""
    s = 4
    yy, xx = np.mgrid[0:HEIGHT * s, 0:WIDTH * s].astype(float)
    px, py = (xx + 0.5) / s - cx, (yy + 0.5) / s - cy
    a = np.radians(angle)
    u, v = (np.cos(a) * px + np.sin(a) * py) / 1.5, (-np.sin(a) * px + np.cos(a) * py) / 1.5
    image = np.where(inside(u, v), 190.0, 40.0)
    for sx, sy, side in spots:
        image[(np.abs(u - sx) <= side / 2) & (np.abs(v - sy) <= side / 2)] = 0.0
    image = image.reshape(HEIGHT, s, WIDTH, s).mean(axis=(1, 3))
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


POSES = ((320, 240, 0), (338, 228, 8), (338, 228, 8), (305, 250, -6))
SPOTS = ((), (), ((-35, 30, 10),), ((-30, 35, 8), (0, -40, 8)))
IMAGES = tuple(render(*pose, spots=spots) for pose, spots in zip(POSES, SPOTS))


def spot_area(n):
    """Pixels the spots darken clearly against the same plate without them."""
    clean = render(*POSES[n]).astype(int)
    return int(np.count_nonzero(clean - IMAGES[n].astype(int) > 25))


class FlexFlawHome(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-flexflaw-", args=("Model=" + MODEL,))
        folder = os.path.join(self.home, "parts")
        os.makedirs(folder)
        for n, image in enumerate(IMAGES, 1):
            Image.fromarray(image, mode="L").save(os.path.join(folder, "Image%03d.png" % n))
        write_sequence_profile(self.home, folder, len(IMAGES), "png")


class FlexFlawDetectionTest(ToolTerminalMixin, unittest.TestCase):
    def setUp(self):
        self.env = FlexFlawHome()
        self.addCleanup(self.env.remove)
        self.env.start()
        self.c = greeted_client(self)

    def ok(self, payload):
        replies, status = self.c.call(payload)
        self.assertEqual(status, 0, payload)
        return replies

    def teach_input(self, on):
        answer = self.c.request(b"Rs" + struct.pack(">H", 20) + b"I" + struct.pack(">I", (1 << TEACH_BIT) if on else 0))
        self.assertTrue(answer.endswith(b"?"), answer)

    def add_tool(self, name):
        reply = self.ok(b"SA" + struct.pack(">h", FLEX_FLAW) + name + b"\r")[0]
        tool = struct.unpack(">h", reply[:2])[0]
        region = region_record(corners_of(MODEL_REGION), corners_of(SEARCH_REGION))
        # Tag 1: both kinds of flaw, the teach input on its bit.
        self.ok(b"SP" + struct.pack(">h", tool) + region + b"\x01" + struct.pack(">Bb", 2, TEACH_BIT))
        return tool

    def build_product(self):
        handle = struct.unpack(">h", self.ok(b"PA" + b"Flaws\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        counter, judge = self.add_tool(b"Counter"), self.add_tool(b"Judge")
        # Each tool's flaw record (tag 30) as the tool sends it goes back as the client's settings:
        # the judge's as it is, the counter's with the count and area checks (the record's 11th and
        # 10th bytes from the end) cleared, so that it reports flaws without judging.
        for tool, judging in ((counter, False), (judge, True)):
            replies = self.ok(b"SQ" + struct.pack(">h", tool))
            record = bytearray([r for r in replies if r[:1] == b"\x1e" and len(r) > 20][-1])
            if not judging:
                record[-11] = record[-10] = 0
            self.ok(b"SP" + struct.pack(">h", tool) + bytes(record))
        tool = counter
        fmt = "N=%%i<%d.DefectCount> A=%%i<%d.TotalDefectArea> S=%%i<%d.MatchScore> J=%%i<%d.DefectCount>" % (
            tool, tool, tool, judge)
        for text, condition in ((fmt, ALWAYS), (" pass", ON_PASS), (" fail", ON_FAIL), ("\n", ALWAYS)):
            string_id = struct.unpack(">H", self.ok(b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
            self.ok(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" +
                    string_record(string_id, text, condition))
        return handle, (counter, judge)

    def inspect(self, handle, count, teach=False):
        reader = DataLinkReader()
        try:
            self.ok(b"Yp-")
            self.ok(b"PI" + handle_bytes(handle))
            self.ok(b"Y+")
            for n in range(count):
                if teach and n == 0:
                    self.teach_input(True)
                self.ok(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
                if teach and n == 0:
                    self.teach_input(False)
            lines = reader.strings().decode().splitlines()
            self.assertEqual(len(lines), count, lines)
            return lines
        finally:
            self.c.call(b"Y-")
            reader.close()

    def settled_params(self, tools):
        """Each tool's records; asked twice, so that the model upload that a first request or a
        changed model adds is left out."""
        for tool in tools:
            self.ok(b"SQ" + struct.pack(">h", tool))
        return [self.ok(b"SQ" + struct.pack(">h", tool)) for tool in tools]

    def judge(self, lines):
        """The image each line came from: the sequence plays in order from wherever it stands, and
        exactly one start makes every good part pass without flaws and every spotted part fail."""
        fits = []
        for start in range(len(IMAGES)):
            verdicts = []
            for n, line in enumerate(lines):
                image = (start + n) % len(IMAGES)
                fields = dict(f.split("=") for f in line.split()[:4])
                if not SPOTS[image]:
                    verdicts.append(line.endswith(" pass") and fields["N"] == "0" and fields["J"] == "0")
                    continue
                # Both kinds of check see each spot: its pixels differ from the model image, and its
                # edge is a contour the model lacks. The total covers at least the darkened pixels
                # and at most twice them; the judge fails.
                area = spot_area(image)
                verdicts.append(line.endswith(" fail") and fields["J"] == "#" and
                                fields["N"] == str(2 * len(SPOTS[image])) and area <= int(fields["A"]) <= 2 * area)
            if all(verdicts):
                fits.append(start)
        self.assertEqual(len(fits), 1, lines)
        return fits[0]

    def test_taught_plate_is_found_anywhere_and_spotted_plates_fail_also_after_a_restart(self):
        modules = {struct.unpack(">h", m[:2])[0]: m for m in self.ok(b"SM")[1:]}
        self.assertIn(FLEX_FLAW, modules)
        self.assertIn(b"Flexible Flaw Detection", modules[FLEX_FLAW])
        handle, tools = self.build_product()
        # Without a model a counted run fails; the teach input trains on the next one.
        lines = self.inspect(handle, 1 + 2 * len(IMAGES), teach=True)
        taught = lines[0]
        self.assertTrue(taught.endswith(" pass"), lines)
        self.judge(lines[1:])
        params = self.settled_params(tools)
        self.save_and_restart(handle)
        self.assertEqual(self.settled_params(tools), params)
        self.judge(self.inspect(handle, len(IMAGES)))

    def test_model_view_shows_the_live_edges_and_the_selected_model_contours(self):
        handle, (tool, _) = self.build_product()
        self.inspect(handle, 2, teach=True)
        newest = struct.unpack(">I", self.ok(b"IQ")[1][:4])[0]
        # A monitor that renders the newest kept image on request, each tool marking in detail.
        m = Monitor(self)
        self.assertEqual(m.call(b"BP" + struct.pack(">h", handle))[0], 0)
        self.assertEqual(m.call(b"BY" + struct.pack(">h", -4))[0], 0)
        self.assertEqual(m.call(b"Bt\x01")[0], 0)
        self.assertEqual(m.call(b"BAI" + struct.pack(">4hBBB", 0, 0, WIDTH - 1, HEIGHT - 1, 0, 0, 1))[0], 0)

        def shown():
            """The label and grey values of the re-inspected image as the display shows it."""
            self.assertEqual(m.call(b"BI" + struct.pack(">i", newest))[0], 0)
            _, images = next_rendered_images(m)
            grey = [i for i in images if decode_image(i)[0]["plane"] == 4][0]
            header, _, values, _ = decode_image(grey)
            x0, y0, x1, y1 = header["window"]
            return grey[2][5:].rstrip(b"\0"), np.array(values, dtype=np.uint8).reshape(y1 - y0 + 1, x1 - x0 + 1)

        camera_label, camera = shown()
        self.assertNotIn(camera_label, (b"EdgeImage", b"ModelEdgeImage"))
        # The flaw record's display selection (its 7th to 10th bytes) 4: the run's edge image.
        record = bytearray([r for r in self.ok(b"SQ" + struct.pack(">h", tool)) if r[:1] == b"\x1e" and len(r) > 20][-1])
        record[7:11] = struct.pack(">i", 4)
        self.ok(b"SP" + struct.pack(">h", tool) + bytes(record))
        label, edges = shown()
        self.assertEqual(label, b"EdgeImage")
        self.assertFalse(np.array_equal(edges, camera))
        # A contour selection shows the model's contours instead, once the client has chosen some.
        self.ok(b"SP" + struct.pack(">h", tool) + b"\x12" + struct.pack(">i", 1) + b"\x01")
        label, model = shown()
        self.assertEqual(label, b"ModelEdgeImage")
        self.assertFalse(np.array_equal(model, edges))
        # Selection withdrawn and the view back at the camera image.
        record[7:11] = struct.pack(">i", 0)
        self.ok(b"SP" + struct.pack(">h", tool) + bytes(record) + b"\x13")
        self.assertNotIn(shown()[0], (b"EdgeImage", b"ModelEdgeImage"))

    def test_reinspection_puts_the_model_region_where_the_part_lies(self):
        handle, (tool, _) = self.build_product()
        lines = self.inspect(handle, 1 + len(IMAGES), teach=True)
        # The model region was drawn on the plate where the teaching run found it.
        taught = POSES[(self.judge(lines[1:]) - 1) % len(IMAGES)]
        kept = [struct.unpack(">I", r[:4])[0] for r in self.ok(b"IQ")[1:]]
        # A monitor that re-inspects kept images on request and sends the tool's output shapes
        # (record 21) with each.
        m = Monitor(self)
        self.assertEqual(m.call(b"BP" + struct.pack(">h", handle))[0], 0)
        self.assertEqual(m.call(b"BAH" + struct.pack(">hhb", handle, tool, 2))[0], 0)
        self.assertEqual(m.call(b"Bt\x01")[0], 0)
        self.assertEqual(m.call(b"BAI" + struct.pack(">4hBBB", 0, 0, WIDTH - 1, HEIGHT - 1, 0, 0, 1))[0], 0)
        seen = set()
        for image_id in kept:
            self.assertEqual(m.call(b"BI" + struct.pack(">i", image_id))[0], 0)
            results = []
            _, images = next_rendered_images(m, results)
            header, _, values, _ = decode_image([i for i in images if decode_image(i)[0]["plane"] == 4][0])
            self.assertEqual(header["window"], (0, 0, WIDTH - 1, HEIGHT - 1))
            shown = np.array(values, dtype=np.uint8).reshape(HEIGHT, WIDTH)
            # Which of the played images this is, by its pixels at the depth they are sent in.
            mask = (0xFF << (8 - header["depth"])) & 0xFF
            matches = [n for n, image in enumerate(IMAGES) if np.array_equal(image & mask, shown)]
            self.assertEqual(len(matches), 1, image_id)
            cx, cy, turn = POSES[matches[0]]
            shapes = [r for r in results if r[1] == 21 and struct.unpack(">hh", r[2:6]) == (handle, tool)]
            self.assertEqual(len(shapes), 1, results)
            # Product, tool and output number, a frame flag with the pixel and world frames when
            # set, a third pose, the region kind, then the region's shape: its type and points.
            r = shapes[0]
            at = 11 + (64 if r[10] else 0) + 32
            self.assertEqual(r[at + 4], 7)  # a rectangle
            corners = np.array(struct.unpack(">8d", r[at + 5:at + 69])).reshape(4, 2)
            # The model region, drawn on the taught plate, carried by the plate's move and turn
            # since: its centre and its sides follow the plate.
            a = math.radians(turn - taught[2])
            rot = np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])
            expected = (np.array(corners_of(MODEL_REGION), dtype=float) - taught[:2]) @ rot.T + (cx, cy)
            why = (taught, POSES[matches[0]], corners)
            self.assertLess(np.hypot(*(corners.mean(axis=0) - expected.mean(axis=0))), 1.5, why)
            side = corners[1] - corners[0]
            self.assertLess(abs(math.degrees(math.atan2(side[1], side[0])) - (turn - taught[2])), 1.0, why)
            self.assertLess(np.abs(corners - expected).max(), 3.0, why)
            seen.add(POSES[matches[0]])
        # A kept image shows the plate moved and turned from where it was taught.
        self.assertTrue(any(turn != taught[2] for _, _, turn in seen), (taught, seen))


# The calibrated product's images: the plate where both tools learn it (three times over, so that the
# second tool learns it there too after the first's teaching run), then moved and turned, clean and
# spotted.
REF_POSES = ((320, 240, 0),) * 3 + ((338, 228, 8), (338, 228, 8), (305, 250, -6), (305, 250, -6))
REF_SPOTS = ((), (), (), (), ((-35, 30, 10),), (), ((-30, 35, 8), (0, -40, 8)))
REF_IMAGES = tuple(render(*pose, spots=spots) for pose, spots in zip(REF_POSES, REF_SPOTS))


def world_pose(x, y, angle):
    """A pixel frame (origin, direction angle in degrees) in the calibration's world: world =
    R(angle) scale (x - cx, cy - y) + offset, so a pixel direction (dx, dy) is R(angle) (dx, -dy)."""
    a = math.radians(ANGLE_DEGREES)
    u, v = SCALE * (x - CAL_WIDTH / 2), SCALE * (CAL_HEIGHT / 2 - y)
    wx, wy = math.cos(a) * u - math.sin(a) * v + OFFSET[0], math.sin(a) * u + math.cos(a) * v + OFFSET[1]
    t = math.radians(angle)
    dx, dy = math.cos(t), -math.sin(t)
    return wx, wy, math.cos(a) * dx - math.sin(a) * dy, math.sin(a) * dx + math.cos(a) * dy


def following_region(transform, reference, taught, model, search):
    """Tag 0 placed on a reference's frame: taught is the reference's world pose when the corners
    were drawn; the regions turn with the reference (second flag byte)."""
    d = lambda *v: b"".join(struct.pack(">d", x) for x in v)
    return (b"\x00" + b"\x07" + b"\x01" + struct.pack(">h", transform) + d(0.0) + d(0, 0, 1, 0) +
            shape(model) + struct.pack(">h", reference) + d(*taught) + b"\x00\x01\x00" + b"\x00" + d(1.0) +
            d(10.0) + struct.pack(">i", 0) + shape(model) + b"\x07" + shape(search))


class FlexFlawReferenceHome(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-flexref-", args=("Model=" + MODEL,))
        folder = os.path.join(self.home, "parts")
        os.makedirs(folder)
        for n, image in enumerate(REF_IMAGES, 1):
            Image.fromarray(image, mode="L").save(os.path.join(folder, "Image%03d.png" % n))
        write_sequence_profile(self.home, folder, len(REF_IMAGES), "png")


class FlexFlawFollowsReferenceTest(unittest.TestCase):
    def setUp(self):
        self.env = FlexFlawReferenceHome()
        self.addCleanup(self.env.remove)
        self.env.start()
        self.c = greeted_client(self)
        self.addCleanup(lambda: self.c.call(b"Y-"))

    ok = FlexFlawDetectionTest.ok

    def flaw_tool(self, name, records):
        tool = struct.unpack(">h", self.ok(b"SA" + struct.pack(">h", FLEX_FLAW) + name + b"\r")[0][:2])[0]
        self.ok(b"SP" + struct.pack(">h", tool) + records(tool))
        return tool

    def add_string(self, handle, text, condition):
        string_id = struct.unpack(">H", self.ok(b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
        self.ok(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" +
                string_record(string_id, text, condition))

    def trigger(self, reader, lines, teach_bit=None):
        """One inspection, raising the teach input on teach_bit for it; its result lines, joined."""
        n = reader.strings().count(b"\n")
        if teach_bit is not None:
            self.ok(b"Rs" + struct.pack(">H", 20) + b"I" + struct.pack(">I", 1 << teach_bit))
        self.ok(b"YI")
        reader.wait_for(lambda: reader.strings().count(b"\n") >= n + lines, "inspection sent nothing")
        if teach_bit is not None:
            self.ok(b"Rs" + struct.pack(">H", 20) + b"I" + struct.pack(">I", 0))
        return " ".join(reader.strings().decode().splitlines()[n:n + lines])

    def test_regions_and_model_follow_the_reference_under_a_scaled_turned_calibration(self):
        transform = struct.unpack(">h", self.ok(b"YU" + struct.pack(">h", 4))[0][:2])[0]
        self.ok(b"YU" + struct.pack(">hh", 8, transform) + scaled_transform_record())
        handle = struct.unpack(">h", self.ok(b"PA" + b"Follow\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        self.ok(b"PP" + handle_bytes(handle) + b"T" + struct.pack(">h", transform) + b"\r")
        finder = self.flaw_tool(b"Finder", lambda tool: region_record(corners_of(MODEL_REGION),
                                                                      corners_of(SEARCH_REGION)) +
                                b"\x01" + struct.pack(">Bb", 2, TEACH_BIT))
        # The finder reports without judging: its count and area checks off (tag 30, as sent).
        replies = self.ok(b"SQ" + struct.pack(">h", finder))
        record = bytearray([r for r in replies if r[:1] == b"\x1e" and len(r) > 20][-1])
        record[-11] = record[-10] = 0
        self.ok(b"SP" + struct.pack(">h", finder) + bytes(record))
        frame = "%%f1.3<%d.Frame.X> %%f1.3<%d.Frame.Y> %%f1.3<%d.Frame.Angle>" % (finder, finder, finder)
        self.add_string(handle, frame, ALWAYS)
        self.add_string(handle, "\n", ALWAYS)

        reader = DataLinkReader()
        try:
            self.ok(b"Yp-")
            self.ok(b"PI" + handle_bytes(handle))
            self.ok(b"Y+")
            # The first image teaches the finder; its frame is where the plate lies.
            x, y, angle = (float(v) for v in self.trigger(reader, 1, TEACH_BIT).split())
            self.ok(b"Y-")
            # The judge's regions drawn on that image, placed on the finder's frame; it takes the
            # plate's pose from the finder instead of searching (tag 2, first byte 0).
            judge = self.flaw_tool(b"Judge", lambda tool: following_region(
                transform, finder, world_pose(x, y, angle), corners_of(MODEL_REGION), corners_of(SEARCH_REGION)) +
                b"\x01" + struct.pack(">Bb", 2, TEACH_BIT + 1))
            locate = bytearray([r for r in self.ok(b"SQ" + struct.pack(">h", judge)) if r[:1] == b"\x02" and len(r) == 12][-1])
            locate[1] = 0
            self.ok(b"SP" + struct.pack(">h", judge) + bytes(locate))
            self.add_string(handle, " N=%%i<%d.DefectCount>" % judge, ALWAYS)
            for text, condition in ((" pass", ON_PASS), (" fail", ON_FAIL)):
                self.add_string(handle, text, condition)
            self.add_string(handle, "\n", ALWAYS)
            self.ok(b"Y+")
            # The same plate again teaches the judge where the finder stands; then the others.
            lines = [self.trigger(reader, 2, TEACH_BIT + 1)]
            lines += [self.trigger(reader, 2) for _ in range(2 * len(REF_IMAGES) - 2)]
        finally:
            self.c.call(b"Y-")
            reader.close()
        # The judge learned the plate where the finder learned it.
        taught = lines[0].split()
        self.assertLess(math.hypot(float(taught[0]) - x, float(taught[1]) - y), 0.5, lines)
        self.assertTrue(lines[0].endswith(" pass"), lines)

        def fits(line, image):
            fields = line.split()
            px, py, pangle = (float(v) for v in fields[:3])
            # The finder follows the plate: its frame moves and turns with it.
            cx, cy, turn = REF_POSES[image]
            a = math.radians(turn)
            ex = cx + math.cos(a) * (x - 320) - math.sin(a) * (y - 240)
            ey = cy + math.sin(a) * (x - 320) + math.cos(a) * (y - 240)
            if math.hypot(px - ex, py - ey) > 1.5 or abs((pangle - angle - turn + 180) % 360 - 180) > 1.5:
                return False
            # The judge passes every clean plate without flaws and fails every spotted one.
            return line.endswith(" fail") if REF_SPOTS[image] else fields[3:] == ["N=0", "pass"]

        # The sequence plays in order from wherever it stands: exactly one start fits every line.
        starts = [s for s in range(len(REF_IMAGES))
                  if all(fits(line, (s + n) % len(REF_IMAGES)) for n, line in enumerate(lines[1:]))]
        self.assertEqual(len(starts), 1, lines)

if __name__ == "__main__":
    unittest.main()
