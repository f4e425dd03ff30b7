"""Requests found from outside that stopped the camera: each must now be answered, the camera must
go on answering, and the emulator must end cleanly without a sanitizer report."""
import re
import socket
import struct
import unittest

from emulator_harness import SequenceHome, SharedEmulator, TerminalClient, greeted_client
from test_ethernet_terminals import NEW_ID, TAG_DRIVER, connect_retry, status_and_payload, tagged, u32_record

ABB_DRIVER = 13
REFUSED = bytes([2, 30, 3, 30])


def abb_frame(s, timeout=10.0):
    """The next ABB frame from the driver: STX to the check byte after ETX."""
    s.settimeout(timeout)
    got = b""
    while len(got) < 2 or got[-2] != 3:
        chunk = s.recv(1)
        if not chunk:
            raise AssertionError("the ABB driver closed the connection")
        got += chunk
    return got


class FoundInputsTest(SharedEmulator, unittest.TestCase):
    home_type = SequenceHome

    def answers(self, client):
        replies, status = client.call(b"YQ")
        return status == 0 and len(replies) == 1

    def test_image_request_for_slots_without_an_image_answers_unknown_id(self):
        t = greeted_client(self)
        for image_id in range(1, 12):
            request = b"IS" + struct.pack(">i4h", image_id, 0, 0, 9, 9) + bytes(5) + bytes(2)
            _, status = t.call(request)
            self.assertEqual(status, 1, image_id)
            self.assertTrue(self.answers(t))

    def own_thread(self, client):
        """The thread number of the client's own session: the newest terminal session's handle."""
        replies, status = client.call(b"Yt")
        self.assertEqual(status, 0)
        sessions = []
        for line in replies:
            m = re.match(rb"([0-9a-f]{8}) +TCPTerm\(3246\) (\d+)", line.strip())
            if m:
                sessions.append((int(m.group(2)), int(m.group(1), 16)))
        self.assertTrue(sessions, replies)
        return max(sessions)[1]

    def test_thread_trail_of_the_own_session_leaves_it_answering(self):
        for _ in range(3):
            t = TerminalClient()
            self.addCleanup(t.close)
            self.assertTrue(t.greeted())
            thread = self.own_thread(t)
            _, status = t.call(b"Yt" + struct.pack(">i", thread))
            self.assertEqual(status, 0)
            self.assertTrue(self.answers(t))
            t.close()
        self.assertTrue(self.answers(greeted_client(self)))

    def test_abb_frame_that_never_ends_is_refused(self):
        t = greeted_client(self)
        status, _, replies = status_and_payload(t.request(b"EA" + struct.pack(">H", NEW_ID)))
        self.assertEqual(status, 0)
        tid = struct.unpack(">h", replies[0][:2])[0]
        self.assertEqual(status_and_payload(t.request(tagged(u32_record(TAG_DRIVER, tid, ABB_DRIVER))))[0], 0)
        self.assertEqual(status_and_payload(t.request(b"Es" + struct.pack(">HB", tid, 1)))[0], 0)
        s = connect_retry(50000 + tid)
        self.addCleanup(s.close)
        read100 = bytes([2, 0x0C, 0x31, 0x30, 0x30, 3, 0x3D])
        answer100 = bytes([2, 0x16, 0x30, 3, 0x26])
        # The driver drops what came before it started: stray bytes are sent until one is refused,
        # then a read whose answer follows every earlier refusal.
        s.settimeout(1.0)
        for _ in range(30):
            s.sendall(b"x")
            try:
                if s.recv(4):
                    break
            except socket.timeout:
                continue
        else:
            self.fail("the ABB driver never answered")
        s.sendall(read100)
        while abb_frame(s) != answer100:
            pass
        s.sendall(b"\x02" + b"A" * 257)
        # Cut at the longest frame (all 257 bytes after STX) and refused once.
        self.assertEqual(abb_frame(s), REFUSED)
        s.sendall(read100)
        self.assertEqual(abb_frame(s), answer100)
        self.assertTrue(self.answers(t))
        s.close()
        self.assertEqual(status_and_payload(t.request(b"Es" + struct.pack(">HB", tid, 0)))[0], 0)


if __name__ == "__main__":
    unittest.main()
