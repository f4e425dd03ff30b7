"""The system terminal on TCP 3246 as a configuration client sees it: greeting,
status bytes, the driver list, the command console on the flash, the session
limit, slot recovery after abrupt disconnects and the idle time-out."""
import socket
import struct
import time
import unittest

from emulator_harness import (DATA_LINK_PORT, PORT, EmulatorHome, SharedEmulator, TerminalClient, answer,
                              connect, status)

MAX_SESSIONS = 32
# A connection past the limit is closed at once; this bounds the wait on a loaded machine.
REFUSED_WITHIN = 30.0


def open_sessions(n, deadline=15.0):
    """n greeted sessions; slots of sessions just closed may take a moment to
    come back, so a refused connection is tried again until the deadline."""
    sessions = []
    end = time.monotonic() + deadline
    while len(sessions) < n:
        c = TerminalClient()
        if c.greeted():
            sessions.append(c)
            continue
        c.close()
        if time.monotonic() > end:
            for s in sessions:
                s.close()
            raise AssertionError("only %d sessions were served" % len(sessions))
        time.sleep(0.1)
    return sessions


class TerminalSessionTest(SharedEmulator, unittest.TestCase):
    def test_greeting_status_bytes_and_driver_list(self):
        c = TerminalClient()
        try:
            self.assertTrue(c.greeted())
            self.assertEqual(c.line(""), b"\r\n?")
            self.assertEqual(c.line("hello"), b"\r\n!")
            for letter in (b"H", b"q", b"cxx"):
                self.assertEqual(c.request(letter), b"\r\n" + status(6) + b"!", letter)
            self.assertEqual(c.line("$H"), b"\r\n% 6 \r\n!")
            self.assertEqual(c.request(b"G"), b"\r\n" + status(1) + b"!")

            listing = c.request(b"TQ\r")
            self.assertTrue(listing.endswith(status(0) + b"?"), listing)
            # One reply per driver: id 0 named "System Driver" comes first.
            self.assertTrue(listing.startswith(b"\r\n\xa8"), listing)
            length = struct.unpack(">H", listing[3:5])[0]
            self.assertEqual(listing[5:5 + length - 1], b"\x00\x00System Driver")

            # Letters of other modules reach their groups.
            self.assertEqual(c.request(b"pQ"), b"\r\n" + status(0) + b"?")
            self.assertEqual(c.request(b"gz"), b"\r\n" + status(6) + b"!")

            # 'T' 'T' ends the session after its status.
            self.assertEqual(c.request(b"TT\r"), b"\r\n" + status(0) + b"?")
            self.assertEqual(answer(c.sock), b"<closed>")
        finally:
            c.close()

    def test_console_round_trips_a_file_through_the_flash(self):
        c = TerminalClient()
        other = TerminalClient()
        try:
            self.assertTrue(c.greeted())
            self.assertTrue(other.greeted())
            self.assertEqual(c.line("$cmd"), b"\r\n\r\nEntering Command Mode...\r\n\n?")
            # The console is the entering session's only.
            self.assertEqual(other.line("dir"), b"\r\n!")

            self.assertEqual(c.line("fopen -w+ e2e.txt"), b"\r\n\r\n?")
            self.assertEqual(c.line("fputs e2e.txt roundtrip"),
                             b"\r\n\r\n\r\nFile: e2e.txt\r\n\r\nWrote 10 bytes to file\r\n?")
            self.assertEqual(c.line("fclose e2e.txt"), b"\r\n\r\n?")
            self.assertEqual(c.line("fopen -r e2e.txt"), b"\r\n\r\n?")
            got = c.line("fread e2e.txt 1 10")
            self.assertIn(b"726F756E647472697000\r\n\nRead 10 bytes from file\r\n?", got)
            self.assertEqual(c.line("fclose e2e.txt"), b"\r\n\r\n?")
            listing = c.line("dir")
            self.assertIn(b"               10   e2e.txt\r\n", listing)
            self.assertIn(b"\r\nFree Space:            ", listing)
            self.assertEqual(c.line("del e2e.txt"), b"\r\n\r\n?")
            self.assertNotIn(b"e2e.txt", c.line("dir"))
            self.assertEqual(c.line("exit"), b"\r\n\r\n\r\nExiting Command Mode...\r\n?")
            self.assertEqual(c.line("dir"), b"\r\n!")
        finally:
            c.close()
            other.close()

    def test_thirty_two_sessions_and_a_refused_thirty_third(self):
        sessions = open_sessions(MAX_SESSIONS)
        try:
            extra = connect()
            self.assertEqual(answer(extra, REFUSED_WITHIN), b"<closed>")
            extra.close()
            # The data link port shares the limit.
            extra = connect(DATA_LINK_PORT)
            self.assertEqual(answer(extra, REFUSED_WITHIN), b"<closed>")
            extra.close()
            for s in (sessions[0], sessions[17], sessions[-1]):
                self.assertEqual(s.line(""), b"\r\n?")
            # A closed session's slot comes back.
            sessions.pop().close()
            sessions += open_sessions(1)
        finally:
            for s in sessions:
                s.close()

    def test_abrupt_disconnects_leak_no_slot(self):
        junk = [b"", b"\xa8\xff\xff", b"\xa8\x00\x10TQ", b"$TB 0", b"x" * 3000,
                b"\x00\x01\x02\xfb\xa9\xaa\x28", b"$cmd\rfopen -r", b"\xa8\x00\x00"]
        for i in range(1000):
            data_link = i % 10 == 0
            s = connect(DATA_LINK_PORT if data_link else PORT)
            if not data_link:
                answer(s)  # paced by the server
            if junk[i % len(junk)]:
                try:
                    s.sendall(junk[i % len(junk)])
                except OSError:
                    pass
            # Reset, not an orderly close.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        sessions = open_sessions(MAX_SESSIONS, deadline=30.0)
        try:
            extra = connect()
            self.assertEqual(answer(extra, REFUSED_WITHIN), b"<closed>")
            extra.close()
        finally:
            for s in sessions:
                s.close()

    def test_session_idles_out_at_its_timeout(self):
        c = TerminalClient()
        try:
            self.assertTrue(c.greeted())
            self.assertEqual(c.request(b"TO" + struct.pack(">i", 1500)), b"\r\n" + status(0) + b"?")
            self.assertEqual(c.request(b"TO"),
                             b"\r\n\xa8\x00\x05" + struct.pack(">i", 1500) + b"\r" + status(0) + b"?")
            start = time.monotonic()
            self.assertEqual(answer(c.sock, 6.0), b"<closed>")
            elapsed = time.monotonic() - start
            self.assertGreaterEqual(elapsed, 1.4)
            self.assertLess(elapsed, 4.0)
        finally:
            c.close()

    def test_session_without_timeout_stays(self):
        c = TerminalClient()
        try:
            self.assertTrue(c.greeted())
            self.assertEqual(answer(c.sock, 3.0), b"")  # nothing, not closed
            self.assertEqual(c.line(""), b"\r\n?")
        finally:
            c.close()


