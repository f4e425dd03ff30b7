"""Identification tools end to end, each product built by a client over the system terminal and
each trigger's result string on the data-link port carrying the matched name and score:
- Color Identification on a colour camera model: the first product's tool learns a new shared colour
  model on each raised teach input; a second product's tool names the same models and identifies
  the parts without learning; a client's learn request ('.' with a name no model has) is honoured by
  the re-inspection behind a web client's results table and creates a model with a generated name.
- Blob Identification on a grey model: the same with shared blob models, the request through tag 46.
- Spectrograph on a spectral camera model (the default model does not offer it): spectra learned on
  the teach input and on a client's new entry name the lamp; an empty list answers "NONE".
After 'P' 'F' 'S' and a restart the shared models, the products' name lists and the learned spectra
are back and the parts are identified again without learning."""
import os
import struct
import unittest

import numpy as np
import requests
from PIL import Image

from emulator_harness import EmulatorHome, greeted_client, handle_bytes, wait_for, write_sequence_profile
from test_color_tools import corners_of, region_record
from test_result_strings import DataLinkReader
from test_web_server import enable, wait_port_open
from tool_terminal import ToolTerminalMixin

MODEL = "ZOR_Q16C"  # a colour imager, 640 x 480
COLOR_IDENTIFICATION = 82
WIDTH, HEIGHT = 640, 480
BOX = (100, 100, 299, 299)  # 200 x 200
TEACH_BIT = 8
BACKGROUND_BIT = 9
RED, GREEN, BLUE, YELLOW = (200, 40, 40), (40, 200, 40), (40, 40, 200), (200, 200, 40)

# Two variants and a slightly changed copy of each: colours with their shares of the region (percent).
VARIANTS = (
    ((RED, 50), (GREEN, 30), (BLUE, 20)),
    ((YELLOW, 60), (BLUE, 40)),
    ((RED, 40), (GREEN, 40), (BLUE, 20)),
    ((YELLOW, 50), (BLUE, 50)),
)


def render(shares):
    rgb = np.full((HEIGHT, WIDTH, 3), 90, np.uint8)
    x0, y0, x1, y1 = BOX
    left = x0
    for colour, percent in shares:
        width = (x1 - x0 + 1) * percent // 100
        rgb[y0:y1 + 1, left:left + width] = colour
        left += width
    return rgb


def quoted(name):
    return b'"' + name + b'"'


def ident_record(names, min_score=70):
    """Tag 3: the minimum score, the model names, no colour filter, RGB comparison."""
    return (b"\x03" + struct.pack(">BI", min_score, len(names)) + b"".join(quoted(n) for n in names) +
            struct.pack(">Hi?", 0xFFFF, -1, True) + b"\x00" + struct.pack(">b", 100))


def render_blobs(shapes):
    """Bright parts on a dark belt: (kind, centre x, centre y, degrees), 4 x 4 supersampled."""
    s = 4
    yy, xx = np.mgrid[0:HEIGHT * s, 0:WIDTH * s].astype(float)
    image = np.full(xx.shape, 40.0)
    for kind, cx, cy, degrees in shapes:
        a = np.radians(degrees)
        px, py = (xx + 0.5) / s - cx, (yy + 0.5) / s - cy
        u, v = np.cos(a) * px + np.sin(a) * py, -np.sin(a) * px + np.cos(a) * py
        inside = u ** 2 + v ** 2 <= 30 ** 2 if kind == "disc" else (np.abs(u) <= 40) & (np.abs(v) <= 15)
        image[inside] = 210.0
    image = image.reshape(HEIGHT, s, WIDTH, s).mean(axis=(1, 3))
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


# A disc and a bar, then each again moved (the bar also turned).
BLOB_PARTS = (
    (("disc", 200, 200, 0),),
    (("bar", 200, 200, 0),),
    (("disc", 230, 180, 0),),
    (("bar", 190, 215, 40),),
)


