"""One trigger, one inspection, in the running emulator fed by an image
sequence: triggers from the terminal and from an input line each make the
empty product fail exactly once, the trigger settings survive a restart, the
system status replies, and a shutdown amid a run of triggers ends cleanly."""
import os
import struct
import time
import unittest

from test_products import handle_bytes, parse
from test_terminal import EmulatorHome, TerminalClient

SEQUENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testdata", "sequence")
FAIL = 16


class SequenceHome(EmulatorHome):
    """A fresh home whose profile points the image-file digitizer at the bundled sequence."""

    def __init__(self):
        super().__init__()
        with open(os.path.join(self.home, "MorvantisEmulator.INI"), "w") as f:
            f.write("[Image Sequence]\nSequence Type=0\nDirectory=%s/\nPrefix=Image\nExtension=BMP\n"
                    "First Number=1\nLast Number=4\nFileDigits=3\n" % os.path.realpath(SEQUENCE))


def wait_for(condition, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Session:
    def __init__(self, test):
        self.test = test
        self.c = TerminalClient()
        test.addCleanup(self.c.close)
        test.assertTrue(self.c.greeted())

    def call(self, payload, expect=0):
        replies, status = parse(self.c.request(payload))
        self.test.assertEqual(status, expect, payload)
        return replies

    def add_product(self, name):
        handle = struct.unpack(">h", self.call(b"PA" + name + b"\r")[0][:2])[0]
        self.call(b"PI" + handle_bytes(handle))
        return handle

    def counts(self, handle):
        """Pass count, fail count and last result of a product."""
        return struct.unpack(">IIb", self.call(b"Pq" + handle_bytes(handle))[0][:9])

    def status(self):
        """Run mode, trigger mode (internal True) and trigger period from 'Y' 'Q'."""
        r = self.call(b"YQ")[0]
        self.test.assertEqual(r[2:3], b"+")
        return r[0:1] == b"+", r[1:2] == b"+", struct.unpack(">i", r[3:7])[0]

    def input_lines(self):
        return struct.unpack(">I", self.call(b"Dq")[0][24:28])[0]


class TriggerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = SequenceHome()
        cls.env.start()

    @classmethod
    def tearDownClass(cls):
        try:
            code, err = cls.env.stop()
            assert code == 0, err
            assert "AddressSanitizer" not in err and "runtime error" not in err, err
        finally:
            cls.env.remove()

    def expect_fails(self, s, handle, n):
        """Waits for the nth failure, then sees that it came once: pass count 0, fail count n."""
        wait_for(lambda: s.counts(handle)[1] >= n, "inspection %d" % n)
        self.assertEqual(s.counts(handle), (0, n, FAIL))

    def test_triggers_from_terminal_and_input_line_each_inspect_once(self):
        s = Session(self)
        s.call(b"Yp-")
        handle = s.add_product(b"Empty")
        self.assertEqual(s.counts(handle), (0, 0, -2))
        # Inspection off: a software trigger is refused.
        s.call(b"Y-\r")
        s.call(b"YI", expect=1)
        s.call(b"Y+\r")
        running, internal, _ = s.status()
        self.assertTrue(running)
        self.assertFalse(internal)

        n = 0
        for _ in range(3):
            s.call(b"YI")
            n += 1
            self.expect_fails(s, handle, n)
        # Channel 0 loops back to input line 0, the trigger: forcing it high is a rising input.
        for _ in range(2):
            s.call(b"Df" + struct.pack(">IBB", 0, 1, 1))
            n += 1
            self.expect_fails(s, handle, n)
            s.call(b"Df" + struct.pack(">IBB", 0, 1, 0))
            wait_for(lambda: s.input_lines() & 1 == 0, "input line 0 low")
        s.call(b"Df" + struct.pack(">IBB", 0, 0, 0))
        s.call(b"YI")
        n += 1
        self.expect_fails(s, handle, n)

    def test_status_replies(self):
        s = Session(self)
        for letter in (b"YQ", b"Yq", b"YV", b"Yt"):
            self.assertTrue(s.call(letter), letter)
        self.assertGreaterEqual(len(s.call(b"YQ")[0]), 7 + 1 + 4 + 4 + 2 + 2)


class RestartTest(unittest.TestCase):
    def setUp(self):
        self.env = SequenceHome()
        self.addCleanup(self.env.remove)

    def stop_cleanly(self):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)
        self.assertNotIn("runtime error", err)

    def test_trigger_settings_survive_restart_and_shutdown_amid_triggers_is_clean(self):
        self.env.start()
        s = Session(self)
        s.call(b"Yp+")
        s.call(b"YP" + struct.pack(">i", 250) + b"\r")
        self.assertEqual(s.status()[1:], (True, 250))
        s.c.close()
        self.stop_cleanly()

        self.env.start()
        s = Session(self)
        self.assertEqual(s.status()[1:], (True, 250))
        # Internal triggers as fast as inspections go, then shut down in the middle of them.
        handle = s.add_product(b"Busy")
        s.call(b"YP" + struct.pack(">i", -2) + b"\r")
        s.call(b"Y+\r")
        wait_for(lambda: s.counts(handle)[1] >= 5, "a run of inspections")
        s.c.close()
        self.stop_cleanly()


if __name__ == "__main__":
    unittest.main()
