"""The OCR tool (type 13) through the tool harness: an omni font learnt from the learn string on an
OCR-A or OCR-B line drawn by Pillow, written to a file and read back into a fresh harness through
the font chunk reader, then other lines (shifted, turned, blurred, noised) read under the identity
and a scale-and-rotation calibration; the match string and the character count pass and fail."""
import math
import os
import unittest

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

import toolkit

OCR = 13
FONTS = {"OCRA": "/usr/share/fonts/truetype/ocr-a/OCRA.ttf", "OCRB": "/usr/share/fonts/opentype/ocr-b/OCRB.otf"}
LEARN = "0123456789ABCXYZ"
RECT = "region rect 20 60 620 60 620 180 20 180"


def line(font_path, text, x=40, y=80, angle=0.0, blur=0.7, seed=1):
    """A 640x240 scene: the text drawn 4x larger with Pillow and box-downsampled, turned about
    the centre, blurred and noised; dark 40 ink on a light 200 ground."""
    big = Image.new("L", (640 * 4, 240 * 4), 200)
    ImageDraw.Draw(big).text((4 * x, 4 * y), text, font=ImageFont.truetype(font_path, 4 * 36), fill=40)
    big = big.rotate(angle, resample=Image.BICUBIC, fillcolor=200)
    small = big.resize((640, 240), Image.BOX).filter(ImageFilter.GaussianBlur(blur))
    return np.asarray(small, dtype=float) + np.random.RandomState(seed).normal(0, 2.5, (240, 640))


def arc_line(font_path, text, start_deg, radius=230.0, centre=(320.0, 440.0), seed=1):
    """A 640x480 scene: the text along a circle (clockwise in the image, tops outward), each glyph
    drawn 4x larger, turned to the tangent at its middle and pasted on its baseline there."""
    factor = 4
    font = ImageFont.truetype(font_path, factor * 28)
    big = Image.new("L", (640 * factor, 480 * factor), 200)
    s = 0.0
    for ch in text:
        advance = font.getlength(ch) / factor
        theta = math.radians(start_deg) + (s + advance / 2) / radius
        glyph = Image.new("L", (factor * 80, factor * 80), 0)
        ImageDraw.Draw(glyph).text((factor * 40, factor * 40), ch, font=font, fill=255, anchor="ms")
        glyph = glyph.rotate(-(math.degrees(theta) - 270.0), resample=Image.BICUBIC)
        x = centre[0] + radius * math.cos(theta)
        y = centre[1] + radius * math.sin(theta)
        big.paste(40, (int(round(factor * x)) - factor * 40, int(round(factor * y)) - factor * 40), glyph)
        s += advance + 2.0
    small = big.resize((640, 480), Image.BOX).filter(ImageFilter.GaussianBlur(0.6))
    return np.asarray(small, dtype=float) + np.random.RandomState(seed).normal(0, 2.5, (480, 640))


def omni_settings(learn_string):
    """Tag 6: font type 2 and the default omni settings but the learn string."""
    values = ("u8:2 u8:0 u8:1 u8:0 u8:1 u8:0 u16:70 u32:10 u32:0 u8:0 i32:100 i32:-3 u8:0 i32:200 i32:-8 u8:0 "
              "u8:0 u8:0 u32:1 u8:63 u16:120 u16:50 u8:0 u16:1 u8:0 u8:90 u8:3 i32:-1 u8:0 u8:0 u8:0 u8:0 i8:-1 u8:0")
    return "set 6 %s str:\"%s\"" % (values, learn_string)


def reader(match="", count=-1):
    """Tag 9: contrast 10 percent, no score limit, substitutes fail, the count and match string."""
    return "set 9 i16:1000 i16:-1 i16:%d i8:1 i8:%d i8:-1 str:\"%s\"" % (count, 1 if match else 0, match)


