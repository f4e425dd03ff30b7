"""What the tool tests share: scenes rendered at 16x and box-downsampled (so their sub-pixel truth is
known), images written with Pillow, the calibration the harness applies, and the harness itself run on
a script with its printed results parsed (sensors/README.md describes the script)."""
import math
import os
import shutil
import subprocess
import tempfile

import numpy as np
from PIL import Image

HARNESS = os.environ.get("TOOL_HARNESS", "build/asan/tests/tool_harness/ToolHarness")
SUPERSAMPLE = 16


def render(width, height, inside, dark=40, bright=200, factor=SUPERSAMPLE):
    """A grey scene: inside(x, y) takes arrays of image coordinates and answers where the scene is
    bright. As the tools read images, pixel (i, j) is centred on (i, j) and covers [i - 0.5, i + 0.5)
    x [j - 0.5, j + 0.5): the scene is sampled at 16x that and box-downsampled to width x height,
    so an edge's position in the image is its exact sub-pixel position in the scene."""
    out = np.empty((height, width))
    xs = (np.arange(width * factor) + 0.5) / factor - 0.5
    # A band of rows at a time keeps the 16x scene small.
    band = max(1, (1 << 22) // (width * factor * factor))
    for top in range(0, height, band):
        rows = min(band, height - top)
        ys = (np.arange(top * factor, (top + rows) * factor) + 0.5) / factor - 0.5
        gx, gy = np.meshgrid(xs, ys)
        big = np.where(inside(gx, gy), float(bright), float(dark))
        out[top:top + rows] = box_downsample(big, factor)
    return out


def box_downsample(big, factor=SUPERSAMPLE):
    h, w = big.shape[0] // factor, big.shape[1] // factor
    return big[:h * factor, :w * factor].reshape(h, factor, w, factor).mean(axis=(1, 3))


def save_grey(array, path):
    """Rounds to bytes and writes an 8-bit grey PNG (or BMP by the file name)."""
    Image.fromarray(np.clip(np.rint(array), 0, 255).astype(np.uint8), mode="L").save(path)


class Calibration:
    """world = R(angle) (scale pixel) + offset, as the harness's 'calibration scale .. angle ..
    offset ..' sets it up; identity by default."""

    def __init__(self, scale=1.0, angle=0.0, offset=(0.0, 0.0)):
        self.scale, self.angle, self.offset = scale, angle, offset

    @property
    def identity(self):
        return self.scale == 1.0 and self.angle == 0.0 and self.offset == (0.0, 0.0)

    def script_line(self):
        if self.identity:
            return "calibration identity"
        return "calibration scale %r angle %r offset %r %r" % (self.scale, self.angle, *self.offset)

    def to_world(self, x, y):
        a = math.radians(self.angle)
        c, s = math.cos(a), math.sin(a)
        return (self.scale * (c * x - s * y) + self.offset[0], self.scale * (s * x + c * y) + self.offset[1])

    def angle_to_world(self, degrees):
        return degrees + self.angle


IDENTITY = Calibration()
SCALE_ROTATION = Calibration(scale=0.25, angle=30.0, offset=(12.0, -7.0))


class Results(dict):
    """One run's printed results: name -> text, with the run's status."""

    def __init__(self, status):
        super().__init__()
        self.status = status

    def number(self, name):
        return float(self[name])

    def numbers(self, name):
        text = self.get(name, "")
        return [float(v) for v in text.split()] if text and text != "-" else []

    def points(self, xname, yname):
        return list(zip(self.numbers(xname), self.numbers(yname)))


def run_harness(lines, timeout=120):
    """Runs the harness on a script (a list of lines) and answers a list of Results, one per 'run'
    line. Raises when the harness fails."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("\n".join(lines) + "\n")
        path = f.name
    try:
        done = subprocess.run([HARNESS, path], capture_output=True, text=True, timeout=timeout)
    finally:
        os.unlink(path)
    if done.returncode != 0:
        raise AssertionError("harness failed (%d): %s" % (done.returncode, done.stderr))
    runs, current = [], None
    for line in done.stdout.splitlines():
        name, _, value = line.partition("=")
        if name == "status":
            current = Results(int(value))
        elif line == "end":
            runs.append(current)
            current = None
        elif current is not None:
            current[name] = value
    return runs


class Scene:
    """A rendered image in a temporary folder, removed with the scene (and whatever else a test wrote
    there)."""

    def __init__(self, array, suffix=".png"):
        self.folder = tempfile.mkdtemp(prefix="tool-scene-")
        self.path = os.path.join(self.folder, "scene" + suffix)
        save_grey(array, self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)
