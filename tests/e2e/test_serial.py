"""The serial set-up group 'C' and the byte-order probe 'a' on a TCP session of the running
emulator: the probe's seven bytes, its echo, and the serial commands as a session on no serial port
answers them."""
import struct
import unittest

from emulator_harness import SharedEmulator, frame, greeted_client, status


class SerialCommandTest(SharedEmulator, unittest.TestCase):
    def test_byte_order_probe(self):
        c = greeted_client(self)
        answer = c.request(b"aa")
        self.assertEqual(answer, b"\r\n\x23\x01\x00\xab\x89\x67\x45" + status(0) + b"?")
        answer = c.request(b"aA" + struct.pack(">I", 1234) + b"\x07")
        self.assertTrue(answer.startswith(b"\r\nRead 1234 (7)\r\n\r\n"), answer)
        self.assertEqual(c.call(b"ab")[1], 0)
        self.assertEqual(c.call(b"ax")[1], 1)

    def test_serial_setup_on_a_network_session(self):
        c = greeted_client(self)
        # 'b' is refused on a TCP session; 'B' with a rate not in the list too.
        self.assertEqual(c.call(b"Cb" + struct.pack(">i", 9600) + b"\x08\x00\x00\x00\x00")[1], 1)
        self.assertEqual(c.call(b"CB" + struct.pack(">i", 1000))[1], 1)
        # (The request frame ends in the CR these commands expect.) No serial port under this
        # session: its settings read as zero.
        for letter in (b"CQ", b"Cq"):
            self.assertEqual(c.call(letter), ([struct.pack(">ib", 0, 0)], 0))
        self.assertEqual(c.call(b"CQx")[1], 1)
        self.assertEqual(c.call(b"CE+")[1], 0)
        # Echo on: the next request comes back before its answer.
        answer = c.request(b"CE-")
        self.assertEqual(answer, frame(b"CE-") + b"\r\n" + status(0) + b"?")
        self.assertEqual(c.call(b"CE*")[1], 1)
        answer = c.request(b"CXhello")
        self.assertTrue(answer.startswith(b"\r\nhello\r"), answer)
        self.assertIn(status(0), answer)
        self.assertEqual(c.call(b"CZ")[1], 1)


if __name__ == "__main__":
    unittest.main()
