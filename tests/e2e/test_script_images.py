"""Image objects of a background script in the running emulator: the script acquires camera images
with its own exposure, runs each processing operation on a fresh one and saves it to the image history;
the client fetches every saved image as it fetches any kept image and compares it with numpy and
OpenCV doing the same operation on the digitizer's file."""
import os
import random
import re
import struct
import tempfile
import shutil
import unittest

import cv2
import numpy as np
from PIL import Image

from emulator_harness import EmulatorHome, Session, frame, wait_for, write_sequence_profile
from image_records import FrameReader, decode_image
from test_background_scripts import compile_script

WIDTH, HEIGHT = 64, 48
WIN = (5, 6, 40, 30)


class OpsHome(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-imgops-")
        folder = os.path.join(self.home, "images")
        os.makedirs(folder)
        rnd = random.Random(80)
        im = Image.new("P", (WIDTH, HEIGHT))
        im.putpalette([v for i in range(256) for v in (i,) * 3])
        # Smooth blobs and noise, so that thresholds and morphology meet both levels.
        data = []
        for y in range(HEIGHT):
            for x in range(WIDTH):
                base = 128 + 100 * np.sin(x / 5.0) * np.cos(y / 4.0)
                data.append(int(min(255, max(0, base + rnd.randrange(-30, 31)))))
        im.putdata(data)
        im.save(os.path.join(folder, "Image001.BMP"))
        write_sequence_profile(self.home, folder, 1)
        self.grey = np.array(data, dtype=np.uint8).reshape(HEIGHT, WIDTH)


def region(rect):
    x1, y1, x2, y2 = rect
    return slice(min(y1, y2), max(y1, y2) + 1), slice(min(x1, x2), max(x1, x2) + 1)


def lut_map(g, table, rect=None):
    rect = rect or (0, 0, g.shape[1] - 1, g.shape[0] - 1)
    out = g.copy()
    ys, xs = region(rect)
    out[ys, xs] = np.asarray(table, dtype=np.uint8)[g[ys, xs]]
    return out


def threshold_table(a, b, m, c, w):
    v = np.arange(256)
    lo, hi = c - w, c + w
    t = np.where(v < lo, a, np.where(v <= hi, m, b))
    return (t & 255).astype(np.uint8)


def filter3(g, k, rect=None, scaled=False):
    """Interior pixels only, each from unfiltered neighbours; integer weights or weights of 1/32."""
    x1, y1, x2, y2 = rect or (0, 0, g.shape[1] - 1, g.shape[0] - 1)
    k = np.asarray(k, dtype=np.float64).reshape(3, 3)
    w = np.trunc(k * 32).astype(np.int64) if scaled else k.astype(np.int64)
    src = g.astype(np.int64)
    out = g.copy()
    acc = np.zeros((y2 - y1 - 1, x2 - x1 - 1), dtype=np.int64)
    for j in range(3):
        for i in range(3):
            acc += w[j, i] * src[y1 + j:y2 + j - 1, x1 + i:x2 + i - 1]
    if scaled:
        res = np.where(acc >= 8192, 255, np.where(acc < 0, 0, acc >> 5))
    else:
        res = np.clip(acc, 0, 255)
    out[y1 + 1:y2, x1 + 1:x2] = res
    return out


def morph(g, rect, steps, level, v0, v1, dilate):
    ys, xs = region(rect)
    binary = (g[ys, xs] >= level).astype(np.uint8)
    kernel = np.ones((2 * steps + 1, 2 * steps + 1), np.uint8)
    # Outside the window takes no part, except that the bit images' erosion counts the column left of
    # the window as background.
    if dilate:
        done = cv2.dilate(binary, kernel)
    else:
        padded = np.pad(binary, ((0, 0), (1, 0)), constant_values=0)
        done = cv2.erode(padded, kernel)[:, 1:]
    out = g.copy()
    out[ys, xs] = np.where(done == 1, v1, v0).astype(np.uint8)
    return out


REGISTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "native_registry.txt")


def registry_rows():
    """(flags, kind, class, member, signature) in registration order, as the class library lists them."""
    rows = []
    with open(REGISTRY) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            flags, kind, cls, member, signature = line.split()
            rows.append((int(flags), int(kind), cls, member, signature))
    return rows


class ScriptImagesTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="morvantis-imgops-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.program = compile_script(self.work, "ImageOps")
        self.env = OpsHome()
        self.addCleanup(self.env.remove)

    def register(self, s, offset):
        return struct.unpack(">i", s.call(b"Rq" + struct.pack(">H", offset) + b"k" + struct.pack(">H", 4))[0][:4])[0]

    def fetch(self, s, image_id, width, height):
        reader = FrameReader(s.c.sock)
        s.c.sock.sendall(frame(b"IS" + struct.pack(">i4h5B", image_id, 0, 0, width - 1, height - 1, 0, 0, 0, 0, 0)))
        replies, records, st = reader.answer()
        self.assertEqual(st, 0, "image %d is not in the history" % image_id)
        header, _, values, _ = decode_image(records)
        return np.array(values, dtype=np.uint8).reshape(height, width)

    def test_console_lists_every_native_newest_first(self):
        self.env.start()
        s = Session(self)
        listed = []
        for r in s.call(b"JQ"):
            flags, kind = struct.unpack(">II", r[:8])
            texts = re.findall(rb'"((?:[^"\\]|\\.)*)"', r[8:])
            listed.append((flags, kind) + tuple(t.decode() for t in texts))
        expected = list(reversed(registry_rows()))
        self.assertEqual(len(listed), len(expected))
        for i, (got, want) in enumerate(zip(listed, expected)):
            self.assertEqual(got, want, "row %d of the listing" % i)
        s.c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)

    def test_processing_matches_numpy_and_opencv(self):
        from test_background_scripts import BackgroundScriptsTest
        self.env.start()
        s = Session(self)
        s.add_product(b"Ops")
        # External triggers: timed inspections would fill the history up to the camera's few large
        # slots while the script holds its own, and an acquisition with no free slot is refused.
        s.call(b"Yp-")
        s.call(b"Y+\r")
        number = struct.unpack(">i", s.call(b"ZA")[0][:4])[0]
        BackgroundScriptsTest.upload(self, s, number, b"ImageOps", self.program)
        s.call(b"ZR" + struct.pack(">i", number) + b"\x01")
        # The camera's image is larger than the file, which fills its top left corner.
        wait_for(lambda: self.register(s, 296) == 1, "the first image", 60)
        cam_w, cam_h = self.register(s, 500) + 1, self.register(s, 504) + 1
        self.assertGreaterEqual((cam_w, cam_h), (WIDTH, HEIGHT))
        def saved(k):
            wait_for(lambda: self.register(s, 296) == k + 1, "saved image %d" % k, 60)
            self.assertEqual(self.register(s, 600 + 4 * k), 0)
            image = self.fetch(s, self.register(s, 300 + 4 * k), cam_w, cam_h)
            s.call(b"Rs" + struct.pack(">H", 292) + b"I" + struct.pack(">i", k + 1))
            return image

        g = saved(0)
        self.assertTrue(np.array_equal(g[:HEIGHT, :WIDTH], self.env.grey), "the acquired image is the file")
        self.assertEqual(self.register(s, 400), 1234)
        full = (0, 0, cam_w - 1, cam_h - 1)
        negated = 255 - g
        sub = negated.copy()
        ys, xs = region((40, 30, 5, 6))
        sub[ys, xs] = np.clip(negated[ys, xs].astype(int) - g[ys, xs], 0, 255)
        copied = np.zeros_like(g)
        copied[cam_h - 8:, cam_w - 14:] = g[10:18, 10:24]
        expected = [
            ("acquired", g, 1234),
            ("threshold", lut_map(g, threshold_table(0, 255, 128, 100, 20)), 0),
            ("threshold window", lut_map(g, threshold_table(10, 200, 77, 60, -1), WIN), 0),
            ("negate reversed window", lut_map(g, 255 - np.arange(256), (40, 30, 5, 6)), 0),
            ("map", lut_map(g, [(i * 7 + 3) & 255 for i in range(256)]), 0),
            ("filter int", filter3(g, [0, -1, 0, -1, 5, -1, 0, -1, 0]), 0),
            ("filter double window", filter3(g, [0.1, 0.2, 0.1, 0.2, 0.4, 0.2, 0.1, 0.2, -0.15], WIN, True), 0),
            ("erode", morph(g, full, 1, 128, 0, 255, False), 0),
            ("dilate window", morph(g, WIN, 2, 100, 10, 200, True), 0),
            ("add", np.clip(g.astype(int) * 2, 0, 255).astype(np.uint8), 0),
            ("subtract", sub, 0),
            ("copy clamped", copied, 0),
            ("refusals change nothing", g, -1000 - 1100 - 110 - 11),
        ]
        for k, (name, want, answer) in enumerate(expected):
            got = g if k == 0 else saved(k)
            with self.subTest(name):
                self.assertEqual(self.register(s, 400 + 4 * k), answer)
                diff = np.argwhere(got != want)
                self.assertEqual(len(diff), 0, "first differences (y, x): %s" % diff[:5].tolist())
        # The inspected image: an empty product gives an inspection result, not a refusal.
        k = len(expected)
        saved(k)
        self.assertNotIn(self.register(s, 400 + 4 * k), (-11, -16, -1000))
        wait_for(lambda: self.register(s, 296) == 100, "the script to finish", 60)
        self.assertEqual(self.register(s, 508), 0)
        self.assertEqual(self.register(s, 288), -11 * 100 - 11)
        s.c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("Sanitizer", err)


if __name__ == "__main__":
    unittest.main()
