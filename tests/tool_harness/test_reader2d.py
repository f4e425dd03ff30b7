"""The 2D Reader through the harness: DataMatrix symbols written by dmtx-utils, placed in scenes
(turned, mirrored, light on dark) and checked with libdmtx (pylibdmtx) first, are learned on the
first run and read on every run; the output frame sits at the symbol's solid corner under both
calibrations; named parameters by 'param' lines; runs by reader type and region kind."""
import math
import os
import subprocess
import tempfile
import unittest

import numpy as np
from PIL import Image
from pylibdmtx import pylibdmtx

from toolkit import IDENTITY, SCALE_ROTATION, Scene, run_harness

MODULE = 5  # pixels per module in the scenes


def symbol_modules(data, size="s"):
    """dmtxwrite's module matrix (1 dark), one pixel a module, margin removed."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "s.png")
        subprocess.run(["dmtxwrite", "-d", "1", "-m", "1", "-s", size, "-o", path], input=data, check=True)
        pixels = np.array(Image.open(path).convert("L"))
    return (pixels[1:-1, 1:-1] < 128).astype(np.uint8)


def scene_of(modules, degrees=0.0, mirrored=False, light_on_dark=False, width=400, height=300):
    """The symbol drawn at MODULE pixels a module, turned about the scene centre, 16x supersampled;
    with the scene, the solid corner (between the two solid sides) in pixels."""
    if mirrored:
        # Seen in a mirror and turned so that its solid sides are left and bottom again.
        modules = np.rot90(modules[:, ::-1], -1)
    rows, cols = modules.shape
    a = math.radians(degrees)
    ca, sa = math.cos(a), math.sin(a)
    cx, cy = width / 2.0, height / 2.0
    f = 16
    xs = (np.arange(width * f) + 0.5) / f - 0.5 - cx
    ys = (np.arange(height * f) + 0.5) / f - 0.5 - cy
    gx, gy = np.meshgrid(xs, ys)
    u = ca * gx + sa * gy + cols * MODULE / 2
    v = -sa * gx + ca * gy + rows * MODULE / 2
    inside = (u >= 0) & (v >= 0) & (u < cols * MODULE) & (v < rows * MODULE)
    mi = np.clip((v / MODULE).astype(int), 0, rows - 1)
    mj = np.clip((u / MODULE).astype(int), 0, cols - 1)
    dark = inside & (modules[mi, mj] == 1)
    big = np.where(dark, 40.0, 210.0)
    if light_on_dark:
        big = 250.0 - big
    img = big.reshape(height, f, width, f).mean(axis=(1, 3))
    # The solid corner: bottom-left of the symbol.
    cu, cv = -cols * MODULE / 2, rows * MODULE / 2
    corner = (cx + ca * cu - sa * cv, cy + sa * cu + ca * cv)
    return img, corner


def peer(img):
    found = pylibdmtx.decode(Image.fromarray(np.clip(np.rint(img), 0, 255).astype(np.uint8)), max_count=1,
                             timeout=5000)
    return found[0].data if found else None


class Reader2DHarnessTest(unittest.TestCase):
    def script(self, scene, *lines, calibration=IDENTITY, region="region rect 10 10 390 10 390 290 10 290"):
        return ["image " + scene.path, calibration.script_line(), "tool 41", region, *lines]

    def test_learns_then_reads_symbols_of_dmtx_utils(self):
        cases = [
            ("upright", b"Hello 123", 0.0, False, False),
            ("turned 20 degrees", b"Hello 123", 20.0, False, False),
            ("turned -35 degrees", b"LOT 0042-A", -35.0, False, False),
            ("light on dark", b"INVERSE", 10.0, False, True),
            ("mirrored", b"MIRROR", 0.0, True, False),
        ]
        for name, data, degrees, mirrored, light in cases:
            with self.subTest(name):
                img, corner = scene_of(symbol_modules(data), degrees, mirrored, light)
                if not mirrored:
                    self.assertEqual(peer(img), data, "the scene itself is not readable")
                with Scene(img) as scene:
                    learn, read = run_harness(self.script(scene, "run", "run"))
                for r in (learn, read):
                    self.assertEqual(r.status, 0)
                    self.assertEqual(r["String"], data.decode())
                    self.assertEqual(r["DecodeGrade"], "A")
                x, y = read.numbers("@PixelFrame")[:2]
                self.assertLess(math.hypot(x - corner[0], y - corner[1]), 2.0, (x, y, corner))

    def test_learns_then_reads_rectangles_when_allowed(self):
        # Learning flag 0x80 lets the learn look for rectangles; the side probes run the length of
        # the longer side and cross many module edges before the border's.
        for size, data, degrees in [("12x26", b"AB", 17.0), ("12x36", b"LONG", 10.0),
                                    ("16x36", b"HELLO", 135.0), ("12x26", b"HELLO", 90.0),
                                    ("16x48", b"RECT 16", 5.0)]:
            with self.subTest(size=size, degrees=degrees):
                modules = symbol_modules(data, size)
                self.assertEqual(modules.shape, tuple(int(n) for n in size.split("x")))
                img, corner = scene_of(modules, degrees)
                self.assertEqual(peer(img), data, "the scene itself is not readable")
                with Scene(img) as scene:
                    learn, read = run_harness(self.script(scene, "param Reader.LearnFlags=207", "timelimit 120000",
                                                              "run", "run"))
                for r in (learn, read):
                    self.assertEqual(r.status, 0)
                    self.assertEqual(r["String"], data.decode())
                x, y = read.numbers("@PixelFrame")[:2]
                self.assertLess(math.hypot(x - corner[0], y - corner[1]), 2.0, (x, y, corner))

    def test_frame_under_a_scale_and_rotation_calibration(self):
        img, corner = scene_of(symbol_modules(b"FRAME 7"), 15.0)
        with Scene(img) as scene:
            runs = run_harness(self.script(scene, "run", "run", calibration=SCALE_ROTATION))
        px, py, dx, dy = runs[1].numbers("@PixelFrame")
        wx, wy = SCALE_ROTATION.to_world(px, py)
        world = runs[1].numbers("@WorldFrame")
        self.assertAlmostEqual(world[0], wx, delta=1e-3)
        self.assertAlmostEqual(world[1], wy, delta=1e-3)
        self.assertLess(math.hypot(px - corner[0], py - corner[1]), 2.0)
        # The frame runs along the solid bottom side, turned by the symbol's 15 degrees.
        self.assertAlmostEqual(math.degrees(math.atan2(dy, dx)), 15.0, delta=1.5)

    def test_no_symbol_region_kinds_and_parameters(self):
        with Scene(np.full((300, 400), 128.0)) as scene:
            dm, ax, none = run_harness(self.script(scene, "param MatchString=LOT 7", "param DigitalRelearnBit=-1",
                                                   "run", "param ReaderType=2", "run", "param ReaderType=7", "run"))
            self.assertEqual(dm.status, -1)
            self.assertEqual(dm["String"], "")
            self.assertEqual(dm["DecodeGrade"], "F")
            self.assertEqual(dm.number("BorderIntegrity"), -1.0)
            self.assertEqual(ax.status, -1)
            self.assertNotIn("DecodeGrade", ax)
            self.assertEqual(none.status, -1)
            arc = run_harness(self.script(scene, "run", region="region arcband 200 150 20 40 0 0 1"))
            self.assertEqual(arc[0].status, -75)
            with self.assertRaises(AssertionError):
                run_harness(self.script(scene, "param Bogus=1", "run"))


if __name__ == "__main__":
    unittest.main()
