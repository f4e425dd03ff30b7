"""SOAP requests on port 8080 with two elements carrying the same id attribute: each is answered (the
operation or its fault), the service goes on serving, and the program ends cleanly with no report of
the sanitizers (the runtime used to copy the id onto itself, which killed the checked program)."""
import http.client
import struct
import unittest

from emulator_harness import EmulatorHome, TerminalClient, port_open, wait_for

NS = "urn:morvantis:zor-camera"
TYPED = ('xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
         'xmlns:xsd="http://www.w3.org/2001/XMLSchema" xsi:type="xsd:string"')


def envelope(body):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:z="%s"><s:Body>%s</s:Body></s:Envelope>' % (NS, body)).encode()


def post(body):
    h = http.client.HTTPConnection("127.0.0.1", 8080, timeout=60)
    try:
        h.request("POST", "/", envelope(body), {"Content-Type": "text/xml; charset=utf-8"})
        r = h.getresponse()
        return r.status, r.read()
    finally:
        h.close()


class DuplicateIdTest(unittest.TestCase):
    def setUp(self):
        self.env = EmulatorHome(prefix="morvantis-soap-dupid-")
        self.addCleanup(self.env.remove)
        self.env.start()
        c = TerminalClient()
        self.addCleanup(c.close)
        self.assertTrue(c.greeted())
        self.assertEqual(c.call(b"WSS" + struct.pack(">i", 1) + b"\x01")[1], 0)
        wait_for(lambda: port_open(8080), "the SOAP service")

    def test_duplicate_ids_are_answered(self):
        cases = [
            ('<z:ProductGetParams><z:Product id="a">x</z:Product><z:Product id="a">y</z:Product>'
             '</z:ProductGetParams>', 500, b"No such product"),
            ('<z:ProductGetParams><z:Product id="a">x</z:Product><z:More id="&#97;">y</z:More>'
             '</z:ProductGetParams>', 500, b"No such product"),
            ('<z:SystemGetStatus><z:A %s id="k">1</z:A><z:B %s id="k">2</z:B></z:SystemGetStatus>'
             % (TYPED, TYPED), 200, b"<ZOR:SerialNumber>"),
        ]
        for body, status, text in cases:
            with self.subTest(body=body):
                got, answer = post(body)
                self.assertEqual(got, status, answer)
                self.assertIn(text, answer)
        self.assertEqual(post("<z:SystemGetStatus/>")[0], 200)
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("Sanitizer", err)


if __name__ == "__main__":
    unittest.main()
