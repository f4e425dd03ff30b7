"""The SOAP service on port 8080 as plant software sees it: enabled with the web server ('W' 'S' 'S'),
driven by zeep from the WSDL that soapcpp2 generated (products created, changed, saved, cloned,
listed, deleted; inspections started, triggered and their images fetched; the system status), by raw
envelopes over http.client for the transport's faults, limits and attachments, by curl and requests
for the Digest challenge once a user list guards the changes; after a restart the service is up by
itself and the saved product is still listed."""
import hashlib
import http.client
import io
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import numpy as np
import requests
import zeep
from PIL import Image
from requests.auth import HTTPDigestAuth

from emulator_harness import (EmulatorHome, TerminalClient, port_open, scrambled, user_record, wait_for,
                              write_sequence_profile)
from test_fiducial_line_tools import bmp8, rectangle, segment
from test_result_strings import ALWAYS, quote
from test_background_scripts import compile_script, program_records
from test_web_server import digest_header

BUILD = os.environ.get("MORVANTIS_BUILD", "build/asan")
WSDL = os.path.join(BUILD, "services", "soap_generated", "ZorCamera.wsdl")
# The client generated from the same definition (soapcpp2 -C) for the attachment operations.
DIME_CLIENT = os.path.join(BUILD, "tests", "soap_client", "SoapDimeClient")
URL = "http://127.0.0.1:8080/"
NS = "urn:morvantis:zor-camera"
ALL = 0xFFFFFFFF
WIDTH, HEIGHT = 64, 48


def scene():
    img = np.full((HEIGHT, WIDTH), 40, np.uint8)
    img[10:30, 12:40] = 200
    img[:, ::5] = 90
    return img


class SoapHome(EmulatorHome):
    def __init__(self, *args):
        super().__init__(prefix="morvantis-soap-", args=args)
        folder = os.path.join(self.home, "scenes")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "Image001.BMP"), "wb") as f:
            f.write(bmp8(scene()))
        write_sequence_profile(self.home, folder, 1)


def enable_web(client):
    _, st = client.call(b"WSS" + struct.pack(">i", 1) + b"\x01")
    return st


def service(**kw):
    client = zeep.Client(WSDL, **kw)
    return client, client.create_service("{%s}ZorCamera" % NS, URL)


def envelope(body, header=""):
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:z="%s">%s<s:Body>%s</s:Body></s:Envelope>' % (NS, header, body)).encode()


def post(body, headers=None, timeout=30):
    """(status, header dict, body bytes) of one POST on a new connection."""
    h = http.client.HTTPConnection("127.0.0.1", 8080, timeout=timeout)
    try:
        h.request("POST", "/", body, {"Content-Type": "text/xml; charset=utf-8", **(headers or {})})
        r = h.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        h.close()


def fault_string(body):
    m = re.search(rb"<faultstring>(.*?)</faultstring>", body, re.S)
    return m.group(1).decode() if m else None


def dime_records(data):
    """[(id, type, payload)] of a DIME message, chunked records joined."""
    records, at, current = [], 0, None
    while at < len(data):
        flags, tnf, optlen, idlen, typelen, datalen = struct.unpack(">BBHHHI", data[at:at + 12])
        at += 12
        pad = lambda n: (n + 3) & ~3
        at += pad(optlen)
        rid = data[at:at + idlen].decode()
        at += pad(idlen)
        rtype = data[at:at + typelen].decode()
        at += pad(typelen)
        payload = data[at:at + datalen]
        at += pad(datalen)
        if current is None:
            current = [rid, rtype, b""]
        current[2] += payload
        if not flags & 0x01:  # not chunked further
            records.append(tuple(current))
            current = None
        if flags & 0x02:  # message end
            break
    return records


def dime_message(parts):
    """A DIME message of (id, type, payload) records, the first one the SOAP envelope."""
    out = b""
    for n, (rid, rtype, payload) in enumerate(parts):
        flags = 0x08 | (0x04 if n == 0 else 0) | (0x02 if n == len(parts) - 1 else 0)
        tnf = 0x20 if rtype.startswith("http") else 0x10
        pad = lambda b: b + b"\0" * (((len(b) + 3) & ~3) - len(b))
        rid, rtype = rid.encode(), rtype.encode()
        out += struct.pack(">BBHHHI", flags, tnf, 0, len(rid), len(rtype), len(payload))
        out += pad(rid) + pad(rtype) + pad(payload)
    return out


class SoapServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = SoapHome()
        try:
            cls.env.start()
            cls.t = TerminalClient()
            assert cls.t.greeted()
            assert not port_open(8080)
            assert enable_web(cls.t) == 0
            wait_for(lambda: port_open(8080), "port 8080", 20.0)
            cls.zclient, cls.svc = service()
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

    def ok(self, payload):
        replies, status = self.t.call(payload)
        self.assertEqual(status, 0, payload)
        return replies

    def fault(self, call, text, code=None, **kw):
        with self.assertRaises(zeep.exceptions.Fault) as caught:
            call(**kw)
        self.assertEqual(caught.exception.message, text)
        if code:
            self.assertEqual(caught.exception.code, code)
        return caught.exception

    def test_1_products_created_changed_saved_cloned_and_deleted(self):
        svc = self.svc
        status = svc.SystemGetStatus()
        self.assertTrue(status.FirmwareVersion)
        self.assertRegex(status.MACAddress, r"^[0-9a-f]{2}(-[0-9a-f]{2}){5}$")
        self.assertEqual(status.SerialNumber, "Unspecified")

        svc.ProductCreate(Product="Alpha", DefaultProduct=None)
        self.assertIn("Alpha", svc.ProductGetList())
        self.assertEqual(svc.ProductGetInspectionProduct(), "Alpha")
        p = svc.ProductGetParams(Product="Alpha")
        self.assertFalse(p.IsSaved)
        self.assertEqual(p.Name, "Alpha")

        svc.ProductSetParams(Product="Alpha", Params={"Name": "Alpha", "LightPattern": "ff", "ExposureTime": "1234x",
                                                      "Timeout": {"TimeoutType": "ItoCount", "Time": 500,
                                                                  "Count": 77}, "IsSaved": False})
        p = svc.ProductGetParams(Product="Alpha")
        self.assertEqual((p.LightPattern, p.ExposureTime), ("ff", "1234"))
        self.assertEqual((p.Timeout.TimeoutType, p.Timeout.Time, p.Timeout.Count), ("ItoCount", 500, 77))
        # Bad values change nothing.
        for exposure, pattern in [("0", "1"), ("abc", "1"), ("10", "0"), ("10", "zz")]:
            with self.subTest(exposure=exposure, pattern=pattern):
                self.fault(svc.ProductSetParams, "Invalid parameter", "SOAP-ENV:Client", Product="Alpha",
                           Params={"Name": "Renamed", "LightPattern": pattern, "ExposureTime": exposure,
                                   "IsSaved": False})
                self.assertEqual(svc.ProductGetParams(Product="Alpha").ExposureTime, "1234")
        self.fault(svc.ProductGetParams, "No such product", "SOAP-ENV:Client", Product="Nobody")

        self.assertRegex(svc.ProductSaveToFlash(ProductName="Alpha"), r"^/product/p_\d+\.prd$")
        self.assertTrue(svc.ProductGetParams(Product="Alpha").IsSaved)

        for new, old in [("1abc", "Alpha"), ("Alpha", "Alpha"), ("Beta", "no space")]:
            with self.subTest(new=new, old=old):
                self.fault(svc.ProductClone, "Invalid parameter", NewProduct=new, OldProduct=old)
        self.fault(svc.ProductClone, "No such product", NewProduct="Beta", OldProduct="Gamma")
        svc.ProductClone(NewProduct="Beta", OldProduct="Alpha")
        self.assertEqual(svc.ProductGetInspectionProduct(), "Beta")
        beta = svc.ProductGetParams(Product="Beta")
        self.assertEqual((beta.Name, beta.LightPattern, beta.ExposureTime, beta.IsSaved), ("Beta", "ff", "1234", False))
        self.assertNotEqual(svc.ProductSaveToFlash(ProductName="Beta"), svc.ProductSaveToFlash(ProductName="Alpha"))

        svc.ProductSetInspectionProduct(ProductName="Alpha")
        self.assertEqual(svc.ProductGetInspectionProduct(), "Alpha")
        svc.ProductCreate(Product="Doomed", DefaultProduct="Alpha")
        self.assertIn("Doomed", svc.ProductGetList())
        svc.ProductDelete(Product="Doomed")
        self.assertNotIn("Doomed", svc.ProductGetList())
        self.fault(svc.ProductDelete, "No such product", Product="Doomed")
        svc.SystemBackup()
        svc.SystemRestore()

    def test_2_inspections_and_their_images(self):
        svc = self.svc
        svc.ProductCreate(Product="Inspect", DefaultProduct=None)
        self.ok(b"Yp+")  # internal trigger
        self.fault(svc.InspectionTrigger, "Invalid parameter", "SOAP-ENV:Client")
        self.ok(b"Yp-")
        svc.InspectionStop()
        self.assertEqual(self.ok(b"YQ")[0][0:1], b"-")
        svc.InspectionStart()
        self.assertEqual(self.ok(b"YQ")[0][0:1], b"+")
        svc.InspectionTrigger()

        params = {"MaxDuration": -1, "ImageResolution": "ImageFull", "InspectionImage": "ImageAll",
                  "InspectionMarkings": "MarkNone"}
        # Nothing asked: an empty answer at once.
        empty = svc.InspectionGetResults(parameters=dict(params, InspectionImage="ImageNone"),
                                         pResultsSel={"Selection": "NoResultsString"}, imageId=0)
        self.assertIsNone(empty.dataLinkString)
        self.fault(svc.InspectionGetResults, "Invalid parameter", parameters=None,
                   pResultsSel={"Selection": "NoResultsString"}, imageId=0)

        # The image comes as a DIME attachment, which zeep does not read: the raw answer is parsed here.
        body = envelope("<z:InspectionGetResults><z:parameters><z:MaxDuration>-1</z:MaxDuration>"
                        "<z:InspectionImage>ImageAll</z:InspectionImage></z:parameters><z:pResultsSel>"
                        "<z:Selection>NoResultsString</z:Selection></z:pResultsSel><z:imageId>0</z:imageId>"
                        "</z:InspectionGetResults>")

        def fetched():
            st, head, data = post(body)
            return (head, data) if st == 200 and head.get("content-type", "").startswith("application/dime") else None

        head, data = wait_for(fetched, "an inspected image", 30.0)
        records = dime_records(data)
        self.assertEqual([r[0] for r in records[1:]], ["cid:image"])
        self.assertEqual(records[1][1], "image/bmp")
        image_id = int(re.search(rb"<ZOR:imageId>(\d+)</ZOR:imageId>", records[0][2]).group(1))
        self.assertGreater(image_id, 0)
        got = np.array(Image.open(io.BytesIO(records[1][2])).convert("L"))
        # The sensor's full frame, the image file in its top left corner.
        np.testing.assert_array_equal(got[:HEIGHT, :WIDTH], scene())
        self.assertFalse(got[HEIGHT:, :].any() or got[:, WIDTH:].any())
        # Nothing newer than that image until the next inspection.
        st, head, data = post(body.replace(b"<z:imageId>0<", b"<z:imageId>%d<" % image_id))
        self.assertEqual(st, 200)
        self.assertTrue(head["content-type"].startswith("text/xml"), head)

    def test_3_backup_and_restore_of_a_product_file(self):
        svc = self.svc
        svc.ProductCreate(Product="Kept", DefaultProduct=None)
        svc.ProductSetParams(Product="Kept", Params={"Name": "Kept", "LightPattern": "5", "ExposureTime": "4321",
                                                     "IsSaved": False})
        st, head, data = post(envelope("<z:ProductBackup><z:ProductName>Kept</z:ProductName></z:ProductBackup>"))
        self.assertEqual(st, 200)
        records = dime_records(data)
        self.assertEqual(len(records), 2)
        file_id = records[1][0]
        self.assertRegex(file_id, r"^cid:flash_file/product/p_\d+\.prd$")
        self.assertEqual(records[1][1], "application/octet-stream")
        product_file = records[1][2]
        self.assertGreater(len(product_file), 20)

        svc.ProductDelete(Product="Kept")
        self.assertNotIn("Kept", svc.ProductGetList())
        restore = dime_message([("", "http://schemas.xmlsoap.org/soap/envelope/",
                                 envelope("<z:ProductRestore/>")), (file_id, "application/octet-stream", product_file)])
        st, head, data = post(restore, {"Content-Type": "application/dime"})
        self.assertEqual(st, 200, data)
        self.assertIn(b"<ZOR:ProductName>Kept</ZOR:ProductName>", data)
        back = svc.ProductGetParams(Product="Kept")
        self.assertEqual((back.ExposureTime, back.LightPattern, back.IsSaved), ("4321", "5", True))

        # An id outside "/product/" is refused before any operation runs, and nothing is written.
        for bad in ["cid:flash_file/webs/x.prd", "cid:flash_file/product/p_1.prd/../../webs/y",
                    "cid:flash_file/product/p_x.prd", "cid:other/product/p_1.prd"]:
            with self.subTest(id=bad):
                st, _, data = post(dime_message([("", "http://schemas.xmlsoap.org/soap/envelope/",
                                                  envelope("<z:ProductRestore/>")),
                                                 (bad, "application/octet-stream", b"junk")]),
                                   {"Content-Type": "application/dime"})
                self.assertEqual(st, 500)
                self.assertNotIn(b"ProductRestoreResponse", data)
        self.assertEqual(svc.ProductRestore(), None)

    def generated_client(self, *args):
        r = subprocess.run([DIME_CLIENT, URL, *args], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.strip()

    def terminal_products(self):
        """{handle: (name, exposure)} of the products the terminal lists."""
        replies = self.ok(b"PQ\r")
        out = {}
        for r in replies[1:]:
            handle = struct.unpack(">h", r[:2])[0]
            record = self.ok(b"PQ" + struct.pack(">h", handle))
            out[handle] = (r[2:].split(b"\r")[0].rstrip(b"\0").decode(), struct.unpack(">I", record[3][28:32])[0])
        return out

    def test_3b_generated_client_restores_what_it_backed_up(self):
        svc = self.svc
        svc.ProductCreate(Product="Twice", DefaultProduct=None)
        svc.ProductSetParams(Product="Twice", Params={"Name": "Twice", "LightPattern": "3", "ExposureTime": "2468",
                                                      "IsSaved": False})
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "p.prd")
            file_id = self.generated_client("backup", "Twice", path)
            handle = int(re.match(r"^cid:flash_file/product/p_(\d+)\.prd$", file_id).group(1))
            self.assertEqual(self.terminal_products()[handle], ("Twice", 2468))
            # Over the product still listed: it stays once, under its handle.
            self.assertEqual(self.generated_client("restore", file_id, path), "Twice")
            self.assertEqual(svc.ProductGetList().count("Twice"), 1)
            svc.ProductDelete(Product="Twice")
            self.assertNotIn(handle, self.terminal_products())
            self.assertEqual(self.generated_client("restore", file_id, path), "Twice")
            self.assertEqual(self.terminal_products()[handle], ("Twice", 2468))
            # The inspected image through the same client.
            image = os.path.join(folder, "i.bmp")
            self.assertGreater(int(self.generated_client("results", "0", image)), 0)
            got = np.array(Image.open(image).convert("L"))
            np.testing.assert_array_equal(got[:HEIGHT, :WIDTH], scene())

    def test_4_script_operations_run_and_steer_background_scripts(self):
        svc = self.svc
        work = tempfile.mkdtemp(prefix="morvantis-soap-script-")
        self.addCleanup(shutil.rmtree, work, True)
        number = struct.unpack(">i", self.ok(b"ZA")[0][:4])[0]
        n = struct.pack(">i", number)
        self.ok(b"ZP" + n + b'\x00"Hello"')
        for record in program_records(compile_script(work, "Page")):
            self.ok(b"ZP" + n + record)
        # main receives the script's name, then the parameters; what it prints is the answer.
        self.assertEqual(svc.ScriptCall(Script="Hello", parameters={"item": ["a", "b"]}, MaxDuration=0),
                         "page Hello a b\n")
        self.assertIn("Hello", svc.ScriptGetList())
        self.assertEqual(svc.ScriptGetState(ScriptName="Hello"), "ScriptStopped")
        svc.ScriptStart(Script="Hello", parameters=None)
        wait_for(lambda: svc.ScriptGetState(ScriptName="Hello") == "ScriptStopped", "the script's run to end")
        svc.ScriptStop(Script="Hello")
        for call, kw in [(svc.ScriptStart, {"Script": "Nobody", "parameters": None}),
                         (svc.ScriptStop, {"Script": "Nobody"}), (svc.ScriptGetState, {"ScriptName": "Nobody"})]:
            with self.subTest(call=call):
                self.fault(call, "No such script", **kw)
        self.fault(svc.ScriptCall, "JVM Error", Script="Nobody", parameters=None, MaxDuration=0)
        self.ok(b"ZD" + n)
        self.assertNotIn("Hello", svc.ScriptGetList() or [])

    def test_4b_tools_listed_in_ring_order_and_deleted(self):
        svc = self.svc
        handle = struct.unpack(">h", self.ok(b"PATools\r")[0][:2])[0]
        self.ok(b"PS" + struct.pack(">h", handle))
        for name in [b"First", b"Second", b"Third"]:
            self.ok(b"SA" + struct.pack(">h", 5) + name + b"\r")  # Math tools need no region
        self.assertEqual(svc.SensorGetList(Product="Tools"), ["First", "Second", "Third"])
        svc.SensorDelete(Product="Tools", Sensor="Second")
        self.assertEqual(svc.SensorGetList(Product="Tools"), ["First", "Third"])
        self.fault(svc.SensorDelete, "No such sensor", "SOAP-ENV:Client", Product="Tools", Sensor="Second")
        self.fault(svc.SensorDelete, "No such product", "SOAP-ENV:Client", Product="None", Sensor="First")
        self.fault(svc.SensorGetList, "No such product", Product="None")
        svc.ProductCreate(Product="NoTools", DefaultProduct=None)
        self.assertFalse(svc.SensorGetList(Product="NoTools"))  # no items
        self.assertFalse(svc.ProductGetParams(Product="Tools").IsSaved)

    def sq_corners(self, tool):
        """The four corners of a tool's rectangle as 'S' 'Q' sends its region record (tag 0)."""
        records = b"".join(self.ok(b"SQ" + struct.pack(">h", tool)))
        at = records.find(b"\x00\x07\x01\xff\xff")  # tag 0: a rectangle, placed, without transform
        self.assertGreaterEqual(at, 0, records)
        at += 5 + 8 + 32  # transform check and pose
        values = struct.unpack(">8d", records[at:at + 64])
        return [(values[i], values[i + 1]) for i in range(0, 8, 2)]

    def test_4c_tool_name_time_out_and_rectangle(self):
        svc = self.svc
        handle = struct.unpack(">h", self.ok(b"PAShapes\r")[0][:2])[0]
        self.ok(b"PS" + struct.pack(">h", handle))
        box = struct.unpack(">h", self.ok(b"SA" + struct.pack(">h", 45) + b"Box\r")[0][:2])[0]
        self.ok(b"SP" + struct.pack(">h", box) + b"\x00" + rectangle(5, 6, 40, 30))
        line = struct.unpack(">h", self.ok(b"SA" + struct.pack(">h", 40) + b"Line\r")[0][:2])[0]
        self.ok(b"SP" + struct.pack(">h", line) + b"\x00" + segment(5, 5, 50, 5))

        p = svc.SensorGetParams(Product="Shapes", Sensor="Box")
        self.assertEqual(p.Name, "Box")
        self.assertRegex(p.Timeout, r"^\d+$")
        got = [(q.X, q.Y) for q in p.BoundingRect.item]
        self.assertEqual(got, [(5, 6), (40, 6), (40, 30), (5, 30)])
        self.assertEqual(got, self.sq_corners(box))
        self.fault(svc.SensorGetParams, "Bad sensor shape", "SOAP-ENV:Client", Product="Shapes", Sensor="Line")
        self.fault(svc.SensorGetParams, "No such sensor", Product="Shapes", Sensor="Nobody")

        corners = [{"X": 10, "Y": 12}, {"X": 50, "Y": 12}, {"X": 50, "Y": 40}, {"X": 10, "Y": 40}]
        svc.SensorSetParams(Product="Shapes", Sensor="Box",
                            Params={"Name": "Boxed", "Timeout": "750", "BoundingRect": {"item": corners}})
        p = svc.SensorGetParams(Product="Shapes", Sensor="Boxed")
        self.assertEqual((p.Name, p.Timeout), ("Boxed", "750"))
        self.assertEqual(self.sq_corners(box), [(10, 12), (50, 12), (50, 40), (10, 40)])
        # A bad time-out after a new name: the name stays applied.
        self.fault(svc.SensorSetParams, "Invalid parameter", "SOAP-ENV:Client", Product="Shapes", Sensor="Boxed",
                   Params={"Name": "Renamed", "Timeout": "12a"})
        self.assertEqual(svc.SensorGetParams(Product="Shapes", Sensor="Renamed").Timeout, "750")
        for count in (3, 5):
            with self.subTest(count=count):
                self.fault(svc.SensorSetParams, "Bad sensor shape", Product="Shapes", Sensor="Renamed",
                           Params={"BoundingRect": {"item": (corners * 2)[:count]}})
        # Without parameters nothing changes.
        svc.SensorSetParams(Product="Shapes", Sensor="Renamed", Params=None)
        self.assertEqual(self.sq_corners(box), [(10, 12), (50, 12), (50, 40), (10, 40)])
        self.fault(svc.SensorSetParams, "No such sensor", Product="Shapes", Sensor="Box", Params=None)

        # A tool whose region follows the box keeps the box from being deleted.
        follower = struct.unpack(">h", self.ok(b"SA" + struct.pack(">h", 45) + b"Follower\r")[0][:2])[0]
        shape = b"".join(struct.pack(">d", v) for v in (20, 20, 30, 20, 30, 28, 20, 28)) + b"\0"
        pose = b"".join(struct.pack(">d", v) for v in (0, 0, 1, 0))
        extra = b"\0" + struct.pack(">ddi", 1.0, 10.0, 0)
        self.ok(b"SP" + struct.pack(">h", follower) + b"\x00" + bytes([7, 1]) + struct.pack(">h", -1) +
                struct.pack(">d", 0.0) + pose + shape + struct.pack(">h", box) + pose + b"\0\0\0" + extra + shape)
        self.fault(svc.SensorDelete, "Sensor is referenced by other sensor(s)", "SOAP-ENV:Client", Product="Shapes",
                   Sensor="Renamed")
        self.assertIn("Renamed", svc.SensorGetList(Product="Shapes"))
        svc.SensorDelete(Product="Shapes", Sensor="Follower")
        svc.SensorDelete(Product="Shapes", Sensor="Renamed")
        self.assertEqual(svc.SensorGetList(Product="Shapes"), ["Line"])

    def test_5_transport_faults(self):
        cases = [
            (envelope("<z:NoSuchThing/>"),
             "Method 'z:NoSuchThing' not implemented: method name or namespace not recognized"),
            (envelope('<q:SystemGetStatus xmlns:q="urn:other"/>'),
             "Method 'q:SystemGetStatus' not implemented: method name or namespace not recognized"),
            (envelope("<z:SystemGetStatus/>", '<s:Header><z:Unknown s:mustUnderstand="1">x</z:Unknown></s:Header>'),
             "The data in element 'z:Unknown' must be understood but cannot be handled"),
        ]
        for body, text in cases:
            with self.subTest(text=text):
                st, _, data = post(body)
                self.assertEqual(st, 500)
                self.assertEqual(fault_string(data), text)
        r = requests.get(URL, timeout=30)
        self.assertEqual(fault_string(r.content), "HTTP GET method not implemented")
        # A member the request does not declare is skipped.
        st, _, data = post(envelope("<z:ProductGetList><z:Extra>1</z:Extra></z:ProductGetList>"))
        self.assertEqual(st, 200)

    def test_6_keep_alive_ends_after_100_answers_and_the_eleventh_client_is_closed(self):
        body = envelope("<z:SystemGetStatus/>")
        h = http.client.HTTPConnection("127.0.0.1", 8080, timeout=30)
        for n in range(100):
            h.request("POST", "/", body, {"Content-Type": "text/xml"})
            r = h.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
            self.assertEqual(r.getheader("Connection", "").lower(), "close" if n == 99 else "keep-alive", n)
        h.close()

        # Connections of earlier tests (zeep keeps its own alive) end first; a worker of a connection
        # that just ended may still be finishing, so a refused one is tried again.
        self.zclient.transport.session.close()
        held = []
        deadline = time.monotonic() + 30
        try:
            while len(held) < 10:
                c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=30)
                try:
                    c.request("POST", "/", body, {"Content-Type": "text/xml"})
                    r = c.getresponse()
                    r.read()
                    self.assertEqual(r.status, 200)
                    held.append(c)
                except ConnectionError:  # closed at once: no worker free yet
                    c.close()
                    self.assertLess(time.monotonic(), deadline, "ten connections never served at once")
                    time.sleep(0.05)
            with socket.create_connection(("127.0.0.1", 8080), timeout=30) as s:
                s.settimeout(30)
                self.assertEqual(s.recv(100), b"")  # closed without an answer
            # The ten are still served.
            for c in held:
                c.request("POST", "/", body, {"Content-Type": "text/xml"})
                r = c.getresponse()
                r.read()
                self.assertEqual(r.status, 200)
        finally:
            for c in held:
                c.close()

        def served():
            try:
                return post(body)[0] == 200
            except ConnectionError:  # closed at once: no worker free yet
                return False  # the held workers are still ending

        wait_for(served, "a free worker again", 30.0)

    def test_7_enumeration_numbers_without_symbol_are_kept(self):
        set_body = envelope("<z:ProductSetParams><z:Product>Alpha</z:Product><z:Params><z:Name>Alpha</z:Name>"
                            "<z:LightPattern>1f</z:LightPattern><z:ExposureTime>100</z:ExposureTime><z:Timeout>"
                            "<z:TimeoutType>3</z:TimeoutType><z:Time>10</z:Time><z:Count>20</z:Count></z:Timeout>"
                            "</z:Params></z:ProductSetParams>")
        st, _, data = post(set_body)
        self.assertEqual(st, 200, data)
        st, _, data = post(envelope("<z:ProductGetParams><z:Product>Alpha</z:Product></z:ProductGetParams>"))
        self.assertIn(b"<ZOR:TimeoutType>3</ZOR:TimeoutType>", data)
        st, _, data = post(set_body.replace(b">3<", b">Three<"))
        self.assertEqual(st, 500)


