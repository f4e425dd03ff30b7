"""MBTransfer against a pymodbus TCP server: every function moves the right registers and coils
between the camera's Modbus image and the server (checked on both sides), a count beyond the
client's limit answers its code without sending, and a server that never answers gives the
client's failure code within the script's time-out."""
import os
import socket
import sys
import time
import unittest

from scripts import Script

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from modbus_peer import ModbusPeer  # noqa: E402

BODY = """
    static void n(int v) { ZOR.Test.out(ZOR.System.toString(v)); }
    public static void main(String[] args) {
        ZOR.MBTransfer m = new ZOR.MBTransfer();
        n(m.Close());
        n(m.Connect("10.0.0.300"));
        n(m.Connect("127.0.0.1"));
        n(m.Connect("127.0.0.1"));
        for (int i = 0; i < 5; i++) {
            ZOR.System.MB_WriteShort(100 + i, (short) (1000 + 11 * i));
        }
        n(m.Write(100, 20, 5, 500));
        n(m.Write(100, 20, 121, 500));
        ZOR.System.MB_WriteShort(110, (short) -2);
        n(m.WriteRegister(110, 30, 0));
        n(m.WriteCoil(7, 1, 0));
        n(m.WriteCoil(8, 0, 0));
        n(m.WriteCoil(9, -5, 0));
        n(m.Read(200, 40, 3, 500));
        n(ZOR.System.MB_ReadShort(200));
        n(ZOR.System.MB_ReadShort(201));
        n(ZOR.System.MB_ReadShort(202));
        n(m.ReadInputRegs(210, 50, 2, 0));
        n(ZOR.System.MB_ReadShort(210));
        n(ZOR.System.MB_ReadShort(211));
        n(m.ReadCoils(16 * 220, 0, 16, 0));
        n(ZOR.System.MB_ReadShort(220));
        n(m.ReadInputDiscretes(16 * 230, 3, 12, 0));
        n(ZOR.System.MB_ReadShort(230));
        n(m.Close());
        n(m.Close());
        n(m.Write(100, 20, 5, 0) < 0 ? 1 : 0);
    }
"""

SILENT = """
    public static void main(String[] args) {
        ZOR.MBTransfer m = new ZOR.MBTransfer();
        ZOR.Test.out(ZOR.System.toString(m.Connect("127.0.0.1")));
        int start = ZOR.System.clock();
        ZOR.Test.out(ZOR.System.toString(m.Read(200, 0, 2, 300)));
        int took = ZOR.System.clock() - start;
        ZOR.Test.out(took >= 250 && took < 5000 ? "bounded" : ZOR.System.toString(took));
    }
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bits_to_register(bits):
    """Coils from local coil 16k on: bit n%8 of byte n/8, the register most significant byte first."""
    data = [0, 0]
    for i, b in enumerate(bits):
        if b:
            data[i // 8] |= 1 << (i % 8)
    value = (data[0] << 8) | data[1]
    return value - 65536 if value >= 32768 else value


class MBTransferTest(unittest.TestCase):
    def test_functions_move_registers_and_coils(self):
        port = free_port()
        peer = ModbusPeer(port=port, size=200)
        peer.start()
        self.addCleanup(peer.stop)
        peer.hr.setValues(40, [7, 0x8001, 9])
        peer.ir.setValues(50, [1234, 4321])
        coils = [1, 0, 1, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1]
        peer.co.setValues(0, coils)
        peer.co.setValues(8, [1])  # switched off by the script
        peer.co.setValues(9, [1])
        inputs = [0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 0]
        peer.di.setValues(0, inputs)
        out, result, _ = Script("MbT", "public class MbT {%s}" % BODY).run_camera(modbus_port=port)
        self.assertEqual(result, 1)
        coils_after = list(coils)
        coils_after[7], coils_after[8], coils_after[9] = 1, 0, 0
        expected = ["-1", "-13", "0", "-11", "0", "-6", "0", "0", "0", "0",
                    "0", "7", str(0x8001 - 65536), "9",
                    "0", "1234", "4321",
                    "0", str(bits_to_register(coils_after)),
                    "0", str(bits_to_register(inputs[3:15])),
                    "0", "-1", "1"]
        self.assertEqual(out, expected)
        self.assertEqual(peer.hr.getValues(20, 5), [1000 + 11 * i for i in range(5)])
        self.assertEqual(peer.hr.getValues(30, 1), [0xFFFE])
        self.assertEqual([bool(v) for v in peer.co.getValues(7, 3)], [True, False, False])

    def test_a_server_that_never_answers(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        out, result, _ = Script("MbSilent", "public class MbSilent {%s}" % SILENT).run_camera(
            modbus_port=listener.getsockname()[1])
        self.assertEqual(result, 1)
        self.assertEqual(out, ["0", "-1", "bounded"])


if __name__ == "__main__":
    unittest.main()
