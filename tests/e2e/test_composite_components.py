"""Composite symbols' 2-D components end to end: the digitizer plays DataBar composites whose
components are CC-A of 4 columns (over Omnidirectional and Expanded) and of 3 columns (over
Limited, whose rows carry no left row address pattern), and a CC-B whose byte count is odd and
whose data ends on a lone digit; rotated and blurred. The One-D Barcode tool in automatic mode
reads each, and the result string on the data-link port carries the linear text followed by the
component's element strings exactly as zint was given them. No peer here reads composite
components; the element strings are zint's own input."""
import os
import unittest

from emulator_harness import EmulatorHome, greeted_client, write_sequence_profile
from test_barcode_tool import HEIGHT, WIDTH, finish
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
    inspect = test_databar.DataBarTest.inspect

    def setUp(self):
        self.env = ComponentHome(self)
        self.addCleanup(self.env.remove)
        self.env.start("Model=ZOR_Q22")
        self.c = greeted_client(self)

    def test_auto_reads_every_component_with_its_linear_symbol(self):
        handle, _ = self.build_product(b"Composites", True)
        lines = self.inspect(handle, len(LABELS))
        self.assertEqual(sorted(lines), sorted("S=%s pass" % label[2] for label in LABELS))


if __name__ == "__main__":
    unittest.main()
