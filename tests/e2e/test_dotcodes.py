"""The 2D Reader reads dot codes end to end over the system terminal (ZOR_Q22): a client adds the tool,
switches it to SnowFlake (reader type 1, tag 2) and then to Ambrotex (by the kind name "Ambrotex" of the
named parameters posted as XML over HTTP, which reads back as type 2 on the terminal), and the digitizer plays
SnowFlake and Ambrotex symbols written by the test writers (self-consistency: no other generator
exists). Each trigger's result string carries <id.String>; pass or fail follows the match string; after
'P' 'F' 'S' and a restart the settings read back the same and the symbols still read."""
import os
import struct
import unittest

import requests

from dotcode_symbols import ambrotex_image, ambrotex_matrix, snowflake_grid, snowflake_image
from emulator_harness import EmulatorHome, Session, handle_bytes, write_sequence_profile
from test_reader2d import quoted, region_record
from test_result_strings import ALWAYS, ON_FAIL, ON_PASS, DataLinkReader, string_record
from test_web_server import enable, wait_port_open

READER_2D = 41
# (kind, text, degrees): SnowFlake symbols first, then Ambrotex ones.
IMAGES = (("sf", "DOT 42", 0.0), ("sf", "DOT 42", 30.0), ("sf", "DOT 7", 0.0),
          ("ax", "AX 42", 0.0), ("ax", "AX 42", 90.0), ("ax", "AX 9", 180.0))


def write_symbols(folder):
    os.makedirs(folder, exist_ok=True)
    for n, (kind, text, degrees) in enumerate(IMAGES, 1):
        if kind == "sf":
            image = snowflake_image(snowflake_grid(text, 16, 2), degrees=degrees)
        else:
            image = ambrotex_image(ambrotex_matrix(text.encode(), 18), degrees=degrees)
        image.save(os.path.join(folder, "Image%03d.BMP" % n))


class DotHome(EmulatorHome):
    def __init__(self):
        super().__init__(prefix="morvantis-dot-", args=("Model=ZOR_Q22",))
        folder = os.path.join(self.home, "symbols")
        write_symbols(folder)
        write_sequence_profile(self.home, folder, len(IMAGES))


class DotCodeTest(unittest.TestCase):
    def setUp(self):
        self.env = DotHome()
        self.addCleanup(self.env.remove)
        self.env.start()
        self.s = Session(self)

    def restart(self):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)
        self.env.start()
        self.s = Session(self)

    def own_records(self, tool):
        replies = self.s.call(b"SQ" + struct.pack(">h", tool))
        return {r[0]: r[1:] for r in replies if r and 2 <= r[0] <= 6}

    def set_reader(self, tool, handle, reader_type, match):
        self.s.call(b"PS" + handle_bytes(handle))
        self.s.call(b"SP" + struct.pack(">h", tool) + b"\x02" + struct.pack(">bB", -1, reader_type))
        self.s.call(b"PI" + handle_bytes(handle))
        self.s.call(b"Sm" + b"Dots\t" + match + b"\r")

    def round(self):
        """One trigger per image; the sorted result lines."""
        reader = DataLinkReader()
        try:
            self.s.call(b"Yp-")
            self.s.call(b"Y+\r")
            for n in range(len(IMAGES)):
                self.s.call(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
        finally:
            self.s.c.call(b"Y-\r")
            reader.close()
        return sorted(reader.strings().decode().splitlines())

    def expected(self, kind, match):
        lines = []
        for k, text, _ in IMAGES:
            lines.append("S=%s pass" % text if k == kind and text == match else "S=# fail")
        return sorted(lines)

    def test_a_2d_reader_reads_snowflake_then_ambrotex_and_keeps_its_settings(self):
        handle = struct.unpack(">h", self.s.call(b"PA" + b"Dots\r")[0][:2])[0]
        self.s.call(b"PS" + handle_bytes(handle))
        reply = self.s.call(b"SA" + struct.pack(">h", READER_2D) + b"Dots\r")[0]
        tool = struct.unpack(">h", reply[:2])[0]
        whole = ((10, 10), (629, 10), (629, 469), (10, 469))
        self.s.call(b"SP" + struct.pack(">h", tool) + region_record(whole))
        fmt = "S=%%s<%d.String>" % tool
        for text, condition in ((fmt, ALWAYS), (" pass", ON_PASS), (" fail", ON_FAIL), ("\n", ALWAYS)):
            string_id = struct.unpack(">H", self.s.call(b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
            self.s.call(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" +
                        string_record(string_id, text, condition))

        self.set_reader(tool, handle, 1, b"DOT 42")
        self.assertEqual(self.own_records(tool)[2], struct.pack(">bB", -1, 1))
        self.assertEqual(self.round(), self.expected("sf", "DOT 42"))

        # The selector's kind name reaches the same switch: the named parameters posted as XML.
        self.assertEqual(enable(self.s.c), 0)
        wait_port_open()
        header = '<product name="Dots"><sensor name="Dots"/></product>'
        body = "<Body><Reader><Ambrotex><EDACLevel>0</EDACLevel></Ambrotex></Reader></Body>"
        posted = requests.post("http://127.0.0.1/cgi_bin/set_param.cgi", timeout=30,
                               data=("<Envelope><Header>%s</Header>%s</Envelope>" % (header, body)).encode())
        self.assertEqual(posted.text, "<Envelope><success/></Envelope>")
        self.assertEqual(self.own_records(tool)[2], struct.pack(">bB", -1, 2))
        read = requests.post("http://127.0.0.1/cgi_bin/set_param.cgi", timeout=30,
                             data=("<Envelope><Header>%s</Header></Envelope>" % header).encode())
        self.assertIn("<Ambrotex>", read.text)
        self.s.call(b"Sm" + b"Dots\t" + b"AX 42" + b"\r")
        self.assertEqual(self.round(), self.expected("ax", "AX 42"))

        expected = self.own_records(tool)
        self.assertEqual(expected[2], struct.pack(">bB", -1, 2))
        self.assertEqual(expected[6], struct.pack(">h", 0) + quoted(b"AX 42"))
        self.assertEqual(self.s.c.call(b"PFS")[1], 0)
        self.restart()
        self.s.call(b"PS" + handle_bytes(handle))
        self.assertEqual(self.own_records(tool), expected)
        self.s.call(b"PI" + handle_bytes(handle))
        self.assertEqual(self.round(), self.expected("ax", "AX 42"))


if __name__ == "__main__":
    unittest.main()
