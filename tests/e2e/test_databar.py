"""GS1 DataBar end to end: on a camera model that offers the One-D Barcode tool, a client builds a
product whose tool reads any symbology (auto, the default enabled set), the digitizer plays one
generated label of each DataBar form (Omnidirectional, Limited, Expanded, the stacked forms of
Omnidirectional and Expanded, a stacked one in a shadow, one on a dim ground between glints) and composites (DataBar and EAN-13 with
CC-B, EAN-8 and DataBar Limited with CC-A, GS1-128 with CC-C and with CC-B, both stacked DataBar forms with
CC-A, the short one also with CC-B, and stacked Expanded with CC-B), rotated and blurred; the forms zbar reads first confirmed by it, zxing-cpp being left
out as it aborts on stacked DataBar. Every trigger's result string on the data-link port carries
the full GS1 text; the match string passes and fails the runs; a tool that learned its code keeps
it across a restart; a monitoring client sees the ends of the lines the readers sampled for further
rows marked on the overlay of the images it is shown."""
import math
import os
import struct
import subprocess
import unittest

import numpy as np
import pyzbar.pyzbar

from emulator_harness import EmulatorHome, greeted_client, handle_bytes, write_sequence_profile
from image_records import decode_image, next_rendered_images
from test_background import Monitor
from test_barcode_tool import BARCODE, HEIGHT, WIDTH, finish, region_record
from tool_terminal import ToolTerminalMixin

# (zint arguments, row heights in modules of the data rows, zbar's text or None where it reads none
# of that form, what the tool reads, angle, px/module, blur sigma).
LABELS = (
    ("-b DBAR_OMN -d 2001234567890", (33,), "0120012345678909", "]e00120012345678909", 20.0, 3.0, 0.7),
    ("-b DBAR_LTD -d 1501234567890", (10,), None, "]e00115012345678907", -15.0, 3.0, 0.6),
    ("-b DBAR_EXP -d [01]98898765432106[3202]012345[15]991231",
     (34,), "0198898765432106320201234515991231", "]e00198898765432106320201234515991231", 160.0, 2.5, 0.6),
    ("-b DBAR_OMNSTK -d 0401234567893", (33, 33), "0104012345678932", "]e00104012345678932", 10.0, 3.0, 0.6),
    ("-b DBAR_EXPSTK --cols=2 -d [01]98898765432106[15]991231[10]LOT42",
     (34, 34, 34), None, "]e001988987654321061599123110LOT42", -8.0, 2.5, 0.6),
    # In a shadow over its right end (SHADOWED): each row's crossings are found by edges, as the
    # tool's scans find them.
    ("-b DBAR_STK -d 2001234567890", (5, 7), "0120012345678909", "]e00120012345678909", 0.0, 2.5, 0.5),
    # On a dim ground between two glints as high as the symbol (GLINTED): a tool with an automatic
    # threshold finds the other row's crossings at the level it computes over that row's line.
    ("-b DBAR_STK -d 0401234567893", (5, 7), "0104012345678932", "]e00104012345678932", 0.0, 2.5, 0.5),
    # Composites: the 2-D component's rows (2 modules each, 3 for CC-C), the separator and the
    # linear row; no peer reads the 2-D component, zbar reads the linear symbols of UPC/EAN and
    # GS1-128.
    ("-b DBAR_OMN_CC --mode=2 --primary=2001234567890 -d [10]ABC123[17]261231",
     (2, 2, 2, 2, 2, 2, 1, 33), None, "]e0012001234567890910ABC123\x1d17261231", 5.0, 2.5, 0.5),
    # UPC/EAN: its own identifier, then the composite's before the component.
    ("-b EANX_CC --mode=2 --primary=331234567890 -d [99]1234-abcd",
     (2, 2, 2, 2, 2, 2, 1, 1, 1, 60), "3312345678903", "]E03312345678903]e0991234-abcd", -12.0, 2.5, 0.5),
    # Three-column CC-A components (over EAN-8 and DataBar Limited), read as MicroPDF417 rows.
    ("-b EANX_CC --mode=1 --primary=1234567 -d [99]1234-abcd",
     (2, 2, 2, 2, 1, 1, 1, 50), "12345670", "]E412345670]e0991234-abcd", 6.0, 2.5, 0.5),
    ("-b DBAR_LTD_CC --mode=1 --primary=1501234567890 -d [10]LOT7[17]270101",
     (2, 2, 2, 2, 1, 12), None, "]e0011501234567890710LOT7\x1d17270101", -170.0, 2.5, 0.5),
    # GS1-128 linked by its last code-set change; Code 128's default flags send no identifier.
    ("-b GS1_128_CC --mode=3 --primary=[01]03312345678903 -d [10]ABCD123456[410]3123456789019",
     (3, 3, 3, 3, 3, 1, 40), "0103312345678903", "010331234567890310ABCD123456\x1d4103123456789019", 172.0, 2.5,
     0.5),
    # ... and with a CC-B of four 2-module rows.
    ("-b GS1_128_CC --mode=2 --primary=[01]03312345678903 -d [10]ABCD123456",
     (2, 2, 2, 2, 1, 40), "0103312345678903", "010331234567890310ABCD123456", 4.0, 2.5, 0.5),
    # Stacked DataBar and Expanded composites: the component over the first row, placed from the
    # corners of that row wherever the line that read the symbol crossed it.
    ("-b DBAR_OMNSTK_CC --mode=1 --primary=0401234567893 -d [10]ABC123",
     (2, 2, 2, 2, 2, 1, 33, 1, 1, 1, 33), "0104012345678932", "]e0010401234567893210ABC123", 8.0, 2.5, 0.5),
    ("-b DBAR_EXPSTK_CC --mode=2 --cols=2 --primary=[01]98898765432106[15]991231 -d [10]LOT42",
     (2, 2, 2, 2, 1, 34, 1, 1, 1, 34), "019889876543210615991231", "]e001988987654321061599123110LOT42", -6.0,
     2.5, 0.5),
    # The short stacked form: its component over a top row only 5 modules high.
    ("-b DBAR_STK_CC --mode=1 --primary=0123456789012 -d [10]ABC123",
     (2, 2, 2, 2, 2, 1, 5, 1, 7), "0101234567890128", "]e0010123456789012810ABC123", -5.0, 2.5, 0.5),
    ("-b DBAR_STK_CC --mode=2 --primary=0123456789012 -d [10]ABC123",
     (2, 2, 2, 2, 2, 2, 2, 2, 1, 5, 1, 7), "0101234567890128", "]e0010123456789012810ABC123", 4.0, 2.5, 0.5),
)


