"""The 2D Reader's dot codes through the harness: the selector's kind names "Snowflake" and "Ambrotex"
reach the same switch as ReaderType; symbols from the test writers (tests/e2e/dotcode_symbols.py,
self-consistency: no other generator exists) read with their text, and the Ambrotex frame sits at a
corner of the symbol with the world frame through the calibration."""
import math
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from dotcode_symbols import ambrotex_image, ambrotex_matrix, snowflake_grid, snowflake_image  # noqa: E402
from toolkit import IDENTITY, SCALE_ROTATION, Scene, run_harness  # noqa: E402

REGION = "region rect 10 10 629 10 629 469 10 469"


class DotCodeHarnessTest(unittest.TestCase):
    def script(self, scene, *lines, calibration=IDENTITY):
        return ["image " + scene.path, calibration.script_line(), "tool 41", REGION, *lines]

    def test_kind_names_switch_the_reader(self):
        sf = np.asarray(snowflake_image(snowflake_grid("KIND 1", 16, 2), degrees=12), np.float64)
        ax = np.asarray(ambrotex_image(ambrotex_matrix(b"KIND 2", 16), degrees=-20), np.float64)
        with Scene(sf) as scene:
            sf_run, = run_harness(self.script(scene, "kind Reader=Snowflake", "run"))
        with Scene(ax) as scene:
            ax_run, dm_run = run_harness(self.script(scene, "kind Reader=Ambrotex", "run",
                                                     "kind Reader=DataMatrix", "run"))
            with self.assertRaises(AssertionError):
                run_harness(self.script(scene, "kind Reader=QR", "run"))
        self.assertEqual(sf_run.status, 0)
        self.assertEqual(sf_run["String"], "KIND 1")
        self.assertNotIn("NumErrors", sf_run)
        self.assertEqual(ax_run.status, 0)
        self.assertEqual(ax_run["String"], "KIND 2")
        self.assertEqual(int(ax_run["NumErrors"]), 0)
        # Back to DataMatrix: nothing reads an Ambrotex symbol as DataMatrix (the learning search may
        # also run out of time).
        self.assertIn(dm_run.status, (-1, -70))

    def test_ambrotex_frame_under_both_calibrations(self):
        size, cell, degrees = 18, 9, 30.0
        img = np.asarray(ambrotex_image(ambrotex_matrix(b"FRAME", size), cell=cell, degrees=degrees), np.float64)
        half = size * cell / 2.0
        corners = [(320 + x * math.cos(math.radians(-degrees)) - y * math.sin(math.radians(-degrees)),
                    240 + x * math.sin(math.radians(-degrees)) + y * math.cos(math.radians(-degrees)))
                   for x, y in ((-half, -half), (half, -half), (half, half), (-half, half))]
        for calibration in (IDENTITY, SCALE_ROTATION):
            with self.subTest(calibration=calibration.script_line()):
                with Scene(img) as scene:
                    r, = run_harness(self.script(scene, "kind Reader=Ambrotex", "run", calibration=calibration))
                self.assertEqual(r["String"], "FRAME")
                px, py, dx, dy = r.numbers("@PixelFrame")
                self.assertLess(min(math.hypot(px - x, py - y) for x, y in corners), 3.0, (px, py))
                # Along a side of the symbol.
                turn = math.degrees(math.atan2(dy, dx)) + degrees
                self.assertLess(abs((turn + 45) % 90 - 45), 2.0, turn)
                wx, wy = calibration.to_world(px, py)
                world = r.numbers("@WorldFrame")
                self.assertAlmostEqual(world[0], wx, delta=1e-3)
                self.assertAlmostEqual(world[1], wy, delta=1e-3)


if __name__ == "__main__":
    unittest.main()
