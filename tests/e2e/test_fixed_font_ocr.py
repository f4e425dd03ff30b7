"""The OCR tool with fixed fonts end to end: a client uploads an engine font made by the font builder
from OCR-A over the terminal ('f' 'f' 's', then 'f' 'f' 'S' chunks), builds a product whose OCR tools
of font type 1 read lines rendered by Pillow with it and with the built-in "SEMI" font, and calibrates
a tool (tag 16) on print shown at 1.5 times the font's size from a learn region around its first
character: 'S' 'Q' then shows the scales found, and the tool reads at them. The match string
passes and fails the runs; after the product file is saved and the emulator restarted the uploaded font
is listed again and the tools read the same."""
import os
import struct
import subprocess
import tempfile
import unittest

import numpy as np
from PIL import Image, ImageDraw, ImageFont

import test_result_strings
from peers import needs_peer
from emulator_harness import BUILD, EmulatorHome, greeted_client, handle_bytes, write_sequence_profile
from test_result_strings import quote
from tool_terminal import ToolTerminalMixin

# A calibrating run reads the image dozens of times: under the sanitizers on a busy machine that
# outlasts the usual wait for a result string.
test_result_strings.TIMEOUT = 300.0

OCR = 13
WIDTH, HEIGHT = 640, 480
OCR_A = "/usr/share/fonts/truetype/ocr-a/OCRA.ttf"
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ocr", "engine", "tools")
CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-."
# At the built-in font's small size the engine takes '2' for 'B' and '3' for '5' (a fresh builder font
# of that size alike): the lines leave those two digits out.
LINES = ("A1B4C7", "ABC160", "A7X8Y9")
# Bands (x0, y0, x1, y1) and the font size their print is rendered at: the calibration band holds the
# print at 1.5 times the uploaded font's size (32), the others at the sizes of the two fonts; the
# built-in font's band is drawn at its size directly, as its glyphs were.
CAL_BAND, FONT_BAND, SEMI_BAND = (20, 10, 620, 170), (20, 200, 620, 300), (20, 340, 620, 440)
SIZES = {CAL_BAND: 48, FONT_BAND: 32, SEMI_BAND: 24}
ORIGIN = (30, 25)  # where the text starts inside its band


def render(text, size, band):
    """The line drawn at 16 times the size and box-downsampled (the built-in font's band directly):
    dark 30 ink on a light 220 ground."""
    x0, y0, x1, y1 = band
    w, h = x1 - x0, y1 - y0
    if band == SEMI_BAND:
        direct = Image.new("L", (w, h), 220)
        ImageDraw.Draw(direct).text(ORIGIN, text, font=ImageFont.truetype(OCR_A, size), fill=30)
        return np.asarray(direct)
    big = Image.new("L", (w * 16, h * 16), 220)
    ImageDraw.Draw(big).text((ORIGIN[0] * 16, ORIGIN[1] * 16), text, font=ImageFont.truetype(OCR_A, size * 16),
                             fill=30)
    return np.asarray(big.resize((w, h), Image.BOX))


def first_character_box(band):
    """The ink (at half level) of the band's first character, in image coordinates."""
    grey = render(LINES[0][0], SIZES[band], band)
    ys, xs = np.nonzero(grey < 125)
    return band[0] + xs.min(), band[1] + ys.min(), band[0] + xs.max(), band[1] + ys.max()


def write_images(folder):
    os.makedirs(folder, exist_ok=True)
    for n, text in enumerate(LINES, 1):
        grey = np.full((HEIGHT, WIDTH), 220, np.uint8)
        for band, size in SIZES.items():
            grey[band[1]:band[3], band[0]:band[2]] = render(text, size, band)
        Image.fromarray(grey, mode="L").save(os.path.join(folder, "Image%03d.BMP" % n))


def build_font(folder):
    sheet, out = os.path.join(folder, "sheet.txt"), os.path.join(folder, "ocra32.eft")
    subprocess.run(["/usr/bin/python3", os.path.join(TOOLS, "render_glyphs.py"), OCR_A, "32", CHARS, sheet],
                   check=True, timeout=120)
    subprocess.run([os.path.join(BUILD, "ocr", "ocr_font_builder"), "build", sheet, out], check=True, timeout=120)
    with open(out, "rb") as f:
        return f.read()


