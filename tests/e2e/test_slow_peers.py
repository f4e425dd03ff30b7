"""Peers that connect and then send nothing, or half a frame, or open connections by the thousand,
must not keep a real client out for longer than the listener's frame time-out: EtherNet/IP (44818),
the system terminal (3246) and its data link (3247), Modbus (502) and the QNT server (7500)."""
import resource
import socket
import struct
import time
import unittest

from emulator_harness import wait_for
from test_ethernet_ip import ENIP_PORT, EnabledHome, encap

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


def hold_connections(port, count, first_bytes=b""):
    """count connections to port that each send first_bytes and then nothing."""
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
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


class EtherNetIpSlowPeersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = EnabledHome()
        try:
            cls.env.start()
        except BaseException:
            cls.env.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            code, err = cls.env.stop()
            assert code == 0, err
            assert "AddressSanitizer" not in err and "runtime error" not in err, err
        finally:
            cls.env.remove()

    def test_half_headers_on_every_session_slot_are_closed_in_seconds(self):
        held = hold_connections(ENIP_PORT, 16, encap(0x65, 0, b"\x01\x00\x00\x00")[:10])
        self.addCleanup(lambda: [s.close() for s in held])
        started = time.monotonic()
        handle = wait_for(register, "a session after the half-sent headers", SERVED_AGAIN_WITHIN)
        self.assertNotEqual(handle, 0)
        self.assertLess(time.monotonic() - started, SERVED_AGAIN_WITHIN)
        for s in held:
            self.assertTrue(closed_by_peer(s, 5.0))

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


if __name__ == "__main__":
    unittest.main()
