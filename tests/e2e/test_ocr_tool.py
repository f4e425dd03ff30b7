"""The OCR tool end to end: on models that offer it (ZOR_Q22, and CorvaneOCR, whose list holds only
this tool), a client creates two omni fonts over the terminal, builds a product whose OCR tools
learn the characters of a learn string from lines rendered by Pillow in OCR-A and OCR-B, and a
product whose tools read the other lines the digitizer plays; the result string on the data-link
port carries the text read, the match string passes and fails the runs, a background terminal
sees the learn counter of record 22 rise, the learned font downloads, and after the product
file is saved and the emulator restarted the fonts are listed again from "/fonts" and the same
lines read. A product taught in a scale calibration reads the same text at the same pixels."""
import os
import struct
import unittest

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

from emulator_harness import EmulatorHome, greeted_client, handle_bytes, write_sequence_profile
from image_records import decode_image, next_rendered_images
from test_background import Monitor, record_code
from test_edge_tools import scale_transform_record
from test_result_strings import quote
from tool_terminal import ToolTerminalMixin

OCR = 13
WIDTH, HEIGHT = 640, 480
OCR_A = "/usr/share/fonts/truetype/ocr-a/OCRA.ttf"
OCR_B = "/usr/share/fonts/opentype/ocr-b/OCRB.otf"
LEARN = "0123456789ABC"
# (text, angle in degrees, blur sigma); every image carries the learn line of each font in the
# upper bands and one of these lines in each font in the lower bands.
LINES = (("C0B1A29", 0.0, 0.6), ("A1B2C30", 1.5, 0.8), ("9876543210", -1.0, 0.7), ("BAC0", 0.5, 0.9))
# Bands: (x0, y0, x1, y1) of the learn lines (OCR-A, OCR-B) and of the read lines (OCR-A, OCR-B).
LEARN_BANDS = ((30, 10, 610, 110), (30, 120, 610, 220))
READ_BANDS = ((30, 250, 610, 350), (30, 370, 610, 470))
SCALE = 0.25


def render_line(font_path, text, band, angle, blur, seed):
    """The line drawn 4x larger and box-downsampled into a band: dark 40 ink on a light 200
    ground, turned about the band's centre, blurred and noised."""
    x0, y0, x1, y1 = band
    w, h = x1 - x0, y1 - y0
    big = Image.new("L", (w * 4, h * 4), 200)
    font = ImageFont.truetype(font_path, 4 * 36)
    ImageDraw.Draw(big).text((4 * 30, 4 * 15), text, font=font, fill=40)
    big = big.rotate(angle, resample=Image.BICUBIC, fillcolor=200)
    small = big.resize((w, h), Image.BOX).filter(ImageFilter.GaussianBlur(blur))
    noisy = np.asarray(small, dtype=float) + np.random.RandomState(seed).normal(0, 2.5, (h, w))
    return np.clip(np.rint(noisy), 0, 255).astype(np.uint8)


def write_images(folder):
    os.makedirs(folder, exist_ok=True)
    for n, (text, angle, blur) in enumerate(LINES, 1):
        grey = np.full((HEIGHT, WIDTH), 200, np.uint8)
        for k, (font, band) in enumerate(((OCR_A, LEARN_BANDS[0]), (OCR_B, LEARN_BANDS[1]))):
            grey[band[1]:band[3], band[0]:band[2]] = render_line(font, LEARN, band, 0.0, 0.6, 10 * n + k)
        for k, (font, band) in enumerate(((OCR_A, READ_BANDS[0]), (OCR_B, READ_BANDS[1]))):
            grey[band[1]:band[3], band[0]:band[2]] = render_line(font, text, band, angle, blur, 20 * n + k)
        Image.fromarray(grey, mode="L").save(os.path.join(folder, "Image%03d.BMP" % n))


