"""The Modbus TCP slave on port 502 as a PLC sees it (pymodbus and raw MBAP
frames), its settings and the register memory over the system terminal, and
a slave that keeps serving after thousands of malformed requests."""
import random
import socket
import struct
import time
import unittest

from pymodbus.client import ModbusTcpClient

from emulator_harness import (FAIL, SequenceHome, Session, SharedEmulator, greeted_client, parse, status,
                              wait_for)

MODBUS_PORT = 502
REGISTERS = 8192


def mbap(tid, unit, pdu, length=None):
    if length is None:
        length = len(pdu) + 1
    return struct.pack(">HHHB", tid, 0, length, unit) + pdu


def recv_exact(s, n):
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        if not chunk:
            return got
        got += chunk
    return got


def read_answer(s):
    """One MBAP answer (header, unit and PDU), or b"" when the slave closed."""
    head = recv_exact(s, 6)
    if len(head) < 6:
        return b""
    length = struct.unpack(">H", head[4:6])[0]
    return head + recv_exact(s, length)


def closed_by_peer(s, timeout=5.0):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def replies(answer):
    """The payloads of the reply messages before the status message."""
    return parse(answer)[0]


class ModbusSlaveTest(SharedEmulator, unittest.TestCase):
    def client(self):
        c = ModbusTcpClient("127.0.0.1", port=MODBUS_PORT, timeout=5)
        deadline = time.monotonic() + 10
        while not c.connect():
            if time.monotonic() > deadline:
                self.fail("the Modbus slave does not accept connections")
            time.sleep(0.1)
        self.addCleanup(c.close)
        return c

    def raw(self):
        s = socket.create_connection(("127.0.0.1", MODBUS_PORT), timeout=5)
        s.settimeout(5)
        self.addCleanup(s.close)
        return s

    def test_registers_written_are_read_back_in_every_view(self):
        c = self.client()
        # Registers 0-7 mirror the output state; with nothing published they read zero.
        r = c.read_holding_registers(0, 12, slave=1)
        self.assertFalse(r.isError(), r)
        self.assertEqual(len(r.registers), 12)

        values = [0x1234, 0xBEEF, 0x0001, 0x8000]
        w = c.write_registers(100, values, slave=1)
        self.assertFalse(w.isError(), w)
        self.assertEqual(c.read_holding_registers(100, 4, slave=1).registers, values)
        self.assertEqual(c.read_input_registers(100, 4, slave=1).registers, values)
        # Coil n is bit n%8 of byte n/8: register 100 is bytes 200 and 201.
        bits = c.read_coils(200 * 8, 16, slave=1).bits[:16]
        expected = [bool(0x12 >> i & 1) for i in range(8)] + [bool(0x34 >> i & 1) for i in range(8)]
        self.assertEqual(bits, expected)

        self.assertFalse(c.write_register(8191, 0x5A5A, slave=1).isError())
        self.assertEqual(c.read_holding_registers(8191, 1, slave=1).registers, [0x5A5A])
        # Coil 2403 is bit 3 of byte 300, the high byte of register 150.
        self.assertFalse(c.write_coil(2403, True, slave=1).isError())
        self.assertEqual(c.read_holding_registers(150, 1, slave=1).registers, [0x0800])

    def test_exception_codes_for_bad_addresses_and_counts(self):
        c = self.client()
        cases = [
            (lambda: c.read_holding_registers(8190, 3, slave=1), 2),
            (lambda: c.read_holding_registers(0, 126, slave=1), 3),
            (lambda: c.read_input_registers(8192, 1, slave=1), 2),
            (lambda: c.write_register(8192, 1, slave=1), 2),
            (lambda: c.write_registers(8191, [1, 2], slave=1), 2),
            (lambda: c.read_coils(0, 2001, slave=1), 3),
            (lambda: c.read_discrete_inputs(0, 2001, slave=1), 3),
        ]
        for call, code in cases:
            r = call()
            self.assertTrue(r.isError(), r)
            self.assertEqual(r.exception_code, code, r)
        # The slave still answers on the same connection.
        self.assertFalse(c.read_holding_registers(0, 1, slave=1).isError())

    def test_raw_frames_echo_ids_and_answer_unknown_functions(self):
        s = self.raw()
        s.sendall(mbap(0x1234, 0x55, struct.pack(">BHH", 3, 8191, 1)))
        a = read_answer(s)
        self.assertEqual(a[:2], b"\x12\x34")
        self.assertEqual(a[6], 0x55)
        self.assertEqual(a[7:9], b"\x03\x02")
        s.sendall(mbap(7, 1, b"\x2b\x0e\x01\x00"))
        self.assertEqual(read_answer(s), mbap(7, 1, b"\xab\x01"))
        s.sendall(mbap(8, 1, b"\x07"))
        self.assertEqual(read_answer(s), mbap(8, 1, b"\x07\x00"))
        # Codes 1 and 2 refuse a count of 0; a register count of 0 passes.
        s.sendall(mbap(9, 1, struct.pack(">BHH", 1, 0, 0)))
        self.assertEqual(read_answer(s), mbap(9, 1, b"\x81\x03"))
        s.sendall(mbap(10, 1, struct.pack(">BHH", 3, 0, 0)))
        self.assertEqual(read_answer(s), mbap(10, 1, b"\x03\x00"))
        # Byte count that disagrees with the register count.
        s.sendall(mbap(11, 1, struct.pack(">BHHB", 16, 10, 2, 3) + b"\x00" * 3))
        self.assertEqual(read_answer(s), mbap(11, 1, b"\x90\x03"))

    def test_broken_framing_closes_the_connection(self):
        for frame in (mbap(1, 1, b"\x03\x00\x00\x00\x01", length=0),
                      mbap(1, 1, b"", length=1),
                      struct.pack(">HHHB", 1, 9, 6, 1) + b"\x03\x00\x00\x00\x01",
                      struct.pack(">HHHB", 1, 0, 300, 1) + b"\x03\x00\x00\x00\x01"):
            s = self.raw()
            s.sendall(frame)
            self.assertTrue(closed_by_peer(s), frame)

    def test_slave_survives_a_malformed_frame_loop(self):
        rng = random.Random(502)
        s = self.raw()
        for i in range(3000):
            kind = i % 10
            if kind < 7:
                # Well framed but nonsense: random code and data, one answer each.
                pdu = bytes([rng.randrange(256)]) + rng.randbytes(rng.randrange(0, 12))
                s.sendall(mbap(i & 0xFFFF, rng.randrange(256), pdu))
                a = read_answer(s)
                self.assertGreaterEqual(len(a), 8, (i, pdu))
                self.assertEqual(a[:2], struct.pack(">H", i & 0xFFFF))
            else:
                # Broken framing on a connection of its own: random header,
                # a length that disagrees with the bytes sent, then gone.
                t = socket.create_connection(("127.0.0.1", MODBUS_PORT), timeout=5)
                head = struct.pack(">HHH", rng.randrange(65536), rng.choice((0, 1, 0xFFFF)),
                                   rng.choice((0, 1, 2, 255, 256, 0xFFFF, rng.randrange(65536))))
                t.sendall(head + rng.randbytes(rng.randrange(0, 8)))
                t.close()
        c = self.client()
        w = c.write_registers(4000, [1, 2, 3], slave=1)
        self.assertFalse(w.isError(), w)
        self.assertEqual(c.read_holding_registers(4000, 3, slave=1).registers, [1, 2, 3])

    def test_slave_settings_and_modbus_drivers_on_the_terminal(self):
        t = greeted_client(self)
        answer = t.request(b"TmG")
        self.assertTrue(answer.endswith(status(0) + b"?"), answer)
        self.assertEqual(replies(answer), [struct.pack(">I", 1)])
        # The master's group without a sub-letter, and 'G', which belongs to Modbus, answer 1.
        self.assertTrue(t.request(b"TM").endswith(status(1) + b"!"))
        self.assertTrue(t.request(b"G").endswith(status(1) + b"!"))

        listing = replies(t.request(b"TQ\r"))
        self.assertIn(b"\x00\x03ModBus Driver", listing)
        self.assertIn(b"\x00\x04ModBus RTU Driver", listing)

    def test_register_memory_over_the_terminal(self):
        t = greeted_client(self)
        answer = t.request(b"RQ")
        self.assertTrue(answer.endswith(status(0) + b"?"), answer)
        self.assertEqual(replies(answer), [struct.pack(">ii", 0x4000, 0x4000)])

        self.assertTrue(t.request(b"Rs" + struct.pack(">H", 64) + b" I" + struct.pack(">I", 0xCAFEF00D))
                        .endswith(status(0) + b"?"))
        answer = t.request(b"Rq" + struct.pack(">H", 64) + b"I")
        self.assertEqual(replies(answer), [struct.pack(">I", 0xCAFEF00D)])
        answer = t.request(b"Rq" + struct.pack(">H", 64) + b"k" + struct.pack(">H", 5))
        self.assertEqual(replies(answer), [b"\xca\xfe\xf0\x0d\x00"])
        t.request(b"Rs" + struct.pack(">H", 80) + b"sline 7\r")
        self.assertEqual(replies(t.request(b"Rq" + struct.pack(">H", 80) + b"s")), [b"line 7"])

        # The output mirror is read-only and addresses end with the space.
        self.assertTrue(t.request(b"Rs" + struct.pack(">H", 4) + b"S\x00\x01").endswith(status(1) + b"!"))
        self.assertTrue(t.request(b"Rq" + struct.pack(">H", 0x4000) + b"B").endswith(status(1) + b"!"))
        self.assertTrue(t.request(b"Rq" + struct.pack(">H", 64) + b"x").endswith(status(1) + b"!"))
        # An unsaved size outside the limits is refused.
        self.assertTrue(t.request(b"RN" + struct.pack(">i", 0x1000)).endswith(status(1) + b"!"))


