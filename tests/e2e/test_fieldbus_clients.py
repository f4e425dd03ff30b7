"""The camera as a fieldbus peer over real TCP: the Modbus master polling a pymodbus server at its
period and surviving the server's restart, the QNT server on port 7500 triggered by a peer, and the
QNT gateway client exchanging its blocks with a pymodbus gateway at its slot's registers.

The pymodbus server takes port 502, so the camera's own Modbus slave is switched off first."""
import socket
import statistics
import struct
import time
import unittest

from emulator_harness import SequenceHome, SharedEmulator, greeted_client, parse, wait_for
from modbus_peer import ModbusPeer

QNT_PORT = 7500


def quoted(text):
    return b'"' + text + b'"'


def node_record(period, trigger_mode, transactions):
    """The node record of 'T' 'M' 'P' after its id: peer 127.0.0.1, time-outs 500/500/10000."""
    record = struct.pack(">BB", 0, 0) + quoted(b"peer") + bytes([127, 0, 0, 1])
    record += struct.pack(">HHHBBBHHB", 500, 500, 10000, 0, 1, trigger_mode, period, 2, len(transactions))
    for tid, function, remote, local, count in transactions:
        record += struct.pack(">HBHHH", tid, function, remote, local, count) + quoted(b"t%d" % tid)
    return record


def recv_packet(s, timeout=10.0):
    s.settimeout(timeout)
    got = b""
    while len(got) < 64:
        chunk = s.recv(64 - len(got))
        if not chunk:
            raise AssertionError("QNT server closed the connection")
        got += chunk
    return got


def packet(command, product_id=0):
    return bytes([command, 0]) + struct.pack(">H", product_id) + bytes(60)


