"""Print-quality grading end to end: a product's One-D Barcode tool with grading on reads Code 128
labels printed at known reflectances (each confirmed by zxing-cpp), and every trigger's result
string carries the overall grade, the ANSI value and per-scan measures. The grades are checked
against the scan reflectance profile method computed here with numpy on the same images, and
pass/fail follows the minimum grade; a monitoring client (background terminal) receives the
grading records of the tool with each shown image."""
import math
import os
import struct
import unittest

import numpy as np
import zxingcpp
from PIL import Image, ImageFilter

from emulator_harness import EmulatorHome, greeted_client, handle_bytes, write_sequence_profile
from test_barcode_tool import BARCODE, HEIGHT, WIDTH, modules, region_record
from test_background import Monitor
from test_result_strings import DataLinkReader, quote
from tool_terminal import ToolTerminalMixin

TEXT = "A12"
MODULE = 5.0
CENTRE = (320, 240)
BAR_HEIGHT = 120
# (dark, light): clean, symbol contrast near 62 % and near 45 %.
PRINTS = ((20, 230), (50, 208), (75, 190))
MIN_GRADE = 3


def render(bits, dark, light, seed):
    """The symbol level at 4x4 samples a pixel, box-averaged, slightly blurred and noised."""
    f = 4
    ys, xs = np.mgrid[0:HEIGHT * f, 0:WIDTH * f]
    u = (xs + 0.5) / f - CENTRE[0] + len(bits) * MODULE / 2
    v = (ys + 0.5) / f - CENTRE[1]
    k = np.floor(u / MODULE).astype(int)
    bar = (np.abs(v) <= BAR_HEIGHT / 2) & (k >= 0) & (k < len(bits)) & (bits[np.clip(k, 0, len(bits) - 1)] == 1)
    grey = np.where(bar, float(dark), float(light)).reshape(HEIGHT, f, WIDTH, f).mean(axis=(1, 3))
    image = Image.fromarray(np.clip(np.rint(grey), 0, 255).astype(np.uint8), mode="L").filter(
        ImageFilter.GaussianBlur(0.6))
    noisy = np.asarray(image, dtype=float) + np.random.RandomState(seed).normal(0, 1.0, (HEIGHT, WIDTH))
    return Image.fromarray(np.clip(np.rint(noisy), 0, 255).astype(np.uint8), mode="L")


def iso_scan(profile):
    """The measures of one scan reflectance profile: Rmin, Rmax, SC, ECmin, MOD, defects, element
    edges at the global threshold."""
    r = profile.astype(float)
    rmin, rmax = r.min(), r.max()
    sc = rmax - rmin
    gt = rmin + sc / 2
    dark = r <= gt
    bounds = [0] + [i for i in range(1, len(r)) if dark[i] != dark[i - 1]] + [len(r)]
    elements = [(bounds[i], bounds[i + 1], bool(dark[bounds[i]])) for i in range(len(bounds) - 1)]
    extreme = [r[a:b].min() if is_bar else r[a:b].max() for a, b, is_bar in elements]
    ec = min(abs(extreme[i + 1] - extreme[i]) for i in range(len(elements) - 1))
    ern = 0.0
    for (a, b, is_bar), x in zip(elements, extreme):
        inner = [r[k] for k in range(max(a, 1), min(b, len(r) - 1))
                 if ((r[k] > r[k - 1] and r[k] >= r[k + 1]) if is_bar else (r[k] < r[k - 1] and r[k] <= r[k + 1]))]
        if inner:
            ern = max(ern, (max(inner) - x) if is_bar else (x - min(inner)))
    # Edges where the profile crosses the threshold, interpolated between samples.
    edges = [k - 1 + (gt - r[k - 1]) / (r[k] - r[k - 1]) for k in bounds[1:-1]]
    return dict(rmin=rmin, rmax=rmax, sc=sc, ec=ec, mod=ec / sc, defects=ern / sc, edges=edges)


def code128_decodability(edges):
    """Edge-to-similar-edge decodability of each character: the distance of every similar-edge
    measurement from its nearest reference threshold, in units of half a module."""
    widths = np.diff(edges)
    worst = 1.0
    for c in range(0, len(widths) - 6, 6):
        p = widths[c:c + 6].sum()
        for i in range(4):
            e = widths[c + i] + widths[c + i + 1]
            nearest = min(abs(e - (j + 1.5) * p / 11) for j in range(7))
            worst = min(worst, nearest / (p / 22))
    return worst


def grade(value, steps):
    for g, s in zip((4, 3, 2, 1), steps):
        if value >= s:
            return g
    return 0


