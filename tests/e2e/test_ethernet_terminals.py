"""Ethernet terminals over real TCP: terminals made and configured with 'E', server terminals
running the Modbus ASCII, ABB, Brackwell Arms, Fanuc and MotoMan drivers byte for byte, and a
client terminal that connects to a peer and connects again after the peer dropped it."""
import re
import socket
import struct
import time
import unittest

from emulator_harness import EmulatorHome, SequenceHome, SharedEmulator, TerminalClient, greeted_client, parse

NEW_ID = 0x8000
END = 0xFFFF
TAG_TYPE, TAG_DRIVER, TAG_ADDRESS, TAG_PORT = 10011, 10012, 10013, 10014


def status_and_payload(raw):
    """(status byte, what precedes it in the status message, reply payloads) of one answer."""
    replies, i, status, extra = [], 2, None, b""
    while i + 3 <= len(raw) and raw[i] in (0xA8, 0xA9):
        length = struct.unpack(">H", raw[i + 1:i + 3])[0]
        payload = raw[i + 3:i + 3 + length - 1]
        if raw[i] == 0xA9:
            status, extra = payload[-1], payload[:-1]
        else:
            replies.append(payload)
        i += 3 + length
    return status, extra, replies


def tagged(*records):
    return b"ET" + b"".join(records) + struct.pack(">H", END)


def u32_record(tag, tid, value):
    return struct.pack(">HHI", tag, tid, value)


def recv_exact(s, n, timeout=10.0):
    s.settimeout(timeout)
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        if not chunk:
            break
        got += chunk
    return got


