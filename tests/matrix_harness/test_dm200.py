"""ECC 200 decoding against symbols nobody here wrote.

dmtx-utils (dmtxwrite) and zint make the symbols; libdmtx (pylibdmtx) reads the same symbols as a
check on the generator. The test takes the module matrix from the rendered image (one pixel per
module), strips finder, clock patterns and region gaps itself and hands the mapping matrix to the
decoder through the matrix harness; decoded bytes are compared with the source bytes.
"""
import io
import os
import random
import subprocess
import tempfile
import unittest

import numpy as np
from PIL import Image
from pylibdmtx import pylibdmtx

HARNESS = os.environ.get("MATRIX_HARNESS", "MatrixHarness")

# rows x columns -> (data codewords, check codewords, blocks, vertical regions, horizontal regions)
SIZES = {
    (10, 10): (3, 5, 1, 1, 1), (12, 12): (5, 7, 1, 1, 1), (14, 14): (8, 10, 1, 1, 1),
    (16, 16): (12, 12, 1, 1, 1), (18, 18): (18, 14, 1, 1, 1), (20, 20): (22, 18, 1, 1, 1),
    (22, 22): (30, 20, 1, 1, 1), (24, 24): (36, 24, 1, 1, 1), (26, 26): (44, 28, 1, 1, 1),
    (32, 32): (62, 36, 1, 2, 2), (36, 36): (86, 42, 1, 2, 2), (40, 40): (114, 48, 1, 2, 2),
    (44, 44): (144, 56, 1, 2, 2), (48, 48): (174, 68, 1, 2, 2), (52, 52): (204, 84, 2, 2, 2),
    (64, 64): (280, 112, 2, 4, 4), (72, 72): (368, 144, 4, 4, 4), (80, 80): (456, 192, 4, 4, 4),
    (88, 88): (576, 224, 4, 4, 4), (96, 96): (696, 272, 4, 4, 4), (104, 104): (816, 336, 6, 4, 4),
    (120, 120): (1050, 408, 6, 6, 6), (132, 132): (1304, 496, 8, 6, 6), (144, 144): (1558, 620, 10, 6, 6),
    (8, 18): (5, 7, 1, 1, 1), (8, 32): (10, 11, 1, 1, 2), (12, 26): (16, 14, 1, 1, 1),
    (12, 36): (22, 18, 1, 1, 2), (16, 36): (32, 24, 1, 1, 2), (16, 48): (49, 28, 1, 1, 2),
}


