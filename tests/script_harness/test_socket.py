"""Socket objects of a background script against Python peers: TCP connect, send and receive in
pieces with the time-out slices, a peer that closes, listen and accept with its slices, UDP datagrams,
and the answers for bad addresses and wrong socket kinds."""
import socket
import threading
import time
import unittest

from scripts import Script

BODY = """
    static void n(int v) { ZOR.Test.out(ZOR.System.toString(v)); }
    public static void main(String[] args) {
        int tcp = ZOR.Strings.toInteger(args[0]);
        int udp = ZOR.Strings.toInteger(args[1]);
        int own = ZOR.Strings.toInteger(args[2]);
        ZOR.Socket s = new ZOR.Socket();
        n(s.Connect("localhost", tcp));
        n(s.Connect("255.255.255.255", tcp));
        s.RecvTO = -5;
        n(s.RecvTO);
        s.RecvTO = 1000;
        n(s.Connect("127.0.0.1", tcp));
        n(s.Connect("127.0.0.1", tcp));
        byte[] five = new byte[] {10, 11, 12, 13, 14};
        n(s.Send(five, 3, 10));
        byte[] got = new byte[10];
        int start = ZOR.System.clock();
        n(s.Recv(got));
        int took = ZOR.System.clock() - start;
        ZOR.Test.out(took >= 900 && took < 5000 ? "about a second" : ZOR.System.toString(took));
        n(got[0] + got[1] + got[2] + got[3]);
        n(s.SendTo("127.0.0.1", udp, five, 0, 5));
        n(s.Send(new byte[] {1}));
        start = ZOR.System.clock();
        n(s.Recv(got, 0, 10));
        took = ZOR.System.clock() - start;
        ZOR.Test.out(took < 900 ? "at once" : ZOR.System.toString(took));
        n(s.Close());
        n(s.Close());

        ZOR.Socket d = new ZOR.Socket(1);
        n(d.SendTo("127.0.0.1", udp, five, 1, 3));
        byte[] reply = new byte[8];
        n(d.RecvFrom(reply, 0, 8));
        n(reply[0] + reply[1] + reply[2]);
        d.RecvTO = 100;
        n(d.RecvFrom(reply, 0, 8));
        n(d.Recv(new byte[0]));

        ZOR.Socket l = new ZOR.Socket();
        n(l.Bind(own));
        n(l.Listen());
        l.ConnectTO = 200;
        ZOR.Socket c = new ZOR.Socket();
        start = ZOR.System.clock();
        n(l.Accept(c));
        took = ZOR.System.clock() - start;
        ZOR.Test.out(took >= 190 && took < 3000 ? "slices" : ZOR.System.toString(took));
        n(d.SendTo("127.0.0.1", udp, new byte[] {99}, 0, 1));
        l.ConnectTO = 20000;
        n(l.Accept(c));
        n(c.Recv(got, 0, 3));
        n(got[0] + got[1] + got[2]);
        n(l.Close());
        n(c.Close());
    }
"""


class Peers:
    """A TCP peer that reads 2 bytes, answers 4 and waits, then on the next connection answers 4 and
    closes; a UDP peer that echoes the sum of each datagram's bytes as one byte."""

    def __init__(self, test):
        self.tcp = socket.socket()
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen(2)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.own = probe.getsockname()[1]
        probe.close()
        self.received = []
        self.errors = []
        self.go = threading.Event()
        for target in (self.serve_tcp, self.serve_udp):
            t = threading.Thread(target=target, daemon=True)
            t.start()
        test.addCleanup(self.tcp.close)
        test.addCleanup(self.udp.close)

    def serve_tcp(self):
        try:
            self.tcp.settimeout(30)
            conn, _ = self.tcp.accept()
            conn.settimeout(30)
            data = b""
            while len(data) < 2:
                data += conn.recv(10)
            self.received.append(data)
            conn.sendall(bytes([1, 2, 3, 4]))
            time.sleep(0.3)
            conn.sendall(bytes([5, 6, 7, 8]))  # arrives during the next slices; the receive goes on
            # The script's second receive, after its one byte: 4 bytes, then the peer is gone.
            while len(conn.recv(1)) != 1:
                pass
            conn.sendall(bytes([9, 9, 9, 9]))
            conn.close()
        except Exception as exc:  # reported by the test
            self.errors.append(exc)

    def serve_udp(self):
        try:
            self.udp.settimeout(30)
            for _ in range(3):
                data, peer = self.udp.recvfrom(100)
                self.received.append(data)
                if data == bytes([99]):
                    self.go.set()  # the script's first accept timed out: connect now
                else:
                    self.udp.sendto(bytes([sum(data) & 0x7F, 0, 0]), peer)
        except Exception as exc:
            self.errors.append(exc)


class SocketTest(unittest.TestCase):
    def test_tcp_udp_and_accept(self):
        peers = Peers(self)
        done = threading.Event()

        def connect_to_script():
            # The script tells over UDP that its first accept timed out.
            if not peers.go.wait(60):
                return
            with socket.create_connection(("127.0.0.1", peers.own), timeout=10) as c:
                c.sendall(bytes([20, 21, 22]))
                done.wait(30)

        client = threading.Thread(target=connect_to_script, daemon=True)
        client.start()
        out, result, _ = Script("Sock", "public class Sock {%s}" % BODY).run_camera(
            str(peers.tcp.getsockname()[1]), str(peers.udp.getsockname()[1]), str(peers.own), deadline=60000)
        done.set()
        self.assertEqual(peers.errors, [])
        self.assertEqual(result, 1, out)
        self.assertEqual(out, [
            "-21", "-21", "-1", "0", "-11",
            "2",                   # offset 3 of 5 bytes: 2 sent
            "8", "about a second",  # 4 + 4 bytes trickled in, then a second of nothing
            "10",
            "-11",                 # SendTo on a stream socket
            "1",
            "4", "at once",        # the peer closed after 4 bytes
            "0", "-11",
            "3", "3", "36",        # a datagram of 3 bytes and the peer's answer
            "-14",                 # nothing more within 100 ms
            "-11",                 # an empty buffer
            "0", "0", "-14", "slices", "1",
            "0", "3", "63",
            "-11", "0"])
        self.assertEqual(peers.received[0], bytes([13, 14]))


if __name__ == "__main__":
    unittest.main()