class FieldbusClientTest(SharedEmulator, unittest.TestCase):
    home_type = SequenceHome

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        t = greeted_client_for_class()
        try:
            assert parse(t.request(b"TmS" + struct.pack(">i", 0)))[1] == 0
        finally:
            t.close()
        cls.peer = ModbusPeer()
        cls.peer.start()  # retries until the camera's listener has let go of the port

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        super().tearDownClass()

    def setUp(self):
        self.t = greeted_client(self)

    def call(self, payload, expect=0):
        replies, status = self.t.call(payload)
        self.assertEqual(status, expect, payload)
        return replies

    def node_states(self):
        return dict((i, (r, s)) for i, r, s in (struct.unpack(">h?B", p[:4]) for p in self.call(b"TMQ")))

    def test_master_polls_at_its_period_moves_both_ways_and_reconnects(self):
        period = 200
        self.call(b"TMA")
        node = max(self.node_states())
        self.peer.hr.setValues(0, [11, 22, 33, 44, 55, 66, 77, 88, 99, 1010])
        # Read the server's 0-9 into image 100-109, write image 100-103 back to the server at 200.
        self.call(b"TMP" + struct.pack(">h", node) + node_record(period, 3, [(1, 3, 0, 100, 10), (2, 16, 200, 100, 4)]))
        self.call(b"TMS" + struct.pack(">hB", node, 1))
        self.addCleanup(lambda: self.t.call(b"TMS" + struct.pack(">hB", node, 0)))
        wait_for(lambda: len(self.peer.hr.read_times(0)) >= 12, "twelve polls of the node")
        times = self.peer.hr.read_times(0)[-10:]
        gaps = [b - a for a, b in zip(times, times[1:])]
        # The thread sleeps until each pass is due: not faster than the period, and on a loaded machine
        # not much slower. The server notes the times on its own thread, so single gaps may jitter; no
        # two passes run back to back.
        self.assertGreaterEqual(statistics.median(gaps), period / 1000 * 0.8, gaps)
        self.assertLess(statistics.median(gaps), period / 1000 * 3, gaps)
        self.assertGreater(min(gaps), period / 1000 * 0.4, gaps)
        # What the server held reached the image and, from there, the server's registers 200-203.
        wait_for(lambda: self.peer.hr.getValues(200, 4) == [11, 22, 33, 44], "image registers written back")
        self.peer.hr.setValues(1, [2345])
        wait_for(lambda: self.peer.hr.getValues(201, 1) == [2345], "a changed value going round")
        self.assertEqual(self.node_states()[node], (True, 2))
        # A running node is not deleted.
        self.call(b"TMD" + struct.pack(">h", node), expect=1)

        self.peer.stop()
        wait_for(lambda: self.node_states()[node][1] == 1, "the node noticing the server gone")
        self.peer.start()
        before = len(self.peer.hr.read_times(0))
        wait_for(lambda: len(self.peer.hr.read_times(0)) > before + 3, "polls after the server came back",
                 timeout=40)
        self.call(b"TMS" + struct.pack(">hB", node, 0))
        self.assertEqual(self.node_states()[node], (False, 0))
        self.call(b"TMD" + struct.pack(">h", node))
        self.assertNotIn(node, self.node_states())

    def test_master_list_commands(self):
        self.call(b"TMA" + struct.pack(">h", 40))
        self.call(b"TMP" + struct.pack(">h", 40) + node_record(1000, 2, [(7, 3, 5, 6, 7)]))
        self.call(b"TMT" + struct.pack(">hh", 40, 7) + struct.pack(">HBHHH", 7, 16, 1, 2, 3) + quoted(b"w"))
        self.call(b"TMT" + struct.pack(">hh", 40, 8) + struct.pack(">HBHHH", 8, 16, 1, 2, 3) + quoted(b"w"),
                  expect=1)
        full = self.call(b"TMQ" + struct.pack(">h", 40))[0]
        self.assertEqual(struct.unpack(">h", full[:2])[0], 40)
        self.assertTrue(full.endswith(struct.pack(">HBHHH", 7, 16, 1, 2, 3) + quoted(b"w")), full)
        self.call(b"TMQ" + struct.pack(">h", 41), expect=1)
        self.call(b"TMF")
        self.call(b"TMD" + struct.pack(">h", 40))
        self.call(b"TMD" + struct.pack(">h", 40), expect=1)

    def test_qnt_peer_triggers_and_reads_results(self):
        handle = struct.unpack(">h", self.call(b"PA" + b"qnt\r")[0][:2])[0]
        self.call(b"PI" + struct.pack(">h", handle))
        with socket.create_connection(("127.0.0.1", QNT_PORT), timeout=10) as s:
            # Level bits off: trigger mode 1, so the rising trigger bit is refused with result 3.
            s.sendall(packet(0x00) + packet(0x01))
            wait_for(lambda: recv_packet(s)[1] == 3, "result 3 in the status packets")
            fails = struct.unpack(">IIb", self.call(b"Pq" + struct.pack(">h", handle))[0][:9])[1]
            # External trigger mode and run mode on, then one rising trigger bit.
            s.sendall(packet(0x70) + packet(0x60) + packet(0x61))

            def inspected():
                p = recv_packet(s)
                return p[2] >= 1 and (p[0] & 0x04)
            wait_for(inspected, "an inspection counted with the fail bit set")
            wait_for(lambda: struct.unpack(">IIb", self.call(b"Pq" + struct.pack(">h", handle))[0][:9])[1]
                     == fails + 1, "one more failed inspection")
            # A second peer is turned away at once; the first keeps its session.
            with socket.create_connection(("127.0.0.1", QNT_PORT), timeout=10) as other:
                other.settimeout(10)
                self.assertEqual(other.recv(64), b"")
            recv_packet(s)
        self.call(b"VG", expect=1)
        self.assertEqual(struct.unpack(">I", self.call(b"Vg")[0][:4])[0], 1)

    def test_qnt_server_counts_as_started_only_once_it_listens(self):
        # Switched off, the listener lets its port go within about a second; another program takes it.
        self.call(b"Vs" + struct.pack(">I", 0))
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)

        def take_port():
            try:
                holder.bind(("0.0.0.0", QNT_PORT))
                return True
            except OSError:
                return False
        wait_for(take_port, "the QNT listener letting its port go")
        holder.listen(1)
        # A port the listener cannot bind fails the start; the setting stays on.
        self.call(b"Vs" + struct.pack(">I", 1), expect=1)
        self.assertEqual(struct.unpack(">I", self.call(b"Vg")[0][:4])[0], 1)
        holder.close()
        self.call(b"Vs" + struct.pack(">I", 0))
        self.call(b"Vs" + struct.pack(">I", 1))
        # Started means listening: a peer connecting the moment the start answered is served.
        with socket.create_connection(("127.0.0.1", QNT_PORT), timeout=10) as s:
            s.sendall(packet(0x00))
            recv_packet(s)

    def test_gateway_client_exchanges_at_its_slot(self):
        self.call(b"vSP" + bytes([127, 0, 0, 1]) + struct.pack(">IB", 250, 0), expect=1)
        self.call(b"vSP" + bytes([127, 0, 0, 1]) + struct.pack(">IB", 250, 3))
        enabled, a, b, c, d, period, slot = struct.unpack(">BBBBBIB", self.call(b"vQ")[0][:10])
        self.assertEqual((a, b, c, d, period, slot), (127, 0, 0, 1, 250, 3))
        self.peer.ir.setValues(32, [0x0000] + [0] * 15)
        self.call(b"vSE\x01")
        self.addCleanup(lambda: self.t.call(b"vSE\x00"))
        wait_for(lambda: any(a == 32 and len(v) == 16 for _, a, v in list(self.peer.hr.writes)),
                 "status blocks written at register 32")
        # The command byte travels in the low byte of the first input register: a rising trigger bit
        # in trigger mode 1 is refused, result 3 in the high byte of the first status register.
        self.peer.ir.setValues(32, [0x0001])
        wait_for(lambda: self.peer.hr.getValues(32, 1)[0] >> 8 == 3, "result 3 through the gateway")

    def test_coupler_is_found_and_its_inputs_trigger(self):
        wago = [0x0000, 0xFFFF, 0x1234, 0xAAAA, 0x5555, 0x7FFF, 0x8000, 0x3FFF, 0x4000]
        self.peer.ir.setValues(8192, wago)
        # Outputs from register 1000, inputs from register 1100, one 8-bit entry each.
        self.peer.hr.setValues(4130, [1000 * 16, 1100 * 16, 8, 8])
        self.peer.hr.setValues(1100, [0])
        record = bytes([0, 127, 0, 0, 1] + [0] * 10) + struct.pack(">BiBHiBH", 0, 8, 0, 100, 8, 1, 100)
        self.call(b"XT" + record)
        present, inputs, outputs, identify = struct.unpack(">BIIB", self.call(b"XD")[0][:10])
        self.assertEqual((present, inputs, outputs, identify), (1, 8, 8, 0))
        self.assertIn(b'"Wago 750"', self.call(b"XD")[0])
        # One constant off: not that coupler, and the next type answers.
        self.peer.ir.setValues(8193, [0xFFFE])
        self.assertIn(b'"Phoenix Contact IL ETH BK"', self.call(b"XD")[0])
        self.peer.ir.setValues(8193, [0xFFFF])
        self.assertIn(b'"Wago 750"', self.call(b"XD")[0])

        # Input channel 0 drives the trigger input.
        self.call(b"XM" + bytes([0, 7, 8, 1, 16, 17, 18, 19]) + bytes([6, 7, 1, 2, 11, 5, 9, 10]))
        handle = struct.unpack(">h", self.call(b"PA" + b"coupler\r")[0][:2])[0]
        self.call(b"PI" + struct.pack(">h", handle))
        self.call(b"Yp-")
        self.call(b"Y+\r")
        fails = struct.unpack(">IIb", self.call(b"Pq" + struct.pack(">h", handle))[0][:9])[1]
        self.call(b"Xs\x01")
        self.addCleanup(lambda: self.t.call(b"Xs\x00"))
        wait_for(lambda: self.peer.hr.getValues(4104, 1) == [0xAA55], "the coupler started")
        wait_for(lambda: self.call(b"Xq")[0][0] == 2, "the transfer exchanging")
        before = len(self.peer.hr.read_times(1100))
        wait_for(lambda: len(self.peer.hr.read_times(1100)) > before + 2, "exchanges with the coupler")
        self.peer.hr.setValues(1100, [1])
        wait_for(lambda: struct.unpack(">IIb", self.call(b"Pq" + struct.pack(">h", handle))[0][:9])[1] == fails + 1,
                 "an inspection triggered by the coupler's input")
        self.peer.hr.setValues(1100, [0])
        # Output channel 0 follows output function 6 (run mode, on): bit 0 of the output word.
        wait_for(lambda: (self.peer.hr.getValues(1000, 1)[0] & 1) == 1, "the run-mode output on the coupler")
        self.call(b"Xs\x00")
        wait_for(lambda: self.call(b"Xq")[0][0] == 0, "the transfer stopped")


def greeted_client_for_class():
    from emulator_harness import TerminalClient
    t = TerminalClient()
    assert t.greeted()
    return t


if __name__ == "__main__":
    unittest.main()
