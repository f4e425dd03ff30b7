"""Composite symbols' 2-D components end to end: the digitizer plays DataBar composites whose
components are CC-A of 4 columns (over Omnidirectional and Expanded) and of 3 columns (over
Limited, whose rows carry no left row address pattern), and a CC-B whose byte count is odd and
whose data ends on a lone digit; rotated and blurred. The One-D Barcode tool in automatic mode
reads each, and the result string on the data-link port carries the linear text followed by the
component's element strings exactly as zint was given them. No peer here reads composite
components; the element strings are zint's own input.

A composite whose linear symbol was read but which does not win fails the run with -75 (the
tool's status, read back with 'S' 'q'): beside a Code 39 label that the search reads after it, and
under a tool set to plain DataBar; the same labels pass where the composite is not seen first or is
the tool's code."""
import os
import struct
import unittest

import numpy as np
import pyzbar.pyzbar

from emulator_harness import EmulatorHome, greeted_client, write_sequence_profile
from test_barcode_tool import BARCODE, HEIGHT, WIDTH, finish, modules, region_record, render
import test_databar
from test_databar import LabelHome, render_rows, rows
from tool_terminal import ToolTerminalMixin

GS = "\x1d"
# (zint arguments, linear row height in modules, what the tool reads, angle, px/module, blur sigma)
LABELS = (
    ("-b DBAR_OMN_CC --mode=1 --primary=2001234567890 -d [10]ABC123[17]261231", 33,
     "]e00120012345678909" "10ABC123" + GS + "17261231", 8.0, 2.5, 0.5),
    ("-b DBAR_LTD_CC --mode=1 --primary=1501234567890 -d [21]SERIAL7[240]x-1", 10,
     "]e00115012345678907" "21SERIAL7" + GS + "240x-1", -12.0, 2.5, 0.5),
    ("-b DBAR_EXP_CC --mode=1 --primary=[01]98898765432106[15]991231 -d [10]LOT42", 34,
     "]e00198898765432106" "15991231" "10LOT42", 176.0, 2.5, 0.5),
    ("-b DBAR_EXP_CC --mode=2 --primary=[01]98898765432106 -d [10]LOT42[21]78", 34,
     "]e00198898765432106" "10LOT42" + GS + "2178", 3.0, 2.5, 0.5),
)


def heights(args, linear):
    """Component rows 2 modules high, the separator 1, the linear row its own height."""
    dumped = rows(args)
    return (2,) * (len(dumped) - 2) + (1, linear)


class ComponentHome(LabelHome):
    def __init__(self, test):
        EmulatorHome.__init__(self, prefix="morvantis-components-")
        folder = os.path.join(self.home, "labels")
        os.makedirs(folder, exist_ok=True)
        for n, (args, linear, _, angle, module, sigma) in enumerate(LABELS, 1):
            image = render_rows(args, heights(args, linear), angle, module, (320, 240), (WIDTH, HEIGHT))
            finish(image, sigma, n).save(os.path.join(folder, "Image%03d.BMP" % n))
        write_sequence_profile(self.home, folder, len(LABELS))


class CompositeComponentTest(ToolTerminalMixin, unittest.TestCase):
    build_product = test_databar.DataBarTest.build_product

    def setUp(self):
        self.env = ComponentHome(self)
        self.addCleanup(self.env.remove)
        self.env.start("Model=ZOR_Q22")
        self.c = greeted_client(self)

    def test_auto_reads_every_component_with_its_linear_symbol(self):
        handle, _ = self.build_product(b"Composites", True)
        lines = self.inspect(handle, len(LABELS))
        self.assertEqual(sorted(lines), sorted("S=%s pass" % label[2] for label in LABELS))


LIMITED_CC = "-b DBAR_LTD_CC --mode=1 --primary=1501234567890 -d [21]SERIAL7"
OMN_CC = LABELS[0][0]


