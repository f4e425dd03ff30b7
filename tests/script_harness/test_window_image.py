"""Window and Image objects in a background run without a camera: the Window's 16-bit corners, the
Image's fields over its imaging parameters, and the answers of Image natives that hold no image."""
import unittest

from scripts import Script

BODY = """
    static void n(int v) { ZOR.Test.out(ZOR.System.toString(v)); }
    public static void main(String[] args) {
        ZOR.Window w = new ZOR.Window(1, 2, 3, 4);
        n(w.X1); n(w.Y1); n(w.X2); n(w.Y2);
        w.X1 = 70000;
        w.Y1 = -1;
        n(w.X1); n(w.Y1);
        ZOR.Image img = new ZOR.Image();
        n(img.Handle); n(img.ID);
        img.AfterSyncDelay = 77;
        n(img.DelayAfterTrigger);
        img.Gain = 70000;
        n(img.Gain);
        img.X1 = -5;
        n(img.X1);
        n(img.SetWindow(w));
        n(img.X1); n(img.Y2);
        n(img.Threshold(0, 255, 128, 100, 20));
        n(img.Negate(w));
        n(img.Map(new byte[256]));
        n(img.Filter(new int[9]));
        n(img.Save());
        n(img.Clear());
        n(img.Copy(img, w, 0, 0));
        n(img.ImageName.length());
    }
"""

ENDINGS = [
    ("Handle is read-only", "ZOR.Image img = new ZOR.Image(); img.Handle = 3;", -30),
    ("ID is read-only", "ZOR.Image img = new ZOR.Image(); img.ID = 3;", -30),
]


class WindowImage(unittest.TestCase):
    def test_fields_and_answers_without_an_image(self):
        out, result, _ = Script("WinImg", "public class WinImg {%s}" % BODY).run_camera()
        self.assertEqual(result, 1)
        self.assertEqual(out, ["1", "2", "3", "4", "4464", "-1", "-1", "-1", "77", "4464", "-5", "0", "4464",
                               "4", "-11", "-11", "-11", "-11", "-11", "-11", "-11", "0"])

    def test_run_ending_field_writes(self):
        for name, body, code in ENDINGS:
            with self.subTest(name):
                cls = "End" + name.split()[0]
                _, result, _ = Script(cls, "public class %s { public static void main(String[] a) { %s } }"
                                      % (cls, body)).run_camera()
                self.assertEqual(result, code)


if __name__ == "__main__":
    unittest.main()
