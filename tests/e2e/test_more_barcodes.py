"""Code 39, Codabar, Interleaved 2 of 5, EAN-13 and UPC-E end to end: on a camera model that offers the One-D
Barcode tool, a client builds a product whose tool reads any symbology (auto), the digitizer plays
one generated label of each, rotated and blurred (each first confirmed by zxing-cpp and zbar), and
every trigger's result string on the data-link port carries the decoded text."""
import os
import struct
import unittest

from emulator_harness import EmulatorHome, greeted_client, write_sequence_profile
from test_barcode_tool import BARCODE, HEIGHT, WIDTH, finish, modules, peers_read, region_record, render
from tool_terminal import ToolTerminalMixin

# (zint symbology, text, what zxing-cpp and zbar read, what the tool reads, angle, px/module,
# blur sigma, centre). zxing-cpp drops Codabar's start and stop; the tool keeps them.
LABELS = (
    (8, "CODE-39 OK", ({"CODE-39 OK"}, {"CODE-39 OK"}), "CODE-39 OK", 25.0, 2.5, 0.8, (320, 240)),
    (18, "A40156B", ({"40156"}, {"A40156B"}), "A40156B", -35.0, 3.0, 1.0, (310, 250)),
    (3, "12345670", ({"12345670"}, {"12345670"}), "12345670", 160.0, 3.0, 0.7, (330, 230)),
    (13, "400638133393", ({"4006381333931"}, {"4006381333931"}), "4006381333931", 70.0, 3.0, 0.8, (320, 240)),
    # zbar writes UPC-E as the thirteen digits of its UPC-A expansion; the tool prints eight.
    (37, "0123456", ({"01234565"}, {"0012345000065"}), "01234565", -110.0, 3.5, 0.6, (320, 240)),
)


def decoding_record():
    """Tag 3: auto over the default symbologies, learning nothing but the size, with the Interleaved
    2 of 5 check digit on (options bit 0), as a user sets it so that a scan across only part of
    a symbol cannot pass for a shorter one."""
    return b"\x03" + struct.pack(">BibbbBBbbIIBBBBBIiBBBBII", 1, 0, 92, 1, 0, 1, 0, -1, 9, 0, 0, 0, 0, 1, 1, 1,
                                 16670831, -10000, 15, 15, 10, 3, 21, 0)


class LabelHome(EmulatorHome):
    def __init__(self, test):
        super().__init__(prefix="morvantis-widenarrow-")
        folder = os.path.join(self.home, "labels")
        os.makedirs(folder, exist_ok=True)
        for n, (symbology, text, peers, _, angle, module, sigma, centre) in enumerate(LABELS, 1):
            bits = modules(symbology, text)
            # The peers read level rows: they confirm the symbol with the same module, blur and noise.
            size = (int((len(bits) + 30) * module), 110)
            level = finish(render(bits, 0.0, module, (size[0] / 2, 55), size), sigma, n)
            test.assertEqual(peers_read(level), peers, text)
            finish(render(bits, angle, module, centre, (WIDTH, HEIGHT)), sigma, n).save(
                os.path.join(folder, "Image%03d.BMP" % n))
        write_sequence_profile(self.home, folder, len(LABELS))


class MoreCodesTest(ToolTerminalMixin, unittest.TestCase):
    def setUp(self):
        self.env = LabelHome(self)
        self.addCleanup(self.env.remove)
        self.env.start("Model=ZOR_Q22")
        self.c = greeted_client(self)

    def test_auto_reads_one_label_of_each_symbology(self):
        # Learning nothing but the size: the tool stays on auto and reads every symbology.
        handle, tool = self.product_with_tool(b"Wide", BARCODE, region_record() + decoding_record())
        self.add_result_string(handle, "S=%%s<%d.String>" % tool)
        lines = self.inspect(handle, len(LABELS))
        self.assertEqual(sorted(lines), sorted("S=%s pass" % label[3] for label in LABELS))


if __name__ == "__main__":
    unittest.main()
