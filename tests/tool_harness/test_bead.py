"""Bead Inspection (type 71) against beads rendered at 16x and box-downsampled: straight, curved and
closed beads of known width, offset from their path, with gaps and thin or wide places. The widths,
the scan centres' offsets from the rendered centre line and the gap lengths are compared with the
rendering, under the identity and a scale-and-rotation calibration; the judgement codes and their
precedence as a table of rendered cases."""
import math
import unittest

import numpy as np

from toolkit import IDENTITY, SCALE_ROTATION, SUPERSAMPLE, Scene, run_harness

W, H = 640, 480
BEAD = 71
DARK, BRIGHT = 40, 200


def polyline_distance(x, y, points):
    """Distance from every (x, y) to the polyline."""
    best = np.full(np.shape(x), np.inf)
    for (ax, ay), (bx, by) in zip(points[:-1], points[1:]):
        vx, vy = bx - ax, by - ay
        t = np.clip(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0)
        best = np.minimum(best, np.hypot(x - ax - t * vx, y - ay - t * vy))
    return best


def arc_points(cx, cy, r, a0, a1, n):
    return [(cx + r * math.cos(math.radians(a0 + (a1 - a0) * k / (n - 1))),
             cy + r * math.sin(math.radians(a0 + (a1 - a0) * k / (n - 1)))) for k in range(n)]


def render_near(inside, distance_to_edge, dark=DARK, bright=BRIGHT):
    """As toolkit.render (16x, box-downsampled), sampling at 16x only the pixels within two pixels of
    an edge: the others lie wholly on one side, where the full rendering gives them the same value."""
    f = SUPERSAMPLE
    ys, xs = np.mgrid[0:H, 0:W].astype(float)
    out = np.where(inside(xs, ys), float(bright), float(dark))
    near = np.argwhere(distance_to_edge(xs, ys) < 2.0)
    offsets = (np.arange(f) + 0.5) / f - 0.5
    ox, oy = np.meshgrid(offsets, offsets)
    for start in range(0, len(near), 4096):
        block = near[start:start + 4096]
        gy = block[:, 0, None, None] + oy[None]
        gx = block[:, 1, None, None] + ox[None]
        values = np.where(inside(gx, gy), float(bright), float(dark)).mean(axis=(1, 2))
        out[block[:, 0], block[:, 1]] = values
    return out


def bead_image(centre_line, width, cuts=(), narrow=(), dark_bead=False):
    """A bead of the given width along the centre line; cuts are (x0, x1) bands of x where the bead is
    missing, narrow are (x0, x1, width) bands where it is thinner or wider."""
    def edge(x, y):
        d = np.abs(polyline_distance(x, y, centre_line) - width / 2.0)
        for x0, x1, w in narrow:
            d = np.minimum(d, np.where((x >= x0 - 2) & (x < x1 + 2), 0.0, np.inf))
        for x0, x1 in cuts:
            d = np.minimum(d, np.minimum(np.abs(x - x0), np.abs(x - x1)))
        return d

    def inside(x, y):
        d = polyline_distance(x, y, centre_line)
        half = np.full(np.shape(x), width / 2.0)
        for x0, x1, w in narrow:
            half = np.where((x >= x0) & (x < x1), w / 2.0, half)
        bead = d <= half
        for x0, x1 in cuts:
            bead &= ~((x >= x0) & (x < x1))
        return ~bead if dark_bead else bead
    return render_near(inside, edge)


def params_record(step=10.0, expected=15.0, polarity=1, max_offset=1000.0, min_tol=-1.0, max_tol=-1.0,
                  max_gap=-1.0, max_total=-1.0, max_fail=100, sample_width=1):
    values = ["i8:-1", "i32:%d" % sample_width, "u16:244", "f64:%r" % step, "f64:%r" % expected,
              "u8:%d" % polarity, "u16:4", "u8:15"]
    values += ["f64:%r" % v for v in (max_offset, min_tol, max_tol, max_gap, max_total)]
    values += ["i16:%d" % max_fail, "u8:0", "u8:0", "u8:0"]
    return "set 2 " + " ".join(values)


