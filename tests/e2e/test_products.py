"""Products over the system terminal on TCP 3246: create, list, select, set and read back the
exposure, refuse an out-of-range one, delete."""
import struct
import unittest

from emulator_harness import SharedEmulator, TerminalClient, greeted_client, handle_bytes, wait_for


class ProductCommandsTest(SharedEmulator, unittest.TestCase):
    def setUp(self):
        self.c = greeted_client(self)

    def call(self, payload):
        """The frame's closing CR ends the arguments."""
        return self.c.call(payload)

    def add(self, name):
        replies, status = self.call(b"PA" + name + b"\r")
        self.assertEqual(status, 0)
        self.assertEqual(len(replies), 1)
        handle = struct.unpack(">h", replies[0][:2])[0]
        self.assertIn(name, replies[0][2:])
        return handle

    def listed(self):
        replies, status = self.call(b"PQ\r")
        self.assertEqual(status, 0)
        # First the session, inspection and power-on handles, then one reply per product.
        return {struct.unpack(">h", r[:2])[0]: r[2:] for r in replies[1:]}

    def exposure(self, handle):
        replies, status = self.call(b"PQ" + handle_bytes(handle))
        self.assertEqual(status, 0)
        # Name, record, transform, then the imaging words: exposure is the eighth.
        return struct.unpack(">I", replies[3][28:32])[0]

    def test_create_list_and_exposure(self):
        handle = self.add(b"Caps")
        self.assertIn(b"Caps", self.listed()[handle])
        before = self.exposure(handle)

        for value, status in ((1000001, 6), (0xFFFFFFFF, 6)):
            replies, got = self.call(b"PP" + handle_bytes(handle) + b"E" + struct.pack(">I", value) + b"\r")
            self.assertEqual(got, status, value)
            self.assertEqual(self.exposure(handle), before)

        _, status = self.call(b"PP" + handle_bytes(handle) + b"E" + struct.pack(">I", 12345) + b"\r")
        self.assertEqual(status, 0)
        self.assertEqual(self.exposure(handle), 12345)
        # Another session sees the same product and value.
        other = TerminalClient()
        try:
            self.assertTrue(other.greeted())
            replies, status = other.call(b"PQ" + handle_bytes(handle))
            self.assertEqual(status, 0)
            self.assertEqual(struct.unpack(">I", replies[3][28:32])[0], 12345)
        finally:
            other.close()

    def test_select_and_delete(self):
        first = self.add(b"First")
        second = self.add(b"Second")
        self.assertNotEqual(first, second)

        _, status = self.call(b"PS" + handle_bytes(second))
        self.assertEqual(status, 0)
        replies, _ = self.call(b"PQ\r")
        self.assertEqual(struct.unpack(">h", replies[0][:2])[0], second)
        # -2 names the session's product.
        _, status = self.call(b"PP" + handle_bytes(-2) + b"E" + struct.pack(">I", 777) + b"\r")
        self.assertEqual(status, 0)
        self.assertEqual(self.exposure(second), 777)

        _, status = self.call(b"PD" + handle_bytes(second))
        self.assertEqual(status, 0)
        products = self.listed()
        self.assertNotIn(second, products)
        self.assertIn(first, products)
        replies, _ = self.call(b"PQ\r")
        self.assertEqual(struct.unpack(">h", replies[0][:2])[0], -1)
        # The deleted product is gone for good: neither a query nor a second delete finds it.
        self.assertEqual(self.call(b"PQ" + handle_bytes(second))[1], 1)
        self.assertEqual(self.call(b"PD" + handle_bytes(second))[1], 1)

    def test_selected_product_is_released_when_the_session_ends(self):
        handle = self.add(b"Held")
        held = TerminalClient()
        self.assertTrue(held.greeted())
        self.assertEqual(held.call(b"PS" + handle_bytes(handle))[1], 0)
        _, status = self.call(b"PD" + handle_bytes(handle))
        self.assertEqual(status, 0)
        # Still referenced by the other session: listed as unreleased.
        replies, _ = self.call(b"Pu\r")
        self.assertIn(handle, [struct.unpack(">h", r[:2])[0] for r in replies])
        held.request(b"TT\r")
        held.close()

        def released():
            replies, _ = self.call(b"Pu\r")
            return handle not in [struct.unpack(">h", r[:2])[0] for r in replies]

        wait_for(released, "the ended session to release its product")


if __name__ == "__main__":
    unittest.main()