def result_token(name, address, source, result_id):
    """A serialised 32-bit result token: kind 30, type 3, option 1, spare 0, count 1, then the
    reference (source, result id, second id -1, element 0, output -1)."""
    return (bytes([30]) + b'"' + name + b'"' + bytes([3, 1]) + struct.pack(">hhh", address, 0, 1)
            + struct.pack(">hhhhh", source, result_id, -1, 0, -1))


class ModbusInspectionTest(SharedEmulator, unittest.TestCase):
    """A PLC triggers inspections through the remote input word and reads the results that the
    register lists write after every inspection."""

    home_type = SequenceHome

    def test_register_writes_trigger_and_registers_show_results(self):
        s = Session(self)
        s.call(b"Yp-")
        # The global Modbus list: the inspected product's fail count (product value 201) at
        # registers 20-21, the system's total inspections (system value 25) at 22-23 and the
        # Modbus slave's state (system value 20) at 24-25.
        for token in (result_token(b"Fails", 20, -1, 201), result_token(b"Total", 22, -2, 25),
                      result_token(b"Slave", 24, -2, 20)):
            s.call(b"Pg" + struct.pack(">hb", -1, 1) + b"A" + token)
        handle = s.add_product(b"Plc")
        s.call(b"Y+\r")

        c = ModbusTcpClient("127.0.0.1", port=MODBUS_PORT, timeout=5)
        wait_for(c.connect, "the Modbus slave")
        self.addCleanup(c.close)

        def registers(first, n):
            r = c.read_holding_registers(first, n, slave=1)
            self.assertFalse(r.isError(), r)
            return r.registers

        # Register 7: the selected product's id.
        wait_for(lambda: registers(7, 1) == [handle], "the product id in register 7")

        def modbus_trigger():
            # Bit 0 of register 11 rising triggers.
            self.assertFalse(c.write_register(11, 1, slave=1).isError())
            self.assertFalse(c.write_register(11, 0, slave=1).isError())

        def command_word_trigger():
            # The same bit of the register memory's command word (bytes 20-23).
            for value in (1, 0):
                answer = s.c.request(b"Rs" + struct.pack(">H", 20) + b"I" + struct.pack(">I", value))
                self.assertTrue(answer.endswith(status(0) + b"?"), answer)

        for n, trigger in enumerate((modbus_trigger, modbus_trigger, command_word_trigger), start=1):
            trigger()
            # The list writes its registers one after the other, so a read may fall between
            # two of them: wait for the whole list of this inspection.
            wait_for(lambda: registers(20, 6) == [0, n, 0, n, 0, 1], "inspection %d in the registers" % n)
            self.assertEqual(s.counts(handle), (0, n, FAIL))


if __name__ == "__main__":
    unittest.main()
