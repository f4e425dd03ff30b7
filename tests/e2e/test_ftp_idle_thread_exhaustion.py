"""FTP connections that never log in: a flood of them is served only up to FTP's own share of the
program's threads, so the terminal, Modbus, SOAP and the web server go on answering while it lasts;
and since a connection must log in soon after its greeting, the flood's connections end by
themselves (whatever they send) and a real FTP user gets in again."""
import ftplib
import socket
import struct
import time
import unittest

from emulator_harness import GREETING, EmulatorHome, TerminalClient, answer, port_open, wait_for

FLOOD = 60


def greeted(s):
    """True when the FTP greeting comes; False when the server closes the connection unserved."""
    try:
        return s.recv(100).startswith(b"220")
    except (ConnectionResetError, socket.timeout):
        return False


def closed_by_server(s):
    try:
        s.settimeout(0.5)
        return s.recv(100) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def terminal_greets():
    with socket.create_connection(("127.0.0.1", 3246), timeout=30) as s:
        return answer(s, 30) == GREETING


def modbus_answers():
    with socket.create_connection(("127.0.0.1", 502), timeout=30) as s:
        s.settimeout(30)
        s.sendall(struct.pack(">HHHB", 7, 0, 6, 1) + b"\x03\x00\x00\x00\x02")
        return s.recv(100)[:9] == struct.pack(">HHHBBB", 7, 0, 7, 1, 3, 4)


def http_answers(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.settimeout(30)
        s.sendall(request)
        return s.recv(100).startswith(b"HTTP/1.1 ")


def soap_answers():
    body = b'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body/></s:Envelope>'
    return http_answers(8080, b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                        % len(body) + body)


class FtpIdleFloodTest(unittest.TestCase):
    def setUp(self):
        self.env = EmulatorHome()
        self.addCleanup(self.env.remove)
        self.env.start()
        c = TerminalClient()
        self.addCleanup(c.close)
        self.assertTrue(c.greeted())
        self.assertEqual(c.call(b"WSS" + struct.pack(">i", 1) + bytes([1]))[1], 0)   # web server and SOAP
        wait_for(lambda: port_open(21) and port_open(80) and port_open(8080), "ports 21, 80 and 8080", 30.0)

    def tearDown(self):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)

    def test_a_flood_of_connections_without_login_starves_no_other_service_and_times_out(self):
        held, refused = [], 0
        for _ in range(FLOOD):
            s = socket.create_connection(("127.0.0.1", 21), timeout=30)
            s.settimeout(30)
            if greeted(s):
                held.append(s)
            else:
                refused += 1
                s.close()
        self.addCleanup(lambda: [s.close() for s in held])
        # FTP serves its share and turns the rest away.
        self.assertGreater(len(held), 0)
        self.assertGreater(refused, 0)
        for service, answers in (("terminal", terminal_greets), ("Modbus TCP", modbus_answers),
                                 ("SOAP", soap_answers),
                                 ("web", lambda: http_answers(80, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"))):
            with self.subTest(service=service):
                self.assertTrue(answers())
        # Talking without logging in does not keep a connection: all end, and a real user gets in.
        deadline = time.monotonic() + 180
        while held:
            self.assertLess(time.monotonic(), deadline, "%d connections without login kept" % len(held))
            for s in list(held):
                if closed_by_server(s):
                    held.remove(s)
                    s.close()
                else:
                    try:
                        s.sendall(b"NOOP\r\n")
                    except OSError:
                        pass
        # Their threads end just after the connections: the first tries may still find FTP full.
        def logs_in():
            f = ftplib.FTP()
            try:
                f.connect("127.0.0.1", 21, timeout=30)
                f.set_pasv(False)
                return f.login("anonymous", "me@example.com").startswith("230") and \
                    f.sendcmd("SYST") == "215 UNIX Emulated by ZORRTOS"
            except ftplib.all_errors:
                return False
            finally:
                f.close()
        wait_for(logs_in, "an FTP login", 60.0)

if __name__ == "__main__":
    unittest.main()