class TerminalRestartTest(unittest.TestCase):
    def setUp(self):
        self.env = EmulatorHome()

    def tearDown(self):
        self.env.remove()

    def test_console_file_and_terminal_settings_survive_a_restart(self):
        self.env.start()
        c = TerminalClient()
        self.assertTrue(c.greeted())
        # Terminal 0 to driver 0 at 9600 baud: written to its settings file at once.
        self.assertEqual(c.request(b"TB\x00" + struct.pack(">hi", 0, 9600) + b"\r"),
                         b"\r\n" + status(0) + b"?")
        c.line("$cmd")
        self.assertEqual(c.line("fopen -w kept.txt"), b"\r\n\r\n?")
        self.assertIn(b"Wrote 5 bytes", c.line("fputs kept.txt kept"))
        self.assertEqual(c.line("fclose kept.txt"), b"\r\n\r\n?")
        c.close()
        status_code, err = self.env.stop()
        self.assertEqual(status_code, 0, err)

        self.env.start()
        c = TerminalClient()
        try:
            self.assertTrue(c.greeted())
            self.assertEqual(c.request(b"TB\r"), b"\r\n\xa8\x00\x08\x00" + struct.pack(">hi", 0, 9600) +
                             b"\r" + status(0) + b"?")
            c.line("$cmd")
            self.assertIn(b"                5   kept.txt\r\n", c.line("dir"))
            self.assertEqual(c.line("fopen -r kept.txt"), b"\r\n\r\n?")
            self.assertIn(b"6B65707400\r\n\nRead 5 bytes from file\r\n?", c.line("fread kept.txt 1 5"))
        finally:
            c.close()
        status_code, err = self.env.stop()
        self.assertEqual(status_code, 0, err)


if __name__ == "__main__":
    unittest.main()
