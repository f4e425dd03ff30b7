"""One trigger, one inspection, in the running emulator fed by an image
sequence: triggers from the terminal and from an input line each make the
empty product fail exactly once, the trigger settings survive a restart, the
system status replies, and a shutdown amid a run of triggers ends cleanly."""
import struct
import unittest

from emulator_harness import FAIL, SequenceHome, Session, SharedEmulator, wait_for


class TriggerTest(SharedEmulator, unittest.TestCase):
    home_type = SequenceHome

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
        # The interrupt table in both forms: its two header lines; the emulated board has no
        # interrupts to list.
        for request in (b"Yi", b"Yi\x01"):
            table = s.call(request)
            self.assertEqual(len(table), 2, table)
            self.assertTrue(table[0].rstrip(b"\0").endswith(b"Incr      Total"), table)
            self.assertTrue(table[1].startswith(b"IRQNumber     Name           Vector"), table)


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