def connect_retry(port, timeout=15.0):
    """Server terminals listen only between their one-second cycles: retry until one accepts."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
            return s
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


class EthernetTerminalTest(SharedEmulator, unittest.TestCase):
    home_type = SequenceHome  # images for the ABB inspection command
    def setUp(self):
        self.t = greeted_client(self)

    def call(self, payload, expect=0):
        status, extra, replies = status_and_payload(self.t.request(payload))
        self.assertEqual(status, expect, payload)
        return extra, replies

    def new_terminal(self):
        _, replies = self.call(b"EA" + struct.pack(">H", NEW_ID))
        return struct.unpack(">h", replies[0][:2])[0]

    def server(self, driver):
        """A started server terminal running the driver, and a connection to it."""
        tid = self.new_terminal()
        self.call(tagged(u32_record(TAG_DRIVER, tid, driver)))
        self.call(b"Es" + struct.pack(">HB", tid, 1))
        s = connect_retry(50000 + tid)
        self.addCleanup(s.close)
        return tid, s

    def exchange(self, s, send, n):
        s.sendall(send)
        return recv_exact(s, n)

    def first_exchange(self, s, send, n, timeout=60.0):
        """The first request of a connection: the driver flushes its input when it starts, so a
        request that arrived before is lost; it is sent again until the answer comes. The wait
        before each new send doubles and a send waits while part of an answer has come, so an
        answer that is only slow is seldom asked for twice (the second answer would be taken for
        the next request's)."""
        deadline = time.monotonic() + timeout
        got, wait = b"", 1.0
        while len(got) < n:
            if not got:
                s.sendall(send)
            end = min(time.monotonic() + wait, deadline)
            while len(got) < n and time.monotonic() < end:
                s.settimeout(max(0.01, end - time.monotonic()))
                try:
                    chunk = s.recv(n - len(got))
                except socket.timeout:
                    break
                if not chunk:
                    return got
                got += chunk
            if len(got) < n and time.monotonic() >= deadline:
                raise socket.timeout("no answer to %r; got %r" % (send, got))
            wait = min(2 * wait, 8.0)
        return got

    def test_new_terminals_get_new_ids_and_a_server_port(self):
        first, second = self.new_terminal(), self.new_terminal()
        self.assertNotEqual(first, second)
        extra, _ = self.call(b"Et" + struct.pack(">H", TAG_PORT))
        ports = dict((tid, port) for _, tid, port in struct.iter_unpack(">HHI", extra))
        self.assertEqual(ports[first], 50000 + first)
        self.assertEqual(ports[second], 50000 + second)
        # A new terminal is a server that starts at power-on.
        extra, _ = self.call(b"Et" + struct.pack(">H", 10022))
        starts = dict((tid, on) for _, tid, on in struct.iter_unpack(">HHB", extra))
        self.assertEqual(starts[first], 1)
        # Tags outside the table or without meaning fail.
        self.call(tagged(u32_record(10060, first, 0)), expect=1)
        self.call(tagged(u32_record(10024, first, 0)), expect=1)
        self.call(b"ED" + struct.pack(">H", second))
        self.call(b"ED" + struct.pack(">H", second), expect=1)

    def test_running_terminal_is_not_deleted_until_stopped(self):
        tid, s = self.server(13)
        self.call(b"ED" + struct.pack(">H", tid), expect=1)
        s.close()
        self.call(b"Es" + struct.pack(">HB", tid, 0))
        deadline = time.monotonic() + 15
        while True:
            status, _, _ = status_and_payload(self.t.request(b"ED" + struct.pack(">H", tid)))
            if status == 0:
                break
            self.assertLess(time.monotonic(), deadline, "terminal never stopped")
            time.sleep(0.1)

    def test_modbus_ascii_through_a_terminal(self):
        _, s = self.server(3)
        self.assertEqual(self.first_exchange(s, b":010300000002FA\r\n", 19), b":01030400000000f8\r\n")

    def test_abb_reads_register_memory(self):
        _, s = self.server(13)
        self.assertEqual(self.first_exchange(s, bytes([2, 0x0C, 0x31, 0x30, 0x30, 3, 0x3D]), 5),
                         bytes([2, 0x16, 0x30, 3, 0x26]))
        # Writes then reads an integer; a wrong check byte and a stray byte are rejected.
        req = b"\x0d" + b"200,-77"
        check = 0
        for b in req:
            check ^= b
        self.assertEqual(self.exchange(s, b"\x02" + req + b"\x03" + bytes([check]), 4), bytes([2, 23, 3, 23]))
        req = b"\x0c200"
        check = 0
        for b in req:
            check ^= b
        text = b"-77"
        reply_check = 22
        for b in text:
            reply_check ^= b
        self.assertEqual(self.exchange(s, b"\x02" + req + b"\x03" + bytes([check]), 7),
                         b"\x02\x16" + text + b"\x03" + bytes([reply_check]))
        self.assertEqual(self.exchange(s, bytes([2, 0x0C, 0x31, 0x30, 0x30, 3, 0x3E]), 4), bytes([2, 30, 3, 30]))
        self.assertEqual(self.exchange(s, b"x", 4), bytes([2, 30, 3, 30]))

    def test_abb_inspection_answers_once_the_inspection_has_ended(self):
        _, replies = self.call(b"PA" + b"abb\r")
        handle = struct.unpack(">h", replies[0][:2])[0]
        self.call(b"Yp-")
        self.call(b"Y+\r")

        def fails():
            return struct.unpack(">IIb", self.call(b"Pq" + struct.pack(">h", handle))[1][0][:9])[1]

        before = fails()
        _, s = self.server(13)
        self.first_exchange(s, bytes([2, 0x0C, 0x31, 0x30, 0x30, 3, 0x3D]), 5)
        text = str(handle).encode()
        check = 18
        for b in text:
            check ^= b
        # The empty product fails (last result 16, not negative): digit 2, and the failed inspection is
        # already counted when the answer arrives.
        self.assertEqual(self.exchange(s, b"\x02\x12" + text + b"\x03" + bytes([check]), 5),
                         bytes([2, 28, 0x32, 3, 28 ^ 0x32]))
        self.assertEqual(fails(), before + 1)
        # Internal trigger mode refuses the command without triggering.
        self.call(b"Y-\r")
        self.call(b"Yp+")
        try:
            self.assertEqual(self.exchange(s, b"\x02\x12" + text + b"\x03" + bytes([check]), 4),
                             bytes([2, 30, 3, 30]))
        finally:
            self.call(b"Yp-")
        self.assertEqual(fails(), before + 1)

    def test_brackwell_echo_error_and_version(self):
        _, s = self.server(8)
        self.assertEqual(self.first_exchange(s, b"\x1bTCq", 4), b"\x1bTAq")
        s.sendall(b"\x1bTC\x01")
        self.assertEqual(self.exchange(s, b"\x1bRS", 5), b"\x1b!!07")
        self.assertEqual(self.exchange(s, b"\x1bBR9", 5), b"\x1b!!05")
        version = self.exchange(s, b"\x1bSV", 17)
        self.assertRegex(version, re.compile(rb"^\x1bSA\d\d\.\d\d\.\d\d\.\d\d\.03$"))

    def test_fanuc_sends_registers_then_the_final_message(self):
        # Two integer registers, no positions; register 1 = 8388607, register 2 = -2.
        for address, kind, value in ((2001, b"S", struct.pack(">h", 2)), (2011, b"S", struct.pack(">h", 0)),
                                     (2024, b"I", struct.pack(">i", 8388607)), (2028, b"I", struct.pack(">i", -2))):
            self.call(b"Rs" + struct.pack(">H", address) + kind + value)
        _, s = self.server(6)
        self.assertEqual(self.first_exchange(s, b"\x05", 1), b"\x06")
        request = bytes([3, 0x11, 0x22, 0x33])
        check = 3 ^ 0x11 ^ 0x22 ^ 0x33
        self.assertEqual(self.exchange(s, b"\x55" + request + bytes([check]), 1), b"\x06")
        self.assertEqual(self.exchange(s, b"\x84", 1), b"\x05")

        def message(body):
            c = 0
            for b in body[1:]:
                c ^= b
            return body + bytes([c])

        for expected in (message(bytes([0x5A, 4, 1, 0x7F, 0xFF, 0xFF])),
                         message(bytes([0x5A, 4, 2, 0xFF, 0xFF, 0xFE])),
                         message(bytes([0x5A, 4, 0x33, 0, 0, 1]))):
            self.assertEqual(self.exchange(s, b"\x06", 7), expected)
            # The robot's acknowledge; the camera ends the message with 0x84 and, unless it was the
            # last, asks with an enquiry for the next one.
            tail = self.exchange(s, b"\x06", 1 if expected[2] == 0x33 else 2)
            self.assertEqual(tail, b"\x84" if expected[2] == 0x33 else b"\x84\x05")

    def test_motoman_answers_a_double_integer(self):
        self.call(b"Rs" + struct.pack(">H", 3208 + 4 * 5) + b"I" + struct.pack(">i", 4242))
        _, s = self.server(5)

        def msg(header, body):
            data = header + b"\x02" + body + b"\x03"
            total = sum(data) & 0xFFFF
            return b"\x01" + data + struct.pack("<H", total)

        self.assertEqual(self.first_exchange(s, b"\x05", 2), b"\x100")
        self.assertEqual(self.exchange(s, msg(b"3,1", b"5\r"), 2), b"\x101")
        self.assertEqual(self.exchange(s, b"\x04", 1), b"\x05")
        first = msg(b"90,000", b"0000\r")
        self.assertEqual(self.exchange(s, b"\x100", len(first)), first)
        self.assertEqual(self.exchange(s, b"\x101", 1), b"\x04")
        self.assertEqual(self.exchange(s, b"\x05", 2), b"\x100")
        self.assertEqual(self.exchange(s, msg(b"3,53", b""), 2), b"\x101")
        self.assertEqual(self.exchange(s, b"\x04", 1), b"\x05")
        second = msg(b"03,003", b"4242\r")
        self.assertEqual(self.exchange(s, b"\x100", len(second)), second)
        self.assertEqual(self.exchange(s, b"\x101", 1), b"\x04")

    def test_motoman_naks_a_wrong_checksum_and_accepts_it_again(self):
        _, s = self.server(5)
        self.assertEqual(self.first_exchange(s, b"\x05", 2), b"\x100")
        good = b"\x013,1\x027\r\x03" + struct.pack("<H", sum(b"3,1\x027\r\x03"))
        bad = good[:-2] + bytes([good[-2] ^ 1, good[-1]])
        self.assertEqual(self.exchange(s, bad, 1), b"\x15")
        self.assertEqual(self.exchange(s, good, 2), b"\x101")

    def test_client_terminal_reconnects_after_the_peer_drops_it(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(20)
        port = listener.getsockname()[1]
        tid = self.new_terminal()
        self.call(tagged(struct.pack(">HHH", TAG_TYPE, tid, 1), struct.pack(">HHBBBB", TAG_ADDRESS, tid, 127, 0, 0, 1),
                         u32_record(TAG_PORT, tid, port), u32_record(TAG_DRIVER, tid, 13)))
        self.call(b"Es" + struct.pack(">HB", tid, 1))
        for _ in range(2):
            peer, _ = listener.accept()
            with peer:
                self.assertEqual(self.first_exchange(peer, bytes([2, 0x0C, 0x31, 0x30, 0x30, 3, 0x3D]), 5),
                                 bytes([2, 0x16, 0x30, 3, 0x26]))
        _, replies = self.call(b"Eq")
        states = dict(struct.unpack(">hB", r[:3]) for r in replies)
        self.assertIn(states[tid], (1, 2))
        self.call(b"Es" + struct.pack(">HB", tid, 0))


class EthernetTerminalSettingsTest(unittest.TestCase):
    def test_saved_terminals_come_back_and_start_at_power_on(self):
        env = EmulatorHome()
        self.addCleanup(env.remove)
        env.start()
        t = TerminalClient()
        self.assertTrue(t.greeted())
        replies, status = parse(t.request(b"EA" + struct.pack(">H", NEW_ID)))
        tid = struct.unpack(">h", replies[0][:2])[0]
        name = b'"robot cell"'
        self.assertEqual(status_and_payload(t.request(tagged(struct.pack(">HH", 10010, tid) + name,
                                                             u32_record(TAG_DRIVER, tid, 13))))[0], 0)
        self.assertEqual(status_and_payload(t.request(b"ES"))[0], 0)
        before = status_and_payload(t.request(b"EQ"))[2]
        t.close()
        code, err = env.stop()
        self.assertEqual(code, 0, err)
        env.start()
        t = TerminalClient()
        self.addCleanup(t.close)
        self.assertTrue(t.greeted())
        # The state byte and the enable flag differ: the terminal now runs by its auto-start.
        after = status_and_payload(t.request(b"EQ"))[2]
        self.assertEqual([r[:2] + r[3:-1] for r in after], [r[:2] + r[3:-1] for r in before])
        self.assertIn(b"robot cell", after[0])
        with connect_retry(50000 + tid) as s:
            s.settimeout(1)
            deadline = time.monotonic() + 15
            while True:
                s.sendall(bytes([2, 0x0C, 0x31, 0x30, 0x30, 3, 0x3D]))
                try:
                    self.assertEqual(recv_exact(s, 5, timeout=1.0), bytes([2, 0x16, 0x30, 3, 0x26]))
                    break
                except socket.timeout:
                    self.assertLess(time.monotonic(), deadline)
        code, err = env.stop()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
