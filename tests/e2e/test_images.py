"""The image command group in the running emulator: a client fetches the image the camera
inspected, in every encoding, and it decodes to the grey the digitizer takes from the file (the
palette index of an 8-bit file, the rounded weighted sum of the RGB values of a colour file); a
client's own image, uploaded with 'I' 'l', is inspected by the next trigger and fetched back byte for
byte; 'I' 'Q' lists the kept images with their results."""
import os
import random
import struct
import unittest

from PIL import Image

from emulator_harness import FAIL, EmulatorHome, Session, SharedEmulator, frame, wait_for, write_sequence_profile
from image_records import FrameReader, decode_image

WIDTH, HEIGHT = 64, 48


def make_sequence(folder):
    rnd = random.Random(32)
    os.makedirs(folder, exist_ok=True)
    # 8-bit indexed with a palette that reverses the grey: the camera keeps the index.
    indexed = Image.new("P", (WIDTH, HEIGHT))
    indexed.putpalette([v for i in range(256) for v in (255 - i,) * 3])
    indexed.putdata([rnd.randrange(256) for _ in range(WIDTH * HEIGHT)])
    indexed.save(os.path.join(folder, "Image001.BMP"))
    colour = Image.new("RGB", (WIDTH, HEIGHT))
    colour.putdata([(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(WIDTH * HEIGHT)])
    colour.save(os.path.join(folder, "Image002.BMP"))


def file_grey(path):
    """The grey the digitizer makes of a file, as rows of values."""
    im = Image.open(path)
    if im.mode == "P":
        return [[im.getpixel((x, y)) for x in range(im.width)] for y in range(im.height)]
    rgb = im.convert("RGB")
    return [[int(0.299 * r + 0.587 * g + 0.114 * b + 0.5) for (r, g, b) in
             (rgb.getpixel((x, y)) for x in range(im.width))] for y in range(im.height)]


class ImageHome(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-image-")
        self.folder = os.path.join(self.home, "images")
        make_sequence(self.folder)
        write_sequence_profile(self.home, self.folder, 2)


class ImageCommandTest(SharedEmulator, unittest.TestCase):
    home_type = ImageHome

    def setUp(self):
        self.s = Session(self)
        self.reader = FrameReader(self.s.c.sock)
        self.s.call(b"Yp-")  # external triggers: one inspection per YI
        self.handle = self.s.add_product(b"Images")

    def request(self, payload):
        self.s.c.sock.sendall(frame(payload))
        return self.reader.answer()

    def inspect_once(self):
        """One trigger with run mode on; run mode is off again afterwards."""
        s = self.s
        before = s.counts(self.handle)[1]
        kept = [e[0] for e in self.history()[1]]
        s.call(b"Y+\r")
        s.call(b"YI")
        wait_for(lambda: s.counts(self.handle)[1] > before, "the inspection")
        # The image joins the kept list once the inspection thread lets it go, after the count.
        wait_for(lambda: [e[0] for e in self.history()[1]][:1] not in ([], kept[:1]), "the kept image")
        s.call(b"Y-\r")

    def history(self):
        replies, _, st = self.request(b"IQ")
        self.assertEqual(st, 0)
        entries = [struct.unpack(">IbhhhbBi", r) for r in replies[1:]]
        return replies[0][0], entries

    def fetch(self, image_id, window, encoding, row_step=1, column_step=1):
        replies, records, st = self.request(
            b"IS" + struct.pack(">i4h5B", image_id, *window, encoding, row_step - 1, column_step - 1, 0, 0))
        self.assertEqual(st, 0)
        return decode_image(records)

    def test_fetches_in_every_encoding_decode_to_the_files_grey(self):
        seen = set()
        for _ in range(2):
            self.inspect_once()
            policy, entries = self.history()
            newest = entries[0]
            self.assertEqual(newest[1], FAIL)  # an empty product fails
            self.assertEqual(newest[2], self.handle)
            # Nothing in the system sets a slot's spare client byte and word: the history reports 0.
            self.assertEqual(newest[6:8], (0, 0))
            cases = [((3, 5, 50, 40), e, 1, 1) for e in (0, 1, 2, 3, 4, 6)] + [((0, 0, 63, 47), 3, 2, 3)]
            for window, encoding, rs, cs in cases:
                with self.subTest(encoding=encoding, window=window, steps=(rs, cs)):
                    header, name, values, _ = self.fetch(newest[0], window, encoding, rs, cs)
                    grey = file_grey(name.decode())
                    x0, y0, x1, y1 = window
                    expected = [grey[y][x] for y in range(y0, y1 + 1, rs) for x in range(x0, x1 + 1, cs)]
                    self.assertEqual(header["window"], window)
                    self.assertEqual(header["id"], newest[0])
                    planes = values if encoding == 6 else [values]
                    for plane in planes:
                        self.assertEqual(plane, expected)
                    seen.add(os.path.basename(name.decode()))
            # The overlay of a fetch without markings is empty, and covers the window.
            header, _, values, palette = self.fetch(newest[0], (0, 0, 9, 9), 5)
            self.assertEqual(values, [0] * 100)
            self.assertEqual(len(palette), 3 * 256)
        self.assertEqual(seen, {"Image001.BMP", "Image002.BMP"})

    def test_upload_is_inspected_and_fetched_back(self):
        rnd = random.Random(5)
        pixels = bytes(rnd.randrange(256) for _ in range(WIDTH * HEIGHT))
        # A window whose end lies before its start is refused before anything is taken.
        _, _, st = self.request(b"Il\x10" + struct.pack(">i4h5B", 0, 10, 10, 5, 20, 1, 0, 0, 0, 0))
        self.assertEqual(st, 256 - 8)
        replies, _, st = self.request(b"Il\x10" + struct.pack(">i4h5B", 0, 0, 0, WIDTH - 1, HEIGHT - 1, 1, 0, 0, 0, 0))
        self.assertEqual(st, 0)
        download = struct.unpack(">i", replies[0])[0]
        self.assertGreater(download, 0)
        # A second begin while this one is open is refused.
        _, _, st = self.request(b"Il\x10" + struct.pack(">i4h5B", 0, 0, 0, 9, 9, 1, 0, 0, 0, 0))
        self.assertEqual(st, 256 - 8)
        for i in range(0, len(pixels), 1500):
            _, _, st = self.request(b"Il\x12" + struct.pack(">i", download) + pixels[i:i + 1500])
            self.assertEqual(st, 0)
        # Past the window's end the download is complete: more pixels are refused.
        _, _, st = self.request(b"Il\x12" + struct.pack(">i", download) + b"\0")
        self.assertEqual(st, 256 - 8)
        self.assertEqual(self.request(b"Il\x11")[2], 0)
        self.assertEqual(self.request(b"Il\x13")[2], 0)
        _, entries = self.history()
        self.assertIn((download, -2), [(e[0], e[1]) for e in entries])  # kept, not inspected

        self.inspect_once()
        _, entries = self.history()
        newest = entries[0]
        self.assertEqual((newest[1], newest[2]), (FAIL, self.handle))
        self.assertNotEqual(newest[0], download)
        for encoding in (0, 4):
            header, _, values, _ = self.fetch(newest[0], (0, 0, WIDTH - 1, HEIGHT - 1), encoding)
            self.assertEqual(bytes(values), pixels)

    def test_image_commands_answer_their_status(self):
        replies, _, st = self.request(b"Ib")
        self.assertEqual(st, 0)
        self.assertEqual([struct.unpack(">I", r[:4])[0] for r in replies], [0, 1, 2])
        pool_size, reserve, kept = struct.unpack(">III", replies[0][4:16])
        self.assertGreater(pool_size, reserve)
        self.assertEqual(self.request(b"IS" + struct.pack(">i4h5B", 0x7FFFFFF0, 0, 0, 9, 9, 0, 0, 0, 0, 0))[2], 1)
        # A freeze is held once per session; ending one without it answers 1.
        self.assertEqual(self.request(b"IL")[2], 0)
        self.assertEqual(self.request(b"IL")[2], 1)
        self.assertEqual(self.request(b"IU")[2], 0)
        self.assertEqual(self.request(b"IU")[2], 1)
        replies, _, st = self.request(b"Ii")
        self.assertEqual((st, len(replies[0])), (0, 40))
        self.assertEqual(self.request(b"Iiz")[2], 0)
        self.assertEqual(struct.unpack(">10I", self.request(b"Ii")[0][0])[:6],
                         (0, 0, 0, 0, 0x7FFFFFFF, 0x7FFFFFFF))
        self.assertEqual(self.request(b"Iiy")[2], 1)
        # Spectral calibration points: two (pixel, wavelength) pairs fit a line and read back.
        _, _, st = self.request(b"IW" + struct.pack(">iB4i", 1, 2, 100, 450, 400, 650))
        self.assertEqual(st, 0)
        replies, _, st = self.request(b"IW")
        self.assertEqual(st, 0)
        self.assertEqual(replies[0][1:], struct.pack(">B4i", 2, 450, 100, 650, 400))
        self.assertEqual(self.request(b"IW" + struct.pack(">i", 0))[2], 0)  # the default points
        self.assertEqual(self.request(b"IW")[0][0][1], 5)
        self.assertEqual(self.request(b"I?")[2], 1)

    def test_spectral_calibration_commands(self):
        def points():
            replies, _, st = self.request(b"IW")
            self.assertEqual(st, 0)
            state, n = replies[0][0], replies[0][1]
            return state, list(struct.unpack(">%di" % (2 * n), replies[0][2:2 + 8 * n]))

        pairs = struct.pack(">6i", 100, 450, 300, 550, 500, 650)  # (pixel, wavelength)
        self.assertEqual(self.request(b"IW" + struct.pack(">iB", 1, 3) + pairs)[2], 0)
        self.assertEqual(points(), (0, [450, 100, 550, 300, 650, 500]))
        # A count the request does not hold is refused and changes nothing.
        self.assertEqual(self.request(b"IW" + struct.pack(">iB", 1, 4) + pairs)[2], 1)
        self.assertEqual(points(), (0, [450, 100, 550, 300, 650, 500]))
        # Saved, replaced by the defaults, loaded back.
        self.assertEqual(self.request(b"IW" + struct.pack(">i", 2))[2], 0)
        self.assertEqual(self.request(b"IW" + struct.pack(">i", 0))[2], 0)
        self.assertEqual(len(points()[1]), 10)
        self.assertEqual(self.request(b"IW" + struct.pack(">i", 3))[2], 0)
        self.assertEqual(points(), (0, [450, 100, 550, 300, 650, 500]))
        # Wavelength gains: doubles up to the first that is not positive, then no save (byte 0).
        self.assertEqual(self.request(b"Iv" + struct.pack(">i3dB", -3, 1.5, 0.75, 0.0, 0))[2], 0)
        self.assertEqual(self.request(b"IW" + struct.pack(">i", 5))[2], 1)

        # Calibration from the newest kept image: a lamp with three lines, the first the brightest,
        # uploaded over the whole sensor as a kept image. The lines become the three points, at their
        # columns.
        width, height = 640, 480
        lines = {200: 220, 400: 120, 500: 90}
        row = [5] * width
        for centre, level in lines.items():
            row[centre] = level
            row[centre - 1] = row[centre + 1] = level // 2
        pixels = bytes(row * height)
        replies, _, st = self.request(b"Il\x10" + struct.pack(">i4h5B", 0, 0, 0, width - 1, height - 1, 1, 0, 0, 0, 0))
        self.assertEqual(st, 0)
        download = struct.unpack(">i", replies[0])[0]
        for i in range(0, len(pixels), 1500):
            self.assertEqual(self.request(b"Il\x12" + struct.pack(">i", download) + pixels[i:i + 1500])[2], 0)
        self.assertEqual(self.request(b"Il\x11")[2], 0)
        self.assertEqual(self.request(b"Il\x13")[2], 0)
        self.assertEqual(self.request(b"IW" + struct.pack(">i", 4))[2], 0)
        state, values = points()
        self.assertEqual(state, 1)
        self.assertEqual(values[1::2], [200, 400, 500])


if __name__ == "__main__":
    unittest.main()
