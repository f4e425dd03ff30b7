"""A background script in the running emulator that reaches other devices: it writes a register
range to a pymodbus server and reads another back, calibrates a transform from point pairs of a known
camera and maps pixels through it, names it, and reports everything over a TCP socket to the test.
The transform is saved with the application save and is there, named and calibrated, after a restart."""
import socket
import struct
import unittest

import numpy as np

from emulator_harness import Session, single_image_home, wait_for
from modbus_peer import ModbusPeer
import test_background_scripts
from test_image_calibration import H, W, parse_full_record, pixel_to_world, record_pixel_to_world, world_to_pixel
from test_script_tool import compile_source

REPORT_PORT = 5077
GRID = [(i * 10.0, j * 10.0) for j in range(-3, 4) for i in range(-3, 4)]
PROBES = [(100.0, 90.0), (320.0, 240.0), (540.0, 400.0)]

SOURCE = """
import ZOR.MBTransfer;
import ZOR.Socket;
import ZOR.Transform;

public class NetOps {
    static String add(String text, int v) {
        return ZOR.System.concat(ZOR.System.concat(text, ZOR.System.toString(v)), " ");
    }

    static String addF(String text, float v) {
        return ZOR.System.concat(ZOR.System.concat(text, ZOR.System.toString((double) v)), " ");
    }

    public static void main(String[] args) {
        String out = "";
        MBTransfer m = new MBTransfer();
        out = add(out, m.Connect("127.0.0.1"));
        for (int i = 0; i < 4; i++) {
            ZOR.System.MB_WriteShort(100 + i, (short) (500 + 7 * i));
        }
        out = add(out, m.Write(100, 10, 4, 1000));
        out = add(out, m.Read(200, 20, 3, 1000));
        for (int i = 0; i < 3; i++) {
            out = add(out, ZOR.System.MB_ReadShort(200 + i));
        }
        out = add(out, m.Close());

        Transform t = ZOR.System.GetTransformByIndex(0);
        t.SetName("ScriptCal");
        t.SetUnits(2);
        t.SetTransformLevel(3);
        out = add(out, t.CalibrateWithSensorData(%(ix)s, %(iy)s, %(wx)s, %(wy)s, %(n)d));
        float[] px = %(px)s;
        float[] py = %(py)s;
        for (int k = 0; k < px.length; k++) {
            float[] w = t.MapImageToWorld(new float[] {px[k], py[k]});
            out = addF(addF(out, w[0]), w[1]);
        }

        Socket s = new Socket();
        out = add(out, s.Connect("127.0.0.1", %(port)d));
        byte[] bytes = out.getBytes();
        s.Send(bytes);
        s.Close();
    }
}
"""


BLOCKED = """
public class Blocked {
    public static void main(String[] args) {
        ZOR.Socket s = new ZOR.Socket();
        s.RecvTO = -1;
        ZOR.System.RegisterWriteInteger(300, s.Connect("127.0.0.1", %d) + 1);
        byte[] b = new byte[4];
        int n = s.Recv(b);
        ZOR.System.RegisterWriteInteger(304, 1000 + n);
    }
}
"""


def floats(values):
    return "new float[] {%s}" % ", ".join("%.9gf" % v for v in values)


