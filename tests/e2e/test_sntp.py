"""The camera's SNTP client on UDP port 123. The emulator runs in a network namespace of its own,
joined to the test's by a veth pair, so that its multicast and broadcast requests really leave it:
chrony (started here with -x, never touching the host clock) synchronises it when its address is
set with 't' 'N' 'A'; without an address a Python peer sees the requests on 224.0.1.1 and on the
broadcast address, and answers that carry no trusted time leave the camera unsynchronised."""
import os
import socket
import stat
import struct
import subprocess
import tempfile
import time
import unittest

import emulator_harness
from emulator_harness import EmulatorHome, TerminalClient, wait_for
from service_status import service_status

NTP_EPOCH = 2208988800
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)

# Started in place of the program: a namespace of its own, one end of a veth pair inside it, the
# other end handed to the test's namespace, routes for multicast and broadcast through the pair.
WRAPPER = """#!/bin/sh
exec unshare -n sh -c '
ip link set lo up &&
ip link add {inner} type veth peer name {outer} netns {test_pid} &&
ip addr add {camera}/24 dev {inner} &&
ip link set {inner} up &&
ip route add 224.0.0.0/4 dev {inner} &&
ip route add default dev {inner} &&
exec "$0" "$@"' {program} "$@"
"""


def ip(*args):
    subprocess.run(["ip", *args], check=True, timeout=30)


class CameraInItsOwnNetwork:
    """The emulator at camera (x.x.x.2) and the test at peer (x.x.x.1) on a veth pair."""

    def __init__(self, subnet):
        self.camera = "10.9.%d.2" % subnet
        self.peer = "10.9.%d.1" % subnet
        self.outer = "sntpa%d" % subnet
        self.env = EmulatorHome()
        wrapper = os.path.join(self.env.home, "start-in-namespace.sh")
        with open(wrapper, "w") as out:
            out.write(WRAPPER.format(inner="sntpb%d" % subnet, outer=self.outer, test_pid=os.getpid(),
                                     camera=self.camera, program=os.path.abspath(emulator_harness.PROGRAM)))
        os.chmod(wrapper, stat.S_IRWXU)
        self.wrapper = wrapper

    def start(self):
        real = emulator_harness.PROGRAM
        emulator_harness.PROGRAM = self.wrapper
        try:
            self.env.start()
        finally:
            emulator_harness.PROGRAM = real
        ip("addr", "add", self.peer + "/24", "dev", self.outer)
        ip("link", "set", self.outer, "up")
        # The terminal client of the harness speaks to 127.0.0.1; here the camera has its own address.
        client = TerminalClient.__new__(TerminalClient)
        client.sock = wait_for(self._connect, "the camera's terminal", 20.0)
        assert client.greeted()
        return client

    def _connect(self):
        try:
            s = socket.create_connection((self.camera, emulator_harness.PORT), timeout=5)
            s.settimeout(5)
            return s
        except OSError:
            return None

    def stop(self):
        try:
            code, err = self.env.stop()
            assert code == 0, err
            assert "Sanitizer" not in err and "runtime error" not in err, err
        finally:
            self.env.remove()


def address_word(text):
    return struct.unpack(">I", socket.inet_aton(text))[0]


def sntp_state(client):
    """(enabled, server address, running, synchronised) as 't' 'N' 'Q' reports them."""
    replies, st = client.call(b"tNQ")
    assert st == 0 and len(replies) == 1, (replies, st)
    r = replies[0]
    running = r[6]
    return r[0], struct.unpack(">I", r[2:6])[0], running, (r[7] if running else 0)


def server_message(mode, stratum, seconds):
    m = bytearray(48)
    m[0] = (4 << 3) | mode
    m[1] = stratum
    struct.pack_into(">II", m, 40, seconds, 0x40000000 if seconds else 0)
    return bytes(m)


