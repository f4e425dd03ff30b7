"""The 2D Reader through the harness: its named parameters by 'param' lines and its runs by reader
type and region kind. Reading symbols from images needs the DataMatrix finder; until it is built the
reading paths answer -1 and the result record stays fresh."""
import unittest

import numpy as np

from toolkit import IDENTITY, SCALE_ROTATION, Scene, run_harness


class Reader2DHarnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scene = Scene(np.full((120, 160), 128.0))

    @classmethod
    def tearDownClass(cls):
        cls.scene.close()

    def script(self, *lines, calibration=IDENTITY, region="region rect 20 20 140 20 140 100 20 100"):
        return ["image " + self.scene.path, calibration.script_line(), "tool 41", region, *lines]

    def test_runs_by_reader_type_under_both_calibrations(self):
        for calibration in (IDENTITY, SCALE_ROTATION):
            with self.subTest(calibration=calibration.script_line()):
                runs = run_harness(self.script("param MatchString=LOT 7", "param DigitalRelearnBit=-1", "run",
                                               "param ReaderType=2", "run", "param ReaderType=7", "run",
                                               calibration=calibration))
                dm, ax, none = runs
                self.assertEqual(dm.status, -1)
                # A fresh DataMatrix record: grades F, figures -1.
                for grade in ("DecodeGrade", "OverallGrade", "ContrastGrade"):
                    self.assertEqual(dm[grade], "F")
                self.assertEqual(dm.number("SymbolContrast"), -1.0)
                self.assertEqual(dm.number("SymbolSkew"), -1.0)
                self.assertEqual(dm["String"], "")
                self.assertEqual(ax.status, -1)
                self.assertEqual(ax.number("NumErrors"), 0)
                self.assertNotIn("DecodeGrade", ax)
                self.assertEqual(none.status, -1)

    def test_a_region_that_is_not_a_rectangle_fails(self):
        runs = run_harness(self.script("run", region="region arcband 80 60 20 40 0 0 1"))
        self.assertEqual(runs[0].status, -75)

    def test_unknown_parameter_names_are_refused(self):
        with self.assertRaises(AssertionError):
            run_harness(self.script("param Bogus=1", "run"))


if __name__ == "__main__":
    unittest.main()
