"""A client calibrates the camera over the terminal from a dot-target image that the digitizer
plays: a regular grid seen by a tilted camera with radial distortion, rendered here with sub-pixel
truth. The calibrated transform read back maps the pixel of every dot to its world position."""
import os
import shutil
import struct
import tempfile
import unittest

import numpy as np
from PIL import Image

from emulator_harness import EmulatorHome, Session, answer, frame, parse, write_sequence_profile, wait_for

W, H = 640, 480
CX, CY = (W - 1) / 2.0, (H - 1) / 2.0
F = 1620.0            # focal length in pixels
K = 8.2e-8            # radial distortion per squared pixel
SPACING, RADIUS = 10.0, 1.5  # millimetres


def rotation(a0, a1, a2):
    c0, s0, c1, s1, c2, s2 = np.cos(a0), np.sin(a0), np.cos(a1), np.sin(a1), np.cos(a2), np.sin(a2)
    rz0 = np.array([[c0, s0, 0], [-s0, c0, 0], [0, 0, 1]])
    rx1 = np.array([[1, 0, 0], [0, c1, s1], [0, -s1, c1]])
    rz2 = np.array([[c2, s2, 0], [-s2, c2, 0], [0, 0, 1]])
    return rz2 @ rx1 @ rz0


R = rotation(0.2, 0.3, 0.4)
POS = 450.0 * R[2] + np.array([4.0, -3.0, 0.0])


def pixel_to_world(x, y):
    """Pixels (arrays) through the lens and the pinhole to the plane z = 0, in millimetres."""
    dx, dy = x - CX, y - CY
    grow = 1 + K * (dx * dx + dy * dy)
    a = np.stack([-dx * grow, dy * grow, np.full_like(dx, F)])
    b = R.T @ a.reshape(3, -1)
    b = b.reshape(a.shape)
    return POS[0] - POS[2] * b[0] / b[2], POS[1] - POS[2] * b[1] / b[2]


def world_to_pixel(X, Y):
    c = R @ (POS - np.array([X, Y, 0.0]))
    u, v = F * c[0] / c[2], F * c[1] / c[2]
    rho = np.hypot(u, v)
    r = rho
    for _ in range(50):  # r (1 + K r^2) = rho
        r -= (r * (1 + K * r * r) - rho) / (1 + 3 * K * r * r)
    s = r / rho if rho > 0 else 1.0
    return CX - u * s, CY + v * s


def dot_distance(x, y):
    X, Y = pixel_to_world(x, y)
    i, j = np.clip(np.round(X / SPACING), -4, 4), np.clip(np.round(Y / SPACING), -4, 4)
    return np.hypot(X - i * SPACING, Y - j * SPACING)


def render():
    light, dark = 210.0, 40.0
    ys, xs = np.mgrid[0:H, 0:W].astype(np.float64)
    image = np.full((H, W), light)
    near = dot_distance(xs, ys) <= RADIUS + 0.8
    px, py = xs[near], ys[near]
    offsets = (np.arange(16) + 0.5) / 16 - 0.5
    ox, oy = np.meshgrid(offsets, offsets)
    sx = px[:, None] + ox.ravel()[None, :]
    sy = py[:, None] + oy.ravel()[None, :]
    inside = (dot_distance(sx, sy) <= RADIUS).mean(axis=1)
    image[near] = light - (light - dark) * inside
    return np.round(image).astype(np.uint8)


def short_record(reference):
    """A transform record in its short form: regular-grid calibration, millimetres, perspective."""
    d = lambda v: struct.pack(">d", v)
    b = lambda v: bytes([1 if v else 0])
    out = b"\x00" + b(True) + b"".join(d(v) for v in reference) + b(True)
    out += d(0.0) + d(SPACING) + b'"mm"' + d(0.0) + d(0.0) * 3 + struct.pack(">h", 0) + d(1.0)
    out += b(False) + struct.pack(">i", 0) + struct.pack(">h", 0) + struct.pack(">i", 2)
    out += b'"Target"' + struct.pack(">ii", 3, 2) + b(False) + b(False) + d(0.0)
    return out