class Harness:
    def __init__(self):
        self.proc = subprocess.Popen([HARNESS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def decode(self, mapping, rows, columns, mirrored=0, flips=()):
        bits = "".join("1" if v else "0" for v in mapping.flatten())
        flip = ",".join(str(f) for f in flips) or "-"
        self.proc.stdin.write(f"decode {rows} {columns} {mirrored} {bits} {flip}\n")
        self.proc.stdin.flush()
        fields = self.proc.stdout.readline().split()
        status, corrected, bits_fixed, worst = (int(v) for v in fields[:4])
        text = b"" if fields[4] == "-" else bytes.fromhex(fields[4])
        raw = [int(v) for v in fields[5].split(",")]
        return status, corrected, bits_fixed, worst, text, raw

    def finder_decode(self, symbol, mirror_mode):
        """The finder's decode step on a whole symbol: status, mirrored flag, unused EC, bytes."""
        rows, columns = symbol.shape
        bits = "".join("1" if v else "0" for v in symbol.flatten())
        self.proc.stdin.write(f"symbol {rows} {columns} {mirror_mode} {bits}\n")
        self.proc.stdin.flush()
        fields = self.proc.stdout.readline().split()
        return int(fields[0]), int(fields[1]), float(fields[2]), b"" if fields[3] == "-" else bytes.fromhex(fields[3])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def dmtxwrite(data, encodation="a", size="s", gs1=None):
    """The symbol's module matrix (1 dark) and the codewords dmtxwrite lists for it."""
    extra = ["-G", str(gs1)] if gs1 is not None else []
    args = ["-e", encodation, "-s", size] + extra
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "s.png")
        subprocess.run(["dmtxwrite", "-d", "1", "-m", "1", "-o", path] + args, input=data, check=True)
        pixels = np.array(Image.open(path).convert("L"))
    listing = subprocess.run(["dmtxwrite", "-c"] + args, input=data, check=True, capture_output=True)
    codewords = [int(line.split(b":")[1]) for line in listing.stdout.split()]
    # One pixel per module and a one-module margin: the image less its border is the symbol.
    return (pixels[1:-1, 1:-1] < 128).astype(np.uint8), codewords


def zint_symbol(args):
    """zint's dump: hexadecimal rows, most significant bit first; the solid bottom row gives the width."""
    out = subprocess.run(["zint", "-b", "71", "--dump"] + args, check=True, capture_output=True, text=True)
    rows = []
    for line in out.stdout.splitlines():
        hexdigits = line.replace(" ", "")
        rows.append([int(b) for b in "".join(f"{int(h, 16):04b}" for h in hexdigits)])
    width = rows[-1].index(0) if 0 in rows[-1] else len(rows[-1])
    return np.array([r[:width] for r in rows], dtype=np.uint8)


def peer_reads(symbol):
    """libdmtx's reading of the symbol drawn at 6 pixels a module with a quiet zone."""
    img = np.pad(1 - symbol, 3, constant_values=1).repeat(6, axis=0).repeat(6, axis=1) * 255
    found = pylibdmtx.decode(Image.fromarray(img.astype(np.uint8)), max_count=1, timeout=5000)
    return found[0].data if found else None


def mapping_of(symbol):
    rows, columns = symbol.shape
    _, _, _, v, h = SIZES[(rows, columns)]
    rh, ch = rows // v, columns // h
    keep_r = [r for r in range(rows) if r % rh not in (0, rh - 1)]
    keep_c = [c for c in range(columns) if c % ch not in (0, ch - 1)]
    return symbol[np.ix_(keep_r, keep_c)]


def unrandomise_255(value, position):
    v = value - (149 * position % 255) - 1
    return v + 256 if v < 0 else v


class DataMatrix200Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.harness = Harness()

    @classmethod
    def tearDownClass(cls):
        cls.harness.close()

    def check_symbol(self, symbol, source, codewords=None, peer_text=None):
        rows, columns = symbol.shape
        status, _, _, _, text, raw = self.harness.decode(mapping_of(symbol), rows, columns)
        if codewords is not None:
            self.assertEqual(raw, codewords, "placement differs from the generator's codeword listing")
        self.assertEqual(status, 0)
        self.assertEqual(text, source)
        if peer_text is not None:
            self.assertEqual(peer_reads(symbol), peer_text)

    def test_every_encodation(self):
        cases = [
            ("a", b"Hello, World! 123456 {~}"),
            ("c", b"ABC123 XYZ 98765 QRS"),
            ("t", b"hello world 42 abc def"),
            ("x", b"ABC*123>XYZ 09\r"),
            ("e", b"EDIFACT TEST 1234 <=>?@"),
            ("8", bytes([0x41, 0x00, 0xFF, 0x80, 0x5C, 0x10, 0x7F, 0x00, 0xC3, 0xA9])),
        ]
        for encodation, source in cases:
            for size in ("s", "r"):
                with self.subTest(encodation=encodation, size=size):
                    symbol, codewords = dmtxwrite(source, encodation, size)
                    latch = {"c": 230, "t": 239, "x": 238, "e": 240, "8": 231}.get(encodation)
                    if latch:
                        self.assertIn(latch, codewords, "the generator did not use the encodation")
                    # libdmtx's decode stops at a NUL byte: compare it up to there.
                    self.check_symbol(symbol, source, codewords, source.split(b"\0")[0])

    def test_every_size(self):
        rng = random.Random(7)
        alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-./"
        for (rows, columns), (data, check, blocks, _, _) in SIZES.items():
            with self.subTest(size=(rows, columns)):
                source = bytes(rng.choice(alphabet) for _ in range(max(1, data - 2)))
                symbol, codewords = dmtxwrite(source, "a", f"{rows}x{columns}")
                self.assertEqual(symbol.shape, (rows, columns))
                self.assertEqual(len(codewords), data + check)
                self.check_symbol(symbol, source, codewords, source)

    def test_digit_pairs_in_the_smallest_symbol(self):
        symbol, codewords = dmtxwrite(b"123456", "a", "10x10")
        self.assertEqual(codewords[:3], [142, 164, 186])
        self.check_symbol(symbol, b"123456", codewords, b"123456")

    def test_base256_field_filling_the_symbol(self):
        # 12 x 12 holds 5 data codewords: latch, length and three bytes fill it (dmtxwrite writes the
        # length 3 here; the length-0 form is a unit test's).
        source = b"a\x00b"
        symbol, codewords = dmtxwrite(source, "8", "12x12")
        self.assertEqual(codewords[0], 231)
        self.assertEqual(unrandomise_255(codewords[1], 2), 3)
        self.check_symbol(symbol, source, codewords, b"a")

    def test_gs1_and_eci_prefixes(self):
        symbol, codewords = dmtxwrite(b"#0109501101530003#10ABC", "a", "s", gs1=35)
        self.assertEqual(codewords[0], 232)
        self.check_symbol(symbol, b"]d20109501101530003\x1d10ABC", codewords)
        # libdmtx drops the separating FNC1 instead of writing GS.
        self.assertEqual(peer_reads(symbol), b"010950110153000310ABC")

        # ECI alone: the prefix with digit 4, the ECI number in six digits, every backslash doubled.
        symbol = zint_symbol(["--eci=26", "-d", "a\\b"])
        self.check_symbol(symbol, b"]d4\\000026a\\\\b")

        # A macro 05 header and trailer come back from one codeword; bytes above 127 by upper shift.
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(b"[)>\x1e05\x1dAB\xe9C\x1e\x04")
            f.flush()
            symbol = zint_symbol(["--binary", "-i", f.name])
        self.check_symbol(symbol, b"[)>\x1e05\x1dAB\xe9C\x1e\x04", peer_text=b"[)>\x1e05\x1dAB\xe9C\x1e\x04")

    def test_error_correction_up_to_the_limit(self):
        rng = random.Random(11)
        for size in ((10, 10), (24, 24), (48, 48), (52, 52), (72, 72), (104, 104), (144, 144), (8, 18), (16, 48)):
            data, check, blocks, _, _ = SIZES[size]
            source = bytes(rng.choice(b"0123456789ABCDEFGHIJ") for _ in range(data // 2))
            symbol, _ = dmtxwrite(source, "a", f"{size[0]}x{size[1]}")
            mapping = mapping_of(symbol)
            t = check // blocks // 2
            # Block b holds the codewords b, b + blocks, ... of the data and of the check codewords.
            members = [[i for i in range(data + check) if (i if i < data else i - data) % blocks == b]
                       for b in range(blocks)]
            with self.subTest(size=size, errors="t per block"):
                flips = [c for block in members for c in rng.sample(block, t)]
                status, corrected, bits, worst, text, _ = self.harness.decode(mapping, *size, flips=flips)
                self.assertEqual((status, corrected, bits, worst), (0, t * blocks, 8 * t * blocks, t))
                self.assertEqual(text, source)
            with self.subTest(size=size, errors="t + 1 in one block"):
                flips = rng.sample(members[blocks - 1], t + 1)
                status = self.harness.decode(mapping, *size, flips=flips)[0]
                self.assertEqual(status, -4)

    def test_144_blocks_hold_156_and_155_data_codewords(self):
        # Errors only in the last data codeword of block 0 (index 1550) and of block 8 (1548): the
        # interleave must put 1550 into a 156-codeword block and 1548 into a 155-codeword one.
        source = bytes(random.Random(3).choice(b"ABCDEFGH") for _ in range(1500))
        symbol, codewords = dmtxwrite(source, "a", "144x144")
        status, corrected, _, worst, text, raw = self.harness.decode(mapping_of(symbol), 144, 144,
                                                                     flips=[1550, 1548, 1557, 1549])
        self.assertEqual((status, corrected, worst), (0, 4, 1))
        self.assertEqual(text, source)

    def test_mirrored_symbols(self):
        # A square symbol seen in a mirror, turned so that its finder L is in place again, is its
        # reflection across the anti-diagonal.
        symbol, _ = dmtxwrite(b"Mirror 2024", "a", "16x16")
        mirrored = np.rot90(np.fliplr(symbol), -1)
        self.assertEqual(peer_reads(symbol), b"Mirror 2024")
        rows, columns = mirrored.shape
        self.assertEqual(self.harness.decode(mapping_of(mirrored), rows, columns, mirrored=1)[::4][:2],
                         (0, b"Mirror 2024"))
        self.assertNotEqual(self.harness.decode(mapping_of(mirrored), rows, columns, mirrored=0)[4],
                            b"Mirror 2024")
        # A rectangle's mapping matrix is flipped left to right.
        symbol, _ = dmtxwrite(b"RECT 42", "a", "12x26")
        flipped = np.fliplr(mapping_of(symbol))
        self.assertEqual(self.harness.decode(flipped, 12, 26, mirrored=1)[::4][:2], (0, b"RECT 42"))


    def test_finder_decode_step_with_its_mirror_modes(self):
        # Whole symbols: the finder strips the outer ring, removes the region gaps and decodes.
        for size in ("16x16", "64x64", "16x48"):
            with self.subTest(size=size):
                source = b"FINDER " + size.encode()
                symbol, _ = dmtxwrite(source, "a", size)
                status, mirrored, unused, text = self.harness.finder_decode(symbol, 0)
                self.assertEqual((status, mirrored, text), (0, 0, source))
                self.assertEqual(unused, 1.0)
                # Mirror mode 2 tries only the mirrored matrix, which a normal symbol is not.
                self.assertNotEqual(self.harness.finder_decode(symbol, 2)[0], 0)
        symbol, _ = dmtxwrite(b"Mirror 2024", "a", "16x16")
        seen = np.rot90(np.fliplr(symbol), -1)
        self.assertEqual(self.harness.finder_decode(seen, 0), (0, 1, 1.0, b"Mirror 2024"))
        self.assertNotEqual(self.harness.finder_decode(seen, 1)[0], 0)


if __name__ == "__main__":
    unittest.main()
