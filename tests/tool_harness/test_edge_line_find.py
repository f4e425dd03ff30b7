"""The edge line tools measured on scenes rendered at 16x and box-downsampled: a tilted step, a disc
through an arc band, a bar under the caliper, edges at known distances, contrast limits. Every case
runs under the identity and under a scale-and-rotation calibration and checks the pixel frame
against the scene's truth and the world values against that truth mapped through the calibration."""
import math
import unittest

import numpy as np

import toolkit

EDGE_LINE_FIND, EDGE_LINE_CALIPER, EDGE_QLINE_FIND = 43, 64, 46
CALIBRATIONS = (toolkit.IDENTITY, toolkit.SCALE_ROTATION)
# Threshold selection: the gradient profile (bit 0x20) with a fixed level of 20 percent.
GRADIENT = "set 251 u8:32 i16:2000"
RECT = "region rect 50 50 150 50 150 150 50 150"  # spokes run along x, the near side is x = 50


# Edge width 5: gradients by centred differences over three samples, whose peaks interpolate without
# the bias of the two-sample difference on box-sampled steps.
def scan_record(width=5, polarity=0, selection=0, tolerance=-500, iterations=0):
    return "set 2 u16:%d u8:%d u8:%d i32:%d i32:%d u8:0 i32:2 i32:2" % (width, polarity, selection, tolerance,
                                                                      iterations)


def frame(results, name="Frame"):
    return [float(v) for v in results[name].split()]


def angle_of(dx, dy):
    return math.degrees(math.atan2(dy, dx))


def angle_difference(a, b):
    return (a - b + 180.0) % 360.0 - 180.0


def line_angle_difference(a, b):
    """Between two line directions, which have no sense: in [-90, 90)."""
    return (a - b + 90.0) % 180.0 - 90.0


def run(scene, calibration, *lines):
    return toolkit.run_harness(["image " + scene.path, calibration.script_line(), *lines, "run"])[0]


class StepLine(unittest.TestCase):
    """A step between columns 100 and 101, tilted about (100.5, 100)."""

    def test_line_through_a_tilted_step(self):
        for tilt in (0.0, 2.5, 6.0, 10.0):
            slope = math.tan(math.radians(tilt))
            image = toolkit.render(240, 200, lambda x, y, s=slope: x >= 100.5 + (y - 100) * s)
            with toolkit.Scene(image) as scene:
                for cal in CALIBRATIONS:
                    with self.subTest(tilt=tilt, calibrated=not cal.identity):
                        r = run(scene, cal, "tool %d" % EDGE_LINE_FIND, RECT, "spokes 10 1", GRADIENT,
                                scan_record())
                        self.assertEqual(r.status, 0)
                        self.assertEqual(int(r["NumEdgePoints"]), 11)
                        ox, oy, dx, dy = frame(r)
                        # The pixel frame lies on the step: where it crosses y = 100, and its slope.
                        self.assertAlmostEqual(ox + (100 - oy) * dx / dy, 100.5, delta=0.05)
                        self.assertAlmostEqual(line_angle_difference(angle_of(dx, dy), 90 - tilt), 0, delta=0.1)
                        # It crosses the first spoke (y = 50); the distance from corner 0 is in world units.
                        self.assertAlmostEqual(oy, 50.0, delta=0.01)
                        truth_x = 100.5 - 50 * slope
                        self.assertAlmostEqual(ox, truth_x, delta=0.06)
                        self.assertAlmostEqual(r.number("Distance"), (truth_x - 50) * cal.scale,
                                               delta=0.06 * cal.scale)
                        self.assertAlmostEqual(r.number("RelativeAngle"), 90 + tilt, delta=0.1)
                        # The base derives the world frame from the pixel frame.
                        wx, wy, wdx, wdy = frame(r, "@WorldFrame")
                        ex, ey = cal.to_world(ox, oy)
                        self.assertAlmostEqual(wx, ex, delta=1e-3)
                        self.assertAlmostEqual(wy, ey, delta=1e-3)
                        self.assertAlmostEqual(angle_difference(angle_of(wdx, wdy),
                                                                cal.angle_to_world(angle_of(dx, dy))), 0, delta=0.01)
                        # Edge points: world values are the pixel ones through the calibration.
                        pixels = r.points("EdgePointsInImage.X", "EdgePointsInImage.Y")
                        world = r.points("EdgePoints.X", "EdgePoints.Y")
                        self.assertEqual(len(pixels), 11)
                        for (px, py), (wx, wy) in zip(pixels, world):
                            self.assertAlmostEqual(px, 100.5 + (py - 100) * slope, delta=0.2)
                            ex, ey = cal.to_world(px, py)
                            self.assertAlmostEqual(wx, ex, delta=1e-3)
                            self.assertAlmostEqual(wy, ey, delta=1e-3)

    def test_qline_find_measures_the_same_line_and_refuses_an_arc_band(self):
        image = toolkit.render(240, 200, lambda x, y: x >= 100.5 + (y - 100) * math.tan(math.radians(4)))
        with toolkit.Scene(image) as scene:
            for cal in CALIBRATIONS:
                find = run(scene, cal, "tool %d" % EDGE_LINE_FIND, RECT, "spokes 10 1", GRADIENT, scan_record())
                qline = run(scene, cal, "tool %d" % EDGE_QLINE_FIND, RECT, "spokes 10 1", GRADIENT, scan_record())
                self.assertEqual(qline.status, 0)
                for name in ("Frame", "RelativeAngle", "Straightness", "EdgePoints.X", "NumEdgePoints"):
                    self.assertEqual(qline[name], find[name], name)
                # Its result list never changes and has no Distance.
                self.assertNotIn("Distance", qline)
                band = run(scene, cal, "tool %d" % EDGE_QLINE_FIND, "region arcband 100 100 10 40 0 0 1",
                           "spokes 10 1", GRADIENT)
                self.assertEqual(band.status, -78)