GRADIENT = "set 251 u8:32 i16:2000"  # gradient edges at a fixed strength


def run_bead(image, path, calibration=IDENTITY, lines=(), runs=1):
    with Scene(image) as scene:
        script = ["image " + scene.path, calibration.script_line(), "tool %d" % BEAD,
                  "region path " + " ".join("%r %r" % p for p in path)]
        script += list(lines) + ["run %d" % runs]
        return run_harness(script)


def centres(result):
    first = result.points("BeadInformation.FirstEdgePointInImage.X", "BeadInformation.FirstEdgePointInImage.Y")
    second = result.points("BeadInformation.SecondEdgePointInImage.X", "BeadInformation.SecondEdgePointInImage.Y")
    return [((a[0] + b[0]) / 2, (a[1] + b[1]) / 2) for a, b in zip(first, second)]


class BeadMeasurementTest(unittest.TestCase):
    """Widths and centres of scans that found the bead against the rendering."""

    SHAPES = {
        "straight": [(60.0, 120.3), (560.0, 180.7)],
        "curved": arc_points(320.0, 240.0, 160.0, 200.0, 340.0, 60),
        "closed": arc_points(320.0, 240.0, 150.0, 0.0, 360.0, 73),
    }

    def check(self, name, calibration, gradient):
        line = self.SHAPES[name]
        width = 13.0
        scale = calibration.scale
        lines = [params_record(step=8.0 * scale, expected=width * scale)]
        if gradient:
            lines.append(GRADIENT)
        result = run_bead(bead_image(line, width), line, calibration, lines)[0]
        self.assertEqual(result.status, 0, name)
        widths = result.numbers("BeadInformation.Width")
        found = [w for w in widths if w > 0]
        length = sum(math.dist(a, b) for a, b in zip(line[:-1], line[1:]))
        # Scans every 8 pixels along the whole bead, all of them on it.
        self.assertGreaterEqual(len(found), int(length / 8) - 2, (name, widths))
        self.assertEqual(len(found), len(widths), (name, widths))
        for w in found:
            if gradient:
                self.assertAlmostEqual(w / scale, width, delta=0.5, msg=(name, w))
            else:
                # Threshold transitions fall on whole samples: the first and last bright sample.
                self.assertTrue(width - 2.0 < w / scale <= width + 0.01, (name, w))
        for cx, cy in centres(result):
            d = float(polyline_distance(np.array([cx]), np.array([cy]), line)[0])
            # Whole-sample edges put a centre up to half a sample off on each side.
            self.assertLess(d, 0.5 if gradient else 1.0, (name, cx, cy))
        # World edge points are the image edge points through the calibration.
        for xy in ("FirstEdgePoint", "SecondEdgePoint"):
            image = result.points("BeadInformation.%sInImage.X" % xy, "BeadInformation.%sInImage.Y" % xy)
            world = result.points("BeadInformation.%s.X" % xy, "BeadInformation.%s.Y" % xy)
            for p, q in zip(image, world):
                ex, ey = calibration.to_world(*p)
                self.assertAlmostEqual(q[0], ex, delta=1e-3 + 1e-4 * abs(ex))
                self.assertAlmostEqual(q[1], ey, delta=1e-3 + 1e-4 * abs(ey))
        self.assertAlmostEqual(result.number("BeadStatistics.AverageWidth"), float(np.mean(found)), delta=1e-3)

    def test_widths_and_centres_follow_the_rendered_bead(self):
        for name in self.SHAPES:
            for calibration in (IDENTITY, SCALE_ROTATION):
                for gradient in (True, False):
                    with self.subTest(shape=name, scaled=not calibration.identity, gradient=gradient):
                        self.check(name, calibration, gradient)

    def test_a_dark_bead_is_found_with_the_second_polarity_only(self):
        line = self.SHAPES["straight"]
        image = bead_image(line, 13.0, dark_bead=True)
        for polarity, found in ((1, False), (2, True), (0, False)):
            with self.subTest(polarity=polarity):
                result = run_bead(image, line, lines=[params_record(step=8.0, expected=13.0, polarity=polarity),
                                                      GRADIENT])[0]
                widths = result.numbers("BeadInformation.Width")
                good = [w for w in widths if w > 0]
                if found:
                    self.assertTrue(good and all(abs(w - 13.0) < 0.5 for w in good), widths)
                else:
                    self.assertEqual(good, [], widths)

    def test_the_walk_follows_a_bead_that_leaves_its_path(self):
        # The path runs straight; the bead bends away by up to 12 pixels and comes back.
        path = [(60.0, 240.0), (580.0, 240.0)]
        bead = [(60.0, 240.0), (200.0, 240.0), (320.0, 252.0), (440.0, 240.0), (580.0, 240.0)]
        for calibration in (IDENTITY, SCALE_ROTATION):
            with self.subTest(scaled=not calibration.identity):
                s = calibration.scale
                result = run_bead(bead_image(bead, 13.0), path, calibration,
                                  [params_record(step=8.0 * s, expected=13.0 * s), GRADIENT])[0]
                points = centres(result)
                widths = result.numbers("BeadInformation.Width")
                self.assertTrue(all(w > 0 for w in widths), widths)
                for cx, cy in points:
                    self.assertLess(float(polyline_distance(np.array([cx]), np.array([cy]), bead)[0]), 0.5)
                truth = max(float(polyline_distance(np.array([cx]), np.array([cy]), path)[0]) for cx, cy in points)
                # The largest offset is in pixels whatever the calibration.
                self.assertAlmostEqual(result.number("BeadStatistics.MaxPositionOffset"), truth, delta=1e-3)
                self.assertGreater(truth, 10.0)


