"""A script called by name over SOAP without a time limit cannot hold the camera: ScriptCall of a script that
prints without end answers the receiver fault "Out of memory" once its output passes the bound, where it
used to gather the output in memory for ever, and 'Z' 'N' with start flag 0 stops a run by name of a script
that never ends, so that its ScriptCall answers with what it printed. The camera keeps answering."""
import http.client
import re
import shutil
import struct
import tempfile
import threading
import unittest

from emulator_harness import EmulatorHome, Session, port_open, wait_for
import test_background_scripts
from test_script_tool import compile_source

NS = "urn:morvantis:zor-camera"
# What a ScriptCall answer may hold of a script's output.
OUTPUT_BOUND = 1 << 20

CHATTY = """
public class Chatty {
    public static void main(String[] args) {
        String s = "0123456789abcdef";
        for (int i = 0; i < 12; i++) {
            s = ZOR.System.concat(s, s);
        }
        while (true) {
            ZOR.System.Print(s);
        }
    }
}
"""

WAITER = """
public class Waiter {
    public static void main(String[] args) {
        ZOR.System.Print("waiting");
        ZOR.System.RegisterWriteInteger(300, 1);
        while (true) {
            ZOR.System.sleep(10);
        }
    }
}
"""


def script_call(name):
    """(HTTP status, body) of a ScriptCall with MaxDuration 0."""
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:z="%s"><s:Body><z:ScriptCall><z:Script>%s</z:Script><z:MaxDuration>0</z:MaxDuration>'
            '</z:ScriptCall></s:Body></s:Envelope>' % (NS, name)).encode()
    h = http.client.HTTPConnection("127.0.0.1", 8080, timeout=240)
    try:
        h.request("POST", "/", body, {"Content-Type": "text/xml; charset=utf-8"})
        r = h.getresponse()
        return r.status, r.read()
    finally:
        h.close()


def element(body, name):
    m = re.search(rb"<(?:\w+:)?%s(?: [^>]*)?>(.*?)</(?:\w+:)?%s>" % (name, name), body, re.S)
    return m.group(1).decode() if m else None


class ScriptCallOutputTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="morvantis-scriptcall-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.env = EmulatorHome(prefix="morvantis-scriptcall-")
        self.addCleanup(self.env.remove)
        self.env.start()
        self.s = Session(self)
        self.s.call(b"WSS" + struct.pack(">i", 1) + b"\x01")
        wait_for(lambda: port_open(8080), "the SOAP service")

    def upload(self, name, source):
        number = struct.unpack(">i", self.s.call(b"ZA")[0][:4])[0]
        test_background_scripts.BackgroundScriptsTest.upload(self, self.s, number, name.encode(),
                                                             compile_source(self.work, name, source))

    def stop_cleanly(self):
        self.s.c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)

    def test_output_past_the_bound_answers_a_fault(self):
        self.upload("Chatty", CHATTY)
        # Twice: the first run ended with its answer, and the service takes the next call.
        for _ in range(2):
            status, body = script_call("Chatty")
            self.assertEqual(status, 500, body[:300])
            self.assertEqual(element(body, b"faultstring"), "Out of memory")
            self.assertIn(str(OUTPUT_BOUND), element(body, b"detail") or "")
        self.stop_cleanly()

    def test_stop_by_name_ends_a_run_by_name(self):
        self.upload("Waiter", WAITER)
        box = {}
        caller = threading.Thread(target=lambda: box.setdefault("answer", script_call("Waiter")))
        caller.start()
        register = lambda: struct.unpack(">i", self.s.call(b"Rq" + struct.pack(">H", 300) + b"k" +
                                                           struct.pack(">H", 4))[0][:4])[0]
        wait_for(lambda: register() == 1, "the run by name to start", 120)
        self.s.call(b'ZN"Waiter"\x00')
        caller.join(120)
        self.assertFalse(caller.is_alive(), "the ScriptCall never answered")
        status, body = box["answer"]
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(element(body, b"result"), "waiting")
        self.stop_cleanly()


if __name__ == "__main__":
    unittest.main()