class DiscCircle(unittest.TestCase):
    """An anti-aliased disc of radius 50 at (320.3, 240.7), found through an arc band."""

    CX, CY, R = 320.3, 240.7, 50.0

    def test_circle_fit_radius_and_centre(self):
        image = toolkit.render(640, 480, lambda x, y: (x - self.CX) ** 2 + (y - self.CY) ** 2 <= self.R ** 2)
        with toolkit.Scene(image) as scene:
            for cal in CALIBRATIONS:
                with self.subTest(calibrated=not cal.identity):
                    r = run(scene, cal, "tool %d" % EDGE_LINE_FIND, "region arcband 320 240 30 70 0 0 1",
                            "spokes 10 1", GRADIENT, scan_record())
                    self.assertEqual(r.status, 0)
                    self.assertAlmostEqual(r.number("Radius"), self.R * cal.scale, delta=0.15 * cal.scale)
                    ox, oy, _, _ = frame(r)
                    self.assertAlmostEqual(ox, self.CX, delta=0.15)
                    self.assertAlmostEqual(oy, self.CY, delta=0.15)
                    wx, wy, _, _ = frame(r, "@WorldFrame")
                    ex, ey = cal.to_world(self.CX, self.CY)
                    self.assertAlmostEqual(wx, ex, delta=0.15 * cal.scale)
                    self.assertAlmostEqual(wy, ey, delta=0.15 * cal.scale)
                    # Every edge lies on the disc's rim.
                    for px, py in r.points("EdgePointsInImage.X", "EdgePointsInImage.Y"):
                        self.assertAlmostEqual(math.hypot(px - self.CX, py - self.CY), self.R, delta=0.3)
                    self.assertLessEqual(r.number("MinRadius"), r.number("Radius"))
                    self.assertGreaterEqual(r.number("MaxRadius"), r.number("Radius"))
                    self.assertAlmostEqual(r.number("Roundness"), r.number("MaxRadius") - r.number("MinRadius"),
                                           delta=1e-4)

    def test_radius_limits_decide_pass_and_fail(self):
        image = toolkit.render(640, 480, lambda x, y: (x - self.CX) ** 2 + (y - self.CY) ** 2 <= self.R ** 2)
        with toolkit.Scene(image) as scene:
            for low, high, status in ((49.5, 50.5, 0), (50.5, -1, -2), (-1, 49.5, -3)):
                r = run(scene, toolkit.IDENTITY, "tool %d" % EDGE_LINE_FIND, "region arcband 320 240 30 70 0 0 1",
                        "spokes 10 1", GRADIENT, scan_record(),
                        "set 7 i32:0 f64:%r f64:%r f64:-1 f64:-1 f64:-1" % (low, high))
                self.assertEqual(r.status, status, (low, high))