class BeadJudgementTest(unittest.TestCase):
    """Codes and statistics of rendered faults; the answer's precedence."""

    LINE = [(40.0, 200.0), (600.0, 200.0)]

    def judge(self, image, path=None, **limits):
        return run_bead(image, path or self.LINE, lines=[params_record(step=10.0, expected=13.0, **limits),
                                                         GRADIENT])[0]

    def test_codes_of_rendered_faults(self):
        good = bead_image(self.LINE, 13.0)
        thin = bead_image(self.LINE, 13.0, narrow=[(300, 360, 7.0)])
        wide = bead_image(self.LINE, 13.0, narrow=[(300, 360, 21.0)])
        shifted = bead_image([(40.0, 206.0), (600.0, 206.0)], 13.0)
        gap = bead_image(self.LINE, 13.0, cuts=[(300, 345)])
        gaps = bead_image(self.LINE, 13.0, cuts=[(150, 172), (300, 322), (450, 472)])
        cases = [
            ("good bead, every check on", good,
             dict(max_offset=2.0, min_tol=3.0, max_tol=3.0, max_gap=15.0, max_total=30.0, max_fail=5), 0),
            ("too narrow", thin, dict(min_tol=3.0), -3),
            ("too wide", wide, dict(max_tol=3.0), -4),
            ("off the path", shifted, dict(max_offset=4.0), -2),
            ("off the path by less than the limit", shifted, dict(max_offset=8.0), 0),
            ("one long gap", gap, dict(max_gap=20.0), -5),
            ("one long gap within the limit", gap, dict(max_gap=70.0), 0),
            ("many short gaps", gaps, dict(max_gap=40.0, max_total=50.0), -6),
            ("too many failed scans", gaps, dict(max_fail=5), -7),
            # A thin place and a gap: the gap check takes precedence over the width code.
            ("gap over width", gap, dict(min_tol=3.0, max_gap=20.0), -5),
            ("fail share over gaps", gaps, dict(max_gap=10.0, max_total=10.0, max_fail=5), -7),
            # Without the width check a gap fails only through the gap and share limits.
            ("gap without limits", gap, dict(), 0),
        ]
        for name, image, limits, code in cases:
            with self.subTest(name):
                self.assertEqual(self.judge(image, **limits).status, code)

    def test_gap_lengths_and_statistics(self):
        result = self.judge(bead_image(self.LINE, 13.0, cuts=[(300, 345)], narrow=[(450, 500, 9.0)]))
        self.assertEqual(result.status, 0)
        # A gap of 45 pixels: measured in whole scan steps of 10.
        self.assertAlmostEqual(result.number("BeadStatistics.MaxGapLength"), 45.0, delta=10.0)
        self.assertAlmostEqual(result.number("BeadStatistics.AccumulativeGapLength"),
                               result.number("BeadStatistics.MaxGapLength"), delta=1e-6)
        # A scan without bead sets the minimum width to 0; the thin place is the smallest width found.
        self.assertEqual(result.number("BeadStatistics.MinWidth"), 0.0)
        widths = result.numbers("BeadInformation.Width")
        self.assertAlmostEqual(min(w for w in widths if w > 0), 9.0, delta=0.5)
        self.assertAlmostEqual(result.number("BeadStatistics.MaxWidth"), 13.0, delta=0.5)
        failed = sum(1 for w in widths if w < 0)
        self.assertGreaterEqual(failed, 3)
        self.assertAlmostEqual(result.number("BeadStatistics.FailPercentage"), failed * 100.0 / len(widths),
                               delta=1e-3)
        self.assertEqual(int(result["NumScans"]), len(widths))

    def test_closed_path_with_a_gap_across_its_start(self):
        circle = arc_points(320.0, 240.0, 150.0, 0.0, 360.0, 73)
        # The bead is cut over x >= 455, across the path's start at (470, 240). A scan finds nothing
        # where even the bead's inner edge (radius 143.5) lies in the cut.
        image = bead_image(circle, 13.0, cuts=[(455, 640)])
        arc = 2 * math.acos((455 - 320) / 143.5) * 150.0
        result = self.judge(image, path=circle)
        widths = result.numbers("BeadInformation.Width")
        self.assertLess(widths[0], 0)
        self.assertLess(widths[-1], 0)
        # The gap at the end and the gap at the start join into one; the sum counts each once.
        self.assertAlmostEqual(result.number("BeadStatistics.MaxGapLength"), arc, delta=10.0)
        self.assertAlmostEqual(result.number("BeadStatistics.AccumulativeGapLength"), arc, delta=10.0)
        self.assertEqual(self.judge(image, path=circle, max_gap=arc - 25.0).status, -5)
        self.assertEqual(self.judge(image, path=circle, max_gap=arc + 25.0).status, 0)


class BeadTeachTest(unittest.TestCase):
    def test_relearn_takes_the_bead_centre_line_and_width(self):
        # The region path is rough; the bead lies 5 pixels off it and is 11 wide.
        path = [(60.0, 240.0), (580.0, 240.0)]
        bead = [(60.0, 245.0), (580.0, 245.0)]
        image = bead_image(bead, 11.0)
        result = run_bead(image, path, lines=[params_record(step=10.0, expected=15.0, max_offset=2.0, min_tol=1.0),
                                              GRADIENT, "run", "set 3", "run", "run"], runs=0)
        before, taught, after = result
        # Against the region path the bead lies too far off and is too thin for 15: a scan already
        # failed for its width is not judged for its offset.
        self.assertEqual(before.status, -3)
        self.assertGreater(before.number("BeadStatistics.MaxPositionOffset"), 4.5)
        # The teaching run judges against the centre line it found; later runs follow it.
        for r in (taught, after):
            self.assertEqual(r.status, 0)
            self.assertLess(r.number("BeadStatistics.MaxPositionOffset"), 0.5)
            self.assertAlmostEqual(r.number("BeadStatistics.AverageWidth"), 11.0, delta=0.5)


if __name__ == "__main__":
    unittest.main()