def parse_full_record(data):
    """The fields of a full record that map a pixel to the world."""
    p = [0]

    def take(fmt):
        v = struct.unpack_from(fmt, data, p[0])
        p[0] += struct.calcsize(fmt)
        return v if len(v) > 1 else v[0]

    def text():
        start = data.index(b'"', p[0])
        end = data.index(b'"', start + 1)
        p[0] = end + 1

    rec = {"id": take(">h"), "form": take(">B"), "angles": take(">3d"), "rms": take(">d"),
           "centre": take(">2d"), "perspective": take(">b"), "reference": take(">6d"),
           "distortion": take(">b"), "k": take(">d"), "focal": take(">d"), "pitch": take(">d"),
           "spacing": take(">d"), "worldError": take(">d"), "maxError": take(">d"), "check": take(">d"),
           "pixel": take(">d")}
    text()
    rec.update({"points": take(">i"), "worldAngle": take(">d"), "offset": take(">3d"),
                "position": take(">3d"), "scaleRef": take(">h"), "scaleRatio": take(">d"),
                "lastResult": take(">i"), "rotation": np.array(take(">9d")).reshape(3, 3)})
    return rec


def record_pixel_to_world(rec, x, y):
    cx, cy = rec["centre"]
    u, v = -(x - cx) * rec["pixel"], (y - cy) * rec["pixel"]
    grow = 1 + rec["k"] * (u * u + v * v)
    b = rec["rotation"].T @ np.array([u * grow, v * grow, rec["focal"]])
    pos = rec["position"]
    # Metres to the record's millimetres.
    return 1000 * (pos[0] - pos[2] * b[0] / b[2]), 1000 * (pos[1] - pos[2] * b[1] / b[2])


class ImageCalibrationTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="morvantis-target-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        Image.fromarray(render(), "L").save(os.path.join(self.folder, "Image001.BMP"))
        self.env = EmulatorHome()
        self.addCleanup(self.env.remove)
        write_sequence_profile(self.env.home, self.folder, 1)
        self.env.start()

    def test_calibrates_from_the_played_target_and_maps_dots_to_world(self):
        s = Session(self)
        s.call(b"Yp-")
        handle = s.add_product(b"Target")
        s.call(b"Y+\r")
        s.call(b"YI")
        wait_for(lambda: sum(s.counts(handle)[:2]) >= 1, "the target image inspected")
        # The count goes up before the inspected image joins the kept images the calibration reads.
        wait_for(lambda: len(s.call(b"IQ")) > 1, "the target image kept")

        tid = struct.unpack(">h", s.call(b"YU" + struct.pack(">h", 4))[0][:2])[0]
        self.assertGreater(tid, 0)
        reference = []
        for X, Y in ((0, 0), (SPACING, 0), (0, SPACING)):
            reference += world_to_pixel(X, Y)
        s.call(b"YU" + struct.pack(">hh", 8, tid) + short_record(reference))

        # The run scans 34 threshold levels: a generous bound for the sanitizer build.
        s.c.sock.sendall(frame(b"YU" + struct.pack(">hh", 1, tid)))
        replies, status = parse(answer(s.c.sock, timeout=300))
        self.assertEqual(status, 0, replies)
        self.assertEqual(struct.unpack(">h", replies[0][:2])[0], tid, replies)
        calibrated = parse_full_record(replies[0])
        self.assertEqual(calibrated["points"], 81)
        self.assertEqual(calibrated["lastResult"], 0)
        self.assertLess(calibrated["maxError"], 0.2)

        rec = parse_full_record(s.call(b"YU" + struct.pack(">hh", 7, tid))[0])
        self.assertEqual(rec["id"], tid)
        for j in range(-4, 5):
            for i in range(-4, 5):
                x, y = world_to_pixel(i * SPACING, j * SPACING)
                wx, wy = record_pixel_to_world(rec, x, y)
                # About 0.28 mm per pixel: 0.03 mm is a tenth of a pixel.
                self.assertAlmostEqual(wx, i * SPACING, delta=0.03, msg=(i, j))
                self.assertAlmostEqual(wy, j * SPACING, delta=0.03, msg=(i, j))

    def test_an_identity_transform_is_refused(self):
        s = Session(self)
        replies, status = s.c.call(b"YU" + struct.pack(">hh", 1, -1))
        self.assertNotEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
