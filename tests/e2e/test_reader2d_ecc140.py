"""Older DataMatrix (ECC 000-140) end to end: a client builds a product whose "2D Reader" keeps the
default symbol type (any) and size, with the module size given and learning off, and the digitizer
plays the ECC 000, 050, 100 and 140 symbols of another hand's encoder (testdata), each turned,
blurred and noisy: every trigger's result string carries the symbol's exact text."""
import os
import struct
import unittest

import numpy as np
from PIL import Image, ImageFilter

from emulator_harness import ROOT, EmulatorHome, Session, handle_bytes, write_sequence_profile
from test_reader2d import READER_2D, region_record
from test_result_strings import ALWAYS, DataLinkReader, string_record

SAMPLES = os.path.join(ROOT, "testdata", "datamatrix-ecc000-140", "samples")
MODULE = 4.0
# Offsets in the DataMatrix record (tag 3): SymbolType, SymbolSize, LearnPending, ModuleSize and the
# two expected side lengths.
SYMBOL_TYPE, SYMBOL_SIZE, LEARN_PENDING, MODULE_SIZE, SIDE_A, SIDE_B = 0, 1, 30, 37, 45, 53


def load_sample(path):
    """(text, modules): line 2 holds the text, then one 0/1 line per module row."""
    with open(path, encoding="ascii") as f:
        lines = f.read().split("\n")
    rows = [r for r in lines[2:] if r]
    return lines[1], np.array([[c == "1" for c in r] for r in rows], np.uint8)


def render(modules, degrees, rng, width=640, height=480, f=4):
    """The symbol at MODULE pixels a module turned about the scene centre (4x supersampled), then
    blurred (sigma 0.7) and given uniform noise of +-6 grey levels."""
    n = modules.shape[0]
    a = np.radians(degrees)
    ca, sa = np.cos(a), np.sin(a)
    gx, gy = np.meshgrid((np.arange(width * f) + 0.5) / f - 0.5 - width / 2.0,
                         (np.arange(height * f) + 0.5) / f - 0.5 - height / 2.0)
    u = (ca * gx + sa * gy) / MODULE + n / 2
    v = (-sa * gx + ca * gy) / MODULE + n / 2
    inside = (u >= 0) & (v >= 0) & (u < n) & (v < n)
    dark = inside & (modules[np.clip(v.astype(int), 0, n - 1), np.clip(u.astype(int), 0, n - 1)] == 1)
    grey = np.where(dark, 40.0, 210.0).reshape(height, f, width, f).mean(axis=(1, 3))
    image = Image.fromarray(np.clip(np.rint(grey), 0, 255).astype(np.uint8)).filter(ImageFilter.GaussianBlur(0.7))
    noisy = np.asarray(image, np.int16) + rng.integers(-6, 7, size=(height, width))
    return Image.fromarray(np.clip(noisy, 0, 255).astype(np.uint8))


class Ecc140Home(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-dm140-", args=("Model=ZOR_Q22",))
        folder = os.path.join(self.home, "symbols")
        os.makedirs(folder)
        rng = np.random.default_rng(140)
        self.texts = []
        for n, name in enumerate(sorted(os.listdir(SAMPLES)), 1):
            text, modules = load_sample(os.path.join(SAMPLES, name))
            self.texts.append(text)
            render(modules, 29.0 * n - 150, rng).save(os.path.join(folder, "Image%03d.BMP" % n))
        write_sequence_profile(self.home, folder, len(self.texts))


class Reader2DEcc140Test(unittest.TestCase):
    def setUp(self):
        self.env = Ecc140Home()
        self.addCleanup(self.env.remove)
        self.env.start()
        self.s = Session(self)

    def test_every_sample_reads_with_its_exact_text(self):
        self.assertEqual(len(self.env.texts), 12)
        handle = struct.unpack(">h", self.s.call(b"PA" + b"Older\r")[0][:2])[0]
        self.s.call(b"PS" + handle_bytes(handle))
        tool = struct.unpack(">h", self.s.call(b"SA" + struct.pack(">h", READER_2D) + b"Old\r")[0][:2])[0]
        replies = self.s.call(b"SQ" + struct.pack(">h", tool))
        record = bytearray(next(r[1:] for r in replies if r and r[0] == 3))
        self.assertEqual((record[SYMBOL_TYPE], record[SYMBOL_SIZE]), (15, 30))  # any type, any size
        record[LEARN_PENDING] = 0
        # The module size and the range of sides: 9 to 25 modules of 4 pixels.
        record[MODULE_SIZE:MODULE_SIZE + 8] = struct.pack(">d", MODULE)
        record[SIDE_A:SIDE_A + 8] = struct.pack(">d", 9 * MODULE)
        record[SIDE_B:SIDE_B + 8] = struct.pack(">d", 25 * MODULE)
        region = ((120, 90), (519, 90), (519, 389), (120, 389))
        self.s.call(b"SP" + struct.pack(">h", tool) + region_record(region) + b"\x03" + bytes(record))
        self.s.call(b"PI" + handle_bytes(handle))
        for text, condition in (("S=%%s<%d.String>" % tool, ALWAYS), ("\n", ALWAYS)):
            string_id = struct.unpack(">H", self.s.call(b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
            self.s.call(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" +
                        string_record(string_id, text, condition))
        reader = DataLinkReader()
        try:
            self.s.call(b"Yp-")
            self.s.call(b"Y+\r")
            for n in range(len(self.env.texts)):
                self.s.call(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
        finally:
            self.s.c.call(b"Y-\r")
            reader.close()
        # The sequence may start at any of its images: every one reads once.
        self.assertEqual(sorted(reader.strings().decode().split("\n")[:-1]),
                         sorted("S=%s" % t for t in self.env.texts))
        # The symbol type stays "any": nothing was learned from the first symbol.
        replies = self.s.call(b"SQ" + struct.pack(">h", tool))
        self.assertEqual(next(r[1:] for r in replies if r and r[0] == 3)[SYMBOL_TYPE], 15)


if __name__ == "__main__":
    unittest.main()