class SoapOcrTest(unittest.TestCase):
    """The OCR levels on a camera model that offers the OCR tool."""

    @classmethod
    def setUpClass(cls):
        cls.env = SoapHome("Model=ZOR_Q22")
        try:
            cls.env.start()
            cls.t = TerminalClient()
            assert cls.t.greeted()
            assert enable_web(cls.t) == 0
            wait_for(lambda: port_open(8080), "port 8080", 20.0)
            cls.zclient, cls.svc = service()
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

    ok = SoapServiceTest.ok
    fault = SoapServiceTest.fault

    def test_fixed_font_ocr_levels(self):
        svc = self.svc
        svc.ProductCreate(Product="Reading", DefaultProduct=None)
        self.fault(svc.FixedFontOCRCreate, "Invalid parameter", Product="Reading", Sensor="")
        self.fault(svc.FixedFontOCRCreate, "No such product", Product="Nowhere", Sensor="Text")
        svc.FixedFontOCRCreate(Product="Reading", Sensor="Text")
        self.assertEqual(svc.SensorGetList(Product="Reading"), ["Text"])
        rect = {"item": [{"X": 10, "Y": 10}, {"X": 60, "Y": 10}, {"X": 60, "Y": 30}, {"X": 10, "Y": 30}]}
        learn = {"item": [{"X": 12, "Y": 11}, {"X": 30, "Y": 11}, {"X": 30, "Y": 29}, {"X": 12, "Y": 29}]}
        params = {"Name": "Text", "Timeout": "900", "BoundingRect": rect, "AutoFielding": "false",
                  "FieldStrings": {"item": []}, "MinContrast": 500, "Score": 60, "MatchStringDigitalRelearnBit": 1,
                  "MatchString": "AB", "NumChar": 2, "NoSub": 0, "EnableString": 1, "LearnRegion": learn,
                  "XScale": "1.25x", "YScale": "0.3", "CalibrationChar": "B", "ChecksumType": "CheckSemiT1",
                  "ContrastType": "ContarstLightOnDark", "ImageCondition": "ConditionHaloShadow", "FontName": "Ignored",
                  "MinCharacterScore": "-5", "MarkInImage": "false", "TrainContrast": "false",
                  "TrainCondition": "true"}
        svc.FixedFontOCRSetParams(Product="Reading", Sensor="Text", sensorParams=params)
        got = svc.FixedFontOCRGetParams(Product="Reading", Sensor="Text")
        self.assertEqual([(q.X, q.Y) for q in got.BoundingRect.item], [(10, 10), (60, 10), (60, 30), (10, 30)])
        self.assertEqual([(q.X, q.Y) for q in got.LearnRegion.item], [(12, 11), (30, 11), (30, 29), (12, 29)])
        # The scales are floats printed with "%.8g": Python's formatting of the same float is the oracle.
        self.assertEqual((got.XScale, got.YScale), ("%.8g" % np.float32(1.25), "%.8g" % np.float32(0.3)))
        self.assertEqual((got.CalibrationChar, got.MinCharacterScore, got.Timeout), ("B", "-5", "900"))
        self.assertEqual((got.ChecksumType, got.ContrastType, got.ImageCondition),
                         ("CheckSemiT1", "ContarstLightOnDark", "ConditionHaloShadow"))
        self.assertEqual((got.MarkInImage, got.TrainContrast, got.TrainCondition), ("false", "false", "true"))
        self.assertEqual((got.MinContrast, got.Score, got.MatchStringDigitalRelearnBit, got.MatchString, got.NumChar,
                          got.NoSub, got.EnableString), (500, 60, 1, "AB", 2, 0, 1))
        self.assertNotEqual(got.FontName, "Ignored")
        # The unspecified values keep what is stored.
        svc.FixedFontOCRSetParams(Product="Reading", Sensor="Text",
                                  sensorParams=dict(params, BoundingRect=None, ChecksumType="CheckUnspecified",
                                                    ImageCondition="ConditionUnspecified", ContrastType="ContrastUnknown"))
        got = svc.FixedFontOCRGetParams(Product="Reading", Sensor="Text")
        self.assertEqual((got.ChecksumType, got.ContrastType, got.ImageCondition),
                         ("CheckSemiT1", "ContrastUnknown", "ConditionHaloShadow"))
        for count, what in [(3, "BoundingRect"), (5, "LearnRegion")]:
            with self.subTest(count=count, what=what):
                bad = dict(params)
                bad[what] = {"item": (rect["item"] * 2)[:count]}
                self.fault(svc.FixedFontOCRSetParams, "Invalid parameter", Product="Reading", Sensor="Text",
                           sensorParams=bad)
        # Field strings: with auto-fielding asked, exactly 50.
        reader = {"Name": "", "Timeout": None, "BoundingRect": None, "AutoFielding": "true",
                  "FieldStrings": {"item": ["x"] * 49}}
        self.fault(svc.ReaderSetParams, "Invalid parameter", Product="Reading", Sensor="Text", readerParams=reader)
        svc.ReaderSetParams(Product="Reading", Sensor="Text", readerParams=dict(reader, FieldStrings={"item": ["x"] * 50}))
        self.assertEqual(svc.ReaderGetParams(Product="Reading", Sensor="Text").AutoFielding, "false")
        self.assertEqual(svc.OCRGetParams(Product="Reading", Sensor="Text").MatchString, "AB")
        # The sensor level moves the rectangle alone: the learn region stays as it was.
        moved = {"item": [{"X": 8, "Y": 9}, {"X": 70, "Y": 9}, {"X": 70, "Y": 35}, {"X": 8, "Y": 35}]}
        svc.SensorSetParams(Product="Reading", Sensor="Text", Params={"BoundingRect": moved})
        got = svc.FixedFontOCRGetParams(Product="Reading", Sensor="Text")
        self.assertEqual([(q.X, q.Y) for q in got.BoundingRect.item], [(8, 9), (70, 9), (70, 35), (8, 35)])
        self.assertEqual([(q.X, q.Y) for q in got.LearnRegion.item], [(12, 11), (30, 11), (30, 29), (12, 29)])
        # Other tool types answer "Invalid parameter" at these levels.
        handle = struct.unpack(">h", self.ok(b"PAOther\r")[0][:2])[0]
        self.ok(b"PS" + struct.pack(">h", handle))
        box = struct.unpack(">h", self.ok(b"SA" + struct.pack(">h", 45) + b"Box\r")[0][:2])[0]
        self.ok(b"SP" + struct.pack(">h", box) + b"\x00" + rectangle(5, 6, 40, 30))
        for call in (svc.ReaderGetParams, svc.OCRGetParams, svc.FixedFontOCRGetParams):
            with self.subTest(call=call):
                self.fault(call, "Invalid parameter", "SOAP-ENV:Client", Product="Other", Sensor="Box")
        # A parameters element naming the fixed-font class is read as that class.
        body = envelope('<z:SensorSetParams xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
                        '<z:Product>Reading</z:Product><z:Sensor>Text</z:Sensor>'
                        '<z:Params xsi:type="z:FixedFontOCRParams"><z:Name>Typed</z:Name><z:XScale>2</z:XScale>'
                        '<z:ContrastType>ContarstLightOnDark</z:ContrastType></z:Params></z:SensorSetParams>')
        self.assertEqual(post(body)[0], 200)
        self.assertEqual(svc.SensorGetList(Product="Reading"), ["Typed"])



