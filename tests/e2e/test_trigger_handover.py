"""Software triggers one at a time, each waiting for its result string on the data-link port: the
client's next trigger follows at once, so it lands right after the image was handed to the
inspection. Every trigger is answered status 0, brings exactly one string, and none is counted lost.
MORVANTIS_TRIGGER_COUNT sets how many triggers the plain run sends (default 20000). In a build with test hooks the hand-over is also slowed on purpose
(MORVANTIS_TEST_HANDOVER_DELAY_MS), which turns any trigger that meets the camera still acquiring
into a refusal."""
import os
import struct
import time
import unittest

from emulator_harness import BUILD, SequenceHome, SharedEmulator, greeted_client, handle_bytes
from test_result_strings import ALWAYS, DataLinkReader, string_record

HOOK = "MORVANTIS_TEST_HANDOVER_DELAY_MS"


def build_has_test_hooks():
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
            return "MORVANTIS_TEST_HOOKS:BOOL=ON" in cache.read()
    except OSError:
        return False


class TriggersOneAtATime:
    """The shared body: a product whose only string carries the fail count, external triggers."""

    count = 0

    def setUp(self):
        self.c = greeted_client(self)

    def ok(self, payload):
        replies, status = self.c.call(payload)
        self.assertEqual(status, 0, payload)
        return replies

    def lost_triggers(self):
        return struct.unpack(">I", self.ok(b"Iic")[0][:4])[0]

    def fail_count(self, handle):
        return struct.unpack(">I", self.ok(b"Pq" + handle_bytes(handle))[0][4:8])[0]

    def test_no_acknowledged_trigger_is_lost(self):
        handle = struct.unpack(">h", self.ok(b"PAHandover\r")[0][:2])[0]
        replies = self.ok(b"Pd" + handle_bytes(handle) + b"\x00\x00A")
        string_id = struct.unpack(">H", replies[0][1:3])[0]
        self.ok(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" +
                string_record(string_id, "N=%i<-1.FailCount>\n", ALWAYS))
        reader = DataLinkReader()
        try:
            self.ok(b"Yp-")
            self.ok(b"PI" + handle_bytes(handle))
            self.ok(b"Y+")
            lost = self.lost_triggers()
            start = self.fail_count(handle)  # a product without sensors fails every inspection
            began = time.monotonic()
            for n in range(1, self.count + 1):
                replies, status = self.c.call(b"YI")
                self.assertEqual(status, 0, "trigger %d refused" % n)
                expected = b"N=%d\n" % (start + n)
                reader.wait_for(lambda: reader.got.endswith(expected), "the string of trigger %d" % n)
                self.assertEqual(reader.strings(), expected, "trigger %d" % n)
                reader.got = b""
            elapsed = time.monotonic() - began
            self.assertEqual(self.lost_triggers(), lost)
            self.assertEqual(self.fail_count(handle), start + self.count)
            print("\n%d triggers in %.1f s, none lost" % (self.count, elapsed))
        finally:
            self.c.call(b"Y-")
            self.c.call(b"PI" + handle_bytes(-1))
            reader.close()


class TriggerHandoverTest(TriggersOneAtATime, SharedEmulator, unittest.TestCase):
    home_type = SequenceHome
    count = int(os.environ.get("MORVANTIS_TRIGGER_COUNT", "20000"))


class SlowHandoverHome(SequenceHome):
    """The emulator with the gap between the end of an acquisition and the hand-over of its
    image widened to 20 ms."""

    def start(self):
        os.environ[HOOK] = "20"
        try:
            return super().start()
        finally:
            del os.environ[HOOK]


@unittest.skipUnless(build_has_test_hooks(), "this build has no test hooks")
class SlowTriggerHandoverTest(TriggersOneAtATime, SharedEmulator, unittest.TestCase):
    home_type = SlowHandoverHome
    count = 200


if __name__ == "__main__":
    unittest.main()
