"""Result strings on the data-link port TCP 3247: a client there receives one formatted string per
inspection, with the fail count rising by one each time and only the strings whose send condition
the result meets; result tables go up and down through 'P' 'Z' unchanged."""
import importlib.util
import os
import socket
import struct
import time
import unittest

from emulator_harness import (DATA_LINK_PORT, ROOT, EmulatorHome, SharedEmulator, connect, frame,
                              greeted_client, handle_bytes, write_sequence_profile)
from emulator_harness import status as status_frame

TIMEOUT = 30.0

# Tags of a result-string record.
TAG_ID, TAG_FLAG, TAG_EXPRESSION, TAG_CONDITION, TAG_TEXT, TAG_XML, TAG_END = 1, 2, 3, 4, 5, 6, 255
ALWAYS, ON_PASS, ON_FAIL = 1, 2, 3
TRELL_TAG_MANAGER = 9010


def quote(text):
    """The quoted form of texts inside records."""
    escapes = {"\t": "\\t", "\n": "\\n", "\r": "\\r", '"': "\\q", "'": "\\'", ",": "\\c", "\\": "\\\\"}
    return ('"' + "".join(escapes.get(c, c) for c in text) + '"').encode()


def expression(fmt, mode=b"#", zero_pad=0):
    return mode + bytes([zero_pad]) + quote(fmt)


def string_record(string_id, fmt, condition):
    return (bytes([TAG_ID]) + struct.pack(">H", string_id) + bytes([TAG_FLAG, 0, TAG_EXPRESSION]) +
            expression(fmt) + bytes([TAG_CONDITION, condition, TAG_TEXT]) + quote("") +
            bytes([TAG_XML, 0, TAG_END]))


