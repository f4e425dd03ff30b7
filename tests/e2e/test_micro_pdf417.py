"""The One-D Barcode tool reads MicroPDF417 end to end: the digitizer plays zint's MicroPDF417
labels of 1, 2 and 4 columns (rotated, blurred, noisy; no peer here reads MicroPDF417) and a
damaged copy of one, and every trigger's result string on the data-link port carries the decoded
text and, with the symbology fixed to MicroPDF417, the error-correction codewords and those left
unused; with the symbology automatic (MicroPDF417 enabled) the same texts are read."""
import os
import struct
import unittest

from emulator_harness import EmulatorHome, greeted_client, handle_bytes, write_sequence_profile
from test_pdf417_tool import BARCODE, HEIGHT, WIDTH, finish, region_record, render, rows_of
from test_result_strings import ALWAYS, ON_FAIL, ON_PASS, DataLinkReader, string_record

# (zint arguments, text, angle, pixels per module, blur sigma, error-correction codewords)
LABELS = (
    ("-b MICROPDF417 --vers=1 -d 'LOT 42'", "LOT 42", 15.0, 3.0, 0.6, 7),
    ("-b MICROPDF417 --vers=2 -d 'Lot 4711/B, exp 2027-03'", "Lot 4711/B, exp 2027-03", -140.0, 3.0, 0.7, 9),
    ("-b MICROPDF417 --vers=4 -d 0123456789012345678901234567890123456789", "0123456789012345678901234567890123456789",
     70.0, 2.5, 0.5, 14),
)
ENABLED = 16670831 | (1 << 16)


def decoding_record(symbology):
    """Tag 3: nothing to learn, the symbology given (9 automatic, 16 MicroPDF417)."""
    return b"\x03" + struct.pack(">BibbbBBbbIIBBBBBIiBBBBII", 1, 0, 92, 1, 0, 0, 0, -1, symbology, 0, 0, 0, 0, 1, 1,
                                 0, ENABLED, -10000, 15, 15, 10, 3, 21, 0)


class MicroPdf417Test(unittest.TestCase):
    def setUp(self):
        self.env = EmulatorHome(prefix="morvantis-micropdf-")
        self.addCleanup(self.env.remove)
        folder = os.path.join(self.env.home, "labels")
        os.makedirs(folder, exist_ok=True)
        images = [(rows_of(a), angle, module, sigma) for a, _, angle, module, sigma, _ in LABELS]
        # The 2-column label with its second data column blanked on one row.
        damaged = images[1][0].copy()
        damaged[3, 27:44] = 0
        images.append((damaged,) + images[1][1:])
        for n, (rows, angle, module, sigma) in enumerate(images, 1):
            finish(render(rows, angle, module, (WIDTH, HEIGHT), (320, 240), row_height=2), sigma, n).save(
                os.path.join(folder, "Image%03d.BMP" % n))
        self.count = len(images)
        write_sequence_profile(self.env.home, folder, self.count)
        self.env.start("Model=ZOR_Q22")
        self.c = greeted_client(self)

    def ok(self, payload):
        replies, status = self.c.call(payload)
        self.assertEqual(status, 0, payload)
        return replies

    def build_product(self, name, symbology, fmt):
        handle = struct.unpack(">h", self.ok(b"PA" + name + b"\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        tool = struct.unpack(">h", self.ok(b"SA" + struct.pack(">h", BARCODE) + b"Label\r")[0][:2])[0]
        self.ok(b"SP" + struct.pack(">h", tool) + region_record() + decoding_record(symbology))
        for text, condition in ((fmt.replace("T", str(tool)), ALWAYS), (" pass", ON_PASS), (" fail", ON_FAIL),
                                ("\n", ALWAYS)):
            string_id = struct.unpack(">H", self.ok(b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
            self.ok(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" +
                    string_record(string_id, text, condition))
        return handle

    def inspect(self, handle):
        reader = DataLinkReader()
        try:
            self.ok(b"Yp-")
            self.ok(b"PI" + handle_bytes(handle))
            self.ok(b"Y+")
            for n in range(self.count):
                self.ok(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
            return reader.strings().decode().splitlines()
        finally:
            self.c.call(b"Y-")
            reader.close()

    def test_reads_micro_pdf417_labels_fixed_and_auto(self):
        fixed = self.build_product(b"Micro", 16, "S=%s<T.String> E=%i<T.NumPDFErrorCorrectionCodeWords> "
                                                 "U=%i<T.NumUnusedPDFErrorCorrectionCodeWords>")
        lines = self.inspect(fixed)
        self.assertEqual(len(lines), self.count, lines)
        read = {}
        for line in lines:
            text, rest = line[2:].split(" E=")
            k, rest = rest.split(" U=")
            unused, verdict = rest.split()
            self.assertEqual(verdict, "pass", line)
            read.setdefault(text, []).append((int(k), int(unused)))
        for _, text, _, _, _, k in LABELS:
            for ec, unused in read[text]:
                self.assertEqual(ec, k, lines)
                self.assertLessEqual(unused, k, lines)
        # The damaged copy reads the same text with fewer codewords to spare.
        self.assertEqual(len(read[LABELS[1][1]]), 2, lines)
        (_, spare_damaged), (_, spare_clean) = sorted(read[LABELS[1][1]])
        self.assertLess(spare_damaged, spare_clean, lines)
        self.assertEqual(spare_clean, LABELS[1][5], lines)

        auto = self.build_product(b"MicroAuto", 9, "S=%s<T.String>")
        lines = self.inspect(auto)
        self.assertEqual(sorted(lines), sorted(["S=%s pass" % t for _, t, _, _, _, _ in LABELS] +
                                              ["S=%s pass" % LABELS[1][1]]), lines)


if __name__ == "__main__":
    unittest.main()
