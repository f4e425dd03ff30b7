"""Silent connections cannot close the SOAP service on port 8080: once all ten workers are taken, a
connection that has sent nothing for a few seconds gives its worker up to the next client, while
clients that keep talking keep theirs (the long receive time-out stays for them). Ten silent
connections used to hold every worker for the whole 10,000 s receive time-out."""
import select
import socket
import struct
import threading
import time
import unittest

from emulator_harness import EmulatorHome, TerminalClient, port_open, wait_for

WORKERS = 10
BODY = (b'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
        b'xmlns:z="urn:morvantis:zor-camera"><s:Body><z:SystemGetStatus/></s:Body></s:Envelope>')
HEAD = b"POST / HTTP/1.1\r\nHost: camera\r\nContent-Type: text/xml\r\nX-Pad: "
REST = b"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(BODY) + BODY


def read_all(s, timeout=60):
    """What the server sends until it closes; b"" when it closed (or reset) without a byte."""
    s.settimeout(timeout)
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk
    except ConnectionResetError:
        return got


def status_request():
    with socket.create_connection(("127.0.0.1", 8080), timeout=60) as s:
        s.sendall(HEAD + REST)
        return read_all(s)


def closed_by_server(s):
    readable, _, _ = select.select([s], [], [], 0)
    if not readable:
        return False
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


class SoapIdleTest(unittest.TestCase):
    def setUp(self):
        self.env = EmulatorHome(prefix="morvantis-soap-idle-")
        self.addCleanup(self.env.remove)
        self.env.start()
        c = TerminalClient()
        self.addCleanup(c.close)
        self.assertTrue(c.greeted())
        self.assertEqual(c.call(b"WSS" + struct.pack(">i", 1) + b"\x01")[1], 0)
        wait_for(lambda: port_open(8080), "the SOAP service")
        self.assertTrue(status_request().startswith(b"HTTP/1.1 200"))

    def connections(self):
        held = [socket.create_connection(("127.0.0.1", 8080), timeout=60) for _ in range(WORKERS)]
        for s in held:
            self.addCleanup(s.close)
        return held

    def test_silent_connections_give_their_workers_up(self):
        held = self.connections()
        wait_for(lambda: status_request().startswith(b"HTTP/1.1 200"), "an answer beside ten silent peers", 90)
        wait_for(lambda: any(closed_by_server(s) for s in held), "a silent peer let go")

    def test_talking_clients_keep_their_workers(self):
        talkers = self.connections()
        for s in talkers:
            s.sendall(HEAD)
        stop = threading.Event()

        def trickle():
            while not stop.wait(0.5):
                for s in talkers:
                    s.sendall(b"a")

        t = threading.Thread(target=trickle)
        t.start()
        try:
            # Well past the idle limit, every newcomer is still turned away unanswered.
            until = time.monotonic() + 12
            while time.monotonic() < until:
                self.assertEqual(status_request(), b"")
        finally:
            stop.set()
            t.join()
        for s in talkers:
            s.sendall(REST)
        for s in talkers:
            self.assertTrue(read_all(s).startswith(b"HTTP/1.1 200"))


if __name__ == "__main__":
    unittest.main()