USERS = [("admin", "adminpw", ALL), ("guest", "", 0), ("maker", "make", 0x0008)]


class SoapRightsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = SoapHome()
        try:
            cls.env.start()
            cls.t = TerminalClient()
            assert cls.t.greeted()
            assert enable_web(cls.t) == 0
            wait_for(lambda: port_open(8080), "port 8080", 20.0)
            assert cls.t.call(b"ASI" + struct.pack(">I", len(USERS)))[1] == 0
            for u in USERS:
                assert cls.t.call(b"ASA" + user_record(*u))[1] == 0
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

    def test_changes_need_the_right_and_digest_credentials_give_it(self):
        create = envelope("<z:ProductCreate><z:Product>Guarded</z:Product></z:ProductCreate>")
        st, head, data = post(create)
        self.assertEqual(st, 401)
        self.assertTrue(head["www-authenticate"].startswith('Digest realm=""'), head)
        # Reading needs no right; a tool's removal needs its right before the product is looked up.
        self.assertEqual(post(envelope("<z:ProductGetList/>"))[0], 200)
        for op in ["SensorSetParams", "SensorDelete", "ReaderSetParams", "OCRSetParams", "FixedFontOCRCreate",
                   "FixedFontOCRSetParams", "ProductSetParams", "ProductClone", "ProductDelete", "ProductRestore",
                   "ProductSetInspectionProduct", "ProductSaveToFlash", "ProductBackup", "InspectionStart",
                   "InspectionStop", "InspectionTrigger", "ScriptCall", "ScriptStart", "ScriptStop", "ScriptGetState"]:
            with self.subTest(op=op):
                st, _, _ = post(envelope("<z:%s><z:Product>None</z:Product><z:Sensor>x</z:Sensor></z:%s>" % (op, op)))
                self.assertEqual(st, 401)
        # The script text of the results needs the script right too.
        st, _, _ = post(envelope("<z:InspectionGetResults><z:parameters><z:InspectionImage>ImageNone</z:InspectionImage>"
                                 "</z:parameters><z:pResultsSel><z:Selection>ScriptResultsString</z:Selection>"
                                 "<z:ScriptName>S</z:ScriptName></z:pResultsSel></z:InspectionGetResults>"))
        self.assertEqual(st, 401)
        # A user without the product right is refused as well; one holding it gets in.
        r = requests.post(URL, data=create, headers={"Content-Type": "text/xml"},
                          auth=HTTPDigestAuth("guest", ""), timeout=30)
        self.assertEqual(r.status_code, 401)
        r = requests.post(URL, data=create, headers={"Content-Type": "text/xml"},
                          auth=HTTPDigestAuth("maker", "make"), timeout=30)
        self.assertEqual(r.status_code, 200, r.content)
        _, svc = service()
        self.assertIn("Guarded", svc.ProductGetList())
        # The product right is not the save right.
        session = requests.Session()
        session.auth = HTTPDigestAuth("maker", "make")
        _, svc = service(transport=zeep.transports.Transport(session=session))
        with self.assertRaises(zeep.exceptions.Fault) as caught:
            svc.ProductSaveToFlash(ProductName="Guarded")
        self.assertIn("401", caught.exception.message)
        # One accepted header gives the kept-alive connection its rights for the requests after it.
        fields = dict(re.findall(r'(\w+)="([^"]*)"', head["www-authenticate"]))
        h = http.client.HTTPConnection("127.0.0.1", 8080, timeout=30)
        try:
            for n, auth in enumerate([digest_header("maker", "make", "POST", "/", fields), None]):
                extra = {"Authorization": auth} if auth else {}
                body = envelope("<z:ProductCreate><z:Product>Kept%d</z:Product></z:ProductCreate>" % n)
                h.request("POST", "/", body, {"Content-Type": "text/xml", **extra})
                r = h.getresponse()
                r.read()
                self.assertEqual(r.status, 200, n)
        finally:
            h.close()
        # A wrong password keeps the default rights.
        r = requests.post(URL, data=create, headers={"Content-Type": "text/xml"},
                          auth=HTTPDigestAuth("maker", "wrong"), timeout=30)
        self.assertEqual(r.status_code, 401)

    def test_curl_digest_post_authenticates(self):
        # curl's first POST carries neither credentials nor the body; only a challenge to that one
        # lets it send them.
        def curl(user, name):
            body = envelope("<z:ProductCreate><z:Product>%s</z:Product></z:ProductCreate>" % name)
            r = subprocess.run(["curl", "-s", "-S", "--max-time", "30", "--digest", "-u", user, "-o", "/dev/null",
                                "-w", "%{http_code}", "-H", "Content-Type: text/xml", "--data-binary", "@-", URL],
                               input=body, capture_output=True, timeout=60)
            return r.stdout.decode()

        self.assertEqual(curl("maker:make", "ByCurl"), "200")
        self.assertEqual(curl("guest:", "ByGuest"), "401")
        self.assertEqual(curl("maker:wrong", "ByWrong"), "401")
        _, svc = service()
        names = svc.ProductGetList()
        self.assertIn("ByCurl", names)
        self.assertNotIn("ByGuest", names)
        self.assertNotIn("ByWrong", names)
        # An empty POST without credentials is challenged, not parsed.
        st, head, _ = post(b"")
        self.assertEqual(st, 401)
        self.assertTrue(head["www-authenticate"].startswith('Digest realm=""'), head)


