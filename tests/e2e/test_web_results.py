"""Live results on the web and control over HTTP in the running emulator: a product with a Fiducial
inspects the digitizer's images while curl and requests fetch the newest image (decoded by Pillow
and compared with the image file at each resolution step), the results table and a server-parsed
page with inspect includes; posted XML envelopes change the gain, the inspection product and the
run mode, seen over the terminal; a PLC-like client reads and writes registers with the control
action, checked over the terminal with struct; writes need credentials once a user list lacks
the right."""
import io
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import numpy as np
import requests
from PIL import Image
from requests.auth import HTTPDigestAuth

from peers import needs_peer
from emulator_harness import (Console, EmulatorHome, TerminalClient, handle_bytes, scrambled, user_record, wait_for,
                              write_sequence_profile)
from test_fiducial_line_tools import bmp8, rectangle
from test_web_server import enable, wait_port_open

BASE = "http://127.0.0.1"
FIDUCIAL = 45
WIDTH, HEIGHT = 200, 120
TOOL_NAME = b'F<&"x'


def scene():
    img = np.full((HEIGHT, WIDTH), 30, np.uint8)
    img[20:41, 20:41] = 210
    img[:, ::7] = 90  # columns that tell each decimation step apart
    return img


class WebHome(EmulatorHome):
    def __init__(self):
        super().__init__()
        folder = os.path.join(self.home, "scenes")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "Image001.BMP"), "wb") as f:
            f.write(bmp8(scene()))
        write_sequence_profile(self.home, folder, 1)


def envelope(header, body=""):
    return "<Envelope><Header>%s</Header>%s</Envelope>" % (header, body)


def control(action, args):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:%s xmlns:u="urn:registers">%s'
            '</u:%s></s:Body></s:Envelope>' % (action, args, action))


def post_xml(body, **kw):
    return requests.post(BASE + "/cgi_bin/set_param.cgi", data=body.encode(), timeout=30, **kw)


def post_control(action, args, **kw):
    return requests.post(BASE + "/control", data=control(action, args).encode(), timeout=30,
                         headers={"SOAPACTION": '"urn:registers#%s"' % action}, **kw)


class WebResultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = WebHome()
        try:
            cls.env.start()
            cls.t = TerminalClient()
            assert cls.t.greeted()
            assert enable(cls.t) == 0
            wait_port_open()
            cls.handle = cls.ok(b"PAWeb<&\"1\r")[0]
            cls.handle = struct.unpack(">h", cls.handle[:2])[0]
            cls.ok(b"PS" + handle_bytes(cls.handle))
            tool = struct.unpack(">h", cls.ok(b"SA" + struct.pack(">h", FIDUCIAL) + TOOL_NAME + b"\r")[0][:2])[0]
            cls.ok(b"SP" + struct.pack(">h", tool) + b"\x00" + rectangle(5, 5, 90, 110) + b"\x03" +
                   struct.pack(">H", 1) + b"\x01")
            cls.second = struct.unpack(">h", cls.ok(b"PASecond\r")[0][:2])[0]
            cls.ok(b"Yp-")
            cls.ok(b"PI" + handle_bytes(cls.handle))
            cls.ok(b"Y+")
            con = Console(cls.t)
            con.put("/webs/live.shtml", b'<html><body><--#inspect src="image"--> id="live"><p>'
                                        b'<a id="t" href="<--#inspect src="results" doc="document"-->">t</a>'
                                        b'</p></body></html>')
            con.leave()
        except BaseException:
            cls.env.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.t.close()
            code, err = cls.env.stop()
            assert code == 0, err
            assert "Sanitizer" not in err and "runtime error" not in err, err
        finally:
            cls.env.remove()

    @classmethod
    def ok(cls, payload):
        replies, status = cls.t.call(payload)
        assert status == 0, (payload, status)
        return replies

    def counts(self):
        return struct.unpack(">IIb", self.ok(b"Pq" + handle_bytes(self.handle))[0][:9])

    def inspect_once(self):
        before = sum(self.counts()[:2])
        self.ok(b"YI")
        wait_for(lambda: sum(self.counts()[:2]) > before, "an inspection")

    def image(self, query=""):
        r = requests.get(BASE + "/cgi_bin/image.cgi" + query, timeout=30)
        self.assertEqual(r.status_code, 200)
        return r

    def config(self, query):
        r = requests.get(BASE + "/cgi_bin/config_server.cgi?" + query, timeout=30)
        self.assertEqual(r.status_code, 200)
        return r.text

    def test_1_newest_image_and_results_table(self):
        self.config("Marking=0&ImageSelect=0&ImageResolution=0")
        self.inspect_once()
        img = scene()

        # The bitmap has the camera's size; the image file fills its top left corner.
        def newest_is_scene():
            got = np.array(Image.open(io.BytesIO(self.image().content)).convert("L"))
            return got.shape[0] >= HEIGHT and got.shape[1] >= WIDTH and np.array_equal(got[:HEIGHT, :WIDTH], img)
        wait_for(newest_is_scene, "the inspected image on the web")
        full = Image.open(io.BytesIO(self.image().content)).size
        for step in (1, 2):
            self.assertIn("<ImageResolution>%d</ImageResolution>" % step, self.config("ImageResolution=%d" % step))
            im = Image.open(io.BytesIO(self.image().content))
            self.assertEqual(im.size, (full[0] >> step, full[1] >> step))
            got = np.array(im.convert("L"))
            # Each output pixel is the first column and the last row of its block.
            n = 1 << step
            np.testing.assert_array_equal(got[:HEIGHT >> step, :WIDTH >> step], img[n - 1::n, ::n])
        self.config("ImageResolution=0")
        # An id that is not the shown image's answers nothing at all.
        self.assertEqual(self.image("?999999").content, b"")
        self.assertEqual(self.image("?n5").headers.get("Content-Type"), "image/bmp")

        # Markings: the tool draws into a colour image, the scene stays outside its marks.
        self.config("Marking=4")
        self.inspect_once()

        def marked():
            im = Image.open(io.BytesIO(self.image().content))
            if im.mode != "RGB":
                return None
            rgb = np.array(im).astype(int)
            coloured = (rgb[:, :, 0] != rgb[:, :, 1]) | (rgb[:, :, 1] != rgb[:, :, 2])
            return (rgb, coloured) if coloured.any() else None
        rgb, coloured = wait_for(marked, "a marked image", 20.0)
        # The marks lie on the tool's region (x 5 to 90): right of it the scene stays as it was.
        self.assertFalse(coloured[:, 100:].any())
        for c in range(3):
            np.testing.assert_array_equal(rgb[:HEIGHT, 100:WIDTH, c], img[:, 100:])
        self.config("Marking=0")

        r = requests.get(BASE + "/cgi_bin/result_table.cgi?1&document", timeout=30)
        self.assertEqual(r.headers.get("Content-Type"), "text/html")
        self.assertTrue(r.text.startswith('<div id="zorResultsTable"><table border="1" cellspacing="2" >'), r.text)
        self.assertIn("<tr><td>Sensor</td><td>Result</td><td>Type</td><td>NumPass</td><td>NumFail</td>\r\n", r.text)
        row = re.search(r"<tr><td>F&lt;&amp;&quot;x</td><td>(Pass|Fail)</td><td>[^<]*</td><td>(\d+)</td><td>(\d+)</td>"
                        r"</tr>\r\n", r.text)
        self.assertIsNotNone(row, r.text)
        self.assertGreaterEqual(int(row.group(2)) + int(row.group(3)), 2)

    def test_2_page_with_inspect_includes(self):
        page = requests.get(BASE + "/live.shtml", timeout=30).text
        m = re.search(r'<img src="(/cgi_bin/image\.cgi\?n\d+)" id="live">', page)
        self.assertIsNotNone(m, page)
        link = re.search(r'href="(/cgi_bin/result_table\.cgi\?\d+&document)"', page)
        self.assertIsNotNone(link, page)
        im = Image.open(io.BytesIO(self.image(m.group(1)[len("/cgi_bin/image.cgi"):]).content))
        self.assertGreaterEqual(im.size, (WIDTH, HEIGHT))
        self.assertIn("zorResultsTable", requests.get(BASE + link.group(1), timeout=30).text)

    @needs_peer(shutil.which("chromium"), "chromium is not installed")
    def test_2_chromium_shows_the_live_image(self):
        with tempfile.TemporaryDirectory() as folder:
            shot = os.path.join(folder, "page.png")
            r = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                "--window-size=900,700", "--screenshot=" + shot, BASE + "/live.shtml"],
                               capture_output=True, timeout=120, text=True)
            self.assertTrue(os.path.exists(shot), r.stderr[-2000:])
            page = np.array(Image.open(shot).convert("L")).astype(int)
        # The image sits at the body's default margin of 8 pixels.
        region = page[8:8 + HEIGHT, 8:8 + WIDTH]
        self.assertLessEqual(np.abs(region - scene().astype(int)).mean(), 2.0)

    def test_3_settings_document_from_query_and_long_body(self):
        body = "OutputFormat=xml&" + "&".join("pad%d=%s" % (i, "x" * 10) for i in range(10)) + "&ImageSelect=2&ImageResolution=0"
        self.assertGreater(len(body), 99)
        r = requests.post(BASE + "/cgi_bin/config_server.cgi", data=body, timeout=30,
                          headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(r.headers.get("Content-Type"), "text/xml")
        self.assertEqual(r.text, "<InspectDataServerParams><Marking>0</Marking><ImageSelect>2</ImageSelect>"
                                 "<ImageResolution>0</ImageResolution></InspectDataServerParams>")
        self.config("ImageSelect=0&OutputFormat=html")

    def test_4_envelopes_change_what_the_terminal_shows(self):
        r = post_xml(envelope("<prodman/>", "<Body><ProductQuery/></Body>"))
        self.assertEqual(r.headers.get("Content-Type"), "text/xml")
        self.assertIn("<InspectionProduct>%d</InspectionProduct>" % self.handle, r.text)
        self.assertIn("<item><id>%d</id><name>Web&lt;&amp;&quot;1</name></item>" % self.handle, r.text)

        r = post_xml(envelope("<imaging/>", "<Body><Gain>3456</Gain></Body>"))
        self.assertEqual(r.text, "<Envelope><success/></Envelope>")
        imaging = self.ok(b"PQ" + handle_bytes(self.handle))[3]
        self.assertEqual(struct.unpack(">15I", imaging[:60])[8], 3456)
        self.assertRegex(post_xml(envelope("<imaging/>")).text, r"<Gain>\s*3456\s*</Gain>")

        r = post_xml(envelope("<prodman/>", "<Body><SetInspectionProduct><id>%d</id></SetInspectionProduct></Body>"
                              % self.second))
        self.assertEqual(r.text, "<Envelope><success/></Envelope>")
        self.assertEqual(struct.unpack(">h", self.ok(b"PQ")[0][2:4])[0], self.second)
        post_xml(envelope("<prodman/>", "<Body><SetInspectionProduct><id>%d</id></SetInspectionProduct></Body>"
                          % self.handle))

        self.assertEqual(post_xml(envelope("<system/>", "<Body><SetRunMode><RunMode>0</RunMode></SetRunMode></Body>"))
                         .text, "<Envelope><success/></Envelope>")
        self.assertEqual(self.ok(b"YQ")[0][0:1], b"-")
        self.assertIn("<RunMode>0</RunMode>", post_xml(envelope("<system/>", "<Body><GetRunMode/></Body>")).text)
        post_xml(envelope("<system/>", "<Body><SetRunMode><RunMode>1</RunMode></SetRunMode></Body>"))
        self.assertEqual(self.ok(b"YQ")[0][0:1], b"+")

        bad = post_xml(envelope("<product><sensor name=\"nothing\"/></product>"))
        self.assertEqual(bad.text, '<Envelope><Fault>\n<product>\n<sensor name="nothing">131073</sensor>\n'
                                   '</product>\n</Fault>\n</Envelope>')
        self.assertEqual(post_xml("not xml").text, "<Envelope><Fault>1</Fault></Envelope>")
        with open(os.path.join(self.env.home, "dbg_badXml.xml"), "rb") as f:
            self.assertEqual(f.read(), b"not xml")

    def test_5_registers_by_control_action_and_envelope(self):
        types = [("UINT8", "B", 200), ("UINT16", "H", 54321), ("UINT32", "I", 4000000000), ("INT8", "b", -100),
                 ("INT16", "h", -30000), ("INT32", "i", -2000000000), ("FLOAT32", "f", 2.5), ("FLOAT64", "d", -0.125)]
        index = 1000
        for name, code, value in types:
            with self.subTest(type=name):
                r = post_control("RegisterWrite", "<Index>%d</Index><paramType>%s</paramType><paramValue>%s"
                                 "</paramValue>" % (index, name, value))
                self.assertEqual(r.status_code, 200, r.text)
                self.assertIn("<Result>0</Result>", r.text)
                raw = self.ok(b"Rq" + struct.pack(">H", index) + b"k" + struct.pack(">H", struct.calcsize(code)))[0]
                self.assertEqual(struct.unpack(">" + code, raw)[0], value)
                r = post_control("RegisterRead", "<Index>%d</Index><paramType>%s</paramType>" % (index, name))
                text = re.search(r"<valReply>([^<]*)</valReply>", r.text).group(1)
                self.assertEqual(float(text), value)
                r = post_xml(envelope("<SystemRegister/>", "<Body><RegisterRead><Index>%d</Index><RegType>%s</RegType>"
                                      "</RegisterRead></Body>" % (index, name)))
                self.assertIn("<RegValue>%s</RegValue>" % text, r.text)
        size = struct.unpack(">ii", self.ok(b"RQ")[0])[0]
        errors = [
            ("RegisterRead", "<Index>%d</Index><paramType>UINT8</paramType>" % size, 402,
             '"%d" is not a valid register' % size),
            ("RegisterWrite", "<Index>8</Index><paramType>UINT8</paramType><paramValue>1</paramValue>", 402,
             "Invalid data type"),
            ("RegisterWrite", "<Index>40</Index><paramType>UINT8</paramType><paramValue>abc</paramValue>", 402,
             "Can't interpret \"abc\" as a number"),
            ("RegisterDump", "", 501, "Action Failed"),
        ]
        for action, args, code, text in errors:
            with self.subTest(action=action, args=args):
                r = post_control(action, args)
                self.assertEqual(r.status_code, 500)
                self.assertIn("<errorCode>%d</errorCode>" % code, r.text)
                self.assertIn("<errorDescription>%s</errorDescription>" % text.replace('"', '"'), r.text)

    def test_6_writes_need_the_right_under_a_user_list(self):
        # The second record is the identity of requests without credentials: reads only.
        users = [("admin", "adminpw", 0xFFFFFFFF), ("guest", "", 1), ("plc", "secret", 4096 | 16)]
        self.ok(b"ASI" + struct.pack(">I", len(users)))
        for u in users:
            self.ok(b"ASA" + user_record(*u))
        self.ok(b"AL" + b"admin\t" + scrambled("adminpw") + b"\t")
        if True:
            write = control("RegisterWrite", "<Index>2000</Index><paramType>UINT8</paramType><paramValue>77"
                                             "</paramValue>")
            r = requests.post(BASE + "/x", data=write, headers={"SOAPACTION": '"urn:registers#RegisterWrite"'},
                              timeout=30)
            self.assertEqual(r.status_code, 401)
            gain = envelope("<imaging/>", "<Body><Gain>2222</Gain></Body>")
            self.assertEqual(post_xml(gain).status_code, 401)
            self.assertEqual(self.ok(b"Rq" + struct.pack(">H", 2000) + b"k" + struct.pack(">H", 1))[0], b"\x00")
            self.assertIn("<RegValue>", post_xml(envelope("<SystemRegister/>", "<Body><RegisterRead><Index>2000"
                                                          "</Index><RegType>UINT8</RegType></RegisterRead></Body>"))
                          .text)
            auth = HTTPDigestAuth("plc", "secret")
            r = requests.post(BASE + "/x", data=write, headers={"SOAPACTION": '"urn:registers#RegisterWrite"'},
                              auth=auth, timeout=30)
            self.assertEqual(r.status_code, 200, r.text)
            self.assertEqual(self.ok(b"Rq" + struct.pack(">H", 2000) + b"k" + struct.pack(">H", 1))[0], bytes([77]))
            self.assertEqual(post_xml(gain, auth=auth).text, "<Envelope><success/></Envelope>")

    def test_7_changes_made_over_http_survive_a_restart(self):
        self.assertEqual(post_xml(envelope("<imaging/>", "<Body><Gain>4321</Gain></Body>"),
                                  auth=HTTPDigestAuth("plc", "secret")).text, "<Envelope><success/></Envelope>")
        self.ok(b"PFS")
        self.t.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.env.start()
        type(self).t = TerminalClient()
        self.assertTrue(self.t.greeted())
        wait_port_open()
        imaging = self.ok(b"PQ" + handle_bytes(self.handle))[3]
        self.assertEqual(struct.unpack(">15I", imaging[:60])[8], 4321)
        self.ok(b"AL" + b"admin\t" + scrambled("adminpw") + b"\t")  # the user list is still in force
        self.ok(b"PI" + handle_bytes(self.handle))
        self.assertRegex(post_xml(envelope("<imaging/>")).text, r"<Gain>\s*4321\s*</Gain>")


if __name__ == "__main__":
    unittest.main()