def iso_grades(image, bits):
    """Ten scans across the bar height, each graded on every measure; the overall grade from the
    mean scan grade."""
    grey = np.asarray(image)
    left = CENTRE[0] - len(bits) * MODULE / 2
    x0, x1 = int(left - 10 * MODULE), int(left + (len(bits) + 10) * MODULE)
    scans = []
    for t in range(10):
        y = int(round(CENTRE[1] - BAR_HEIGHT / 2 + BAR_HEIGHT * (0.1 + 0.8 * t / 9)))
        m = iso_scan(grey[y, x0:x1])
        g = min(grade(m["sc"] / 255, (0.70, 0.55, 0.40, 0.20)),
                4 if m["rmin"] <= 0.5 * m["rmax"] else 0,
                4 if m["ec"] / 255 >= 0.15 else 0,
                grade(m["mod"], (0.70, 0.60, 0.50, 0.40)),
                grade(-m["defects"], (-0.15, -0.20, -0.25, -0.30)),
                grade(code128_decodability(m["edges"]), (0.62, 0.50, 0.37, 0.25)))
        scans.append((g, m))
    mean = sum(g for g, _ in scans) / 10
    overall = 4 if mean >= 3.5 else 3 if mean >= 2.5 else 2 if mean >= 1.5 else 1 if mean >= 0.5 else 0
    return overall, scans


def grading_record():
    """Tag 6: grading on; quiet zone, modulation and defects graded, no bar-height check."""
    return b"\x06" + struct.pack(">BhiBBBBhh", 1, -1, -1, 1, 1, 1, 0, 10, 10) + bytes([1] * 21)


def match_record(minimum_grade):
    return b"\x04" + struct.pack(">hhhi", 1000, -1, -1, minimum_grade) + quote("")


def decoding_record():
    """Tag 3: Code 128 fixed, learning nothing."""
    return b"\x03" + struct.pack(">BibbbBBbbIIBBBBBIiBBBBII", 1, 0, 92, 1, 0, 0, 0, -1, 1, 0, 0, 0, 0, 1, 1, 0,
                                 16670831, -10000, 15, 15, 10, 3, 21, 0)


class GradingHome(EmulatorHome):
    def __init__(self, test):
        super().__init__(prefix="morvantis-grading-")
        folder = os.path.join(self.home, "labels")
        os.makedirs(folder, exist_ok=True)
        bits = modules(20, TEXT)
        self.expected = []
        for n, (dark, light) in enumerate(PRINTS, 1):
            image = render(bits, dark, light, n)
            test.assertEqual({r.text for r in zxingcpp.read_barcodes(image)}, {TEXT})
            self.expected.append(iso_grades(image, bits))
            image.save(os.path.join(folder, "Image%03d.BMP" % n))
        write_sequence_profile(self.home, folder, len(PRINTS))


