"""Clients that try to take the web server from everybody else or to step round its rights, from one
address as an attacker on the same network would: bodies a program never reads, bodies and heads
trickled or never sent, text in front of a posted method, a page that runs a script, a flood of
challenges and a recorded Digest answer sent again. The server must go on answering real clients,
ask for the rights each action needs (curl's Digest exchange included), and end cleanly."""
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from emulator_harness import Console, EmulatorHome, TerminalClient, scrambled, user_record
from test_background_scripts import compile_script, program_records, quote
from test_web_server import (ALL, SECURE, challenge_fields, curl, digest_header, enable, raw_request,
                             status_of, wait_port_open)

REGISTER_WRITE = 4096
USERS = [("admin", "adminpw", ALL), ("guest", "", 0), ("plc", "plcpw", REGISTER_WRITE),
         ("viewer", "look", SECURE)]
TEXT = b"plain page"
SECRET = b"<p>secret</p>"
SET_PARAM = "http://127.0.0.1/cgi_bin/set_param.cgi"
# A real client's GET must be answered within this while the others hold on (generous for a loaded
# machine; the attacks below held the server for minutes).
ANSWERED_WITHIN = 25.0


def get_text(timeout=ANSWERED_WITHIN):
    """The plain page as a real client fetches it, or the error it met."""
    try:
        return raw_request(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", timeout=timeout)
    except OSError as e:
        return repr(e).encode()


def register_write(index, value, method="RegisterWrite", lead=""):
    params = "<Index>%d</Index><RegType>UINT8</RegType><RegValue>%d</RegValue>" % (index, value)
    return ("<Envelope><Header><SystemRegister/></Header><Body>%s<%s>%s</%s></Body></Envelope>"
            % (lead, method, params, method)).encode()


def control_write(index, value):
    return ('<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            '<u:RegisterWrite xmlns:u="urn:registers"><Index>%d</Index><paramType>UINT8</paramType>'
            '<paramValue>%d</paramValue></u:RegisterWrite></s:Body></s:Envelope>' % (index, value)).encode()


def post(path, body, headers=b""):
    return raw_request(b"POST " + path + b" HTTP/1.1\r\nHost: x\r\n" + headers +
                       b"Content-Length: %d\r\n\r\n" % len(body) + body, timeout=60)


class HoldThreads:
    """Threads running one loop each until stopped."""

    def __init__(self, count, loop):
        self.done = threading.Event()
        self.threads = [threading.Thread(target=loop, args=(self.done,)) for _ in range(count)]
        for t in self.threads:
            t.start()

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(60)


class HostileClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = EmulatorHome()
        cls.folder = tempfile.TemporaryDirectory()
        try:
            page = compile_script(cls.folder.name, "Page")
            cls.env.start()
            c = TerminalClient()
            cls.client = c
            assert c.greeted()
            assert enable(c) == 0
            wait_port_open()
            number = c.call(b"ZA")[0][0][:4]
            assert c.call(b"ZP" + number + b"\x00" + quote(b"Page") + b"\x01\x00\x00")[1] == 0
            for record in program_records(page):
                assert c.call(b"ZP" + number + record)[1] == 0
            con = Console(c)
            con.put("/webs/a.txt", TEXT)
            con.put("/webs/run.shtml", b'<p><--#exec cmd="Page"--></p>')
            con.put("/webs/plain.shtml", b'<p><--#echo var="DOCUMENT_NAME"--></p>')
            con.mkdir("/webs/secure")
            con.put("/webs/secure/p.html", SECRET)
            con.leave()
            assert c.call(b"ASI" + struct.pack(">I", len(USERS)))[1] == 0
            for u in USERS:
                assert c.call(b"ASA" + user_record(*u))[1] == 0
            assert c.call(b"AL" + b"admin\t" + scrambled("adminpw") + b"\t")[1] == 0
        except BaseException:
            cls.env.remove()
            cls.folder.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.client.close()
            code, err = cls.env.stop()
            assert code == 0, err
            assert "Sanitizer" not in err and "runtime error" not in err, err
        finally:
            cls.env.remove()
            cls.folder.cleanup()

    def register(self, index):
        replies, st = self.client.call(b"Rq" + struct.pack(">H", index) + b"k" + struct.pack(">H", 1))
        self.assertEqual(st, 0)
        return replies[0][0]

    def assert_served(self):
        answer = get_text()
        self.assertTrue(answer.startswith(b"HTTP/1.1 200") and answer.endswith(TEXT), answer[:80])

    def test_http_post_cgi_hang(self):
        # The image program never reads its input: a body of several pipes' worth, from more
        # clients than there are workers, must neither hold a worker nor the server's stop.
        for _ in range(9):
            answer = post(b"/cgi_bin/image.cgi", b"x" * 20000)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:60])
        self.assert_served()
        self.assertEqual(enable(self.client, enabled=0), 0)
        self.assertEqual(enable(self.client, enabled=1), 0)
        wait_port_open()
        self.assert_served()

    def test_setparam_register_write_bypass(self):
        # Text or CDATA in front of the method asks for the same right as the method alone.
        cases = [("", "RegisterWrite", 120), ("x", "RegisterWrite", 121), ("<![CDATA[]]>", "RegisterWrite", 122),
                 ("x", "RegisterSetBits", 123), ("<![CDATA[]]>", "RegisterClearBits", 124)]
        for lead, method, index in cases:
            with self.subTest(lead=lead, method=method):
                before = self.register(index)
                answer = post(b"/cgi_bin/set_param.cgi", register_write(index, 0x5A, method, lead))
                self.assertTrue(answer.startswith(b"HTTP/1.1 401"), answer[:60])
                self.assertEqual(self.register(index), before)
        # With the right, the same body is run as the method it names.
        head, body = curl("--digest", "-u", "plc:plcpw", "--data-binary",
                          register_write(125, 0x33, "RegisterWrite", "x"), SET_PARAM)
        self.assertEqual(status_of(head), 200, head)
        self.assertIn(b"<success/>", body)
        self.assertEqual(self.register(125), 0x33)

    def test_curl_digest_posts_authenticate(self):
        # curl sends its first POST without credentials and with an empty body; the challenge must
        # come back then, or curl never answers it.
        head, body = curl("--digest", "-u", "plc:plcpw", "--data-binary", register_write(130, 0x41), SET_PARAM)
        self.assertEqual(status_of(head), 200, head)
        self.assertIn(b"<success/>", body)
        self.assertEqual(self.register(130), 0x41)
        # The action is the body's; a header that does not name it must not lose the challenge.
        for index, action in [(131, "urn:registers#RegisterWrite"), (133, "urn:registers")]:
            with self.subTest(action=action):
                head, body = curl("--digest", "-u", "plc:plcpw", "-H", "SOAPACTION: \"%s\"" % action,
                                  "-H", "Content-Type: text/xml", "--data-binary", control_write(index, 0x42),
                                  "http://127.0.0.1/control")
                self.assertEqual(status_of(head), 200, head)
                self.assertEqual(self.register(index), 0x42)
                head, _ = curl("--digest", "-u", "viewer:look", "-H", "SOAPACTION: \"%s\"" % action,
                               "--data-binary", control_write(index, 7), "http://127.0.0.1/control")
                self.assertEqual(status_of(head), 401, head)
                self.assertEqual(self.register(index), 0x42)
        # A user without the right is still refused.
        head, _ = curl("--digest", "-u", "viewer:look", "--data-binary", register_write(132, 1), SET_PARAM)
        self.assertEqual(status_of(head), 401, head)
        self.assertEqual(self.register(132), 0)

    def test_recorded_digest_answer_is_refused_when_sent_again(self):
        r = subprocess.run(["curl", "-s", "-S", "-v", "--max-time", "30", "--digest", "-u", "viewer:look",
                            "http://127.0.0.1/secure/p.html"], capture_output=True, timeout=60)
        self.assertEqual(r.stdout, SECRET)
        sent = re.findall(rb"^> Authorization: (Digest [^\r\n]+)", r.stderr, re.M)
        self.assertEqual(len(sent), 1, r.stderr)
        head, body = curl("-H", b"Authorization: " + sent[0], "http://127.0.0.1/secure/p.html")
        self.assertEqual(status_of(head), 401, head)
        self.assertIn(b'stale="TRUE"', head)
        self.assertNotIn(SECRET, body)

    def test_pending_digest_nonce_outlives_a_flood_of_challenges(self):
        fields = challenge_fields(raw_request(b"GET /secure/p.html HTTP/1.1\r\nHost: x\r\n\r\n").decode())
        header = digest_header("viewer", "look", "GET", "/secure/p.html", fields)
        for _ in range(300):
            self.assertTrue(raw_request(b"GET /secure/p.html HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 401"))
        answer = raw_request(b"GET /secure/p.html HTTP/1.1\r\nHost: x\r\nAuthorization: " + header.encode() +
                             b"\r\n\r\n")
        self.assertTrue(answer.endswith(SECRET), answer[:80])

    def test_ssi_exec_script_right(self):
        # "/scr_bin/Page" needs the right to run scripts; a page that runs it does too.
        for target in ("/scr_bin/Page", "/run.shtml"):
            with self.subTest(target=target):
                head, body = curl("http://127.0.0.1" + target)
                self.assertEqual(status_of(head), 401, head)
                self.assertNotIn(b"page", body)
                head, body = curl("--digest", "-u", "viewer:look", "http://127.0.0.1" + target)
                self.assertEqual(status_of(head), 401, head)
        head, body = curl("--digest", "-u", "admin:adminpw", "http://127.0.0.1/run.shtml")
        self.assertEqual(status_of(head), 200, head)
        self.assertEqual(body, b"<p>page Page\n</p>")
        # A page without "exec" stays open.
        head, body = curl("http://127.0.0.1/plain.shtml")
        self.assertEqual((status_of(head), body), (200, b"<p>plain.shtml</p>"))

    def test_http_slow_body_lockout(self):
        # More clients than workers send a head announcing a large body, then a byte every 5 s.
        heads = [b"POST /cgi_bin/set_param.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n<",
                 b"POST /x HTTP/1.1\r\nHost: x\r\nSOAPACTION: \"urn:registers#RegisterRead\"\r\n"
                 b"Content-Length: 60000\r\n\r\n<"]

        def trickle(done, head):
            while not done.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", 80), timeout=10) as s:
                        s.sendall(head)
                        while not done.wait(5):
                            s.sendall(b"a")
                except OSError:
                    done.wait(0.1)  # dropped: come back at once

        for head in heads:
            with self.subTest(head=head[:30]):
                holders = HoldThreads(9, lambda done, head=head: trickle(done, head))
                try:
                    for _ in range(3):
                        time.sleep(3)
                        self.assert_served()
                finally:
                    holders.stop()

    def test_http_idle_reconnect_lockout(self):
        # 24 clients that connect and send nothing, each back as soon as it is dropped.
        def hold(done):
            while not done.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", 80), timeout=10) as s:
                        s.settimeout(0.05)
                        while not done.is_set():
                            try:
                                if s.recv(10) == b"":
                                    break
                            except socket.timeout:
                                pass
                except OSError:
                    done.wait(0.1)

        holders = HoldThreads(24, hold)
        try:
            time.sleep(2)
            for _ in range(6):
                self.assert_served()
                time.sleep(1)
        finally:
            holders.stop()


if __name__ == "__main__":
    unittest.main()