class NetworkScriptTest(unittest.TestCase):
    def setUp(self):
        self.env, self.work = single_image_home(self, "morvantis-netops-", np.full((H, W), 128, np.uint8))

    def compile(self):
        pixels = [world_to_pixel(X, Y) for X, Y in GRID]
        source = SOURCE % {"ix": floats(p[0] for p in pixels), "iy": floats(p[1] for p in pixels),
                           "wx": floats(g[0] for g in GRID), "wy": floats(g[1] for g in GRID), "n": len(GRID),
                           "px": floats(p[0] for p in PROBES), "py": floats(p[1] for p in PROBES),
                           "port": REPORT_PORT}
        return compile_source(self.work, "NetOps", source)

    def test_modbus_transform_and_socket_report(self):
        program = self.compile()
        peer = ModbusPeer(size=100)
        peer.start()
        self.addCleanup(peer.stop)
        peer.hr.setValues(20, [11, 0xFFFF, 33])
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", REPORT_PORT))
        listener.listen(1)
        listener.settimeout(120)
        self.addCleanup(listener.close)

        self.env.start()
        s = Session(self)
        # The point solver takes the camera of the newest inspected image.
        s.call(b"Yp-")
        handle = s.add_product(b"Net")
        s.call(b"Y+\r")
        s.call(b"YI")
        wait_for(lambda: sum(s.counts(handle)[:2]) >= 1, "an inspection")
        # The count goes up before the inspected image joins the kept images the solver reads.
        wait_for(lambda: len(s.call(b"IQ")) > 1, "an inspected image kept")
        tid = struct.unpack(">h", s.call(b"YU" + struct.pack(">h", 4))[0][:2])[0]
        number = struct.unpack(">i", s.call(b"ZA")[0][:4])[0]
        test_background_scripts.BackgroundScriptsTest.upload(self, s, number, b"NetOps", program)
        s.call(b"ZR" + struct.pack(">i", number) + b"\x01")

        conn, _ = listener.accept()
        conn.settimeout(60)
        data = b""
        while True:
            piece = conn.recv(4096)
            if not piece:
                break
            data += piece
        conn.close()
        fields = data.decode().split()
        self.assertEqual(fields[:7], ["0", "0", "0", "11", "-1", "33", "0"], data)
        self.assertEqual(peer.hr.getValues(10, 4), [500 + 7 * i for i in range(4)])
        self.assertEqual(fields[7], "0", "calibration result")
        mapped = np.array([float(v) for v in fields[8:8 + 2 * len(PROBES)]]).reshape(-1, 2)
        want = np.array([pixel_to_world(np.array([x]), np.array([y])) for x, y in PROBES]).reshape(-1, 2)
        # About 0.28 mm per pixel: 0.05 mm is a fifth of a pixel.
        np.testing.assert_allclose(mapped, want, atol=0.05)
        self.assertEqual(fields[-1], "0")

        # The application save keeps the transform; after a restart it is there, named and calibrated.
        s.call(b"YA")
        s.call(b"YSZS4V")
        s.c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.env.start()
        s = Session(self)
        rec = parse_full_record(s.call(b"YU" + struct.pack(">hh", 7, tid))[0])
        self.assertEqual(rec["id"], tid)
        for (x, y), (wx, wy) in zip(PROBES, want):
            rx, ry = record_pixel_to_world(rec, x, y)
            self.assertAlmostEqual(rx, wx, delta=0.05)
            self.assertAlmostEqual(ry, wy, delta=0.05)
        self.assertIn(b'"ScriptCal"', s.call(b"YU" + struct.pack(">hh", 7, tid))[0])
        s.c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)


    def test_a_stop_request_ends_a_blocked_receive(self):
        program = compile_source(self.work, "Blocked", BLOCKED % (REPORT_PORT + 1))
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", REPORT_PORT + 1))
        listener.listen(1)
        listener.settimeout(120)
        self.addCleanup(listener.close)
        self.env.start()
        s = Session(self)
        number = struct.unpack(">i", s.call(b"ZA")[0][:4])[0]
        test_background_scripts.BackgroundScriptsTest.upload(self, s, number, b"Blocked", program)
        s.call(b"ZR" + struct.pack(">i", number) + b"\x01")
        conn, _ = listener.accept()
        self.addCleanup(conn.close)
        conn.sendall(b"ab")  # half of what the script waits for, without a limit
        register = lambda a: struct.unpack(">i", s.call(b"Rq" + struct.pack(">H", a) + b"k" + struct.pack(">H", 4))[0][:4])[0]
        wait_for(lambda: register(300) == 1, "the script connected")
        listing = lambda: {r[0]: r for r in map(test_background_scripts.parse_listing, s.call(b"ZL"))}
        self.assertEqual(listing()[number][1], 2)
        s.call(b"ZN" + b'"Blocked"' + b"\x00")
        wait_for(lambda: listing()[number][1] == 0, "the run to end", 30)
        self.assertEqual(register(304), 0)  # the run ended in the receive, not after it
        s.c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
