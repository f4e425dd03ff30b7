"""A Script tool in the running emulator reads the inspected image: the pixels along digital lines,
a window, single pixels and focus statistics, and copies them into register memory. The client reads
them back and compares them with the image file: the lines with the pixels OpenCV's 8-connected
line visits, the window with numpy slicing, and the focus of a sharp window above that of a blurred
one."""
import struct
import unittest

import cv2
import numpy as np

from emulator_harness import Session, single_image_home, wait_for
from test_script_tool import SCRIPT_TYPE, compile_source, transfer_records

W, H = 640, 480
LINES = [(10, 20, 200, 77), (300, 400, 250, 100), (5, 5, 5, 5), (600, 10, 20, 470), (40, 300, 41, 300)]
LINE_AT = 1000
WINDOW = (106, 54, 100, 50)  # corners given in reverse order
WINDOW_AT = 5000
PIXELS = [(0, 0), (639, 479), (123, 45)]
PIXEL_AT = 5100
FOCUS_AT = 5200
SHARP = (20, 20, 300, 200)
BLURRED = (340, 20, 620, 200)

SOURCE = """
import ZOR.Sensor;

public class ImageRead {
    static Sensor Me;

    public static void inspect() {
        int[][] lines = %(lines)s;
        int at = %(line_at)d;
        for (int i = 0; i < lines.length; i++) {
            int[] l = lines[i];
            int n = Math.max(Math.abs(l[2] - l[0]), Math.abs(l[3] - l[1])) + 1;
            byte[] buf = new byte[n];
            ZOR.System.RegisterWriteInteger(at, ZOR.System.GetImageLine(buf, l[0], l[1], l[2], l[3]));
            ZOR.System.RegisterWriteBytes(buf, 0, n, at + 4);
            at = at + 4 + n;
        }
        byte[][] win = new byte[5][7];
        ZOR.System.RegisterWriteInteger(%(window_at)d, ZOR.System.GetImageWindow(win, %(window)s));
        for (int r = 0; r < 5; r++) {
            ZOR.System.RegisterWriteBytes(win[r], 0, 7, %(window_at)d + 4 + 7 * r);
        }
        int[][] pixels = %(pixels)s;
        for (int i = 0; i < pixels.length; i++) {
            ZOR.System.RegisterWriteInteger(%(pixel_at)d + 4 * i, ZOR.System.Image(pixels[i][0], pixels[i][1]));
        }
        int[] sharp = new int[4];
        int[] blurred = new int[4];
        ZOR.System.RegisterWriteInteger(%(focus_at)d, ZOR.System.ImageFocus(new ZOR.Window(%(sharp)s), 10, 0, sharp)
                + ZOR.System.ImageFocus(new ZOR.Window(%(blurred)s), 10, 0, blurred));
        for (int i = 0; i < 3; i++) {
            ZOR.System.RegisterWriteInteger(%(focus_at)d + 4 + 4 * i, sharp[i]);
            ZOR.System.RegisterWriteInteger(%(focus_at)d + 16 + 4 * i, blurred[i]);
        }
        ZOR.System.RegisterWriteInteger(%(focus_at)d + 28, ZOR.System.GetImageID());
    }
}
"""


def java_ints(rows):
    return "new int[][] {%s}" % ", ".join("{%s}" % ", ".join(str(v) for v in r) for r in rows)


def opencv_line(image, x1, y1, x2, y2):
    """The grey values along OpenCV's 8-connected line, from the first end point on."""
    mask = np.zeros_like(image)
    cv2.line(mask, (x1, y1), (x2, y2), 255, 1, cv2.LINE_8)
    ys, xs = np.nonzero(mask)
    # One pixel per step of the major axis: order them from the first end point.
    if abs(x2 - x1) >= abs(y2 - y1):
        order = np.argsort(xs * (1 if x2 >= x1 else -1), kind="stable")
    else:
        order = np.argsort(ys * (1 if y2 >= y1 else -1), kind="stable")
    return image[ys[order], xs[order]]


def make_image():
    rng = np.random.default_rng(142)
    image = rng.integers(0, 256, (H, W)).astype(np.uint8)
    # The right half is blurred: the same kind of texture with much weaker gradients.
    image[:, W // 2:] = cv2.GaussianBlur(image[:, W // 2:], (0, 0), 4)
    return image


class ScriptImageAccessTest(unittest.TestCase):
    def setUp(self):
        self.image = make_image()
        self.env, self.work = single_image_home(self, "morvantis-imgread-", self.image)

    def compile(self):
        source = SOURCE % {"lines": java_ints(LINES), "line_at": LINE_AT, "window_at": WINDOW_AT,
                           "window": ", ".join(map(str, WINDOW)), "pixels": java_ints(PIXELS),
                           "pixel_at": PIXEL_AT, "focus_at": FOCUS_AT, "sharp": ", ".join(map(str, SHARP)),
                           "blurred": ", ".join(map(str, BLURRED))}
        source = source.replace("Math.max", "max").replace("Math.abs", "abs")
        source = source.replace("    public static void inspect() {",
                                "    static int abs(int v) { return v < 0 ? -v : v; }\n"
                                "    static int max(int a, int b) { return a > b ? a : b; }\n\n"
                                "    public static void inspect() {")
        return compile_source(self.work, "ImageRead", source)

    def registers(self, s, at, n):
        data = b""
        while len(data) < n:
            k = min(200, n - len(data))
            data += s.call(b"Rq" + struct.pack(">H", at + len(data)) + b"k" + struct.pack(">H", k))[0][:k]
        return data

    def test_lines_window_pixels_and_focus(self):
        program = self.compile()
        self.env.start()
        s = Session(self)
        s.call(b"Yp-")
        handle = s.add_product(b"Read")
        s.call(b"PS" + struct.pack(">h", handle))
        tool = struct.unpack(">h", s.call(b"SA" + struct.pack(">h", SCRIPT_TYPE))[0][:2])[0]
        for record in transfer_records(program):
            s.call(b"SP" + struct.pack(">h", tool) + record)
        s.call(b"Y+\r")
        before = sum(s.counts(handle)[:2])
        s.call(b"YI")
        wait_for(lambda: sum(s.counts(handle)[:2]) > before, "an inspection", timeout=60)

        at = LINE_AT
        for x1, y1, x2, y2 in LINES:
            n = max(abs(x2 - x1), abs(y2 - y1)) + 1
            with self.subTest(line=(x1, y1, x2, y2)):
                data = self.registers(s, at, 4 + n)
                self.assertEqual(struct.unpack(">i", data[:4])[0], 0)
                self.assertEqual(list(data[4:]), list(opencv_line(self.image, x1, y1, x2, y2)))
            at += 4 + n
        data = self.registers(s, WINDOW_AT, 4 + 35)
        self.assertEqual(struct.unpack(">i", data[:4])[0], 0)
        self.assertEqual(list(data[4:]), list(self.image[50:55, 100:107].ravel()))
        values = struct.unpack(">3i", self.registers(s, PIXEL_AT, 12))
        self.assertEqual(list(values), [int(self.image[y, x]) for x, y in PIXELS])
        focus = struct.unpack(">8i", self.registers(s, FOCUS_AT, 32))
        self.assertEqual(focus[0], 0)
        x1, y1, x2, y2 = SHARP
        sharp = self.image[y1:y2 + 1, x1:x2 + 1]
        self.assertEqual(focus[1], int(sharp.max()) - int(sharp.min()))
        self.assertGreater(focus[3], focus[6])  # the sharp window's focus above the blurred one's
        self.assertGreater(focus[7], 0)  # the inspected image's id
        s.c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