# Labels lit by light that falls off from 1 to 0.3 over x = 250 to 376.
SHADOWED = {"-b DBAR_STK -d 2001234567890"}


# Labels on a ground of 130 with glints (255) at x = 200 to 215 and 425 to 440, y = 200 to 280.
GLINTED = {"-b DBAR_STK -d 0401234567893"}


def shade(args, grey):
    if args in GLINTED:
        grey = 35.0 + (grey - 35.0) * (130.0 - 35.0) / (215.0 - 35.0)
        grey[200:280, 200:215] = 255.0
        grey[200:280, 425:440] = 255.0
        return grey
    if args not in SHADOWED:
        return grey
    light = np.clip(1.0 - (np.arange(grey.shape[1]) - 250) / 180.0, 0.3, 1.0)
    return grey * light[np.newaxis, :]


def rows(args):
    """zint's rows, top down, as bars (1) and spaces (0)."""
    dump = subprocess.run(["zint"] + args.split() + ["--dump"], check=True, capture_output=True,
                          text=True).stdout.strip().split("\n")
    bits = [[int(b) for c in line.replace(" ", "") for b in format(int(c, 16), "04b")] for line in dump]
    return bits


def render_rows(args, heights, angle, module, centre, size, factor=4):
    """Data rows at their heights in modules, the separator rows between them 1 module; a height
    for every row of the dump gives each its own."""
    dumped = rows(args)
    stack = []
    if len(heights) == len(dumped):
        for line, height in zip(dumped, heights):
            stack += [line] * height
    else:
        period = 1 if len(heights) == 1 else (len(dumped) - 1) // (len(heights) - 1)
        for i, line in enumerate(dumped):
            stack += [line] * (heights[i // period] if i % period == 0 else 1)
    grid = np.array(stack)
    w, h = size
    ys, xs = np.mgrid[0:h * factor, 0:w * factor]
    xs = (xs + 0.5) / factor - centre[0]
    ys = (ys + 0.5) / factor - centre[1]
    a = math.radians(angle)
    ux, uy = math.cos(a), -math.sin(a)
    u = xs * ux + ys * uy
    v = -xs * uy + ys * ux
    k = np.floor((u + grid.shape[1] * module / 2) / module).astype(int)
    r = np.floor((v + grid.shape[0] * module / 2) / module).astype(int)
    inside = (k >= 0) & (k < grid.shape[1]) & (r >= 0) & (r < grid.shape[0])
    bar = inside & (grid[np.clip(r, 0, grid.shape[0] - 1), np.clip(k, 0, grid.shape[1] - 1)] == 1)
    big = np.where(bar, 35.0, 215.0)
    return big.reshape(h, factor, w, factor).mean(axis=(1, 3))


def line_region_record(angle, offset, half=200.0):
    """Tag 0: a line region (shape kind 3, 1 pixel wide) along a label drawn at angle about the image's
    centre, offset pixels across its rows, reaching half pixels to either side."""
    a = math.radians(angle)
    ux, uy = math.cos(a), -math.sin(a)
    mx, my = 320 - uy * offset, 240 + ux * offset
    shape = struct.pack(">4d", mx - ux * half, my - uy * half, mx + ux * half, my + uy * half)
    return (b"\x00\x03\x01" + struct.pack(">h", -1) + struct.pack(">5d", 0, 0, 0, 1, 0) + shape +
            struct.pack(">h", -1) + b"\x00\x00\x00" + struct.pack(">d", 1.0) + shape)


def decoding_record(options=21):
    """Tag 3: auto over the default symbologies, learning nothing but the size."""
    return b"\x03" + struct.pack(">BibbbBBbbIIBBBBBIiBBBBII", 1, 0, 92, 1, 0, 1, 0, -1, 9, 0, 0, 0, 0, 1, 1, 1,
                                 16670831, -10000, 15, 15, 10, 3, options, 0)


def without_search_marks(overlay):
    """The marks (values 1 to 7) of an overlay less those the tool's own search draws: the crosses at
    its region's corners (colours 1, 2 and 6) and a diagonal cross (4, half size 10) at each end of the
    scan that decoded."""
    marks = (overlay > 0) & (overlay < 8) & (overlay != 1) & (overlay != 2) & (overlay != 6)
    rest = marks.copy()
    h, w = overlay.shape
    for y, x in zip(*np.nonzero(marks & (overlay == 4))):
        arms = [(y + k * s, x + k) for k in range(-10, 11) for s in (1, -1)]
        arms = [(a, b) for a, b in arms if 0 <= a < h and 0 <= b < w]
        if all(overlay[a, b] == 4 for a, b in arms):
            for a, b in arms:
                rest[a, b] = False
    return overlay[rest]


class LabelHome(EmulatorHome):
    def __init__(self, test):
        super().__init__(prefix="morvantis-databar-")
        folder = os.path.join(self.home, "labels")
        os.makedirs(folder, exist_ok=True)
        for n, (args, heights, peer, _, angle, module, sigma) in enumerate(LABELS, 1):
            if peer is not None:
                level = finish(shade(args, render_rows(args, heights, 0.0, module, (320, 240), (WIDTH, HEIGHT))),
                               sigma, n)
                test.assertEqual({r.data.decode() for r in pyzbar.pyzbar.decode(level)}, {peer}, args)
            finish(shade(args, render_rows(args, heights, angle, module, (320, 240), (WIDTH, HEIGHT))), sigma, n).save(
                os.path.join(folder, "Image%03d.BMP" % n))
        write_sequence_profile(self.home, folder, len(LABELS))


class DataBarTest(ToolTerminalMixin, unittest.TestCase):
    def setUp(self):
        self.env = LabelHome(self)
        self.addCleanup(self.env.remove)
        self.env.start("Model=ZOR_Q22")
        self.c = greeted_client(self)

    def build_product(self, name, decoding, options=21):
        records = region_record() + (decoding_record(options) if decoding else b"")
        handle, tool = self.product_with_tool(name, BARCODE, records)
        self.add_result_string(handle, "S=%%s<%d.String>" % tool)
        return handle, tool

    def test_auto_reads_one_label_of_each_form(self):
        handle, _ = self.build_product(b"DataBar", True)
        lines = self.inspect(handle, len(LABELS))
        # Each symbology's own reader flags: the symbology identifier leads the GS1 text.
        self.assertEqual(sorted(lines), sorted("S=%s pass" % label[3] for label in LABELS))

        # The match string passes the one label it names and fails the others.
        self.ok(b"Sm" + b"]e00115012345678907\r")
        lines = self.inspect(handle, len(LABELS))
        self.assertEqual(sorted(lines), sorted(["S=]e00115012345678907 pass"] + ["S=# fail"] * (len(LABELS) - 1)))

    def test_automatic_threshold_reads_the_glinted_stacked_label(self):
        # Tag -5: the automatic (bimodal) threshold, the top bin counted.
        records = region_record() + decoding_record() + b"\xfb\x03\x00"
        handle, tool = self.product_with_tool(b"Bimodal", BARCODE, records)
        self.add_result_string(handle, "S=%%s<%d.String>" % tool)
        lines = self.inspect(handle, len(LABELS))
        # The digitizer's sequence goes on where it stood: the order of the lines is not the labels'.
        for label in LABELS:
            if label[0] in GLINTED:
                self.assertIn("S=%s pass" % label[3], lines)

    def test_line_region_reads_its_own_line_only(self):
        # Along the middle of the Omnidirectional label the line reads it; along the middle of the
        # stacked label's upper row it sees the left pair alone and, looking nowhere beside its line,
        # reads nothing (a rectangle over the same label reads it, above).
        omn, stacked = LABELS[0], LABELS[3]
        self.assertEqual((omn[0], stacked[0]), ("-b DBAR_OMN -d 2001234567890", "-b DBAR_OMNSTK -d 0401234567893"))
        found = []
        for name, label, offset in ((b"AlongOne", omn, 0.0), (b"AlongRow", stacked, -(69 / 2 - 16.5) * 3.0)):
            handle, tool = self.product_with_tool(name, BARCODE, line_region_record(label[4], offset) +
                                                  decoding_record())
            self.add_result_string(handle, "S=%%s<%d.String>" % tool)
            found.append(self.inspect(handle, len(LABELS)))
        self.assertIn("S=%s pass" % omn[3], found[0])
        self.assertNotIn("S=%s pass" % stacked[3], found[1])

    def test_sampled_lines_are_marked_on_the_displayed_overlay(self):
        # The ends of the tool's own reads unmarked (options bit 0 clear).
        handle, _ = self.build_product(b"Shown", True, options=20)
        # A monitor that renders each inspected image again with the product, every tool marking.
        m = Monitor(self)
        self.assertEqual(m.call(b"BP" + struct.pack(">h", handle))[0], 0)
        self.assertEqual(m.call(b"BY" + struct.pack(">h", -4))[0], 0)
        self.assertEqual(m.call(b"BAI" + struct.pack(">4hBBB", 0, 0, WIDTH - 1, HEIGHT - 1, 0, 0, 1))[0], 0)
        self.assertEqual(m.call(b"B+")[0], 0)
        marks = {}

        def rendered(_):
            _, images = next_rendered_images(m)
            header, name, values, _ = decode_image(images[0])
            self.assertEqual((header["plane"], header["marked"]), (5, 1), "the terminal streams its overlay")
            label = LABELS[int(os.path.basename(name.decode().rstrip("\0"))[5:8]) - 1][0]
            # The preview carries the grey image in its upper values, the marks below 8.
            v = np.array(values, dtype=np.uint8).reshape(HEIGHT, WIDTH)
            self.assertTrue(set(v[(v > 0) & (v < 8)].tolist()) <= {1, 2, 4, 6}, label)
            marks[label] = without_search_marks(v)

        # The digitizer's sequence goes on where it stood: one more round covers every label.
        self.inspect(handle, len(LABELS) + 1, after=rendered)
        self.assertEqual(len(marks), len(LABELS))
        # Besides the search's own marks, the lines a DataBar reader samples beside its scan for
        # further rows show by their two ends, in green (palette entry 4); where every read came from
        # the tool's own scans (Limited, UPC/EAN and GS1-128 with their components, read on the tool's
        # lines) nothing more is marked.
        stacked = [args for args, heights, *_ in LABELS if "STK" in args]
        for args in stacked:
            self.assertGreater(len(marks[args]), 0, args)
        for args in ("-b DBAR_LTD -d 1501234567890", "-b EANX_CC --mode=2 --primary=331234567890 -d [99]1234-abcd",
                     "-b GS1_128_CC --mode=2 --primary=[01]03312345678903 -d [10]ABCD123456"):
            self.assertEqual(len(marks[args]), 0, args)
        self.assertEqual(set(np.concatenate(list(marks.values())).tolist()), {4})

    def test_learned_tool_survives_a_restart(self):
        # The default tool learns its code from its first image and then reads that code only.
        handle, tool = self.build_product(b"Learned", False)
        lines = self.inspect(handle, len(LABELS))
        passes = [line for line in lines if line.endswith(" pass")]
        self.assertTrue(passes, lines)
        self.assertTrue(set(passes) <= {"S=%s pass" % label[3] for label in LABELS}, lines)
        self.ok(b"PS" + handle_bytes(handle))
        params = self.ok(b"SQ" + struct.pack(">h", tool))
        self.assertEqual(self.c.call(b"PFS")[1], 0)
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)
        self.env.start(*self.env.args)
        self.c = greeted_client(self)
        self.ok(b"PS" + handle_bytes(handle))
        self.assertEqual(self.ok(b"SQ" + struct.pack(">h", tool)), params)
        self.assertEqual(sorted(self.inspect(handle, len(LABELS))), sorted(lines))


if __name__ == "__main__":
    unittest.main()