class SquareHome(SoapHome):
    """A bright square on a dark ground: rows 10..29, columns 12..39."""

    def __init__(self):
        super().__init__()
        img = np.full((HEIGHT, WIDTH), 30, np.uint8)
        img[10:30, 12:40] = 210
        with open(os.path.join(self.home, "scenes", "Image001.BMP"), "wb") as f:
            f.write(bmp8(img))


class SoapToolRegionTest(unittest.TestCase):
    """A rectangle set over SOAP is the region the tool inspects on the next trigger: the result string,
    read back with InspectionGetResults, shows the mark found where the new region sees it."""

    def test_next_inspection_measures_in_the_new_rectangle(self):
        env = SquareHome()
        try:
            env.start()
            t = TerminalClient()
            assert t.greeted()

            def ok(payload):
                replies, status = t.call(payload)
                self.assertEqual(status, 0, payload)
                return replies

            self.assertEqual(enable_web(t), 0)
            wait_for(lambda: port_open(8080), "port 8080", 20.0)
            _, svc = service()
            handle = struct.unpack(">h", ok(b"PAMeasure\r")[0][:2])[0]
            ok(b"PS" + struct.pack(">h", handle))
            mark = struct.unpack(">h", ok(b"SA" + struct.pack(">h", 45) + b"Mark\r")[0][:2])[0]
            bright = struct.pack(">H", 1) + b"\x01"  # run length 1, bright mark
            ok(b"SP" + struct.pack(">h", mark) + b"\x00" + rectangle(2, 2, 60, 45) + b"\x03" + bright)
            fmt = "X=%%f1.0<%d.PositionInImage.X> Y=%%f1.0<%d.PositionInImage.Y>\r\n" % (mark, mark)
            string_id = struct.unpack(">H", ok(b"Pd" + struct.pack(">h", handle) + b"\x00\x00A")[0][1:3])[0]
            record = (bytes([1]) + struct.pack(">H", string_id) + bytes([2, 0, 3]) + b"#\0" + quote(fmt) +
                      bytes([4, ALWAYS, 5]) + quote("") + bytes([6, 0, 255]))
            ok(b"Pd" + struct.pack(">h", handle) + struct.pack(">H", string_id) + b"s" + record)
            ok(b"Yp-")
            ok(b"PI" + struct.pack(">h", handle))
            ok(b"Y+")
            asked = {"parameters": {"MaxDuration": -1, "ImageResolution": "ImageFull", "InspectionImage": "ImageNone",
                                    "InspectionMarkings": "MarkNone"},
                     "pResultsSel": {"Selection": "DLResultsString"}}

            def measured(image_id, before=None):
                """Triggers once and waits for a newer image and a result string other than before (the
                string may follow its image by a moment)."""
                svc.InspectionTrigger()

                def newer():
                    r = svc.InspectionGetResults(imageId=image_id, **asked)
                    fresh = r.imageId and r.imageId != image_id and r.dataLinkString
                    return r if fresh and r.dataLinkString.strip() != before else None

                r = wait_for(newer, "a newer inspected image", 30.0)
                return r.imageId, r.dataLinkString.strip()

            image_id, text = measured(0)
            self.assertEqual(text, "X=25 Y=19")
            # Only the square's right part inside the new rectangle: the mark found there.
            corners = [{"X": 26, "Y": 2}, {"X": 60, "Y": 2}, {"X": 60, "Y": 45}, {"X": 26, "Y": 45}]
            svc.SensorSetParams(Product="Measure", Sensor="Mark", Params={"BoundingRect": {"item": corners}})
            _, text = measured(image_id, text)
            self.assertEqual(text, "X=32 Y=19")
            t.call(b"Y-")
            t.close()
            code, err = env.stop()
            self.assertEqual(code, 0, err)
            self.assertNotIn("Sanitizer", err)
        finally:
            env.remove()


