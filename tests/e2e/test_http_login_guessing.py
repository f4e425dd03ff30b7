"""Password guessing over every service that checks one: a flood of wrong web credentials from one
address gets answers only a pause apart however many connections it opens, and wrong passwords by
web Basic or Digest, SOAP or FTP lock the account as terminal logins do, for the terminal too, until
the lock-out expires; the right password then works by every service.

Each client speaks from a loopback address of its own (127.0.0.x), as separate hosts would, so the
pauses one of them earns hold back no other."""
import base64
import hashlib
import itertools
import re
import socket
import struct
import threading
import time
import unittest

from emulator_harness import (Console, EmulatorHome, TerminalClient, answer, frame, parse, port_open,
                              scrambled, user_record, wait_for)

ALL = 0xFFFFFFFF
SECURE = 0x8000
USERS = [("admin", "adminpw", ALL), ("guest", "", 0), ("viewer", "look", SECURE), ("reader", "read", SECURE),
         ("maker", "make", SECURE), ("uploader", "up", SECURE), ("target", "aim", SECURE)]
PASSWORDS = dict((name, password) for name, password, _ in USERS)
SECRET = b"SECRET"
LOGIN_OK, LOGIN_LOCKED_OUT = 0, 7
_hosts = itertools.count(20)


def new_host():
    """A loopback address no other client of this run has used."""
    return "127.0.0.%d" % next(_hosts)


def connect(port, host):
    s = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(host, 0))
    s.settimeout(60)
    return s


def http(request, host, port=80):
    """The whole answer to one request on a connection of its own."""
    with connect(port, host) as s:
        s.sendall(request)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


def basic_get(name, password, host):
    token = base64.b64encode(("%s:%s" % (name, password)).encode())
    return http(b"GET /secure/p.html HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + token + b"\r\n\r\n", host)


def digest_get(name, password, host):
    challenge = http(b"GET /secure/p.html HTTP/1.1\r\nHost: x\r\n\r\n", host).decode(errors="replace")
    f = dict(re.findall(r'(\w+)="([^"]*)"', challenge))
    ha1 = hashlib.md5(("%s:%s:%s" % (name, f["realm"], password)).encode()).hexdigest()
    ha2 = hashlib.md5(b"GET:/secure/p.html").hexdigest()
    response = hashlib.md5(("%s:%s:00000001:c:auth:%s" % (ha1, f["nonce"], ha2)).encode()).hexdigest()
    header = ('Digest username="%s", realm="%s", nonce="%s", uri="/secure/p.html", qop=auth, nc=00000001, '
              'cnonce="c", response="%s"' % (name, f["realm"], f["nonce"], response))
    return http(b"GET /secure/p.html HTTP/1.1\r\nHost: x\r\nAuthorization: " + header.encode() + b"\r\n\r\n", host)


def soap_post(name, password, host):
    token = base64.b64encode(("%s:%s" % (name, password)).encode())
    body = b'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body/></s:Envelope>'
    return http(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nAuthorization: Basic " + token +
                b"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body, host, 8080)


def ftp_login(name, password, host):
    """The reply to PASS on a fresh control connection."""
    with connect(21, host) as s:
        f = s.makefile("rb")
        assert f.readline().startswith(b"220"), "no greeting"
        s.sendall(b"USER %s\r\n" % name.encode())
        f.readline()
        s.sendall(b"PASS %s\r\n" % password.encode())
        return f.readline()


def terminal_login(name, password, host):
    """The outcome of 'A' 'L' on a fresh terminal session."""
    with connect(3246, host) as s:
        assert answer(s).endswith(b"?"), "no greeting"
        s.sendall(frame(b"AL" + name.encode() + b"\t" + scrambled(password) + b"\t"))
        replies, st = parse(answer(s))
        assert st == 0 and replies, (replies, st)
        return struct.unpack(">I", replies[0][:4])[0]


class LoginGuessingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = EmulatorHome()
        try:
            cls.env.start()
            c = cls.client = TerminalClient()
            assert c.greeted()
            _, st = c.call(b"WSS" + struct.pack(">i", 1) + bytes([1]))   # web server and SOAP
            assert st == 0, st
            con = Console(c)
            con.mkdir("/webs/secure")
            con.put("/webs/secure/p.html", SECRET)
            con.leave()
            assert c.call(b"ASI" + struct.pack(">I", len(USERS)))[1] == 0
            for u in USERS:
                assert c.call(b"ASA" + user_record(*u))[1] == 0
            wait_for(lambda: port_open(21) and port_open(80) and port_open(8080), "ports 21, 80 and 8080", 30.0)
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

    def test_parallel_guesses_from_one_address_are_answered_only_a_pause_apart(self):
        host = new_host()
        self.assertTrue(basic_get("target", "aim", host).endswith(SECRET))
        answered = [0] * 8
        end = time.monotonic() + 10

        def guess(i):
            for n in itertools.count():
                if time.monotonic() >= end:
                    return
                a = basic_get("target", "g%d_%d" % (i, n), host)
                answered[i] += a.startswith(b"HTTP/1.1 401")
        threads = [threading.Thread(target=guess, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # Unchecked, thousands of guesses fit in these seconds; paced, a few dozen answers.
        self.assertLess(sum(answered), 300)
        # Another host is not held back by them.
        self.assertTrue(basic_get("admin", "adminpw", new_host()).endswith(SECRET))

    def test_wrong_passwords_by_any_service_lock_the_account_everywhere_until_it_expires(self):
        guesses = (("web Digest", "reader", digest_get), ("SOAP", "maker", soap_post),
                   ("FTP, a session per guess", "uploader", ftp_login))
        for service, name, attempt in guesses:
            with self.subTest(service=service):
                host = new_host()
                for n in range(3):
                    attempt(name, "wrong%d" % n, host)
                self.assertEqual(terminal_login(name, PASSWORDS[name], new_host()), LOGIN_LOCKED_OUT)
        # And the other way: the terminal's failures lock the web and FTP out too.
        host = new_host()
        for n in range(3):
            terminal_login("viewer", "wrong%d" % n, host)
        self.assertTrue(basic_get("viewer", "look", new_host()).startswith(b"HTTP/1.1 401"))
        self.assertTrue(ftp_login("viewer", "look", new_host()).startswith(b"530"))

        # Once the lock-out is over the right password works by every service.
        def let_in(check):
            deadline = time.monotonic() + 180
            while not check(new_host()):
                self.assertLess(time.monotonic(), deadline, "still locked out")
                time.sleep(2)
        let_in(lambda host: basic_get("viewer", "look", host).endswith(SECRET))
        let_in(lambda host: terminal_login("reader", "read", host) == LOGIN_OK)
        self.assertTrue(digest_get("reader", "read", new_host()).endswith(SECRET))
        self.assertTrue(ftp_login("uploader", "up", new_host()).startswith(b"230"))
        self.assertTrue(ftp_login("viewer", "look", new_host()).startswith(b"230"))
        self.assertEqual(terminal_login("maker", "make", new_host()), LOGIN_OK)


if __name__ == "__main__":
    unittest.main()