class OcrHarnessTest(unittest.TestCase):
    def learn(self, folder, font):
        path = os.path.join(folder, "learn.png")
        toolkit.save_grey(line(FONTS[font], LEARN), path)
        out = os.path.join(folder, font + ".fnt")
        # The harness runs test images: learn request 1 learns at an overlay marking level above 1.
        runs = toolkit.run_harness(["flash", "font omni %s -" % font, "image " + path, "tool %d" % OCR, RECT,
                                    "set 3 str:\"%s\"" % font, omni_settings(LEARN), "draw 2", "set 8 i8:1", "run", "run",
                                    "fontout %s %s" % (font, out)])
        learnt, again = runs
        self.assertEqual((learnt.status, learnt["String"]), (0, LEARN))
        self.assertEqual((again.status, again["String"]), (0, LEARN))
        return out

    def test_learns_a_font_then_reads_other_lines_under_both_calibrations(self):
        for font in FONTS:
            with toolkit.Scene(np.zeros((2, 2))) as scene:
                font_file = self.learn(scene.folder, font)
                cases = (("ZY9A0", 60, 70, 1.0, 0.8), ("C1B2X3", 150, 95, -1.5, 0.6), ("777ABC", 90, 80, 0.0, 1.1))
                script = ["font omni %s %s" % (font, font_file)]
                for k, (text, x, y, angle, blur) in enumerate(cases):
                    path = os.path.join(scene.folder, "line%d.png" % k)
                    toolkit.save_grey(line(FONTS[font], text, x, y, angle, blur, seed=k + 3), path)
                    script.append("image " + path)
                for cal in (toolkit.IDENTITY, toolkit.SCALE_ROTATION):
                    lines = [cal.script_line(), script[0], "tool %d" % OCR, RECT, "set 3 str:\"%s\"" % font]
                    for k in range(len(cases)):
                        lines += [script[1 + k], "run"]
                    runs = toolkit.run_harness(lines)
                    for (text, x, y, _, _), r in zip(cases, runs):
                        self.assertEqual((r.status, r["String"]), (0, text), (font, cal.script_line(), dict(r)))
                        self.assertEqual(int(r["NumChars"]), len(text))
                        scores = r.numbers("CharactersInformation.Score")
                        self.assertEqual(len(scores), len(text))
                        self.assertGreaterEqual(min(scores), 700, scores)
                        # The frame's origin: the first character's lower-left corner near where
                        # the text was drawn; the world frame is the pixel frame calibrated.
                        px, py, dx, dy = map(float, r["@PixelFrame"].split())
                        self.assertLess(abs(px - x) + abs(dx - 1) + abs(dy), 25, (text, px, py))
                        self.assertTrue(y + 10 < py < y + 60, (text, px, py))
                        wx, wy, _, _ = map(float, r["@WorldFrame"].split())
                        ex, ey = cal.to_world(px, py)
                        self.assertAlmostEqual(wx, ex, delta=1e-3)
                        self.assertAlmostEqual(wy, ey, delta=1e-3)

    def test_reads_text_along_an_arc(self):
        # An arc band from the outer radius in (so the unwarped rows run from the glyphs' tops)
        # over the upper part of the circle, read left to right.
        band = "region arcband 320 440 275 215 217 325 1"
        with toolkit.Scene(arc_line(FONTS["OCRA"], LEARN, 227.0)) as scene:
            other = os.path.join(scene.folder, "other.png")
            toolkit.save_grey(arc_line(FONTS["OCRA"], "XZ90BA1", 245.0, seed=5), other)
            runs = toolkit.run_harness(["flash", "font omni ARC -", "image " + scene.path, "tool %d" % OCR, band,
                                        "set 3 str:\"ARC\"", omni_settings(LEARN), "draw 2", "set 8 i8:1", "run",
                                        "image " + other, "run"])
            self.assertEqual((runs[0].status, runs[0]["String"]), (0, LEARN), dict(runs[0]))
            self.assertEqual((runs[1].status, runs[1]["String"]), (0, "XZ90BA1"), dict(runs[1]))

    def test_match_string_and_count(self):
        with toolkit.Scene(line(FONTS["OCRA"], "A1B2C3")) as scene:
            font_file = self.learn(scene.folder, "OCRA")
            base = ["font omni OCRA " + font_file, "image " + scene.path, "tool %d" % OCR, RECT, "set 3 str:\"OCRA\""]
            cases = ((reader("A1B2C3"), 0), (reader("A1B2C4"), -4), (reader(count=6), 0), (reader(count=5), -2))
            for record, status in cases:
                r = toolkit.run_harness(base + [record, "run"])[0]
                self.assertEqual(r.status, status, record)
            # A font that is not in the list reads nothing: only substitutes or no characters.
            r = toolkit.run_harness(base[1:] + ["run"])[0]
            self.assertNotEqual(r.status, 0)


if __name__ == "__main__":
    unittest.main()