def write_sequence(folder):
    found = importlib.util.spec_from_file_location("make_sequence", os.path.join(ROOT, "testdata", "make_sequence.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    module.main(folder)
    return module.COUNT


class DataLinkReader:
    """A client of the data-link port; collects what the camera sends."""

    def __init__(self):
        self.sock = connect(DATA_LINK_PORT)
        self.got = b""
        # A plain line is answered with a line feed once the session runs (what arrives before
        # it starts is flushed): from then on every new result string reaches it.
        deadline = time.monotonic() + TIMEOUT
        while b"\n" not in self.got:
            self.assertion(time.monotonic() < deadline, "the data-link session never answered")
            self.sock.sendall(b"\r")
            self.receive(0.5)
        self.got = b""

    @staticmethod
    def assertion(ok, what):
        if not ok:
            raise AssertionError(what)

    def receive(self, seconds):
        self.sock.settimeout(seconds)
        try:
            chunk = self.sock.recv(1 << 16)
        except socket.timeout:
            return
        if not chunk:
            raise AssertionError("the camera closed the data link; got %r" % self.got)
        self.got += chunk

    def strings(self):
        """What arrived, without line feeds that answered the start-up lines late."""
        return self.got.lstrip(b"\n")

    def wait_for(self, done, what):
        deadline = time.monotonic() + TIMEOUT
        while not done():
            if time.monotonic() > deadline:
                raise AssertionError("%s; got %r" % (what, self.got))
            self.receive(max(0.05, min(1.0, deadline - time.monotonic())))

    def close(self):
        self.sock.close()


class GeneratedSequenceHome(EmulatorHome):
    """A fresh home with an image sequence made for it and a profile pointing at it."""

    def __init__(self):
        super().__init__()
        folder = os.path.join(self.home, "sequence")
        write_sequence_profile(self.home, folder, write_sequence(folder))


class ResultStringsTest(SharedEmulator, unittest.TestCase):
    home_type = GeneratedSequenceHome

    def setUp(self):
        self.c = greeted_client(self)

    def call(self, payload):
        return self.c.call(payload)

    def ok(self, payload):
        replies, status = self.call(payload)
        self.assertEqual(status, 0, payload)
        return replies

    def add_product(self, name):
        replies = self.ok(b"PA" + name + b"\r")
        return struct.unpack(">h", replies[0][:2])[0]

    def add_string(self, handle, fmt, condition):
        replies = self.ok(b"Pd" + handle_bytes(handle) + b"\x00\x00A")
        self.assertEqual(len(replies), 1)
        self.assertEqual(replies[0][0], 1)
        string_id = struct.unpack(">H", replies[0][1:3])[0]
        self.ok(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" +
                string_record(string_id, fmt, condition))
        # Read back as stored.
        replies = self.ok(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"q")
        self.assertEqual(replies, [string_record(string_id, fmt, condition)])
        return string_id

    def fail_count(self, handle):
        replies = self.ok(b"Pq" + handle_bytes(handle))
        return struct.unpack(">I", replies[0][4:8])[0]

    def test_one_string_per_inspection_with_the_fail_count(self):
        handle = self.add_product(b"Strings")
        self.ok(b"PS" + handle_bytes(handle))
        self.add_string(handle, "F=%i<-1.FailCount> N=%s<-1.Name>", ALWAYS)
        self.add_string(handle, " passed", ON_PASS)
        self.add_string(handle, " failed", ON_FAIL)
        self.add_string(handle, " R=%i<-2.RunMode> U=%i<-1.NoSuchResult>\r\n", ALWAYS)

        reader = DataLinkReader()
        try:
            self.ok(b"Yp-")  # external trigger: one inspection per software trigger
            self.ok(b"PI" + handle_bytes(handle))
            self.ok(b"Y+")
            start = self.fail_count(handle)
            # A product without sensors fails every inspection.
            for n in range(1, 5):
                self.ok(b"YI")
                expected = b"F=%d N=Strings failed R=1 U=#\r\n" % (start + n)
                reader.wait_for(lambda: len(reader.strings()) >= len(expected), "inspection %d sent nothing" % n)
                # Exactly this string: nothing doubled, the pass-only string never.
                self.assertEqual(reader.strings(), expected)
                reader.got = b""
            self.assertEqual(self.fail_count(handle), start + 4)
        finally:
            self.call(b"Y-")
            self.call(b"PI" + handle_bytes(-1))
            reader.close()

    def test_every_string_arrives_at_the_fastest_trigger_rate(self):
        """Internal triggers as fast as the cycle allows: the client gets exactly one string per
        inspection, in order. MORVANTIS_RATE_SECONDS sets how long the run lasts (3 s here; the
        acceptance run by hand takes 60)."""
        seconds = float(os.environ.get("MORVANTIS_RATE_SECONDS", "3"))
        handle = self.add_product(b"Rate")
        self.add_string(handle, "F=%i<-1.FailCount>\n", ALWAYS)
        reader = DataLinkReader()
        try:
            self.ok(b"Y-")
            self.ok(b"PI" + handle_bytes(handle))
            start = self.fail_count(handle)
            self.ok(b"Yp+")
            self.ok(b"YP" + struct.pack(">i", -2) + b"\r")
            self.ok(b"Y+")
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                reader.receive(0.5)
            # External triggers end the run while run mode stays on, so that the inspection under
            # way still sends its string (with run mode off it would not be sent).
            self.ok(b"Yp-")
            end = None
            while end != self.fail_count(handle):
                end = self.fail_count(handle)
                reader.wait_for(lambda: reader.got.endswith(b"F=%d\n" % end), "strings up to F=%d" % end)
            numbers = [int(line[2:]) for line in reader.strings().split(b"\n")[:-1]]
            self.assertGreater(end - start, 10)
            self.assertEqual(numbers, list(range(start + 1, end + 1)))
            print("\n%d inspections in %.0f s, %d strings received" % (end - start, seconds, len(numbers)))
        finally:
            self.call(b"Y-")
            self.call(b"YP" + struct.pack(">i", 1000) + b"\r")
            self.call(b"Yp-")
            self.call(b"PI" + handle_bytes(-1))
            reader.close()

    def test_strings_belong_to_their_product_and_refuse_bad_input(self):
        first = self.add_product(b"First")
        second = self.add_product(b"Second")
        self.add_string(first, "%i<-1.PassCount>", ALWAYS)
        replies = self.ok(b"Pd" + handle_bytes(second) + b"\x00\x00Q")
        self.assertEqual(replies, [])
        # An unknown string id, an unknown product and a record with an unknown tag.
        self.assertEqual(self.call(b"Pd" + handle_bytes(first) + b"\x12\x34q")[1], 6)
        self.assertEqual(self.call(b"Pd" + handle_bytes(0x3FFF) + b"\x00\x00Q")[1], 1)
        self.assertEqual(self.call(b"Pd" + handle_bytes(first) + b"\x00\x00C\x63")[1], 6)
        replies = self.ok(b"Pd" + handle_bytes(first) + b"\x00\x00Q")
        self.assertEqual(len(replies), 1)
        self.assertIn(quote("%i<-1.PassCount>"), replies[0])
        # A deleted product's strings do not come back with a new product.
        self.ok(b"PD" + handle_bytes(first))
        third = self.add_product(b"Third")
        self.assertEqual(self.ok(b"Pd" + handle_bytes(third) + b"\x00\x00Q"), [])

    def download(self, handle):
        replies = self.ok(b"PZ" + handle_bytes(handle) + b"\x00\x00Q")
        return b"".join(replies)

    def test_result_tables_round_trip(self):
        handle = self.add_product(b"Tables")
        self.assertEqual(self.download(handle), struct.pack(">HH", TRELL_TAG_MANAGER, 0))
        table = handle_bytes(7)
        self.ok(b"PZ" + handle_bytes(handle) + table + b"A")
        self.ok(b"PZ" + handle_bytes(handle) + table + b"S" + struct.pack(">HH", 2, 3))
        self.ok(b"PZ" + handle_bytes(handle) + table + b"N" + quote("Gauges, left"))
        cells = {(0, 0): "%i<-1.FailCount>", (1, 2): "%f8.2<-1.PassPercent>"}
        for (row, column), fmt in cells.items():
            self.ok(b"PZ" + handle_bytes(handle) + table + b"s" + struct.pack(">HH", row, column) +
                    expression(fmt, b"m", 1))
        # Outside the table.
        self.assertEqual(self.call(b"PZ" + handle_bytes(handle) + table + b"s" + struct.pack(">HH", 2, 0) +
                                   expression("x"))[1], 6)
        stored = self.download(handle)
        self.assertTrue(stored.startswith(struct.pack(">HH", TRELL_TAG_MANAGER, 1)), stored)
        self.assertIn(quote("Gauges, left"), stored)
        for fmt in cells.values():
            self.assertIn(b"m\x01" + quote(fmt), stored)

        self.ok(b"PZ" + handle_bytes(handle) + table + b"R")
        self.assertEqual(self.download(handle), struct.pack(">HH", TRELL_TAG_MANAGER, 0))

        # Upload: control 0 with a chunk (answered by a status 0 alone), then 1 to take it.
        self.c.sock.sendall(frame(b"PZ" + handle_bytes(handle) + table + b"W\x00" + stored))
        got = b""
        self.c.sock.settimeout(TIMEOUT)
        while b"\xa9\x00\x02\x00\r" not in got:
            chunk = self.c.sock.recv(4096)
            self.assertTrue(chunk, got)
            got += chunk
        taken = self.c.request(b"\x01")
        self.assertTrue(taken.endswith(status_frame(0) + b"?"), taken)
        self.assertEqual(self.download(handle), stored)


if __name__ == "__main__":
    unittest.main()
