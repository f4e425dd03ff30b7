"""The EtherNet/IP adapter as scanners and tools see it: off until switched on with 'Y' 'e' and a
restart; nmap's enip-info script over UDP and TCP reads the identity; a scanner written here
registers a session, reads attributes, opens a class 1 connection and exchanges cyclic I/O (its
output data triggers inspections, the camera's output state comes back as input data at once when
it changes) and a class 3 connection, and moves data blocks; tshark's dissectors decode every packet
of that session without a malformed mark."""
import os
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from emulator_harness import FAIL, SequenceHome, Session, SharedEmulator, wait_for
from pymodbus.client import ModbusTcpClient

ENIP_PORT = 44818
IO_PORT = 2222
MODBUS_PORT = 502
INPUT_ASSEMBLY, OUTPUT_ASSEMBLY, CONFIG_ASSEMBLY = 100, 150, 151


def block_instance(n):
    return 110 + n


def encap(command, handle, data=b"", context=b"scanner!"):
    return struct.pack("<HHII8sI", command, len(data), handle, 0, context, 0) + data


def epath(cls, instance, attribute=None):
    path = bytes([0x20, cls, 0x24, instance])
    if attribute is not None:
        path += bytes([0x30, attribute])
    return path


def cip(service, path, data=b""):
    return bytes([service, len(path) // 2]) + path + data


def cpf(*items):
    return struct.pack("<H", len(items)) + b"".join(struct.pack("<HH", t, len(d)) + d for t, d in items)


def parse_cpf(data):
    count = struct.unpack_from("<H", data)[0]
    items, i = [], 2
    for _ in range(count):
        t, n = struct.unpack_from("<HH", data, i)
        items.append((t, data[i + 4:i + 4 + n]))
        i += 4 + n
    assert i == len(data), data
    return items


def cip_reply(reply):
    """(general status, extended status words, data) of a CIP reply."""
    status, extra = reply[2], reply[3]
    ext = list(struct.unpack_from("<%dH" % extra, reply, 4))
    return status, ext, reply[4 + 2 * extra:]


class Scanner:
    """An EtherNet/IP originator: one TCP session, and a UDP socket for class 1 I/O."""

    def __init__(self, test):
        self.test = test
        self.tcp = socket.create_connection(("127.0.0.1", ENIP_PORT), timeout=10)
        test.addCleanup(self.tcp.close)
        self.io = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.io.bind(("127.0.0.1", 0))
        self.io.settimeout(10)
        test.addCleanup(self.io.close)
        self.handle = 0
        command, handle, status, data = self.exchange(0x65, b"\x01\x00\x00\x00")
        test.assertEqual((command, status, data), (0x65, 0, b"\x01\x00\x00\x00"))
        test.assertNotEqual(handle, 0)
        self.handle = handle
        self.serial = 0x100
        self.o2t_sequence = 0
        self.cip_sequence = 0

    def recv_exact(self, n):
        got = b""
        while len(got) < n:
            chunk = self.tcp.recv(n - len(got))
            if not chunk:
                raise AssertionError("session closed")
            got += chunk
        return got

    def exchange(self, command, data=b""):
        self.tcp.sendall(encap(command, self.handle, data))
        head = self.recv_exact(24)
        command, length, handle, status = struct.unpack_from("<HHII", head)
        self.test.assertEqual(head[12:20], b"scanner!")
        return command, handle, status, self.recv_exact(length)

    def request(self, request):
        """An unconnected CIP request through SendRRData: (status, extended, data)."""
        command, _, status, data = self.exchange(0x6F, struct.pack("<IH", 0, 10) + cpf((0, b""), (0xB2, request)))
        self.test.assertEqual((command, status), (0x6F, 0))
        items = parse_cpf(data[6:])
        self.test.assertEqual([t for t, _ in items], [0, 0xB2])
        self.test.assertEqual(items[1][1][0], request[0] | 0x80)
        return cip_reply(items[1][1])

    def forward_open(self, transport, o2t_size, t2o_size, rpi_us, path, sockaddr=True):
        """(status, extended, O->T id, T->O id) of a Forward_Open for a point-to-point connection."""
        self.serial += 1
        params = lambda size: 0x4000 | size
        data = struct.pack("<BBIIHHIB3xIHIHBB", 10, 5, 0, 0xCAFE0000 | self.serial, self.serial, 0x4242, 0x1234,
                           1, rpi_us, params(o2t_size), rpi_us, params(t2o_size), transport, len(path) // 2) + path
        items = [(0, b""), (0xB2, cip(0x54, epath(6, 1), data))]
        if sockaddr:
            # Where the camera sends T->O data: this scanner's I/O port.
            items.append((0x8001, struct.pack(">HHI8x", 2, self.io.getsockname()[1], 0)))
        command, _, status, reply = self.exchange(0x6F, struct.pack("<IH", 0, 10) + cpf(*items))
        self.test.assertEqual(status, 0)
        general, ext, body = cip_reply(parse_cpf(reply[6:])[1][1])
        if general != 0:
            return general, ext, None, None
        o2t, t2o, serial = struct.unpack_from("<IIH", body)
        self.test.assertEqual(serial, self.serial)
        return general, ext, o2t, t2o

    def open_io(self, rpi_us=20000, transport=0x01):
        path = bytes([0x20, 0x04, 0x24, CONFIG_ASSEMBLY, 0x2C, OUTPUT_ASSEMBLY, 0x2C, INPUT_ASSEMBLY])
        general, ext, o2t, t2o = self.forward_open(transport, 22, 18, rpi_us, path)
        self.test.assertEqual((general, ext), (0, []))
        return o2t, t2o, self.serial

    def forward_close(self, serial):
        data = struct.pack("<BBHHIBB", 10, 5, serial, 0x4242, 0x1234, 0, 0)
        return self.request(cip(0x4E, epath(6, 1), data))[:2]

    def send_output(self, o2t, data, run=True):
        self.o2t_sequence += 1
        self.cip_sequence = (self.cip_sequence + 1) & 0xFFFF
        payload = struct.pack("<HI", self.cip_sequence, 1 if run else 0) + data.ljust(16, b"\0")
        self.io.sendto(cpf((0x8002, struct.pack("<II", o2t, self.o2t_sequence)), (0xB1, payload)),
                       ("127.0.0.1", IO_PORT))

    def receive_input(self, t2o):
        """(arrival time, CIP sequence count, the 16 produced bytes) of the next T->O packet."""
        data, peer = self.io.recvfrom(2048)
        self.test.assertEqual(peer[1], IO_PORT)
        (t, address), (t2, payload) = parse_cpf(data)
        self.test.assertEqual((t, t2, len(address), len(payload)), (0x8002, 0xB1, 8, 18))
        self.test.assertEqual(struct.unpack_from("<I", address)[0], t2o)
        return time.monotonic(), struct.unpack_from("<H", payload)[0], payload[2:]


def output_state_from_modbus():
    """The output-state record as the Modbus slave mirrors it, in produced order (low, high,
    product and counter, last word)."""
    c = ModbusTcpClient("127.0.0.1", port=MODBUS_PORT, timeout=5)
    wait_for(c.connect, "the Modbus slave")
    try:
        r = c.read_holding_registers(0, 8, slave=1)
        assert not r.isError(), r
        v = r.registers
        word = lambda i: v[i] << 16 | v[i + 1]
        return struct.pack("<IIII", word(2), word(0), word(6), word(4))
    finally:
        c.close()


class Capture:
    """dumpcap on the namespace's loopback, into a pcapng file."""

    def __init__(self, test):
        self.path = os.path.join(tempfile.mkdtemp(prefix="morvantis-enip-"), "session.pcapng")
        self.proc = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-w", self.path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)
        wait_for(lambda: os.path.exists(self.path) and os.path.getsize(self.path) > 0, "dumpcap")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            self.proc.communicate(timeout=30)

    def tshark(self, *args):
        return subprocess.run(["tshark", "-r", self.path, *args], capture_output=True, text=True,
                              timeout=120, check=True).stdout


class EtherNetIpSwitchTest(unittest.TestCase):
    def test_off_by_default_and_switched_on_for_the_next_start(self):
        env = SequenceHome()
        self.addCleanup(env.remove)
        env.start()
        s = Session(self)
        self.assertEqual(s.call(b"Ye"), [struct.pack(">I", 0)])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", ENIP_PORT), timeout=5).close()
        s.call(b"Ye" + struct.pack(">I", 1))
        self.assertEqual(s.call(b"Ye"), [struct.pack(">I", 1)])
        # Takes effect at the next start.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", ENIP_PORT), timeout=5).close()
        s.c.close()
        code, err = env.stop()
        self.assertEqual(code, 0, err)
        env.start()
        s = Session(self)
        self.assertEqual(s.call(b"Ye"), [struct.pack(">I", 1)])
        socket.create_connection(("127.0.0.1", ENIP_PORT), timeout=5).close()
        s.c.close()
        code, err = env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)


class EnabledHome(SequenceHome):
    """A home whose flash already has EtherNet/IP switched on."""

    def start(self):
        e = super().start()
        s = Session(unittest.TestCase())
        if s.call(b"Ye") != [struct.pack(">I", 1)]:
            s.call(b"Ye" + struct.pack(">I", 1))
            s.c.close()
            code, err = self.stop()
            assert code == 0, err
            e = super().start()
        else:
            s.c.close()
        return e


class EtherNetIpTest(SharedEmulator, unittest.TestCase):
    home_type = EnabledHome

    def test_nmap_enip_info_over_udp_and_tcp(self):
        for form in ("-sU", "-sT"):
            out = subprocess.run(["nmap", "-n", "-Pn", form, "-p", str(ENIP_PORT), "--script", "enip-info",
                                  "127.0.0.1"], capture_output=True, text=True, timeout=120).stdout
            for line in ("productName: ZOR Emulator", "productCode: 1\n", "revision: 1.0\n", "status: 0x4070\n",
                         "vendor: Unknown Vendor Number (65523)\n", "deviceIp: 127.0.0.1"):
                self.assertIn(line, out, out)

    def test_scanner_session_decoded_by_tshark(self):
        s = Session(self)
        s.call(b"Yp-")
        handle = s.add_product(b"Scanned")
        s.call(b"Y+\r")
        capture = Capture(self)
        scanner = Scanner(self)

        # Identity and link objects.
        self.assertEqual(scanner.request(cip(0x0E, epath(1, 1, 7))), (0, [], b"\x0cZOR Emulator"))
        self.assertEqual(scanner.request(cip(0x0E, epath(1, 1, 1))), (0, [], struct.pack("<H", 65523)))
        self.assertEqual(scanner.request(cip(0x0E, epath(0xF6, 1, 1))), (0, [], struct.pack("<I", 100)))
        self.assertEqual(scanner.request(cip(0x0E, epath(1, 9, 1)))[0], 0x16)

        # Data blocks: block 4 fills the INT area, which block 5 returns; block 4 cannot be read.
        block = bytes((i * 7) & 0xFF for i in range(256))
        self.assertEqual(scanner.request(cip(0x10, epath(4, block_instance(4), 3), block))[0], 0)
        self.assertEqual(scanner.request(cip(0x0E, epath(4, block_instance(4), 3)))[0], 0x2C)
        self.assertEqual(scanner.request(cip(0x0E, epath(4, block_instance(5), 3))), (0, [], block))
        self.assertEqual(scanner.request(cip(0x10, epath(4, block_instance(4), 3), block + b"x"))[0], 0x15)

        # Class 1: a long interval, so that a packet before it comes from a change.
        o2t, t2o, serial = scanner.open_io(rpi_us=4000000)
        _, _, first = scanner.receive_input(t2o)
        self.assertEqual(struct.unpack_from("<H", first, 8)[0], handle)
        self.assertEqual(first, output_state_from_modbus())
        # A second owner is refused.
        refused = scanner.forward_open(0x01, 22, 18, 20000, bytes([0x20, 4, 0x24, 151, 0x2C, 150, 0x2C, 100]))
        self.assertEqual(refused[:2], (1, [0x0106]))

        # Output data whose first byte goes 0 -> 1 triggers exactly one inspection.
        for value in (0, 0, 1, 1, 1):
            scanner.send_output(o2t, bytes([value]))
        wait_for(lambda: s.counts(handle)[1] >= 1, "the inspection")
        # The inspection changed the output functions: a new packet came at once, long before
        # the interval's next one.
        changed = None
        deadline = time.monotonic() + 3.5
        while changed is None and time.monotonic() < deadline:
            _, _, data = scanner.receive_input(t2o)
            if data != first:
                changed = data
        self.assertIsNotNone(changed, "no produced packet before the next interval")
        # Later packets follow the record until it settles where the Modbus slave shows it too.
        wait_for(lambda: scanner.receive_input(t2o)[2] == output_state_from_modbus(), "the settled record")
        for _ in range(3):
            scanner.send_output(o2t, bytes([1]))
        scanner.send_output(o2t, bytes([0]))
        self.assertEqual(s.counts(handle), (0, 1, FAIL))
        scanner.send_output(o2t, bytes([1]))
        wait_for(lambda: s.counts(handle)[1] >= 2, "the second inspection")
        self.assertEqual(s.counts(handle), (0, 2, FAIL))

        # Class 3: a connected explicit request over SendUnitData.
        general, ext, c3_o2t, c3_t2o = scanner.forward_open(0xA3, 500, 500, 2000000, epath(2, 1), sockaddr=False)
        self.assertEqual((general, ext), (0, []))
        request = cip(0x0E, epath(1, 1, 3))
        command, _, status, data = scanner.exchange(
            0x70, struct.pack("<IH", 0, 0) + cpf((0xA1, struct.pack("<I", c3_o2t)),
                                                 (0xB1, struct.pack("<H", 9) + request)))
        self.assertEqual((command, status), (0x70, 0))
        items = parse_cpf(data[6:])
        self.assertEqual(items[0], (0xA1, struct.pack("<I", c3_t2o)))
        self.assertEqual(items[1][1], struct.pack("<H", 9) + b"\x8e\x00\x00\x00\x01\x00")
        self.assertEqual(scanner.forward_close(scanner.serial), (0, []))
        self.assertEqual(scanner.forward_close(serial), (0, []))
        self.assertEqual(scanner.forward_close(serial), (1, [0x0107]))
        self.assertEqual(scanner.exchange(0x04)[2], 0)
        scanner.tcp.sendall(encap(0x66, scanner.handle))
        wait_for(lambda: scanner.tcp.recv(1) == b"", "the session to end")
        wait_for(lambda: "0x0066" in capture.tshark("-Y", "enip.command == 0x0066", "-T", "fields",
                                                   "-e", "enip.command"), "the capture of the last packet")
        capture.stop()

        # Every packet the camera sent: decoded as ENIP (and CIP), nothing malformed.
        sent = capture.tshark("-Y", "(tcp.srcport == %d && tcp.len > 0) || udp.srcport == %d" % (ENIP_PORT, IO_PORT),
                              "-T", "fields", "-e", "frame.protocols", "-e", "_ws.malformed", "-e", "_ws.expert.severity")
        lines = [line.split("\t") for line in sent.splitlines() if line]
        self.assertGreater(len(lines), 10)
        for fields in lines:
            # Class 1 data of a connection it saw opened is shown as CIP I/O.
            self.assertTrue("enip" in fields[0] or "cipio" in fields[0], fields)
            self.assertEqual(fields[1], "", fields)
        self.assertEqual(capture.tshark("-Y", "_ws.malformed || _ws.expert.severity >= 8388608"), "")
        services = capture.tshark("-Y", "cip && tcp.srcport == %d" % ENIP_PORT, "-T", "fields", "-e", "cip.rr",
                                  "-e", "cip.sc")
        self.assertIn("0x54", services)
        self.assertIn("0x0e", services.lower())
        io = capture.tshark("-Y", "udp.srcport == %d" % IO_PORT, "-T", "fields",
                            "-e", "enip.cpf.sai.connid")
        self.assertIn("0x%08x" % t2o, io)


if __name__ == "__main__":
    unittest.main()