class GradingTest(ToolTerminalMixin, unittest.TestCase):
    def setUp(self):
        self.env = GradingHome(self)
        self.addCleanup(self.env.remove)
        self.env.start("Model=ZOR_Q22")
        self.c = greeted_client(self)

    def graded_tool(self):
        """A product whose tool grades Code 128, and its result string."""
        handle, tool = self.product_with_tool(
            b"Graded", BARCODE, region_record() + decoding_record() + match_record(-1) + grading_record())
        scans = " ".join("%d,%%i<{t}.SymbolContrastValue[{k}]>,%%i<{t}.RMinValue[{k}]>,"
                         "%%i<{t}.ModulationGrade[{k}]>,%%i<{t}.DecodeGrade[{k}]>,"
                         "%%i<{t}.SymbolContrastGrade[{k}]>".format(t=tool, k=k) % k for k in (0, 3, 6, 9))
        fmt = "S=%s<{t}.String> G=%i<{t}.ANSIGrade> V=%i<{t}.ANSIValue> ".format(t=tool) + scans
        self.add_result_string(handle, fmt)
        return handle, tool

    def test_grades_follow_the_reflectances_and_the_minimum_grade(self):
        handle, tool = self.graded_tool()
        reader = DataLinkReader()
        try:
            self.ok(b"Yp-")
            self.ok(b"PI" + handle_bytes(handle))
            # First without a minimum grade, then with one that the weakest print misses.
            for n, minimum in enumerate((-1, MIN_GRADE)):
                self.ok(b"SP" + struct.pack(">h", tool) + match_record(minimum))
                self.ok(b"Y+")
                for m in range(len(PRINTS) * n, len(PRINTS) * (n + 1)):
                    self.ok(b"YI")
                    reader.wait_for(lambda: reader.strings().count(b"\n") > m, "inspection %d sent nothing" % m)
                self.ok(b"Y-")
            lines = reader.strings().decode().splitlines()
        finally:
            self.c.call(b"Y-")
            reader.close()
        self.assertEqual(len(lines), 2 * len(PRINTS))
        graded, judged = lines[:len(PRINTS)], lines[len(PRINTS):]
        # The player starts the sequence wherever it stands: each line is matched to its print by
        # the symbol contrast it reports.
        expected = list(self.env.expected)
        for line in graded:
            fields = line.split()
            self.assertEqual(fields[0], "S=" + TEXT, line)
            self.assertEqual(fields[-1], "pass", line)
            sc0 = int(fields[3].split(",")[1])
            overall, iso = min(expected, key=lambda e: abs(e[1][0][1]["sc"] - sc0))
            expected.remove((overall, iso))
            self.assertEqual(fields[1], "G=%d" % overall, line)
            self.assertEqual(int(fields[2][2:]), round(sum(g for g, _ in iso) * 10), line)
            for scan in fields[3:-1]:
                k, sc, rmin, mod, decode, sc_grade = (int(x) for x in scan.split(","))
                m = iso[k][1]
                self.assertAlmostEqual(sc, m["sc"], delta=6, msg=line)
                self.assertAlmostEqual(rmin, m["rmin"] * 100 / 255, delta=2, msg=line)
                self.assertEqual(mod, grade(m["mod"], (0.70, 0.60, 0.50, 0.40)), line)
                self.assertEqual(sc_grade, grade(m["sc"] / 255, (0.70, 0.55, 0.40, 0.20)), line)
                self.assertEqual(decode, 4, line)
        self.assertEqual(sorted(l.split()[1] for l in graded), ["G=2", "G=3", "G=4"])
        # Below the minimum grade the run fails (a failed tool publishes no values).
        self.assertEqual(sorted(l.split()[-1] for l in judged), ["fail", "pass", "pass"])
        self.assertEqual(sorted(l.split()[1] for l in judged if l.endswith("pass")), ["G=3", "G=4"])

    def test_grading_records_reach_a_monitoring_client(self):
        handle, tool = self.graded_tool()
        self.ok(b"Yp-")
        self.ok(b"PI" + handle_bytes(handle))
        self.ok(b"Y+")
        monitor = Monitor(self)
        # The product whose images are shown, and the grading records of its tool with each.
        self.assertEqual(monitor.call(b"BP" + struct.pack(">h", handle))[0], 0)
        self.assertEqual(monitor.call(b"BAG" + struct.pack(">hhb", handle, tool, 5))[0], 0)
        self.assertEqual(monitor.call(b"BAI" + struct.pack(">4hBBB", 0, 0, 63, 47, 0, 0, 1))[0], 0)
        self.assertEqual(monitor.call(b"B+")[0], 0)
        reader = DataLinkReader()
        try:
            self.ok(b"YI")
            reader.wait_for(lambda: reader.strings().count(b"\n") > 0, "the inspection sent nothing")
            line = reader.strings().decode().splitlines()[0]
            header, scans = None, {}
            while True:
                r = monitor.next_record()
                if r[0] == 32 and len(r) == 24 and struct.unpack(">h", r[7:9])[0] == tool:
                    header, scans = r, {}
                elif r[0] == 34 and header is not None:
                    scans[r[1]] = r
                elif r[0] == 33 and header is not None and len(scans) == 10:
                    break
        finally:
            self.c.call(b"Y-")
            reader.close()
        # The monitor shows the image it rendered again with the same product: the same grades.
        fields = line.split()
        kind, overall, percent, pdf_grade = struct.unpack(">bBdB", header[13:])
        self.assertEqual((kind, percent, pdf_grade), (5, -1.0, 255))
        self.assertEqual(fields[1], "G=%d" % overall, line)
        for scan in fields[3:-1]:
            k, sc, rmin, mod, decode, sc_grade = (int(x) for x in scan.split(","))
            r = scans[k]
            values = struct.unpack(">iiiiiiidi", r[3:3 + 40])
            self.assertEqual((values[0], values[1], values[8]), (sc, sc_grade, mod), line)
            at = 3 + 40
            _, defects_grade, length = struct.unpack(">dii", r[at:at + 16])
            at += 16
            self.assertEqual(r[at:at + length], TEXT.encode())
            self.assertEqual(struct.unpack(">i", r[at + length:at + length + 4])[0], decode)
            # The scan's status byte is its grade: never above the weakest measure sent.
            self.assertLessEqual(r[2], min(sc_grade, mod, defects_grade, decode))


if __name__ == "__main__":
    unittest.main()