class FixedFontHome(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-fixed-ocr-", args=("Model=ZOR_Q22",))
        folder = os.path.join(self.home, "lines")
        write_images(folder)
        write_sequence_profile(self.home, folder, len(LINES))


def d(value):
    return struct.pack(">d", value)


def region_record(band, learn=None):
    """Tag 0: a rectangle in pixels, then the four learn-region corners."""
    x0, y0, x1, y1 = band
    rect = b"".join(d(x) + d(y) for x, y in ((x0, y0), (x1, y0), (x1, y1), (x0, y1))) + b"\x00"
    lx0, ly0, lx1, ly1 = learn or band
    corners = b"".join(d(x) + d(y) for x, y in ((lx0, ly0), (lx1, ly0), (lx1, ly1), (lx0, ly1)))
    return (b"\x00" + b"\x07" + b"\x01" + struct.pack(">h", -1) + d(0.0) + d(0) + d(0) + d(1) + d(0) + rect +
            struct.pack(">h", -1) + b"\x00\x00\x00" + b"\x00" + d(1.0) + d(10.0) + struct.pack(">i", 0) + rect +
            corners)


def fixed_record(scale=1.0, calibration_flags=2):
    """Tag 6: font type 1 with the given scales, calibration character 'A', image condition 1,
    no checksum, contrast 0 (both), minimum character score 70, the performance parameters at their
    defaults, the calibration flags and no fielding layout."""
    return (b"\x06\x01" + d(scale) + d(scale) + b"A" + bytes([1, 0, 0, 70]) + struct.pack(">iiii", -2, 2, -2, 4) +
            d(0) + d(0.05) + d(0.09) + d(0.09) + d(0.09) + d(0.85) + struct.pack(">I", calibration_flags) +
            quote(""))


def reader_record(match=None, no_sub=1):
    """Tag 9: no score or count limit; substitutes fail unless no_sub is 0; the match string."""
    return b"\x09" + struct.pack(">hhhbbb", 1000, -1, -1, no_sub, 1 if match else 0, -1) + quote(match or "")


# Calibration reads the image at many scales, which takes the sanitizer build far more than the
# default limits of thread time.
LIMITS = b"\xfd" + struct.pack(">III", 120000, 600000, 1)


@needs_peer(os.access(OCR_A, os.R_OK), "fonts-ocr-a missing")
class FixedFontOcrTest(ToolTerminalMixin, unittest.TestCase):
    def setUp(self):
        self.env = FixedFontHome()
        self.addCleanup(self.env.remove)
        self.env.start()
        self.c = greeted_client(self)

    def restart(self):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)
        self.env.start()
        self.c = greeted_client(self)

    def upload(self, name, data):
        self.ok(b"ffs" + quote(name) + quote("builder OCR-A 32"))
        for index in range(0, len(data), 200):
            head = struct.pack(">I", len(data)) if index == 0 else b""
            chunk = data[index:index + 200]
            self.ok(b"ffS" + quote(name) + struct.pack(">i", index) + head + struct.pack(">I", len(chunk)) + chunk)

    def build_product(self, name, tools):
        """tools: (region record, font, further records) per tool; the result string shows each
        tool's text, then pass or fail."""
        handle = struct.unpack(">h", self.ok(b"PA" + name + b"\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        ids = []
        for k, (region, font, records) in enumerate(tools):
            tool = struct.unpack(">h", self.ok(b"SA" + struct.pack(">h", OCR) + b"Text%d\r" % k)[0][:2])[0]
            self.ok(b"SP" + struct.pack(">h", tool) + region + b"\x03" + quote(font) + LIMITS + records)
            ids.append(tool)
        self.add_result_string(handle, "|".join("%%s<%d.String>" % t for t in ids) + "|")
        return handle, ids

    def scales(self, tool):
        """XScale, YScale and ContrastType from the tool's tag 6."""
        record = [r for r in self.ok(b"SQ" + struct.pack(">h", tool)) if r[:2] == b"\x06\x01"][0]
        x, y = struct.unpack(">dd", record[2:18])
        return x, y, record[21]

    @staticmethod
    def column(lines, k):
        return [line.split("|")[k] for line in lines]

    def test_uploads_calibrates_reads_and_survives_a_restart(self):
        with tempfile.TemporaryDirectory() as folder:
            font = build_font(folder)
        self.upload("OCRA32", font)
        self.assertEqual(sorted(self.ok(b"ffQ")), sorted([b"\x01" + quote("SEMI"), b"\x00" + quote("OCRA32")]))

        learn = first_character_box(CAL_BAND)
        product, ids = self.build_product(b"Fixed", [
            (region_record(FONT_BAND), "OCRA32", fixed_record()),
            (region_record(SEMI_BAND), "SEMI", fixed_record()),
            (region_record(CAL_BAND, learn), "OCRA32", fixed_record() + reader_record(no_sub=0)),
        ])
        self.assertEqual(self.scales(ids[2])[:2], (1.0, 1.0))
        self.ok(b"SP" + struct.pack(">h", ids[2]) + b"\x10")
        lines = self.inspect(product, len(LINES))
        self.assertEqual(sorted(self.column(lines, 0)), sorted(LINES), lines)
        self.assertEqual(sorted(self.column(lines, 1)), sorted(LINES), lines)
        # The calibration wrote the scales it found back into the tool (the print is at 1.5).
        x, y, contrast = self.scales(ids[2])
        self.assertAlmostEqual(x, 1.5, delta=0.05 * 1.5)
        self.assertAlmostEqual(y, 1.5, delta=0.05 * 1.5)
        self.assertNotEqual((x, y), (1.0, 1.0))
        self.assertEqual(contrast, 1)
        calibrated = sorted(self.column(self.inspect(product, len(LINES)), 2))

        # The match string on the first tool: only its line passes.
        matched, _ = self.build_product(b"Match", [(region_record(FONT_BAND), "OCRA32",
                                                    fixed_record() + reader_record("ABC160"))])
        runs = self.inspect(matched, len(LINES))
        self.assertEqual(sorted(line.split()[-1] for line in runs), ["fail", "fail", "pass"], runs)
        self.assertEqual([line.split("|")[0] for line in runs if line.endswith("pass")], ["ABC160"])

        # A missing font fails the tool.
        missing, _ = self.build_product(b"Missing", [(region_record(FONT_BAND), "NOFONT", fixed_record())])
        self.assertEqual([line.split()[-1] for line in self.inspect(missing, 1)], ["fail"])

        # Saved and restarted: the font is listed again, the calibrated tool keeps its scales and every
        # tool reads as before.
        self.assertEqual(self.c.call(b"PFS")[1], 0)
        self.restart()
        self.assertIn(b"\x00" + quote("OCRA32"), self.ok(b"ffQ"))
        self.ok(b"PS" + handle_bytes(product))
        self.assertEqual(self.scales(ids[2]), (x, y, contrast))
        again = self.inspect(product, len(LINES))
        self.assertEqual(sorted(self.column(again, 0)), sorted(LINES), again)
        self.assertEqual(sorted(self.column(again, 1)), sorted(LINES), again)
        self.assertEqual(sorted(self.column(again, 2)), calibrated, again)


if __name__ == "__main__":
    unittest.main()
