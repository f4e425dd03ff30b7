"""Outline-mode DataMatrix end to end: a client builds a product whose "2D Reader" keeps module
colour 4 (dark outlines; learning flags without the module colour), and the digitizer plays ECC 200
symbols of dmtx-utils whose dark regions are drawn as outlines only, as laser and dot markers leave
them: every trigger's result string carries the text, from the learning first trigger on."""
import os
import struct
import subprocess
import tempfile
import unittest

import numpy as np
from PIL import Image

from emulator_harness import EmulatorHome, Session, handle_bytes, write_sequence_profile
from test_reader2d import READER_2D, region_record
from test_result_strings import ALWAYS, DataLinkReader, string_record

# One symbol an image: (text, degrees turned), all of one size and near the learned angle, as the
# learned settings expect.
IMAGES = ((b"RING 42", 8.0), (b"RING 43", 2.0), (b"DOT 744", 5.0))
LEARN_FLAGS = 31  # offset of LearnFlags in the DataMatrix record (tag 3)


def symbol_modules(text):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "s.png")
        subprocess.run(["dmtxwrite", "-d", "1", "-m", "1", "-o", path], input=text, check=True)
        pixels = np.array(Image.open(path).convert("L"))
    return (pixels[1:-1, 1:-1] < 128).astype(np.uint8)


def outlined(modules, degrees, module=8, width=640, height=480, t=0.15):
    """A dark module's pixel is dark within t modules of a side or corner whose neighbour is light."""
    rows, cols = modules.shape
    pad = np.zeros((rows + 2, cols + 2), np.uint8)
    pad[1:-1, 1:-1] = modules
    a = np.radians(degrees)
    ca, sa = np.cos(a), np.sin(a)
    f = 4
    gx, gy = np.meshgrid((np.arange(width * f) + 0.5) / f - 0.5 - width / 2.0,
                         (np.arange(height * f) + 0.5) / f - 0.5 - height / 2.0)
    u = (ca * gx + sa * gy) / module + cols / 2
    v = (-sa * gx + ca * gy) / module + rows / 2
    inside = (u >= 0) & (v >= 0) & (u < cols) & (v < rows)
    mi = np.clip(np.floor(v).astype(int), 0, rows - 1) + 1
    mj = np.clip(np.floor(u).astype(int), 0, cols - 1) + 1
    fu, fv = u - np.floor(u), v - np.floor(v)
    du = np.where(fu < t, -1, np.where(fu > 1 - t, 1, 0))
    dv = np.where(fv < t, -1, np.where(fv > 1 - t, 1, 0))
    edge = (((du != 0) & (pad[mi, mj + du] == 0)) | ((dv != 0) & (pad[mi + dv, mj] == 0)) |
            ((du != 0) & (dv != 0) & (pad[mi + dv, mj + du] == 0)))
    dark = inside & (pad[mi, mj] == 1) & edge
    img = np.where(dark, 40.0, 210.0).reshape(height, f, width, f).mean(axis=(1, 3))
    return Image.fromarray(np.clip(np.rint(img), 0, 255).astype(np.uint8))


class OutlineHome(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-dmo-", args=("Model=ZOR_Q22",))
        folder = os.path.join(self.home, "symbols")
        os.makedirs(folder, exist_ok=True)
        for n, (text, degrees) in enumerate(IMAGES, 1):
            outlined(symbol_modules(text), degrees).save(os.path.join(folder, "Image%03d.BMP" % n))
        write_sequence_profile(self.home, folder, len(IMAGES))


class Reader2DOutlineTest(unittest.TestCase):
    def setUp(self):
        self.env = OutlineHome()
        self.addCleanup(self.env.remove)
        self.env.start()
        self.s = Session(self)

    def test_outlined_symbols_read_with_module_colour_4(self):
        handle = struct.unpack(">h", self.s.call(b"PA" + b"Marks\r")[0][:2])[0]
        self.s.call(b"PS" + handle_bytes(handle))
        tool = struct.unpack(">h", self.s.call(b"SA" + struct.pack(">h", READER_2D) + b"Ring\r")[0][:2])[0]
        replies = self.s.call(b"SQ" + struct.pack(">h", tool))
        record = bytearray(next(r[1:] for r in replies if r and r[0] == 3))
        record[2] = 4  # ModuleType: dark outlines
        flags = struct.unpack(">I", record[LEARN_FLAGS:LEARN_FLAGS + 4])[0]
        record[LEARN_FLAGS:LEARN_FLAGS + 4] = struct.pack(">I", flags & ~4)  # the colour is not learned
        whole = ((20, 20), (619, 20), (619, 459), (20, 459))
        self.s.call(b"SP" + struct.pack(">h", tool) + region_record(whole) + b"\x03" + bytes(record))
        self.s.call(b"PI" + handle_bytes(handle))
        for text, condition in (("S=%%s<%d.String>" % tool, ALWAYS), ("\n", ALWAYS)):
            string_id = struct.unpack(">H", self.s.call(b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
            self.s.call(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" +
                        string_record(string_id, text, condition))
        reader = DataLinkReader()
        try:
            self.s.call(b"Yp-")
            self.s.call(b"Y+\r")
            for n in range(len(IMAGES)):
                self.s.call(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
        finally:
            self.s.c.call(b"Y-\r")
            reader.close()
        # The sequence may start at any of its images: every one reads once.
        self.assertEqual(sorted(reader.strings().decode().splitlines()),
                         sorted("S=%s" % t.decode() for t, _ in IMAGES))
        replies = self.s.call(b"SQ" + struct.pack(">h", tool))
        learned = next(r[1:] for r in replies if r and r[0] == 3)
        self.assertEqual(learned[2], 4)


if __name__ == "__main__":
    unittest.main()
