"""Grading a PDF417 code end to end: the One-D Barcode tool, fixed to PDF417 with grading on, grades
zint's symbol (confirmed by zxing-cpp) on the lines of its first corner set and, with PDF option 2
at 0, on those of its second corner set too, each of the first ten lines taking the worse of
itself and every second line of the second set. Grey spots in the spaces across the middle rows
(42 to 58 % of the height) are met by the lines at 44 to 47 % and 53 to 56 %: with option 2 at 1
they lower the defects of scans 4 and 5 only, with option 2 at 0 that of scan 2 as well, whose
first lines take the second set's lines at 44 and 46 %."""
import os
import re
import struct
import unittest

import numpy as np
import zxingcpp
from PIL import Image

from emulator_harness import EmulatorHome, greeted_client, handle_bytes, write_sequence_profile
from test_barcode_grading import grading_record, match_record
from test_pdf417_tool import BARCODE, HEIGHT, WIDTH, region_record, render, rows_of
from test_result_strings import DataLinkReader
from tool_terminal import ToolTerminalMixin

ARGS = "-b PDF417 --secure=3 --cols=3 -d 'Second line set, graded'"
TEXT = "Second line set, graded"
MODULE, ROW_HEIGHT = 4.0, 4
CENTRE = (320, 240)


def spotted_image(rows, seed):
    """The symbol upright, and in each row crossing 42..58 % of its height a grey dip in the
    middle module of its first space of two modules among the data codewords."""
    grey = render(rows, 0.0, MODULE, (WIDTH, HEIGHT), CENTRE, row_height=ROW_HEIGHT)
    row_px = ROW_HEIGHT * MODULE
    height, width = rows.shape[0] * row_px, rows.shape[1]
    left, top = CENTRE[0] - width * MODULE / 2, CENTRE[1] - height / 2
    v0, v1 = 0.42 * height, 0.58 * height
    for r in range(int(v0 // row_px), int(v1 // row_px) + 1):
        c = next(c for c in range(34, width - 37) if rows[r, c] == 0 and rows[r, c + 1] == 0)
        x0, x1 = int(np.ceil(left + (c + 0.5) * MODULE)), int(np.ceil(left + (c + 1.5) * MODULE))
        y0, y1 = int(np.ceil(top + max(v0, r * row_px))), int(np.ceil(top + min(v1, (r + 1) * row_px)))
        middle = (x0 + x1) // 2
        for x in range(x0, x1):
            grey[y0:y1, x] = 150 + 10 * abs(x - middle)
    noisy = grey + np.random.RandomState(seed).normal(0, 1.0, grey.shape)
    return Image.fromarray(np.clip(np.rint(noisy), 0, 255).astype(np.uint8), mode="L")


def decoding_record(option2):
    """Tag 3: PDF417 fixed, nothing to learn, PDF option 2 as given."""
    return b"\x03" + struct.pack(">BibbbBBbbIIBBBBBIiBBBBII", 1, 0, 92, 1, option2, 0, 0, -1, 6, 0, 0, 0, 0, 1, 1,
                                 0, 16670831, -10000, 15, 15, 10, 3, 21, 0)


class Pdf417GradingTest(ToolTerminalMixin, unittest.TestCase):
    def setUp(self):
        self.env = EmulatorHome(prefix="morvantis-pdfgrading-")
        self.addCleanup(self.env.remove)
        folder = os.path.join(self.env.home, "labels")
        os.makedirs(folder, exist_ok=True)
        rows = rows_of(ARGS)
        clean = Image.fromarray(np.rint(render(rows, 0.0, MODULE, (WIDTH, HEIGHT), CENTRE, row_height=ROW_HEIGHT))
                                .astype(np.uint8), mode="L")
        self.assertEqual({r.text for r in zxingcpp.read_barcodes(clean)}, {TEXT})
        spotted_image(rows, 1).save(os.path.join(folder, "Image001.BMP"))
        write_sequence_profile(self.env.home, folder, 1)
        self.env.start("Model=ZOR_Q22")
        self.c = greeted_client(self)

    def test_the_second_line_set_worsens_the_first_records(self):
        handle, tool = self.product_with_tool(
            b"GradedPdf", BARCODE, region_record() + decoding_record(0) + match_record(-1) + grading_record())
        fmt = "S=%s<{t}.String> E=%i<{t}.NumPDFErrorCorrectionCodeWords> D=".format(t=tool)
        fmt += ",".join("%i<{t}.DefectsGrade[{k}]>".format(t=tool, k=k) for k in range(10))
        self.add_result_string(handle, fmt)
        reader = DataLinkReader()
        try:
            self.ok(b"Yp-")
            self.ok(b"PI" + handle_bytes(handle))
            for n, option2 in enumerate((0, 1)):
                self.ok(b"SP" + struct.pack(">h", tool) + decoding_record(option2))
                self.ok(b"Y+")
                self.ok(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
                self.ok(b"Y-")
            lines = reader.strings().decode().splitlines()
        finally:
            self.c.call(b"Y-")
            reader.close()
        self.assertEqual(len(lines), 2, lines)
        spotted = {0: {2, 4, 5}, 1: {4, 5}}
        for option2, line in enumerate(lines):
            match = re.fullmatch(r"S=(.*) E=(\d+) D=([\d,]+) pass", line)
            self.assertIsNotNone(match, line)
            self.assertEqual((match.group(1), match.group(2)), (TEXT, "16"), line)
            grades = [int(g) for g in match.group(3).split(",")]
            self.assertEqual({k for k, g in enumerate(grades) if g < 4}, spotted[option2], line)
            self.assertTrue(all(g == 4 for k, g in enumerate(grades) if k not in spotted[option2]), line)

if __name__ == "__main__":
    unittest.main()
