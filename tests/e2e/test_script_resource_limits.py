"""Background scripts stay within the camera's resources: an array of millions of empty rows is refused as
out of memory (every array object counts against the array budget, not only its elements), and a script
that opens thousands of sockets keeps only its share of descriptors, the rest failing as sockets the
system could not make, while the web server keeps answering."""
import os
import shutil
import socket
import struct
import tempfile
import threading
import unittest

from emulator_harness import EmulatorHome, Session, port_open, wait_for
import test_background_scripts
from test_script_tool import compile_source

NO_MEMORY = -25
# Descriptors one script may hold open.
SOCKETS_PER_SCRIPT = 32
PEER_PORT = 9999

ZERO_ARRAYS = """
public class ZeroArrays {
    public static void main(String[] args) {
        int[][] a = new int[8000000][0];
        ZOR.System.RegisterWriteInteger(300, a.length);
        while (true) {
            ZOR.System.sleep(100);
        }
    }
}
"""

SOCKETS = """
import ZOR.Socket;

public class Sockets {
    public static void main(String[] args) {
        Socket[] keep = new Socket[3000];
        int ok = 0;
        int refused = 0;
        for (int i = 0; i < keep.length; i++) {
            keep[i] = new Socket();
            int r = keep[i].Connect("127.0.0.1", %d);
            if (r == 0) {
                ok = ok + 1;
            } else if (r == -11) {
                refused = refused + 1;
            }
        }
        ZOR.System.RegisterWriteInteger(304, refused);
        ZOR.System.RegisterWriteInteger(300, 1000000 + ok);
        while (true) {
            ZOR.System.sleep(100);
        }
    }
}
""" % PEER_PORT


class ScriptResourceLimitsTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="morvantis-limits-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.env = EmulatorHome(prefix="morvantis-limits-")
        self.addCleanup(self.env.remove)
        self.env.start()
        self.s = Session(self)

    def run_script(self, name, source):
        number = struct.unpack(">i", self.s.call(b"ZA")[0][:4])[0]
        test_background_scripts.BackgroundScriptsTest.upload(self, self.s, number, name.encode(),
                                                             compile_source(self.work, name, source))
        self.s.call(b"ZR" + struct.pack(">i", number) + b"\x01")
        return number

    def state(self, number):
        return {r[0]: r for r in map(test_background_scripts.parse_listing, self.s.call(b"ZL"))}[number][1]

    def register(self, offset):
        return struct.unpack(">i", self.s.call(b"Rq" + struct.pack(">H", offset) + b"k" + struct.pack(">H", 4))[0][:4])[0]

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.env.emulator.proc.pid))

    def stop_cleanly(self):
        self.s.c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)

    def test_empty_rows_count_against_the_array_budget(self):
        number = self.run_script("ZeroArrays", ZERO_ARRAYS)
        wait_for(lambda: self.state(number) != 2, "the run to end", 120)
        self.assertEqual(self.state(number), NO_MEMORY)
        self.assertEqual(self.register(300), 0)
        self.stop_cleanly()

    def test_a_script_keeps_only_its_share_of_sockets(self):
        peer = socket.socket()
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        peer.bind(("127.0.0.1", PEER_PORT))
        peer.listen(4096)
        self.addCleanup(peer.close)
        kept = []
        self.addCleanup(lambda: [c.close() for c in kept])

        def accept():
            try:
                while True:
                    kept.append(peer.accept()[0])
            except OSError:
                pass
        threading.Thread(target=accept, daemon=True).start()

        self.s.call(b"WSS" + struct.pack(">i", 1) + b"\x01")
        wait_for(lambda: port_open(80), "the web server")
        before = self.descriptors()
        self.run_script("Sockets", SOCKETS)
        wait_for(lambda: self.register(300) > 0, "the script's connections", 240)
        self.assertEqual(self.register(300) - 1000000, SOCKETS_PER_SCRIPT)
        self.assertEqual(self.register(304), 3000 - SOCKETS_PER_SCRIPT)
        self.assertLess(self.descriptors() - before, 2 * SOCKETS_PER_SCRIPT)
        # The web server still takes connections and answers.
        for _ in range(20):
            with socket.create_connection(("127.0.0.1", 80), timeout=30) as c:
                c.settimeout(30)
                c.sendall(b"GET / HTTP/1.0\r\n\r\n")
                self.assertTrue(c.recv(64).startswith(b"HTTP/1."))
        self.stop_cleanly()


if __name__ == "__main__":
    unittest.main()