class SynchronisesWithChrony(unittest.TestCase):
    def setUp(self):
        self.net = CameraInItsOwnNetwork(1)
        self.client = self.net.start()
        self.addCleanup(self.net.stop)
        self.addCleanup(self.client.close)
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        conf = os.path.join(self.dir.name, "chrony.conf")
        with open(conf, "w") as out:
            out.write("local stratum 8\nallow\ncmdport 0\nbindcmdaddress /\npidfile %s/chronyd.pid\n"
                      % self.dir.name)
        self.chrony = subprocess.Popen(["chronyd", "-x", "-d", "-u", "root", "-f", conf],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.chrony.communicate)
        self.addCleanup(self.chrony.terminate)

        def chrony_answers():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(0.5)
                s.sendto(bytes([35]) + bytes(47), (self.net.peer, 123))
                try:
                    return len(s.recv(100)) >= 48
                except OSError:
                    return False
        wait_for(chrony_answers, "chrony to answer", 20.0)

    def test_the_camera_takes_chronys_time(self):
        c = self.client
        self.assertEqual(c.call(b"tNA" + struct.pack(">I", address_word(self.net.peer)))[1], 0)
        self.assertEqual(c.call(b"tNE")[1], 0)
        wait_for(lambda: sntp_state(c)[3] == 1, "synchronised with chrony", 30.0)
        self.assertEqual(sntp_state(c), (1, address_word(self.net.peer), 1, 1))
        # The camera's clock is the host's, which chrony serves too.
        (camera,), st = c.call(b"tGT")
        self.assertEqual(st, 0)
        self.assertLessEqual(abs(struct.unpack(">I", camera)[0] - time.time()), 2)


class FindsATimeServerWithoutAnAddress(unittest.TestCase):
    def setUp(self):
        self.net = CameraInItsOwnNetwork(2)
        self.client = self.net.start()
        self.addCleanup(self.net.stop)
        self.addCleanup(self.client.close)
        s = self.peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("", 123))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton("224.0.1.1") + socket.inet_aton(self.net.peer))
        s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        s.settimeout(40)

    def requests(self, count):
        """(destination, sender, bytes) of the next datagrams from the camera."""
        got = []
        while len(got) < count:
            data, ancillary, _, sender = self.peer.recvmsg(100, 256)
            destination = None
            for level, kind, value in ancillary:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    destination = socket.inet_ntoa(value[8:12])
            if sender[0] == self.net.camera:
                got.append((destination, sender, data))
        return got

    def test_requests_go_to_the_group_and_broadcast_and_only_trusted_time_is_taken(self):
        c = self.client
        self.assertEqual(c.call(b"tNE")[1], 0)
        first = self.requests(2)
        self.assertEqual([d for d, _, _ in first], ["224.0.1.1", "255.255.255.255"])
        for _, sender, data in first:
            self.assertEqual(sender, (self.net.camera, 123))
            self.assertEqual(data, bytes([35]) + bytes(47))
        camera = first[0][1]
        now = int(time.time()) + NTP_EPOCH
        # Answers without trusted time: short, zero time, stratum 0 and 16, a client's request.
        for bad in (server_message(4, 2, now)[:47], server_message(4, 2, 0), server_message(4, 0, now),
                    server_message(5, 16, now), server_message(3, 2, now)):
            self.peer.sendto(bad, camera)
        # The next round of requests (16 s on) comes after all of them were judged.
        again = self.requests(2)
        self.assertEqual([d for d, _, _ in again], ["224.0.1.1", "255.255.255.255"])
        self.assertEqual(sntp_state(c), (1, 0, 1, 0))
        self.peer.sendto(server_message(4, 3, now), camera)
        wait_for(lambda: sntp_state(c)[3] == 1, "synchronised by the peer", 30.0)
        self.assertEqual(service_status(self, 3, connect=self.net._connect), b"\x01\x01")


if __name__ == "__main__":
    unittest.main()
