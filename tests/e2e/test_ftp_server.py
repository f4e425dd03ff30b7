"""The FTP server on port 21 as three FTP clients nobody here wrote see it (Python's ftplib, lftp and
curl, all in active mode): anonymous visitors read the web pages, users of the user list made over
'A' store, rename and delete them, nothing outside "/webs" can be reached, and the pages put over
FTP are served by the web server byte for byte. 'W' 'F' switches the server off and on, and the
switch, like the pages, survives a restart."""
import ftplib
import io
import os
import socket
import struct
import subprocess
import tempfile
import unittest

from emulator_harness import (Console, EmulatorHome, TerminalClient, port_open, scrambled, user_record,
                              wait_for)
from service_status import service_status

ALL = 0xFFFFFFFF
USERS = [("admin", "adminpw", ALL), ("guest", "", 0), ("viewer", "look", 0x8000), ("reader", "read", 0)]
PAGE = b"<html><body><p>Stored over FTP</p></body></html>\n"
BINARY = bytes((i * 37 + 11) % 256 for i in range(70000))


def ftp(user="anonymous", password="me@example.com"):
    f = ftplib.FTP()
    f.connect("127.0.0.1", 21, timeout=30)
    f.set_pasv(False)
    f.login(user, password)
    return f


def retrieve(f, name):
    out = io.BytesIO()
    f.retrbinary("RETR " + name, out.write)
    return out.getvalue()


def curl_get(path):
    r = subprocess.run(["curl", "-s", "-S", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}",
                        "http://127.0.0.1" + path], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code), body


class RawControl:
    """A control connection spoken byte by byte, for what the clients never send."""

    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", 21), timeout=30)
        self.f = self.s.makefile("rb")
        assert self.f.readline() == b"220 Service Ready\r\n"

    def send(self, data):
        self.s.sendall(data)

    def reply(self):
        return self.f.readline()

    def cmd(self, line):
        self.send(line.encode() + b"\r\n")
        return self.reply()

    def close(self):
        self.f.close()
        self.s.close()


class FtpServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = EmulatorHome()
        try:
            cls.env.start()
            c = cls.client = TerminalClient()
            assert c.greeted()
            _, st = c.call(b"WSS" + struct.pack(">i", 1) + bytes([1]))
            assert st == 0, st
            con = Console(c)
            con.mkdir("/webs2")
            con.put("/webs2/secret.txt", b"outside")
            con.leave()
            assert c.call(b"ASI" + struct.pack(">I", len(USERS)))[1] == 0
            for u in USERS:
                assert c.call(b"ASA" + user_record(*u))[1] == 0
            assert c.call(b"AL" + b"admin\t" + scrambled("adminpw") + b"\t")[1] == 0
            wait_for(lambda: port_open(21) and port_open(80), "ports 21 and 80", 20.0)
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

    def test_named_user_stores_pages_that_the_web_server_serves(self):
        f = ftp("admin", "adminpw")
        self.addCleanup(f.close)
        self.assertEqual(f.getwelcome(), "220 Service Ready")
        self.assertEqual(f.sendcmd("SYST"), "215 UNIX Emulated by ZORRTOS")
        self.assertEqual(f.pwd(), "/")
        f.mkd("site")
        f.cwd("site")
        self.assertEqual(f.pwd(), "/site")
        f.storbinary("STOR index.html", io.BytesIO(PAGE))
        f.storbinary("STOR data.bin", io.BytesIO(BINARY))
        # ASCII: CR LF on the wire, LF in the file, and back.
        f.storlines("STOR lines.txt", io.BytesIO(b"one\ntwo\n"))
        lines = []
        f.retrlines("RETR lines.txt", lines.append)
        self.assertEqual(lines, ["one", "two"])
        self.assertEqual(retrieve(f, "data.bin"), BINARY)
        self.assertEqual(sorted(f.nlst()), ["data.bin", "index.html", "lines.txt"])
        listing = []
        f.retrlines("LIST", listing.append)
        self.assertIn("-rwxrwsr-x   1 root       ftp   70000 Jan 01 12:00 data.bin", listing)
        f.cwd("/")
        listing = []
        f.retrlines("LIST", listing.append)
        self.assertIn("drwxrwsr-x   1 root       ftp       0 Jan 01 12:00 site", listing)

        self.assertEqual(curl_get("/site/index.html"), (200, PAGE))
        self.assertEqual(curl_get("/site/data.bin"), (200, BINARY))
        self.assertEqual(curl_get("/site/lines.txt"), (200, b"one\ntwo\n"))

        f.rename("site/lines.txt", "moved.txt")
        self.assertEqual(curl_get("/site/moved.txt"), (200, b"one\ntwo\n"))
        with self.assertRaisesRegex(ftplib.error_perm, "^553 File name not allowed."):
            f.rename("site/moved.txt", "../moved.txt")
        f.delete("site/moved.txt")
        self.assertEqual(curl_get("/site/moved.txt")[0], 404)
        f.mkd("gone")
        f.rmd("gone")
        with self.assertRaisesRegex(ftplib.error_perm, "^550"):
            f.cwd("gone")

    def test_anonymous_reads_and_users_without_the_right_write_nothing(self):
        admin = ftp("admin", "adminpw")
        admin.storbinary("STOR pub.txt", io.BytesIO(b"public"))
        admin.storbinary("STOR secure/p.html", io.BytesIO(b"protected"))
        admin.close()
        # The web server's protected pages: only for a user holding their right, as over HTTP.
        viewer = ftp("viewer", "look")
        self.assertEqual(retrieve(viewer, "secure/p.html"), b"protected")
        viewer.close()
        for user, password in (("anonymous", "x@y"), ("reader", "read")):
            with self.subTest(user=user):
                f = ftp(user, password)
                with self.assertRaisesRegex(ftplib.error_perm, "^550 File Does Not Exist"):
                    retrieve(f, "/Secure/p.html")
                with self.assertRaisesRegex(ftplib.error_perm, "^550 No such directory"):
                    f.cwd("secure")
                f.close()
        for user, password in (("anonymous", "x@y"), ("ftp", ""), ("viewer", "look")):
            with self.subTest(user=user):
                f = ftp(user, password)
                self.assertEqual(retrieve(f, "pub.txt"), b"public")
                self.assertIn("pub.txt", f.nlst())
                for attempt in (lambda: f.storbinary("STOR new.txt", io.BytesIO(b"x")),
                                lambda: f.delete("pub.txt"), lambda: f.mkd("d"), lambda: f.rmd("site"),
                                lambda: f.rename("pub.txt", "other.txt")):
                    with self.assertRaisesRegex(ftplib.error_perm, "^550 Permission denied."):
                        attempt()
                f.close()
        self.assertEqual(curl_get("/pub.txt"), (200, b"public"))
        self.assertEqual(curl_get("/new.txt")[0], 404)
        for user, password, first in (("admin", "wrong", "331 User name okay, need password."),
                                      ("nobody", "adminpw", "331 User name okay, need password."),
                                      ("Anonymous", "x", "331 User name okay, need password."),
                                      ("guest", "", "331 User name okay, need password.")):
            with self.subTest(user=user):
                raw = RawControl()
                self.assertEqual(raw.cmd("USER " + user), first.encode() + b"\r\n")
                self.assertEqual(raw.cmd("PASS " + password), b"530 Login incorrect.\r\n")
                self.assertEqual(raw.cmd("SYST"), b"530 user not logged in\r\n")
                raw.close()

    def test_nothing_outside_the_root_is_reached(self):
        f = ftp("admin", "adminpw")
        self.addCleanup(f.close)
        for name in ("../webs2/secret.txt", "\\..\\webs2\\secret.txt", "/../webs2/secret.txt",
                     "../FTPD_PARAMS.def", "../ACCESS_LIST.lst"):
            with self.subTest(name=name):
                with self.assertRaisesRegex(ftplib.error_perm, "^550 File Does Not Exist"):
                    retrieve(f, name)
        for path in ("..", "../webs2", "\\..\\webs2", "/../webs2"):
            with self.subTest(path=path):
                with self.assertRaisesRegex(ftplib.error_perm, "^550 No such directory"):
                    f.cwd(path)
        self.assertEqual(f.pwd(), "/")
        with self.assertRaisesRegex(ftplib.error_perm, "^550 error transferring file"):
            f.nlst("../webs2")
        with self.assertRaisesRegex(ftplib.error_perm, "^550 Could not open file"):
            f.storbinary("STOR ../webs2/x.txt", io.BytesIO(b"x"))
        with self.assertRaisesRegex(ftplib.error_perm, "^550"):
            f.delete("../webs2/secret.txt")
        f.sendcmd("RNFR ../webs2/secret.txt")
        with self.assertRaisesRegex(ftplib.error_perm, "^550 Could not rename file"):
            f.sendcmd("RNTO stolen.txt")

    def test_control_protocol_edges(self):
        raw = RawControl()
        self.addCleanup(raw.close)
        self.assertEqual(raw.cmd("user anonymous"), b"331 anonymous login accepted, enter email as password\r\n")
        self.assertEqual(raw.cmd("PASS"), b"230 user logged in\r\n")
        self.assertEqual(raw.cmd("PASV"), b"502 Passive mode not supported.\r\n")
        self.assertEqual(raw.cmd("PORT 10,9,8,7,4,1"), b"501 cannot connect to third parties!\r\n")
        # Without a PORT of its own the session has nowhere to send data.
        self.assertEqual(raw.cmd("NLST"), b"150 Opening data connection\r\n")
        self.assertEqual(raw.reply(), b"550 data connection failed\r\n")
        self.assertEqual(raw.cmd("TYPE A N"), b"504 Unsupported type.\r\n")
        # Five letters: refused at the fifth, and the line's rest is read as the next command.
        self.assertEqual(raw.cmd("ABCDENOOP"), b"500 command not recognized\r\n")
        self.assertEqual(raw.reply(), b"200 OK\r\n")
        raw.send(b"QUIT\r\n")
        self.assertEqual(raw.f.read(), b"")  # closed without a reply

    def test_lftp_and_curl_in_active_mode(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "up.bin")
            with open(src, "wb") as out:
                out.write(BINARY)
            back = os.path.join(tmp, "back.bin")
            script = ("set ftp:passive-mode off; set ftp:ssl-allow no; set net:max-retries 1; "
                      "set net:timeout 20; put %s -o lftp.bin; get lftp.bin -o %s; cls -1; bye" % (src, back))
            r = subprocess.run(["lftp", "-u", "admin,adminpw", "-e", script, "ftp://127.0.0.1"],
                               capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"lftp.bin", r.stdout)
            with open(back, "rb") as got:
                self.assertEqual(got.read(), BINARY)
            self.assertEqual(curl_get("/lftp.bin"), (200, BINARY))

            r = subprocess.run(["curl", "-s", "-S", "--max-time", "60", "-P", "-", "-T", src,
                                "ftp://admin:adminpw@127.0.0.1/curl.bin"], capture_output=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = subprocess.run(["curl", "-s", "-S", "--max-time", "60", "-P", "-",
                                "ftp://anonymous:x@127.0.0.1/curl.bin"], capture_output=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, BINARY)

    def test_zz_switch_and_restart_keep_the_setting_and_the_pages(self):
        c = self.client
        f = ftp("admin", "adminpw")
        f.storbinary("STOR kept.html", io.BytesIO(PAGE))
        f.close()
        self.assertEqual(c.call(b"WFQ"), ([b"\x01"], 0))
        self.assertEqual(service_status(self, 7), b"\x01")
        self.assertEqual(c.call(b"WFE")[1], 0)
        wait_for(lambda: not port_open(21), "port 21 closed", 20.0)
        self.assertEqual(c.call(b"WFQ"), ([b"\x00"], 0))
        self.assertEqual(service_status(self, 7, lambda form: form == b"\x00"), b"\x00")
        self.assertEqual(c.call(b"WFX")[1], 6)
        # A session without right 1 changes nothing.
        guest = TerminalClient()
        self.assertTrue(guest.greeted())
        self.assertEqual(guest.call(b"WFS")[1], 2)
        guest.close()
        self.assertFalse(port_open(21))
        self.assertEqual(c.call(b"WFS")[1], 0)
        wait_for(lambda: port_open(21), "port 21 open", 20.0)

        # Off across a restart, then on across another one; a session left open does not hold
        # the program's exit.
        idle = RawControl()
        self.assertEqual(idle.cmd("USER anonymous"), b"331 anonymous login accepted, enter email as password\r\n")
        self.assertEqual(c.call(b"WFE")[1], 0)
        c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        idle.close()
        self.env.start()
        c = self.__class__.client = TerminalClient()
        self.assertTrue(c.greeted())
        wait_for(lambda: port_open(80), "port 80", 20.0)
        self.assertFalse(port_open(21))
        self.assertEqual(c.call(b"AL" + b"admin\t" + scrambled("adminpw") + b"\t")[1], 0)
        self.assertEqual(c.call(b"WFQ"), ([b"\x00"], 0))
        self.assertEqual(c.call(b"WFS")[1], 0)
        c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.env.start()
        c = self.__class__.client = TerminalClient()
        self.assertTrue(c.greeted())
        wait_for(lambda: port_open(21), "port 21 after restart", 20.0)
        f = ftp("admin", "adminpw")
        self.assertEqual(retrieve(f, "kept.html"), PAGE)
        f.close()
        self.assertEqual(curl_get("/kept.html"), (200, PAGE))


if __name__ == "__main__":
    unittest.main()
