"""Transform objects in a background run: lookups, unusable objects, units and offsets as the
unit table says, a scale with its unit name and the scale-only mapping both ways. (Calibration from
points needs the camera of a running emulator: tests/e2e/test_script_images.py.)"""
import unittest

import numpy as np

from scripts import Script

PROBES = np.array([[100.0, 80.0], [320.0, 240.0], [600.0, 410.0]])


def floats(values):
    return "new float[] {%s}" % ", ".join("%.9gf" % v for v in values)


BODY = """
    static void n(int v) { ZOR.Test.out(ZOR.System.toString(v)); }
    static void d(float v) { ZOR.Test.out(ZOR.System.toString((double) v)); }
    public static void main(String[] args) {
        n(ZOR.System.GetTransformListLength());
        ZOR.Transform t = ZOR.System.GetTransformByIndex(0);
        t.SetName("Cal");
        ZOR.Transform byName = ZOR.System.GetTransformByName("Cal");
        ZOR.Test.out(byName.GetName());
        t.SetUnits(2);
        n(t.GetUnits());
        t.SetUnits(9);
        n(t.GetUnits());
        t.SetUnits(2);
        t.SetWorldOffset(1, 2, 3, 90);
        float[] z = t.GetZPlaneAndOffsets();
        for (int i = 0; i < 4; i++) { d(z[i]); }
        t.SetTransformLevel(1);
        n(t.GetTransformLevel());
        t.SetScaleWithRatio("mm", 0.25f);
        t.ActivateScale();
        ZOR.Test.out(t.GetScaleUnitName());
        float[] sp = t.GetScaleParameters();
        d(sp[0]); d(sp[1]); d(sp[2]); d(sp[5]);
        z = t.GetZPlaneAndOffsets();
        for (int i = 0; i < 3; i++) { d(z[i]); }
        for (int k = 0; k < %d; k++) {
            float[] w = t.MapImageToWorld(new float[] {PX[k], PY[k]});
            d(w[0]); d(w[1]);
            float[] back = t.MapWorldToImage(w);
            d(back[0]); d(back[1]);
        }
    }
"""

ENDINGS = [
    ("past the end", "ZOR.System.GetTransformByIndex(1).GetName();", -21),
    ("identity", "ZOR.Transform i = ZOR.System.GetTransformById(-1); i.SetName(\"x\"); i.GetUnits();", -21),
    ("units", "ZOR.System.GetTransformByIndex(0).SetUnits(10);", -27),
    ("ratio", "ZOR.System.GetTransformByIndex(0).SetScaleWithRatio(\"mm\", 0f);", -11),
    ("points", "float[] a = new float[101]; ZOR.System.GetTransformByIndex(0).CalibrateWithSensorData(a, a, a, a, 101);",
     -27),
    ("short list", "float[] a = new float[3]; ZOR.System.GetTransformByIndex(0).CalibrateWithSensorData(a, a, a, a, 4);",
     -22),
]


class TransformTest(unittest.TestCase):
    def test_units_offsets_scale_and_mapping(self):
        body = BODY % len(PROBES)
        body = body.replace("PX[k]", "px[k]").replace("PY[k]", "py[k]")
        body = body.replace("        for (int k = 0;", "        float[] px = %s;\n        float[] py = %s;\n"
                            "        for (int k = 0;" % (floats(PROBES[:, 0]), floats(PROBES[:, 1])), 1)
        out, result, _ = Script("Cal", "public class Cal {%s}" % body).run_camera(transforms=1)
        self.assertEqual(result, 1, out)
        self.assertEqual(out[:4], ["1", "Cal", "2", "7"])
        np.testing.assert_allclose([float(v) for v in out[4:8]], [1.0, 2.0, 3.0, np.pi / 2], rtol=1e-7)
        self.assertEqual(out[8:10], ["1", "mm"])
        np.testing.assert_allclose([float(v) for v in out[10:14]], [0.25, 1000.0, 1.0, 1.0])
        # A new ratio rescales the stored metres by old / new, so the offsets read as they were set.
        np.testing.assert_allclose([float(v) for v in out[14:17]], [1.0, 2.0, 3.0], rtol=1e-6)
        mapped = np.array([float(v) for v in out[17:]]).reshape(-1, 4)
        np.testing.assert_allclose(mapped[:, :2], PROBES * 0.25, rtol=1e-6)
        np.testing.assert_allclose(mapped[:, 2:], PROBES, rtol=1e-6)

    def test_run_ending_uses(self):
        for name, body, code in ENDINGS:
            with self.subTest(name):
                cls = "T" + name.replace(" ", "")
                _, result, _ = Script(cls, "public class %s { public static void main(String[] args) { %s } }"
                                      % (cls, body)).run_camera(transforms=1)
                self.assertEqual(result, code)


if __name__ == "__main__":
    unittest.main()
