"""The Fiducial tool through the harness on scenes rendered at 16x and box-downsampled: a bright
square's position by its extreme pixels, and a turned 60 x 20 rectangle in orientation mode against
OpenCV's minAreaRect of the same object pixels, under the identity and a scale-and-rotation
calibration (pixel frame against the scene, world frame against the scene mapped to world)."""
import math
import unittest

import cv2
import numpy as np

import toolkit

FIDUCIAL = 45
CALIBRATIONS = (toolkit.IDENTITY, toolkit.SCALE_ROTATION)
REGION = "region rect 100 60 220 60 220 180 100 180"
BRIGHT = "set 3 u16:1 u8:1"  # run length 1, bright mark


def run(scene, calibration, *lines):
    return toolkit.run_harness(["image " + scene.path, calibration.script_line(), "tool %d" % FIDUCIAL, REGION,
                                BRIGHT, *lines, "run"])[0]


def turn_difference(a, b):
    """Between two line directions: in [0, 90]."""
    d = abs(a - b) % 180.0
    return min(d, 180.0 - d)


class Position(unittest.TestCase):
    def test_square_position_is_the_middle_of_its_extremes(self):
        # Columns 130..160 and rows 90..120 are bright; halving truncates, so 130..159 gives 144.
        # (The renderer's pixel centres lie on whole coordinates.)
        for right in (161, 160):
            image = toolkit.render(320, 240,
                                   lambda x, y, r=right: (x >= 129.5) & (x < r - 0.5) & (y >= 89.5) & (y < 120.5))
            with toolkit.Scene(image) as scene:
                for cal in CALIBRATIONS:
                    with self.subTest(right=right, calibrated=not cal.identity):
                        r = run(scene, cal)
                        self.assertEqual(r.status, 0)
                        x, y = (130 + right - 1) // 2, 105
                        self.assertEqual(r.number("PositionInImage.X"), x)
                        self.assertEqual(r.number("PositionInImage.Y"), y)
                        pixel = [float(v) for v in r["@PixelFrame"].split()]
                        world = [float(v) for v in r["@WorldFrame"].split()]
                        self.assertEqual(pixel[:2], [x, y])
                        wx, wy = cal.to_world(x, y)
                        self.assertAlmostEqual(world[0], wx, places=3)
                        self.assertAlmostEqual(world[1], wy, places=3)
                        # The width of the extreme box, in world units.
                        self.assertAlmostEqual(r.number("EnclosingBox.Width"), cal.scale * (right - 1 - 130),
                                               places=3)


class Orientation(unittest.TestCase):
    def test_turned_rectangle_against_min_area_rect(self):
        for degrees in (12.0, 25.0, -40.0, 63.0):
            a = math.radians(degrees)
            c, s = math.cos(a), math.sin(a)

            def inside(x, y):
                u = (x - 160.3) * c + (y - 119.6) * s
                v = -(x - 160.3) * s + (y - 119.6) * c
                return (np.abs(u) <= 30) & (np.abs(v) <= 10)

            image = toolkit.render(320, 240, inside, dark=30, bright=220)
            grey = np.clip(np.rint(image), 0, 255).astype(np.uint8)
            with toolkit.Scene(image) as scene:
                for cal in CALIBRATIONS:
                    with self.subTest(degrees=degrees, calibrated=not cal.identity):
                        r = run(scene, cal, "set 4 u8:3 u8:1")
                        self.assertEqual(r.status, 0)
                        t = int(r["Threshold"])
                        ys, xs = np.nonzero(grey[60:181, 100:221] >= t)
                        pts = np.stack([xs + 100, ys + 60], axis=1).astype(np.float32)
                        (cx, cy), (w, h), ref = cv2.minAreaRect(pts)
                        if w < h:
                            ref += 90
                        pixel = [float(v) for v in r["@PixelFrame"].split()]
                        angle = math.degrees(math.atan2(pixel[3], pixel[2]))
                        # The fit rests on the extreme pixels and ignores pixels less than a pixel
                        # beyond their chords: about a degree from OpenCV's fit over all of them.
                        self.assertLessEqual(turn_difference(angle, ref), 1.1)
                        self.assertLessEqual(turn_difference(angle, degrees), 1.5)
                        self.assertAlmostEqual(r.number("PositionInImage.X"), cx, delta=1.0)
                        self.assertAlmostEqual(r.number("PositionInImage.Y"), cy, delta=1.0)
                        sides = sorted((r.number("EnclosingBox.Width"), r.number("EnclosingBox.Height")))
                        self.assertAlmostEqual(sides[1] / cal.scale, max(w, h), delta=1.0)
                        self.assertAlmostEqual(sides[0] / cal.scale, min(w, h), delta=1.0)
                        # World frame: the pixel direction turned by the calibration, folded into
                        # [-90, 90] degrees by angle mode 3.
                        world = [float(v) for v in r["@WorldFrame"].split()]
                        world_angle = math.degrees(math.atan2(world[3], world[2]))
                        self.assertLessEqual(abs(world_angle), 90.0 + 1e-6)
                        self.assertLessEqual(turn_difference(world_angle, cal.angle_to_world(angle)), 1e-3)


if __name__ == "__main__":
    unittest.main()