class SoapRestartTest(unittest.TestCase):
    def test_service_comes_back_with_the_saved_product(self):
        env = SoapHome()
        try:
            env.start()
            t = TerminalClient()
            assert t.greeted()
            self.assertEqual(enable_web(t), 0)
            wait_for(lambda: port_open(8080), "port 8080", 20.0)
            _, svc = service()
            svc.ProductCreate(Product="Survivor", DefaultProduct=None)
            # A tool changed over SOAP keeps the change through 'P' 'F' 'S' and the restart.
            handle = struct.unpack(">h", t.call(b"PATooled\r")[0][0][:2])[0]
            self.assertEqual(t.call(b"PS" + struct.pack(">h", handle))[1], 0)
            box = struct.unpack(">h", t.call(b"SA" + struct.pack(">h", 45) + b"Box\r")[0][0][:2])[0]
            self.assertEqual(t.call(b"SP" + struct.pack(">h", box) + b"\x00" + rectangle(5, 6, 40, 30))[1], 0)
            corners = [{"X": 7, "Y": 8}, {"X": 33, "Y": 8}, {"X": 33, "Y": 20}, {"X": 7, "Y": 20}]
            svc.SensorSetParams(Product="Tooled", Sensor="Box",
                                Params={"Name": "Moved", "Timeout": "321", "BoundingRect": {"item": corners}})
            svc.ProductSaveToFlash(ProductName="Survivor")
            self.assertEqual(t.call(b"PFS")[1], 0)
            t.close()
            code, err = env.stop()
            self.assertEqual(code, 0, err)
            env.start()
            wait_for(lambda: port_open(8080), "port 8080 after the restart", 20.0)
            _, svc = service()
            self.assertIn("Survivor", svc.ProductGetList())
            moved = svc.SensorGetParams(Product="Tooled", Sensor="Moved")
            self.assertEqual(moved.Timeout, "321")
            self.assertEqual([(q.X, q.Y) for q in moved.BoundingRect.item], [(7, 8), (33, 8), (33, 20), (7, 20)])
            code, err = env.stop()
            self.assertEqual(code, 0, err)
            self.assertNotIn("Sanitizer", err)
        finally:
            env.remove()


if __name__ == "__main__":
    unittest.main()