class BarCaliper(unittest.TestCase):
    """A bright bar 40 pixels wide from x = 80.25 to 120.25 under the caliper."""

    def test_width_of_a_bar(self):
        image = toolkit.render(240, 200, lambda x, y: (x >= 80.25) & (x < 120.25))
        with toolkit.Scene(image) as scene:
            for cal in CALIBRATIONS:
                for mode, name in ((0, "Width"), (1, "MinThickness"), (2, "MaxThickness"), (3, "MedianThickness"),
                                   (5, "AverageThickness")):
                    with self.subTest(mode=mode, calibrated=not cal.identity):
                        r = run(scene, cal, "tool %d" % EDGE_LINE_CALIPER, RECT, "spokes 10 1", "set 1 u8:%d" % mode)
                        self.assertEqual(r.status, 0)
                        self.assertAlmostEqual(r.number(name), 40 * cal.scale, delta=0.2 * cal.scale)
                        first = r.points("EdgePointsInImage.X", "EdgePointsInImage.Y")
                        second = r.points("EdgePoints2InImage.X", "EdgePoints2InImage.Y")
                        self.assertEqual(len(first), 11)
                        self.assertEqual(len(second), 11)
                        for (x1, _), (x2, _) in zip(first, second):
                            self.assertAlmostEqual(x1, 80.25, delta=0.2)
                            self.assertAlmostEqual(x2, 120.25, delta=0.2)
                        if mode == 0:
                            # The frame runs along the bar's centre line.
                            ox, oy, dx, dy = frame(r)
                            self.assertAlmostEqual(ox, 100.25, delta=0.2)
                            self.assertAlmostEqual(abs(dx), 0.0, delta=1e-3)

    def test_all_edges_only_in_the_fit_modes(self):
        image = toolkit.render(240, 200, lambda x, y: (x >= 80.25) & (x < 120.25))
        with toolkit.Scene(image) as scene:
            r = run(scene, toolkit.IDENTITY, "tool %d" % EDGE_LINE_CALIPER, RECT, "spokes 10 1", "set 1 u8:2",
                    scan_record(selection=2))
            self.assertEqual(r.status, -78)
            r = run(scene, toolkit.IDENTITY, "tool %d" % EDGE_LINE_CALIPER, RECT, "spokes 10 1", "set 1 u8:0",
                    scan_record(selection=2))
            self.assertEqual(r.status, 0)
            self.assertAlmostEqual(r.number("Width"), 40, delta=0.2)