class TextHome(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-ocr-")
        folder = os.path.join(self.home, "lines")
        write_images(folder)
        write_sequence_profile(self.home, folder, len(LINES))


def d(value):
    return struct.pack(">d", value)


def region_record(band, transform_id):
    """Tag 0: a rectangle in pixels, then the four learn-region corners (unused here)."""
    x0, y0, x1, y1 = band
    corners = b"".join(d(x) + d(y) for x, y in ((x0, y0), (x1, y0), (x1, y1), (x0, y1))) + b"\x00"
    return (b"\x00" + b"\x07" + b"\x01" + struct.pack(">h", transform_id) + d(0.0) + d(0) + d(0) + d(1) + d(0) +
            corners + struct.pack(">h", -1) + b"\x00\x00\x00" + b"\x00" + d(1.0) + d(10.0) +
            struct.pack(">i", 0) + corners + d(0) * 8)


def omni_record(learn_string):
    """Tag 6: font type 2 and the omni-font settings at their defaults but the learn string."""
    return (b"\x06\x02" + struct.pack(">BBBBBHIIBiiBiiBBBIBHHBHBBBiBBBBbB", 0, 1, 0, 1, 0, 70, 10, 0, 0, 100, -3, 0,
                                      200, -8, 0, 0, 0, 1, 63, 120, 50, 0, 1, 0, 90, 3, -1, 0, 0, 0, 0, -1, 0) +
            quote(learn_string))


def reader_record(match=None):
    """Tag 9: contrast 10 percent, no score or count limit, substitutes fail; the match string."""
    return b"\x09" + struct.pack(">hhhbbb", 1000, -1, -1, 1, 1 if match else 0, -1) + quote(match or "")


class OcrToolTest(ToolTerminalMixin, unittest.TestCase):
    def setUp(self):
        self.env = TextHome()
        self.addCleanup(self.env.remove)

    def boot(self, *args):
        self.env.args = args
        self.env.start()
        self.c = greeted_client(self)

    def restart(self):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)
        self.boot(*self.env.args)

    def types(self):
        return {struct.unpack(">h", m[:2])[0]: m for m in self.ok(b"SM")[1:]}

    def build_product(self, name, tools, transform_id=-1):
        """tools: (band, font, records after tag 0 and the font name) per tool; the result string
        shows each tool's text and Frame.X, then pass or fail."""
        handle = struct.unpack(">h", self.ok(b"PA" + name + b"\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        if transform_id != -1:
            self.ok(b"PP" + handle_bytes(handle) + b"T" + struct.pack(">h", transform_id) + b"\r")
        ids = []
        for k, (band, font, records) in enumerate(tools):
            reply = self.ok(b"SA" + struct.pack(">h", OCR) + b"Text%d\r" % k)[0]
            tool = struct.unpack(">h", reply[:2])[0]
            self.ok(b"SP" + struct.pack(">h", tool) + region_record(band, transform_id) + b"\x03" + quote(font) +
                    records)
            ids.append(tool)
        fmt = " ".join("T%d=%%s<%d.String> X%d=%%f0.1<%d.Frame.X>" % (k, t, k, t) for k, t in enumerate(ids))
        self.add_result_string(handle, fmt)
        return handle, ids

    def counts(self, handle):
        return struct.unpack(">II", self.ok(b"Pq" + handle_bytes(handle))[0][:8])

    def learn_counter(self, monitor):
        """Item 2 of the next record 22."""
        while True:
            r = monitor.next_record()
            if record_code(r) == (48, 22):
                tail = r[-21:]
                return struct.unpack(">I", tail[11:15])[0]

    @staticmethod
    def texts(lines):
        """Per line: the two texts read and pass or fail."""
        out = []
        for line in lines:
            parts = line.split()
            out.append((parts[0][3:], parts[2][3:], parts[-1]))
        return sorted(out)

    def learn_fonts(self):
        for font in (b"LOTA", b"LOTB"):
            self.ok(b"fes" + b'"' + font + b'"' + b'""')
        learner, _ = self.build_product(
            b"Learn", [(LEARN_BANDS[0], "LOTA", omni_record(LEARN) + b"\x08\x02"),
                       (LEARN_BANDS[1], "LOTB", omni_record(LEARN) + b"\x08\x02")])
        self.assertEqual(self.inspect(learner, 1)[0].split()[0::2][:2], ["T0=" + LEARN, "T1=" + LEARN])
        return learner

    def test_default_model_does_not_offer_the_tool_and_the_ocr_model_offers_only_it(self):
        self.boot()
        self.assertNotIn(OCR, self.types())
        self.restart_with("Model=CorvaneOCR")
        types = self.types()
        self.assertEqual(list(types), [OCR])
        self.assertIn(b"OCR", types[OCR])
        self.learn_fonts()

    def restart_with(self, *args):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.boot(*args)

    def test_learns_reads_matches_and_keeps_its_fonts(self):
        self.boot("Model=ZOR_Q22")
        self.assertIn(b"OCR", self.types()[OCR])
        monitor = Monitor(self)
        before = self.learn_counter(monitor)
        self.learn_fonts()
        after = self.learn_counter(monitor)
        while after <= before:
            after = self.learn_counter(monitor)

        # The learned font downloads: its description, then one chunk per learned character.
        replies = self.ok(b"feq" + b'"LOTA"')
        self.assertGreaterEqual(len(replies), 1 + len(set(LEARN)))
        for bad in (b"../x", b"a/b"):
            self.ok(b"fes" + b'"' + bad + b'"' + b'""', expect=6)

        reader, ids = self.build_product(b"Read", [(READ_BANDS[0], "LOTA", omni_record("")),
                                                    (READ_BANDS[1], "LOTB", omni_record(""))])
        lines = self.inspect(reader, len(LINES))
        expected = sorted((text, text, "pass") for text, _, _ in LINES)
        self.assertEqual(self.texts(lines), expected, lines)

        # The same tools taught in a quarter-scale calibration: the same text at the same pixels.
        transform = struct.unpack(">h", self.ok(b"YU" + struct.pack(">h", 4))[0][:2])[0]
        self.ok(b"YU" + struct.pack(">hh", 8, transform) + scale_transform_record(SCALE))
        scaled, _ = self.build_product(b"Scaled", [(READ_BANDS[0], "LOTA", omni_record("")),
                                                    (READ_BANDS[1], "LOTB", omni_record(""))], transform)
        scaled_lines = self.inspect(scaled, len(LINES))
        self.assertEqual(self.texts(scaled_lines), expected, scaled_lines)
        frames = lambda ls: sorted((ln.split()[0], ln.split()[1]) for ln in ls)
        self.assertEqual(frames(scaled_lines), frames(lines))

        # The match string on the OCR-A tool: only its line passes.
        self.ok(b"PS" + handle_bytes(reader))
        self.ok(b"SP" + struct.pack(">h", ids[0]) + reader_record("A1B2C30"))
        passed, failed = self.counts(reader)
        matched = self.inspect(reader, len(LINES))
        self.assertEqual(sorted(ln.split()[-1] for ln in matched), ["fail"] * (len(LINES) - 1) + ["pass"], matched)
        self.assertIn("T0=A1B2C30", [ln.split()[0] for ln in matched if ln.endswith("pass")])
        self.assertEqual(self.counts(reader), (passed + 1, failed + len(LINES) - 1))

        # Saved and restarted: the fonts come back from "/fonts" and the lines read alike.
        self.assertEqual(self.c.call(b"PFS")[1], 0)
        self.restart()
        self.assertEqual(sorted(self.ok(b"feQ")), [b'"LOTA"', b'"LOTB"'])
        again = self.inspect(reader, len(LINES))
        self.assertEqual(sorted(ln.split()[-1] for ln in again), ["fail"] * (len(LINES) - 1) + ["pass"], again)
        self.assertEqual(sorted(tuple(ln.split()[i][3:] for i in (0, 2)) for ln in again if ln.endswith("pass")),
                         [("A1B2C30", "A1B2C30")])

    def test_binary_image_on_the_display_and_arc_band_axes_after_a_load(self):
        self.boot("Model=ZOR_Q22")
        self.learn_fonts()
        reader, (tool,) = self.build_product(b"Shown", [(READ_BANDS[0], "LOTA", omni_record(""))])
        self.inspect(reader, 1)
        newest = struct.unpack(">I", self.ok(b"IQ")[1][:4])[0]
        m = Monitor(self)
        self.assertEqual(m.call(b"BP" + handle_bytes(reader))[0], 0)
        self.assertEqual(m.call(b"BY" + struct.pack(">h", -4))[0], 0)
        self.assertEqual(m.call(b"Bt\x01")[0], 0)
        self.assertEqual(m.call(b"BAI" + struct.pack(">4hBBB", 0, 0, WIDTH - 1, HEIGHT - 1, 0, 0, 1))[0], 0)

        def shown(flags):
            """The grey plane the display shows on a re-inspection with these drawing flags (tag 5)."""
            self.ok(b"SP" + struct.pack(">h", tool) + b"\x05" + struct.pack(">I", flags))
            self.assertEqual(m.call(b"BI" + struct.pack(">i", newest))[0], 0)
            # The re-inspected image's rendering; one of another image may come first.
            for _ in range(5):
                start, images = next_rendered_images(m)
                if struct.unpack(">i", start[1:5])[0] == newest:
                    break
            self.assertEqual(struct.unpack(">i", start[1:5])[0], newest)
            header, _, values, _ = decode_image([i for i in images if decode_image(i)[0]["plane"] == 4][0])
            x0, y0, x1, y1 = header["window"]
            return np.array(values, dtype=np.uint8).reshape(y1 - y0 + 1, x1 - x0 + 1).astype(int)

        # Bit 1: where the text was read the display shows the reader's two-level image, its
        # foreground (the upper level) where the camera image shows ink.
        camera, binary = shown(4), shown(6)
        changed = camera != binary
        self.assertGreater(np.count_nonzero(changed), 1000)
        levels = np.unique(binary[changed])
        self.assertLessEqual(len(levels), 2, levels)
        ys, xs = np.nonzero(changed)
        box = (slice(ys.min(), ys.max() + 1), slice(xs.min(), xs.max() + 1))
        self.assertEqual(len(np.unique(binary[box])), 2)
        ink = camera[box] < (int(camera[box].min()) + int(camera[box].max())) // 2
        foreground = binary[box] == binary[box].max()
        self.assertGreater(np.mean(ink == foreground), 0.95)
        # Back to bit 1 clear, the camera image again (a loaded machine may still deliver the
        # rendering the last flags asked for first).
        self.assertTrue(any(np.array_equal(shown(4), camera) for _ in range(3)))

        # An arc band sent with its second semi-diameters at (0, 0): after the load each is its
        # radius point turned a quarter about the centre.
        d = lambda *v: b"".join(struct.pack(">d", x) for x in v)
        band = d(320, 240, 370, 200, 270, 200, 380, 240, 0, 0) + b"\x01" + d(340, 240, 0, 0)
        record = (b"\x00\x05\x01" + struct.pack(">h", -1) + d(0, 0, 0, 1, 0) + band + struct.pack(">h", -1) +
                  b"\x00\x00\x00" + b"\x00\x00\x00" + d(1, 1, 10) + struct.pack(">i", 0) + band + d(0) * 8)
        self.ok(b"SP" + struct.pack(">h", tool) + record)
        region = [r for r in self.ok(b"SQ" + struct.pack(">h", tool)) if r[:2] == b"\x00\x05"][0]
        points = struct.unpack(">10dB4d", region[45:45 + 113])
        self.assertEqual(points[:8], (320, 240, 370, 200, 270, 200, 380, 240))
        self.assertEqual(points[8:10], (320, 300))
        self.assertEqual(points[11:], (340, 240, 320, 260))


if __name__ == "__main__":
    unittest.main()