def two_labels(composite_top):
    """A short DataBar Limited composite (10-module bars) and a taller Code 39 label, one above
    the other: the search's first lines sweep down the image, so the label on top is read first."""
    composite = render_rows(LIMITED_CC, heights(LIMITED_CC, 10), 0.0, 2.5, (320, 130 if composite_top else 350),
                            (WIDTH, HEIGHT))
    code39 = render(modules(8, "ABC-123"), 0.0, 3.0, (320, 330 if composite_top else 110), (WIDTH, HEIGHT),
                    height=80)
    return np.minimum(composite, code39)


class PlainWinnerHome(LabelHome):
    def __init__(self, test):
        EmulatorHome.__init__(self, prefix="morvantis-plain-winner-")
        folder = os.path.join(self.home, "labels")
        os.makedirs(folder, exist_ok=True)
        level = finish(render(modules(8, "ABC-123"), 0.0, 3.0, (320, 240), (WIDTH, HEIGHT), height=80), 0.5, 1)
        test.assertEqual({r.data.decode() for r in pyzbar.pyzbar.decode(level)}, {"ABC-123"})
        images = (two_labels(True), two_labels(False),
                  render_rows(OMN_CC, heights(OMN_CC, 33), 4.0, 2.5, (320, 240), (WIDTH, HEIGHT)))
        for n, image in enumerate(images, 1):
            finish(image, 0.5, n).save(os.path.join(folder, "Image%03d.BMP" % n))
        write_sequence_profile(self.home, folder, len(images))


def decoding_record(symbology):
    """Tag 3: the default symbologies and options, no learning (a learning run weighs DataBar
    votes double)."""
    return b"\x03" + struct.pack(">BibbbBBbbIIBBBBBIiBBBBII", 1, 0, 92, 1, 0, 1, 0, -1, symbology, 0, 0, 0, 0, 1,
                                 1, 0, 16670831, -10000, 15, 15, 10, 3, 21, 0)


class PlainWinnerTest(ToolTerminalMixin, unittest.TestCase):
    def setUp(self):
        self.env = PlainWinnerHome(self)
        self.addCleanup(self.env.remove)
        self.env.start("Model=ZOR_Q22")
        self.c = greeted_client(self)

    def build_product(self, name, symbology):
        # A plain set scans the whole line pattern of an image without its symbology: ample CPU time
        # for it under the sanitizers (base tag 253: the two time limits in ms, and the third time).
        limits = b"\xfd" + struct.pack(">III", 20000, 20000, 1)
        handle, tool = self.product_with_tool(name, BARCODE, region_record() + decoding_record(symbology) + limits)
        self.add_result_string(handle, "S=%%s<%d.String>" % tool)
        return handle, tool

    def runs(self, handle, tool, count):
        """Each trigger's result string with the tool's status after it, sorted."""
        statuses = []

        def read_status(_):
            statuses.append(struct.unpack(">bIIb", self.ok(b"Sq" + struct.pack(">h", tool))[1][:10])[3])

        lines = self.inspect(handle, count, after=read_status)
        return sorted("%s %d" % run for run in zip(lines, statuses))

    def test_a_composite_seen_but_not_won_fails(self):
        composite = "]e00120012345678909" "10ABC123\x1d17261231"
        handle, tool = self.build_product(b"Auto", 9)
        self.assertEqual(self.runs(handle, tool, 3),
                         sorted(["S=# fail -75", "S=ABC-123 pass 0", "S=%s pass 0" % composite]))
        # Set to plain DataBar, the tool finds no DataBar in the first two images and refuses the
        # composite's linear part alone.
        handle, tool = self.build_product(b"Plain", 13)
        self.assertEqual(self.runs(handle, tool, 3), ["S=# fail -11", "S=# fail -11", "S=# fail -75"])
        # Set to the composite, it reads it whole.
        handle, tool = self.build_product(b"Composite", 19)
        self.assertIn("S=%s pass 0" % composite, self.runs(handle, tool, 3))


if __name__ == "__main__":
    unittest.main()