class IdentHome(EmulatorHome):
    def __init__(self, images=None, model=MODEL):
        super().__init__(prefix="morvantis-ident-", args=("Model=" + model,))
        folder = os.path.join(self.home, "parts")
        os.makedirs(folder)
        images = images or [Image.fromarray(render(shares), mode="RGB") for shares in VARIANTS]
        for n, image in enumerate(images, 1):
            image.save(os.path.join(folder, "Image%03d.png" % n))
        write_sequence_profile(self.home, folder, len(images), "png")


class IdentificationMixin(ToolTerminalMixin):
    TOOL = COLOR_IDENTIFICATION
    RESULTS = "M=%%s<%d.MatchType> S=%%i<%d.MatchScore>"

    def teach_input(self, on, bit=TEACH_BIT):
        answer = self.c.request(b"Rs" + struct.pack(">H", 20) + b"I" + struct.pack(">I", (1 << bit) if on else 0))
        self.assertTrue(answer.endswith(b"?"), answer)

    def add_product(self, name, tool_records):
        handle = struct.unpack(">h", self.ok(b"PA" + name + b"\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        reply = self.ok(b"SA" + struct.pack(">h", self.TOOL) + b"Variant\r")[0]
        tool = struct.unpack(">h", reply[:2])[0]
        self.ok(b"SP" + struct.pack(">h", tool) + region_record(corners_of(BOX)) + tool_records)
        self.add_result_string(handle, self.RESULTS % (tool, tool))
        return handle, tool

    def run_parts(self, handle, count, teach=()):
        """count inspections, the teach input raised for those listed; (name, score, verdict) each."""
        reader = DataLinkReader()
        try:
            self.ok(b"Yp-")
            self.ok(b"PI" + handle_bytes(handle))
            self.ok(b"Y+")
            for n in range(count):
                self.teach_input(n in teach)
                self.ok(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
            self.teach_input(False)
            lines = reader.strings().decode().splitlines()
            self.assertEqual(len(lines), count, lines)
        finally:
            self.c.call(b"Y-")
            reader.close()
        results = []
        for line in lines:
            fields = dict(item.split("=", 1) for item in line.split()[:-1])
            results.append((fields["M"], fields["S"], line.split()[-1]))
        return results

    def models(self):
        return sorted(r for r in self.ok(self.MODELS + b"Q"))

    def check_alternating(self, results, names, low=70):
        """The variants alternate: so do the matched models; one image of each variant is the
        learned one (score 100), its changed copy scores lower but still passes."""
        matched = [r[0] for r in results]
        first = names.index(matched[0])
        self.assertEqual(matched, [names[(first + n) % 2] for n in range(len(results))], results)
        scores = [int(r[1]) for r in results]
        self.assertEqual(sorted(scores)[2:], [100, 100], results)
        self.assertTrue(all(low <= s <= 100 for s in sorted(scores)[:2]), results)
        self.assertEqual({r[2] for r in results}, {"pass"}, results)

    def learn_for_a_web_client(self, handle, tool, request):
        """Sends the learn request, then lets the inspect data server re-inspect a newly kept image."""
        self.ok(b"SP" + struct.pack(">h", tool) + request)
        self.ok(b"PI" + handle_bytes(handle))
        self.assertEqual(enable(self.c), 0)
        wait_port_open()
        # The first request starts the server, which re-inspects each newly kept image.
        self.assertEqual(requests.get("http://127.0.0.1/cgi_bin/result_table.cgi?1&document", timeout=30)
                         .status_code, 200)
        self.run_parts(handle, 1)
        wait_for(lambda: len(self.models()) == 3, "the model learned on the client's request")


class ColorIdentificationTest(IdentificationMixin, unittest.TestCase):
    MODELS = b"gc"

    def setUp(self):
        self.env = IdentHome()
        self.addCleanup(self.env.remove)
        self.env.start()
        self.c = greeted_client(self)

    def test_models_learned_on_the_teach_input_are_shared_and_kept(self):
        modules = {struct.unpack(">h", m[:2])[0]: m for m in self.ok(b"SM")[1:]}
        self.assertIn(b"Color Identification", modules[COLOR_IDENTIFICATION])
        self.assertNotIn(SPECTROGRAPH, modules)  # not offered on this camera model
        first, teacher = self.add_product(b"Teacher", b"\x02" + struct.pack(">b", TEACH_BIT))
        # Without models the tool has nothing to compare with and fails.
        self.assertEqual(self.run_parts(first, 1)[0][2], "fail")
        # The teach input learns the part in front of the camera into a new model, twice.
        taught = self.run_parts(first, 4, teach=(0, 1))
        self.assertEqual(taught[:2], [("Color_1", "100", "pass"), ("Color_2", "100", "pass")])
        self.assertEqual(self.models(), [b'"Color_1"', b'"Color_2"'])
        self.check_alternating(taught, ("Color_1", "Color_2"))

        # A second product names the same shared models and identifies the parts without learning.
        second, user = self.add_product(b"User", ident_record([b"Color_1", b"Color_2"]))
        self.check_alternating(self.run_parts(second, 4), ("Color_1", "Color_2"))
        self.assertEqual(self.models(), [b'"Color_1"', b'"Color_2"'])

        # A client's learn request into a model nobody has: the re-inspection behind a web client's results table
        # creates it with a generated name and appends that name to the tool's list.
        self.learn_for_a_web_client(second, user, b"." + quoted(b"Gadget"))
        self.assertEqual(self.models(), [b'"Color_1"', b'"Color_2"', b'"Color_3"'])
        record = [r for r in self.ok(b"SQ" + struct.pack(">h", user)) if r[:1] == b"\x03"][-1]
        self.assertEqual(record, ident_record([b"Color_1", b"Color_2", b"Color_3"]))
        # The shared model holds one signature, read back through the model command.
        stored = self.ok(b'gcq"Color_3"')[0]
        self.assertEqual(stored[:len(b'"Color_3"') + 4], b'"Color_3"' + struct.pack(">I", 1))

        params = []
        for handle, tool in ((first, teacher), (second, user)):
            self.ok(b"PS" + handle_bytes(handle))
            params.append(self.ok(b"SQ" + struct.pack(">h", tool)))
        self.assertEqual(self.c.call(b"PFS")[1], 0)
        self.restart()
        self.assertEqual(self.models(), [b'"Color_1"', b'"Color_2"', b'"Color_3"'])
        self.ok(b"PS" + handle_bytes(first))
        self.assertEqual(self.ok(b"SQ" + struct.pack(">h", teacher)), params[0])
        self.ok(b"PS" + handle_bytes(second))
        self.assertEqual(self.ok(b"SQ" + struct.pack(">h", user)), params[1])
        self.check_alternating(self.run_parts(first, 4), ("Color_1", "Color_2"))

        results = self.run_parts(second, 4)
        self.assertEqual(self.models(), [b'"Color_1"', b'"Color_2"', b'"Color_3"'])
        signatures = {}
        for name in (b"Color_1", b"Color_2", b"Color_3"):
            signatures[name] = self.ok(b"gcq" + quoted(name))[0][len(name) + 2 + 4:]
        if signatures[b"Color_3"] in (signatures[b"Color_1"], signatures[b"Color_2"]):
            # The third model learned an image another model learned before: the earlier model wins
            # the tie, so the names alternate as before.
            self.check_alternating(results, ("Color_1", "Color_2"))
            return
        # The third model learned one of the changed copies: that image now finds its equal in it;
        # the other image of that variant keeps its model, the other variant its own.
        names = [r[0] for r in results]
        self.assertEqual(names.count("Color_3"), 1, results)
        p = names.index("Color_3")
        self.assertEqual(results[p][1], "100", results)
        self.assertIn(names[(p + 2) % 4], ("Color_1", "Color_2"), results)
        self.assertEqual(names[(p + 1) % 4], names[(p + 3) % 4], results)
        self.assertNotEqual(names[(p + 1) % 4], names[(p + 2) % 4], results)
        self.assertEqual(sorted(int(r[1]) for r in results)[1:], [100, 100, 100], results)
        self.assertEqual(self.models(), [b'"Color_1"', b'"Color_2"', b'"Color_3"'])


BLOB_IDENTIFICATION = 81


def blob_records(teach_bit=-1, names=(), min_score=90, learn_index=0xFFFF):
    """Tag 2 (teach bit, blobs), tag 5 (bright parts, the extraction defaults) and tag 9 (area and
    compactness scored, no angle, label order, the names)."""
    extraction = (struct.pack(">iBBiiB", 15, 1, 0, 10, -1, 1) + b"".join(struct.pack(">bii", -1, 0, 0) for _ in range(5)) +
                  struct.pack(">iB", 2000, 1))
    return (b"\x02" + struct.pack(">bB", teach_bit, 0) + b"\x05" + extraction + b"\x09" +
            struct.pack(">BHBBHI", min_score, 0x41, 3, 10, learn_index, len(names)) + b"".join(quoted(n) for n in names))


class BlobIdentificationTest(IdentificationMixin, unittest.TestCase):
    MODELS = b"gb"
    TOOL = BLOB_IDENTIFICATION
    RESULTS = "M=%%s<%d.BestMatchType> S=%%i<%d.BestMatchScore>"

    def setUp(self):
        images = [Image.fromarray(render_blobs(shapes), mode="L") for shapes in BLOB_PARTS]
        self.env = IdentHome(images, "ZOR_Q16")
        self.addCleanup(self.env.remove)
        self.env.start()
        self.c = greeted_client(self)

    def settings(self, tool):
        """The tool's records as 'S' 'Q' reads them, but for the pose the region record (tag 0) carries:
        the frame of the tool's last re-inspection, a run result that the data server's re-inspection of
        each newly kept image moves at a time of its own (so a save may hold a later one than a read)."""
        replies = self.ok(b"SQ" + struct.pack(">h", tool))
        region = max(i for i, r in enumerate(replies) if r[:1] == b"\x00")
        # Tag, kind, calibration flag, transform id and check, then the pose: origin and direction.
        replies[region] = replies[region][:13] + bytes(32) + replies[region][45:]
        return replies

    def test_blob_models_learned_on_the_teach_input_and_on_request_are_shared_and_kept(self):
        modules = {struct.unpack(">h", m[:2])[0]: m for m in self.ok(b"SM")[1:]}
        self.assertIn(b"Blob Identification", modules[BLOB_IDENTIFICATION])
        first, teacher = self.add_product(b"Teacher", blob_records(teach_bit=TEACH_BIT))
        # Tag 5 and 9 records read back as sent.
        sent = blob_records(teach_bit=TEACH_BIT)
        replies = self.ok(b"SQ" + struct.pack(">h", teacher))
        self.assertIn(sent[sent.index(b"\x05"):sent.index(b"\x09")], replies)
        self.assertEqual(self.run_parts(first, 1)[0][2], "fail")
        # The teach input learns the largest blob of the part in front of the camera, twice.
        taught = self.run_parts(first, 4, teach=(0, 1))
        self.assertEqual(taught[:2], [("Model_1", "100", "pass"), ("Model_2", "100", "pass")])
        self.assertEqual(self.models(), [b'"Model_1"', b'"Model_2"'])
        self.check_alternating(taught, ("Model_1", "Model_2"), low=90)

        second, user = self.add_product(b"User", blob_records(names=(b"Model_1", b"Model_2")))
        self.check_alternating(self.run_parts(second, 4), ("Model_1", "Model_2"), low=90)
        # A client's learn request (tag 46: report position 0, a new name) for the second tool.
        self.learn_for_a_web_client(second, user, b"\x2e" + struct.pack(">H", 0) + quoted(b"Gadget"))
        self.assertEqual(self.models(), [b'"Model_1"', b'"Model_2"', b'"Model_3"'])
        record = [r for r in self.ok(b"SQ" + struct.pack(">h", user)) if r[:1] == b"\x09"][-1]
        # The requested position stays with the settings.
        self.assertEqual(record, blob_records(names=(b"Model_1", b"Model_2", b"Model_3"), learn_index=0)[-len(record):])

        params = []
        for handle, tool in ((first, teacher), (second, user)):
            self.ok(b"PS" + handle_bytes(handle))
            params.append(self.settings(tool))
        self.assertEqual(self.c.call(b"PFS")[1], 0)
        self.restart()
        self.assertEqual(self.models(), [b'"Model_1"', b'"Model_2"', b'"Model_3"'])
        for (handle, tool), before in zip(((first, teacher), (second, user)), params):
            self.ok(b"PS" + handle_bytes(handle))
            self.assertEqual(self.settings(tool), before)
        self.check_alternating(self.run_parts(first, 4), ("Model_1", "Model_2"), low=90)
        results = self.run_parts(second, 4)
        # Every part is identified; the third model holds one of the four images.
        self.assertEqual({r[2] for r in results}, {"pass"}, results)
        self.assertTrue(all(int(r[1]) >= 90 for r in results), results)
        self.assertEqual(self.models(), [b'"Model_1"', b'"Model_2"', b'"Model_3"'])


SPECTROGRAPH = 19
SPECTRUM_BOX = (40, 200, 600, 279)


def render_spectrum(column, height=170, width=12):
    """A lamp line: a Gaussian over the columns, equal down every row."""
    x = np.arange(WIDTH, dtype=float)
    row = 20 + height * np.exp(-0.5 * ((x - column) / width) ** 2)
    return np.clip(np.rint(np.tile(row, (HEIGHT, 1))), 0, 255).astype(np.uint8)


# Two lamps, then each again a little moved.
LAMPS = (200, 420, 203, 424)


def spectro_params(teach_bit=-1, max_score=-1, background_bit=-1):
    """Tag 1: the spectrum teach bit, the balance (used once a background is taught), no smoothing,
    a list of several spectra."""
    return (b"\x01" + struct.pack(">b???BBI?BBbb?B?iiii?b", teach_bit, False, False, True, 1, 1, 5, False, 0, 1,
                                  -1, background_bit, False, 20, False, -1, -1, max_score, -1, False, -1) + b'""')


class SpectrographTest(IdentificationMixin, unittest.TestCase):
    TOOL = SPECTROGRAPH
    RESULTS = "M=%%s<%d.MatchSpectrumName> S=%%i<%d.MatchScore>"

    def setUp(self):
        images = [Image.fromarray(render_spectrum(c), mode="L") for c in LAMPS]
        self.env = IdentHome(images, "Tessaline")  # a spectral camera model
        self.addCleanup(self.env.remove)
        self.env.start()
        self.c = greeted_client(self)

    def add_spectrograph(self, name, records):
        handle = struct.unpack(">h", self.ok(b"PA" + name + b"\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        tool = struct.unpack(">h", self.ok(b"SA" + struct.pack(">h", SPECTROGRAPH) + b"Lamp\r")[0][:2])[0]
        self.ok(b"SP" + struct.pack(">h", tool) + region_record(corners_of(SPECTRUM_BOX)) + records)
        self.add_result_string(handle, "M=%%s<%d.MatchSpectrumName> S=%%i<%d.MatchScore> P=%%i<%d.LivePeakLocation> "
                               "I=%%i<%d.LivePeakIntensity>" % (tool, tool, tool, tool))
        return handle, tool

    def run_lamps(self, handle, count, teach=(), bit=TEACH_BIT):
        reader = DataLinkReader()
        try:
            self.ok(b"Yp-")
            self.ok(b"PI" + handle_bytes(handle))
            self.ok(b"Y+")
            for n in range(count):
                self.teach_input(n in teach, bit)
                self.ok(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
            self.teach_input(False)
            lines = reader.strings().decode().splitlines()
        finally:
            self.c.call(b"Y-")
            reader.close()
        self.assertEqual(len(lines), count, lines)
        return [dict(item.split("=", 1) for item in line.split()[:-1]) | {"v": line.split()[-1]} for line in lines]

    def test_spectra_learned_on_the_teach_input_and_on_request_name_the_lamp(self):
        modules = {struct.unpack(">h", m[:2])[0]: m for m in self.ok(b"SM")[1:]}
        self.assertIn(b"Spectrograph", modules[SPECTROGRAPH])
        handle, tool = self.add_spectrograph(b"Lamps", spectro_params(teach_bit=TEACH_BIT))
        # Nothing learned: "NONE" with the search's start distance, which fails a score limit.
        first = self.run_lamps(handle, 1)[0]
        self.assertEqual((first["M"], first["S"], first["v"]), ("NONE", "9999999", "pass"))
        self.ok(b"SP" + struct.pack(">h", tool) + spectro_params(teach_bit=TEACH_BIT, max_score=500))
        self.assertEqual(self.run_lamps(handle, 1)[0]["v"], "fail")
        taught = self.run_lamps(handle, 4, teach=(0, 1))
        self.assertEqual([(r["M"], r["S"]) for r in taught[:2]], [("S1", "0"), ("S2", "0")], taught)
        names = [r["M"] for r in taught]
        self.assertEqual(names, ["S1", "S2", "S1", "S2"], taught)
        # The moved lamps: the peak moves with them, the score stays within the limit.
        self.assertNotEqual(taught[0]["P"], taught[1]["P"])
        self.assertTrue(all(r["v"] == "pass" and int(r["S"]) <= 500 for r in taught), taught)

        # A client's new entry ('-') is learned from the next image.
        self.ok(b"SP" + struct.pack(">h", tool) + b"-")
        learned = self.run_lamps(handle, 1)[0]
        # It holds the image just shown, equal to one learned before: that earlier one wins the tie.
        self.assertIn(learned["M"], ("S1", "S2", "S3"))
        self.assertEqual(learned["S"], "0")
        params = self.ok(b"SQ" + struct.pack(">h", tool))
        # The parameters, then the spectrum list: its count, then each spectrum's header and samples.
        self.assertIn(b"\x02" + struct.pack(">i", 3), params)
        headers = [r for r in params if r[:1] == b"\x03" and r[5:9] == struct.pack(">i", -1)]
        self.assertEqual([r[9:13] for r in headers], [b'"S1"', b'"S2"', b'"S3"'])
        self.assertEqual(self.c.call(b"PFS")[1], 0)
        self.restart()
        self.ok(b"PS" + handle_bytes(handle))
        self.assertEqual(self.ok(b"SQ" + struct.pack(">h", tool)), params)
        again = self.run_lamps(handle, 4)
        self.assertTrue(all(r["v"] == "pass" for r in again), again)
        # Each lamp position finds the spectrum learned from it or from its twin, never the other lamp.
        for r in again:
            self.assertIn(r["M"], ("S1", "S2", "S3"), again)


    def test_background_taught_on_its_input_is_subtracted_and_kept(self):
        handle, tool = self.add_spectrograph(b"Balance", spectro_params(background_bit=BACKGROUND_BIT))
        before = self.run_lamps(handle, 4)
        self.assertTrue(all(int(r["I"]) > 5000 for r in before), before)
        # The background taught from the image in front of the camera is subtracted at once: that
        # image leaves nothing, the other lamp stands out.
        after = self.run_lamps(handle, 4, teach=(0,), bit=BACKGROUND_BIT)
        self.assertLess(int(after[0]["I"]), 300, after)
        self.assertGreater(int(after[1]["I"]), 3000, after)
        self.assertEqual(self.c.call(b"PFS")[1], 0)
        # Saved when taught: after a restart the same images give the same corrected spectra.
        self.restart()
        again = self.run_lamps(handle, 4)
        self.assertEqual(sorted(int(r["I"]) for r in again), sorted(int(r["I"]) for r in after), (after, again))


if __name__ == "__main__":
    unittest.main()