class EdgeDistances(unittest.TestCase):
    """Five spokes cross a staircase edge at known distances from the near side."""

    # Spokes at y = 50 + j * 40 / 5 for j = 0..4 over a near side of 40 pixels (density 10).
    STEPS = (4.5, 1.5, 3.5, 5.5, 2.5)

    def edge_x(self, y):
        band = np.clip(((y - 46) // 8).astype(int), 0, 4)
        return 60 + np.take(self.STEPS, band)

    def test_minimum_maximum_and_median_edge(self):
        image = toolkit.render(120, 110, lambda x, y: x >= self.edge_x(y))
        truth = [60 + s - 50 for s in self.STEPS]
        with toolkit.Scene(image) as scene:
            for cal in CALIBRATIONS:
                for mode, expected, index in ((1, min(truth), int(np.argmin(truth))),
                                              (2, max(truth), int(np.argmax(truth))),
                                              (3, sorted(truth)[2], truth.index(sorted(truth)[2]))):
                    with self.subTest(mode=mode, calibrated=not cal.identity):
                        r = run(scene, cal, "tool %d" % EDGE_LINE_FIND, "region rect 50 50 100 50 100 90 50 90",
                                "spokes 10 1", GRADIENT, scan_record(), "set 1 u8:%d" % mode)
                        self.assertEqual(r.status, 0)
                        self.assertEqual(int(r["NumEdgePoints"]), 5)
                        self.assertAlmostEqual(r.number("Distance"), expected * cal.scale, delta=0.05 * cal.scale)
                        self.assertAlmostEqual(r.number("AverageDistance"), np.mean(truth) * cal.scale,
                                               delta=0.05 * cal.scale)
                        ox, oy, _, _ = frame(r)
                        self.assertAlmostEqual(ox, 50 + truth[index], delta=0.05)
                        self.assertAlmostEqual(oy, 50 + index * 8, delta=0.05)


def read_overlay(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, size, depth, pixels = data.split(b"\n", 3)
    width, height = map(int, size.split())
    return np.frombuffer(pixels, np.uint8).reshape(height, width)


class Drawing(unittest.TestCase):
    """What the tools draw into the overlay: the fitted shape in yellow (6), the edges used in green
    (4) and a red (2) cross at the frame's origin; image pixels stay at grey levels 8 and above."""

    YELLOW, RED, GREEN = 6, 2, 4

    def overlay(self, scene, *lines):
        path = scene.path + ".pgm"
        run(scene, toolkit.SCALE_ROTATION, *lines, "overlay " + path)
        return read_overlay(path)

    def test_fitted_line_edges_and_frame_cross(self):
        slope = math.tan(math.radians(5))
        image = toolkit.render(240, 200, lambda x, y: x >= 100.5 + (y - 100) * slope)
        with toolkit.Scene(image) as scene:
            marks = self.overlay(scene, "tool %d" % EDGE_LINE_FIND, RECT, "spokes 10 1", GRADIENT, scan_record())
            ys, xs = np.nonzero(marks == self.YELLOW)
            # The line runs from the first to the last edge, about 91 rows, some under the edges and
            # the cross.
            self.assertGreater(len(ys), 70)
            self.assertLess(np.max(np.abs(xs - (100.5 + (ys - 100) * slope))), 1.0)
            ys, xs = np.nonzero(marks == self.GREEN)
            # Eleven edges; the first lies under the cross, drawn last.
            self.assertEqual(len(ys), 10)
            self.assertLess(np.max(np.abs(xs - (100.5 + (ys - 100) * slope))), 1.0)
            # The cross at the frame's origin, where the line crosses the first spoke.
            self.assertEqual(marks[50, int(round(100.5 - 50 * slope)) + 8], self.RED)
            self.assertEqual(marks[58, int(round(100.5 - 50 * slope))], self.RED)

    def test_fitted_circle(self):
        cx, cy = DiscCircle.CX, DiscCircle.CY
        image = toolkit.render(640, 480, lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= 50.0 ** 2)
        with toolkit.Scene(image) as scene:
            marks = self.overlay(scene, "tool %d" % EDGE_LINE_FIND, "region arcband 320 240 30 70 0 0 1",
                                 "spokes 10 1", GRADIENT, scan_record())
            ys, xs = np.nonzero(marks == self.YELLOW)
            radii = np.hypot(xs - cx, ys - cy)
            self.assertGreater(len(radii), 250)
            # Polygon corners are truncated to whole pixels.
            self.assertLess(np.max(np.abs(radii - 50)), 2.0)
            # The circle goes all the way round.
            angles = np.degrees(np.arctan2(ys - cy, xs - cx))
            self.assertEqual(len(np.unique((angles // 30).astype(int))), 12)


class ContrastLimit(unittest.TestCase):
    """The default contrast limit 1500: a grey range of 38 gives 1490 and fails, 39 gives 1529."""

    def test_contrast_byte_38_fails_and_39_passes(self):
        for high, status in ((138, -1), (139, 0)):
            image = toolkit.render(240, 200, lambda x, y: x >= 100.5, dark=100, bright=high)
            with toolkit.Scene(image) as scene:
                r = run(scene, toolkit.IDENTITY, "tool %d" % EDGE_LINE_FIND, RECT, "spokes 10 1", GRADIENT,
                        "set 251 u8:32 i16:400")
                self.assertEqual(r.status, status, high)
                self.assertAlmostEqual(r.number("Contrast"), (high - 100) * 100 / 255, delta=1e-6)


if __name__ == "__main__":
    unittest.main()
