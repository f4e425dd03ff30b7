"""The web server on port 80 as browsers and raw clients see it: enabled with 'W' 'S' 'S', pages put
into "/webs" with the console's file commands, fetched with curl, Python sockets and requests and
rendered by headless Chromium; protected pages under "/secure" open only for users made over 'A'
who hold the right, whatever form the path takes, and a recorded Digest answer works only for its
own path and only while its nonce is one the server issued; the settings survive a restart and a
disabled server leaves the port closed."""
import hashlib
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest

import requests
from requests.auth import HTTPBasicAuth, HTTPDigestAuth

from peers import needs_peer
from emulator_harness import (Console, EmulatorHome, TerminalClient, port_open, scrambled, user_record,
                              wait_for)

BASE = "http://127.0.0.1"
ALL = 0xFFFFFFFF
SECURE = 0x8000
SCRIPTS = 1024
SERVER_LINE = re.compile(rb"SERVER: Linux UPnP/1.0 MorvantisEmulator/[^\r\n]+\r\n")

STATUS_BODY = "<html><body><h1>%d %s</h1></body></html>"


def raw_request(data, timeout=15.0):
    """Sends the bytes and reads the answer until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", 80), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


def curl(*args):
    """(header block, body) of a curl request, with curl's exit code checked."""
    r = subprocess.run(["curl", "-s", "-S", "-D", "-", "--max-time", "30", *args], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    # curl shows the head of every answer it got (a Digest exchange has two); the last one counts.
    while body.startswith(b"HTTP/1.") and b"-I" not in args:
        head, _, body = body.partition(b"\r\n\r\n")
    return head + b"\r\n", body


def status_of(head):
    return int(head.split(b" ", 2)[1])


def enable(client, mode=1, enabled=1):
    _, st = client.call(b"WSS" + struct.pack(">i", mode) + bytes([enabled]))
    return st


def wait_port_open():
    wait_for(lambda: port_open(80), "port 80", 20.0)


PAGE = b"<html><body><p id='t'>Hello camera</p></body></html>"
TEXT100 = bytes(range(100))
SHTML = (b"<html><body><p id='name'><--#echo var=\"DOCUMENT_NAME\"--></p><p id='uri'>"
         b"<--#echo var=\"DOCUMENT_URI\" --></p>A<--#echo var=DOCUMENT_URI-->B<--#nothing-->C"
         b"<--#inspect src=\"image\"--></body></html>")


class WebPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = EmulatorHome()
        try:
            cls.env.start()
            cls.client = TerminalClient()
            assert cls.client.greeted()
            assert enable(cls.client) == 0
            wait_port_open()
            con = Console(cls.client)
            con.mkdir("/webs/site")
            con.mkdir("/webs/sub")
            con.put("/webs/site/index.html", PAGE)
            con.put("/webs/a.txt", TEXT100)
            con.put("/webs/UPPER.HTM", b"<p>upper</p>")
            con.put("/webs/noext", b"raw")
            con.put("/webs/.hidden", b"x")
            con.put("/webs/page.shtml", SHTML)
            con.put("/webs/open.shtml", b"before<--#echo var=\"DOCUMENT_NAME\" after")
            con.put("/webs/empty.shtml", b"")
            con.put("/webs/sub/a&b.txt", b"odd")
            con.put("/webs/big.bin", bytes(i * 7 % 251 for i in range(3000)))
            con.leave()
        except BaseException:
            cls.env.remove()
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

    def test_files_types_and_header_blocks(self):
        cases = [
            # path, status, lines that must be in the head in this order, body
            ("/a.txt", 200, [b"HTTP/1.1 200 OK", b"CONTENT-LENGTH: 100", b"CONTENT-TYPE: text/plain"], TEXT100),
            ("/site/", 200, [b"CONTENT-LENGTH: %d" % len(PAGE), b"CONTENT-TYPE: text/html"], PAGE),
            ("/site", 200, [b"CONTENT-TYPE: text/html"], PAGE),
            ("/UPPER.HTM", 200, [b"CONTENT-TYPE: text/html"], b"<p>upper</p>"),
            ("/noext", 200, [b"CONTENT-TYPE: application/octet-stream"], b"raw"),
            ("/missing.html", 404, [b"HTTP/1.1 404 Not Found", b"CONTENT-TYPE: text/html"],
             (STATUS_BODY % (404, "Not Found")).encode()),
            ("/sub/a%26b.txt", 200, [b"CONTENT-LENGTH: 3"], b"odd"),
        ]
        for path, code, lines, body in cases:
            with self.subTest(path=path):
                head, got = curl(BASE + path)
                self.assertEqual(status_of(head), code)
                at = 0
                for line in lines:
                    found = head.find(line + b"\r\n", at)
                    self.assertGreaterEqual(found, 0, (line, head))
                    at = found
                self.assertRegex(head, SERVER_LINE)
                self.assertIn(b"CONNECTION: close\r\n", head)
                self.assertEqual(got, body)

    def test_listings_hide_dot_names_in_the_root_and_escape_names(self):
        head, body = curl(BASE + "/")
        self.assertEqual(status_of(head), 200)
        self.assertIn(b"CACHE-CONTROL: no-cache", head)
        self.assertIn(b'<a href="a.txt">a.txt</a><br>', body)
        self.assertNotIn(b"hidden", body)
        self.assertTrue(body.startswith(b"<html><body>"))
        _, body = curl(BASE + "/sub")
        self.assertIn(b'<a href="/sub/a%26b.txt">a&amp;b.txt</a><br>', body)
        _, body = curl(BASE + "/cgi_bin/")
        self.assertEqual(body, b"<html><body>")

    def test_ranges(self):
        cases = [
            ("bytes=-10", 206, b"CONTENT-RANGE: bytes 90-99/100", TEXT100[90:]),
            ("bytes=5-", 206, b"CONTENT-RANGE: bytes 5-99/100", TEXT100[5:]),
            ("bytes=10-19,30-39", 206, b"CONTENT-RANGE: bytes 10-19/100", TEXT100[10:20]),
            ("bytes=90-500", 206, b"CONTENT-RANGE: bytes 90-99/100", TEXT100[90:]),
            ("bytes=200-300", 416, None, (STATUS_BODY % (416, "Requested Range Not Satisfiable")).encode()),
            ("bytes=5", 416, None, None),
            ("bytes 5", 400, None, None),
            ("items=1-2", 400, None, (STATUS_BODY % (400, "Bad Request")).encode()),
        ]
        for value, code, line, body in cases:
            with self.subTest(value=value):
                head, got = curl("-H", "Range: " + value, BASE + "/a.txt")
                self.assertEqual(status_of(head), code, head)
                if line:
                    self.assertIn(line + b"\r\n", head)
                    self.assertIn(b"CONTENT-LENGTH: %d\r\n" % len(body), head)
                if body is not None:
                    self.assertEqual(got, body)

    def test_chunks_and_ranged_chunks(self):
        data = bytes(i * 7 % 251 for i in range(3000))
        head, body = curl("--raw", "-H", "TE: trailers", BASE + "/big.bin")
        self.assertIn(b"TRANSFER-ENCODING: chunked\r\n", head)
        self.assertNotIn(b"CONTENT-LENGTH", head)
        self.assertEqual(body, b"bb8\r\n" + data + b"\r\n0\r\n\r\n")
        head, body = curl("--raw", "-H", "TE: trailers", "-H", "Range: bytes=0-9", BASE + "/big.bin")
        self.assertEqual(status_of(head), 206)
        self.assertEqual(body, b"a\r\n" + data[:10] + b"\r\n0\r\n\r\n")
        # Decoded by the client, the body is the file.
        _, body = curl("-H", "TE: trailers", BASE + "/big.bin")
        self.assertEqual(body, data)

    def test_server_parsed_pages(self):
        head, body = curl(BASE + "/page.shtml")
        self.assertIn(b"CACHE-CONTROL: no-cache\r\n", head)
        self.assertNotIn(b"CONTENT-LENGTH", head)
        self.assertIn(b"<p id='name'>page.shtml</p><p id='uri'>/webs/page.shtml</p>AB", body)
        self.assertRegex(body, rb"C<img src=\"/cgi_bin/image.cgi\?n\d+\"</body></html>$")
        # Range and TE do not apply: the page still comes whole.
        for extra in (["-H", "Range: bytes=0-3"], ["-H", "TE: trailers", "--raw"]):
            head, again = curl(*extra, BASE + "/page.shtml")
            self.assertEqual(status_of(head), 200)
            self.assertNotIn(b"TRANSFER-ENCODING", head)
            self.assertIn(b"page.shtml</p>", again)
        _, body = curl(BASE + "/open.shtml")
        self.assertEqual(body, b"beforeecho var=\"DOCUMENT_NAME\" after")
        head, body = curl(BASE + "/empty.shtml")
        self.assertEqual((status_of(head), body), (200, b""))

    def test_inspect_links_differ_page_by_page(self):
        pages = [curl(BASE + "/page.shtml")[1] for _ in range(2)]
        numbers = [int(re.search(rb"image.cgi\?n(\d+)", p).group(1)) for p in pages]
        self.assertEqual((numbers[1] - numbers[0]) % 65536, 1)

    def test_http10_head_and_path_forms(self):
        head, _ = curl("--http1.0", BASE + "/a.txt")
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"))
        self.assertNotIn(b"CONNECTION", head)
        answer = raw_request(b"HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 100\r\n"), answer)
        self.assertTrue(answer.endswith(b"CONNECTION: close\r\n\r\n"), answer)
        head, _ = curl("--path-as-is", BASE + "/../a.txt")
        self.assertEqual(status_of(head), 403)
        for path in (b"/a%00.txt", b"/a%5C.txt", b"a.txt", b"/%zz"):
            with self.subTest(path=path):
                answer = raw_request(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(answer.startswith(b"HTTP/1.1 40"), answer)
        answer = raw_request(b"GET //a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer)
        answer = raw_request(b"DELETE /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 501 Not Implemented\r\n"), answer)

    def test_raw_clients(self):
        # The old request form without a version gets the document without a header block.
        self.assertEqual(raw_request(b"GET /a.txt\r\n"), TEXT100)
        # An over-long head is refused.
        answer = raw_request(b"GET /a.txt HTTP/1.1\r\nX-Long: " + b"a" * 9000 + b"\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer[:80])
        answer = raw_request(b"GET /a.txt HTTP/1.1\r\nno colon here\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer[:80])

    def test_twenty_clients_at_once(self):
        results = [None] * 20
        def fetch(i):
            results[i] = raw_request(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", timeout=30)
        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for r in results:
            self.assertIsNotNone(r)
            self.assertTrue(r.endswith(TEXT100) and r.startswith(b"HTTP/1.1 200 OK"), r[:60])

    def test_silent_clients_do_not_hold_the_workers(self):
        # Eight clients that never finish their heads take every worker until the head time-out.
        silent = [socket.create_connection(("127.0.0.1", 80), timeout=30) for _ in range(8)]
        try:
            for s in silent:
                s.sendall(b"GET /a.txt HTTP/1.1\r\n")
            start = time.monotonic()
            answer = raw_request(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", timeout=40)
            self.assertTrue(answer.endswith(TEXT100))
            self.assertLess(time.monotonic() - start, 30)
            for s in silent:
                s.settimeout(20)
                self.assertEqual(s.recv(100), b"")  # closed without an answer
        finally:
            for s in silent:
                s.close()

    @needs_peer(shutil.which("chromium"), "chromium is not installed")
    def test_chromium_renders_pages(self):
        for path, expected in (("/site/index.html", "<p id=\"t\">Hello camera</p>"),
                               ("/page.shtml", "<p id=\"name\">page.shtml</p><p id=\"uri\">/webs/page.shtml</p>")):
            with self.subTest(path=path):
                r = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--dump-dom",
                                    BASE + path], capture_output=True, timeout=120, text=True)
                self.assertIn(expected, r.stdout, r.stderr[-2000:])


SECRET_PAGE = b"<p>secret</p>"
USERS = [("admin", "adminpw", ALL), ("guest", "", 0), ("viewer", "look", SECURE), ("worker", "work", 0x0001)]


def challenge_fields(header):
    return dict(re.findall(r'(\w+)="([^"]*)"', header))


def digest_header(user, password, method, uri, fields, nc="00000001", cnonce="0a4f113b"):
    ha1 = hashlib.md5(("%s:%s:%s" % (user, fields["realm"], password)).encode()).hexdigest()
    ha2 = hashlib.md5(("%s:%s" % (method, uri)).encode()).hexdigest()
    response = hashlib.md5(("%s:%s:%s:%s:auth:%s" % (ha1, fields["nonce"], nc, cnonce, ha2)).encode()).hexdigest()
    return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, cnonce="%s", '
            'response="%s", opaque="%s"' % (user, fields["realm"], fields["nonce"], uri, nc, cnonce, response,
                                            fields["opaque"]))


class ProtectedPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = EmulatorHome()
        try:
            cls.env.start()
            c = TerminalClient()
            cls.client = c
            assert c.greeted()
            assert enable(c) == 0
            wait_port_open()
            con = Console(c)
            con.mkdir("/webs/secure")
            con.put("/webs/secure/p.html", SECRET_PAGE)
            con.put("/webs/secure/q.html", SECRET_PAGE)
            con.put("/webs/open.html", b"open")
            con.leave()
            assert c.call(b"ASI" + struct.pack(">I", len(USERS)))[1] == 0
            for u in USERS:
                assert c.call(b"ASA" + user_record(*u))[1] == 0
            replies, st = c.call(b"AL" + b"admin\t" + scrambled("adminpw") + b"\t")
            assert st == 0, st
        except BaseException:
            cls.env.remove()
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

    def set_mode(self, mode):
        self.assertEqual(enable(self.client, mode), 0)

    def test_challenges_in_both_modes(self):
        self.set_mode(1)
        answer = raw_request(b"GET /secure/p.html HTTP/1.1\r\nHost: x\r\n\r\n")
        head = answer.decode()
        self.assertTrue(head.startswith("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"secure\", "
                                        "domain=\""), head)
        self.assertRegex(head, r'",qop="auth", nonce="[0-9a-f]{32}", opaque="%s",algorithm="MD5", '
                               r'stale="FALSE"\r\n\r\n$' % hashlib.md5(b"MorvantisEmulator").hexdigest())
        self.set_mode(0)
        answer = raw_request(b"GET /secure/p.html HTTP/1.0\r\n\r\n")
        self.assertEqual(answer, b"HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"protected pages\""
                                 b"\r\n\r\n")
        self.set_mode(1)

    def test_users_with_the_right_get_in_with_either_scheme_in_either_mode(self):
        logins = (("viewer", "look", 200), ("admin", "adminpw", 200), ("worker", "work", 401), ("viewer", "x", 401))
        self.set_mode(1)
        for scheme in ("--digest", "--basic"):
            for user, password, code in logins:
                with self.subTest(scheme=scheme, user=user, password=password):
                    head, body = curl(scheme, "-u", "%s:%s" % (user, password), BASE + "/secure/p.html")
                    self.assertEqual(status_of(head), code, head)
                    if code == 200:
                        self.assertEqual(body, SECRET_PAGE)
        r = requests.get(BASE + "/secure/p.html", auth=HTTPDigestAuth("viewer", "look"), timeout=30)
        self.assertEqual((r.status_code, r.content), (200, SECRET_PAGE))
        # A Digest answer to a nonce issued while the mode was Digest still counts in Basic mode.
        fields = challenge_fields(raw_request(b"GET /secure/p.html HTTP/1.1\r\nHost: x\r\n\r\n").decode())
        header = digest_header("viewer", "look", "GET", "/secure/p.html", fields)
        self.set_mode(0)
        try:
            for user, password, code in logins:
                with self.subTest(mode="basic", user=user, password=password):
                    head, body = curl("--basic", "-u", "%s:%s" % (user, password), BASE + "/secure/p.html")
                    self.assertEqual(status_of(head), code, head)
            r = requests.get(BASE + "/secure/p.html", auth=HTTPBasicAuth("guest", ""), timeout=30)
            self.assertEqual(r.status_code, 401)
            answer = raw_request(b"GET /secure/p.html HTTP/1.1\r\nHost: x\r\nAuthorization: " + header.encode() +
                                 b"\r\n\r\n")
            self.assertTrue(answer.endswith(SECRET_PAGE), answer[:60])
        finally:
            self.set_mode(1)
        self.assertEqual(requests.get(BASE + "/open.html", timeout=30).status_code, 200)

    def test_every_form_of_the_path_is_protected(self):
        for path in (b"/secure/p.html", b"//secure/p.html", b"/%2Fsecure/p.html", b"/SECURE/p.html",
                     b"/x/../secure/p.html", b"/./secure/p.html", b"/%73ecure/p.html", b"///secure//p.html",
                     b"/secure"):
            with self.subTest(path=path):
                answer = raw_request(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(answer.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), answer[:60])
                self.assertNotIn(SECRET_PAGE, answer)

    def test_a_recorded_digest_answer_holds_only_for_its_path_and_issued_nonce(self):
        answer = raw_request(b"GET /secure/p.html HTTP/1.1\r\nHost: x\r\n\r\n").decode()
        fields = challenge_fields(answer)
        header = digest_header("viewer", "look", "GET", "/secure/p.html", fields)

        def get(target, value):
            return raw_request(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nAuthorization: " + value.encode() +
                               b"\r\n\r\n")
        self.assertTrue(get(b"/secure/p.html", header).endswith(SECRET_PAGE))
        # Sent for another page, or with a nonce the server never issued, it fails.
        self.assertTrue(get(b"/secure/q.html", header).startswith(b"HTTP/1.1 401"))
        forged = dict(fields, nonce=hashlib.md5(b"1:2").hexdigest())
        self.assertTrue(get(b"/secure/p.html", digest_header("viewer", "look", "GET", "/secure/p.html", forged))
                        .startswith(b"HTTP/1.1 401"))
        wrong_realm = dict(fields, realm="other")
        self.assertTrue(get(b"/secure/p.html", digest_header("viewer", "look", "GET", "/secure/p.html",
                                                             wrong_realm)).startswith(b"HTTP/1.1 401"))


class WebServerRestartTest(unittest.TestCase):
    def setUp(self):
        self.env = EmulatorHome()
        self.addCleanup(self.env.remove)

    def stop(self, client):
        client.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("Sanitizer", err)

    def test_settings_survive_a_restart_and_a_disabled_server_closes_the_port(self):
        self.env.start()
        c = TerminalClient()
        self.assertTrue(c.greeted())
        self.assertEqual(c.call(b"WSQ"), ([struct.pack(">i", 1) + b"\x00"], 0))
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", 80), timeout=2)
        self.assertEqual(c.call(b"WX"), ([], 6))
        self.assertEqual(c.call(b"WSX"), ([], 6))
        self.assertEqual(c.call(b"WF"), ([], 6))
        self.assertEqual(enable(c, 0, 1), 0)
        wait_port_open()
        self.stop(c)

        self.env.start()
        c = TerminalClient()
        self.assertTrue(c.greeted())
        # Starting saved the file before the new mode was taken; a mode change alone waits for a save.
        self.assertEqual(c.call(b"WSQ"), ([struct.pack(">i", 1) + b"\x01"], 0))
        wait_port_open()
        head, _ = curl(BASE + "/")
        self.assertEqual(status_of(head), 200)
        self.assertEqual(enable(c, 0, 0), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", 80), timeout=2)
        self.stop(c)

        self.env.start()
        c = TerminalClient()
        self.assertTrue(c.greeted())
        self.assertEqual(c.call(b"WSQ"), ([struct.pack(">i", 1) + b"\x00"], 0))
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", 80), timeout=2)
        self.stop(c)


if __name__ == "__main__":
    unittest.main()
