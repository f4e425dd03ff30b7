"""Peers that connect and then send nothing, or half a frame, or open connections by the thousand,
must not keep a real client out for longer than the listener's frame time-out: EtherNet/IP (44818),
the system terminal (3246) and its data link (3247), Modbus (502), the QNT server (7500) and the
Ethernet terminals' server ports."""
import resource
import socket
import struct
import time
import unittest

from emulator_harness import (DATA_LINK_PORT, GREETING, PORT, SharedEmulator, answer, frame, greeted_client, parse,
                              wait_for)
from test_background import Monitor
from test_ethernet_ip import ENIP_PORT, EnabledHome, encap
from test_ethernet_terminals import NEW_ID, TAG_DRIVER, connect_retry, recv_exact, status_and_payload, tagged, u32_record

# Every listener's frame and idle time-outs are a few seconds; this bounds the wait for them.
SERVED_AGAIN_WITHIN = 20.0


def register(timeout=3.0):
    """A new EtherNet/IP connection that registers a session; its handle, or None when the
    adapter closed the connection or did not answer."""
    try:
        with socket.create_connection(("127.0.0.1", ENIP_PORT), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(encap(0x65, 0, b"\x01\x00\x00\x00"))
            reply = b""
            while len(reply) < 28:
                chunk = s.recv(64)
                if not chunk:
                    return None
                reply += chunk
            command, _, handle, status = struct.unpack_from("<HHII", reply)
            return handle if command == 0x65 and status == 0 else None
    except OSError:
        return None


def hold_connections(port, count, first_bytes=b"", greeting=None):
    """count connections to port that each send first_bytes (after the greeting, when one is
    expected: the session then reads) and then nothing; those the server turned away are left out."""
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        if greeting is not None and answer(s) != greeting:
            s.close()
            continue
        if first_bytes:
            s.sendall(first_bytes)
        held.append(s)
    return held


def closed_by_peer(s, timeout):
    """True once the server has closed the connection (what it sent before is skipped)."""
    s.settimeout(timeout)
    try:
        while s.recv(4096):
            pass
        return True
    except socket.timeout:
        return False
    except OSError:
        return True


def flood_and_close(port, count=1000):
    """count connections opened at once to port and closed together."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    flood = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            flood.append(s)
    finally:
        for s in flood:
            s.close()


class EtherNetIpSlowPeersTest(SharedEmulator, unittest.TestCase):
    home_type = EnabledHome

    def test_half_headers_on_every_session_slot_are_closed_in_seconds(self):
        held = hold_connections(ENIP_PORT, 16, encap(0x65, 0, b"\x01\x00\x00\x00")[:10])
        self.addCleanup(lambda: [s.close() for s in held])
        started = time.monotonic()
        handle = wait_for(register, "a session after the half-sent headers", SERVED_AGAIN_WITHIN)
        self.assertNotEqual(handle, 0)
        self.assertLess(time.monotonic() - started, SERVED_AGAIN_WITHIN)
        for s in held:
            self.assertTrue(closed_by_peer(s, SERVED_AGAIN_WITHIN))

    def test_flood_of_a_thousand_connections_is_refused_and_served_again_at_once(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        flood = []
        try:
            for _ in range(1000):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", ENIP_PORT))
                flood.append(s)
            # The adapter stays up while the flood holds its sessions: UDP still answers.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.settimeout(5)
                u.sendto(encap(0x63, 0), ("127.0.0.1", ENIP_PORT))
                self.assertEqual(struct.unpack_from("<H", u.recv(1024))[0], 0x63)
        finally:
            for s in flood:
                s.close()
        started = time.monotonic()
        wait_for(register, "a session after the flood", 5.0)
        self.assertLess(time.monotonic() - started, 5.0)


class TerminalSlowPeersTest(SharedEmulator, unittest.TestCase):
    """The terminal and the data link share one table of 32 sessions."""

    home_type = EnabledHome

    def terminal_answers(self):
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
                s.settimeout(5)
                if answer(s) != GREETING:
                    return False
                s.sendall(frame(b"YQ"))
                return parse(answer(s))[1] == 0
        except OSError:
            return False

    def test_half_sent_frames_on_the_terminal_are_dropped_in_seconds(self):
        held = hold_connections(PORT, 40, b"\xa8\x00\x10YQ", GREETING)
        self.addCleanup(lambda: [s.close() for s in held])
        self.assertGreaterEqual(len(held), 28)
        wait_for(self.terminal_answers, "a terminal session after 40 half-sent frames", SERVED_AGAIN_WITHIN)

    def test_silent_sessions_filling_the_table_give_way(self):
        held = hold_connections(PORT, 34, greeting=GREETING)
        self.addCleanup(lambda: [s.close() for s in held])
        wait_for(self.terminal_answers, "a terminal session while silent ones fill the table",
                 SERVED_AGAIN_WITHIN)

    def test_flood_of_a_thousand_connections_then_served_at_once(self):
        flood_and_close(PORT)
        wait_for(self.terminal_answers, "a terminal session after the flood", 5.0)

    def test_half_sent_frame_on_a_background_terminal_ends_it(self):
        m = Monitor(self)
        m.sock.sendall(b"\xa8\x00\x10BQ")
        self.assertTrue(closed_by_peer(m.sock, SERVED_AGAIN_WITHIN))

    def test_data_link_flood_leaves_the_terminal_served(self):
        held = hold_connections(DATA_LINK_PORT, 40)
        self.addCleanup(lambda: [s.close() for s in held])
        # Slots kept for the terminal: it is served while the data link's slots are all taken.
        self.assertTrue(self.terminal_answers())
        for s in held:
            s.close()
        # A data link session that has answered a request and then leaves a frame half sent
        # (a session drops what came before it started, so the answer shows it is reading).
        def half_sender():
            s = socket.create_connection(("127.0.0.1", DATA_LINK_PORT), timeout=5)
            self.addCleanup(s.close)
            s.settimeout(0.5)
            got = b""
            try:
                for _ in range(40):
                    if b"\xa9" in got:
                        break
                    s.sendall(frame(b"YQ"))
                    try:
                        chunk = s.recv(4096)
                    except socket.timeout:
                        continue
                    if not chunk:
                        return None
                    got += chunk
            except OSError:
                return None
            if b"\xa9" not in got:
                return None
            s.sendall(b"\xa8\x00\x10YQ")
            return s
        s = wait_for(half_sender, "a data link session once the flood has left", SERVED_AGAIN_WITHIN)
        self.assertTrue(closed_by_peer(s, SERVED_AGAIN_WITHIN))


class FieldbusSlowPeersTest(SharedEmulator, unittest.TestCase):
    home_type = EnabledHome

    def modbus_answers(self):
        request = struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 0, 1)
        try:
            with socket.create_connection(("127.0.0.1", 502), timeout=3) as s:
                s.settimeout(3)
                s.sendall(request)
                reply = s.recv(256)
                return len(reply) >= 9 and reply[:2] == b"\x00\x01" and reply[7] == 3
        except OSError:
            return False

    def qnt_answers(self):
        try:
            with socket.create_connection(("127.0.0.1", 7500), timeout=3) as s:
                s.settimeout(3)
                s.sendall(bytes(64))
                got = b""
                while len(got) < 64:
                    chunk = s.recv(64 - len(got))
                    if not chunk:
                        return False
                    got += chunk
                return True
        except OSError:
            return False

    def test_half_sent_qnt_packets_and_a_silent_peer_give_the_session_up(self):
        held = hold_connections(7500, 2, bytes(10))
        self.addCleanup(lambda: [s.close() for s in held])
        wait_for(self.qnt_answers, "a QNT session after a half-sent packet", SERVED_AGAIN_WITHIN)
        silent = hold_connections(7500, 1)
        self.addCleanup(silent[0].close)
        wait_for(self.qnt_answers, "a QNT session after a silent peer", SERVED_AGAIN_WITHIN)

    def test_silent_modbus_connections_filling_the_table_give_way(self):
        held = hold_connections(502, 34)
        self.addCleanup(lambda: [s.close() for s in held])
        wait_for(self.modbus_answers, "a Modbus answer while silent connections fill the table",
                 SERVED_AGAIN_WITHIN)
        flood_and_close(502)
        wait_for(self.modbus_answers, "a Modbus answer after the flood", 5.0)

    def test_half_sent_modbus_frames_are_dropped_in_seconds(self):
        held = hold_connections(502, 40, b"\x00\x01\x00")
        self.addCleanup(lambda: [s.close() for s in held])
        wait_for(self.modbus_answers, "a Modbus answer after 40 half-sent frames", SERVED_AGAIN_WITHIN)


class EthernetTerminalSlowPeersTest(SharedEmulator, unittest.TestCase):
    """A server terminal takes at most 8 connections, one per accept cycle of about a second."""

    MODBUS_ASCII = 3
    REQUEST = b":010300000002FA\r\n"
    REPLY = b":01030400000000f8\r\n"

    def call(self, client, payload):
        status, _, replies = status_and_payload(client.request(payload))
        self.assertEqual(status, 0, payload)
        return replies

    def start_modbus_ascii_server(self):
        t = greeted_client(self)
        tid = struct.unpack(">h", self.call(t, b"EA" + struct.pack(">H", NEW_ID))[0][:2])[0]
        self.call(t, tagged(u32_record(TAG_DRIVER, tid, self.MODBUS_ASCII)))
        self.call(t, b"Es" + struct.pack(">HB", tid, 1))
        self.addCleanup(lambda: greeted_client(self).request(b"Es" + struct.pack(">HB", tid, 0)))
        return 50000 + tid

    def held_session(self, port):
        """A connection the terminal accepted and keeps: those left in the backlog of a listener
        that closed after its one accept are reset and tried again."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            s = connect_retry(port)
            if not closed_by_peer(s, 1.5):
                return s
            s.close()
        self.fail("no session accepted")

    def served(self, port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                # The driver drops what came before it started: ask until it answers or hangs up.
                for _ in range(10):
                    s.sendall(self.REQUEST)
                    try:
                        got = recv_exact(s, len(self.REPLY), timeout=1.0)
                    except socket.timeout:
                        continue
                    return got == self.REPLY
        except OSError:
            pass
        return False

    def test_silent_and_half_sent_sessions_filling_the_slots_give_way(self):
        port = self.start_modbus_ascii_server()
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for i in range(8):
            s = self.held_session(port)
            held.append(s)
            if i % 2:
                s.sendall(self.REQUEST[:7])
        # Every slot is taken and the first, silent one has been idle for well over the limit.
        self.assertTrue(wait_for(lambda: self.served(port), "a client while idle peers hold every slot",
                                 SERVED_AGAIN_WITHIN))
        self.assertTrue(closed_by_peer(held[0], SERVED_AGAIN_WITHIN))


if __name__ == "__main__":
    unittest.main()
