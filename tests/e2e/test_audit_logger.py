"""The audit-event logger as a plant's log server sees it: a Python server receives the camera's
NUL-terminated text records: the connection-up record once 'F' 'S' 'A' and 'F' 'S' 'S' 1 are given,
login, failed-login and logout records of terminal sessions, custom and backup records through
'F' 'C' and 'F' 'B', a keep-alive after 30 s, the logging-stopped record on 'F' 'S' 'S' 0; the
settings survive a restart, after which the logger connects again by itself and names the camera as
before."""
import queue
import re
import socket
import struct
import threading
import unittest

from emulator_harness import EmulatorHome, TerminalClient
from service_status import service_status

ALL = 0xFFFFFFFF
USERS = [("admin", "adminpw", ALL), ("guest", "", 0), ("worker", "work", 0x0008)]
LOG_PORT = 41000
DEVICE_NAME = "Line7-Cam"


def scrambled(password):
    return b"".join(b"%02X" % ((ord(c) ^ ((0x35 + 0x1B * i) & 0x7F)) & 0x7F) for i, c in enumerate(password))


def user_record(name, password, rights):
    return bytes([1]) + struct.pack(">I", rights) + name.encode() + b"\t\t" + scrambled(password)


class LogServer:
    """Accepts the camera's connections and splits what arrives into records at each zero byte."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", LOG_PORT))
        self.listener.listen(5)
        self.records = queue.Queue()
        self.connections = queue.Queue()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            self.connections.put(c)
            threading.Thread(target=self._read, args=(c,), daemon=True).start()

    def _read(self, c):
        pending = b""
        while True:
            try:
                data = c.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.records.put(None)  # the connection ended
                return
            pending += data
            while b"\0" in pending:
                record, _, pending = pending.partition(b"\0")
                self.records.put(record)

    def next(self, timeout=20.0, skip_keep_alive=True):
        while True:
            record = self.records.get(timeout=timeout)
            if record is not None and skip_keep_alive and record.startswith(b"MESSAGE: KeepAlive\n"):
                continue
            return record

    def close(self):
        self.listener.close()


def lines(record):
    assert record.endswith(b"\n"), record
    return record.decode().split("\n")[:-1]


def login(client, name, password, text=b""):
    payload = b"AL" + name.encode() + b"\t" + scrambled(password) + b"\t" + (text + b"\r" if text else b"")
    return client.call(payload)


SOURCE = re.compile(r"SOURCE: [0-9a-f]{12}$")


class AuditLoggerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = LogServer()
        cls.env = EmulatorHome()
        try:
            cls.env.start()
            c = cls.client = TerminalClient()
            assert c.greeted()
            assert c.call(b"ASI" + struct.pack(">I", len(USERS)))[1] == 0
            for u in USERS:
                assert c.call(b"ASA" + user_record(*u))[1] == 0
            assert login(c, "admin", "adminpw")[1] == 0
        except BaseException:
            cls.env.remove()
            cls.server.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.client.close()
            if not cls.env.emulator:
                return
            code, err = cls.env.stop()
            assert code == 0, err
            assert "Sanitizer" not in err and "runtime error" not in err, err
        finally:
            cls.env.remove()
            cls.server.close()

    def assert_connection_up(self, record):
        got = lines(record)
        self.assertEqual(got[0:2], ["MESSAGE: Event", "ID: CONNECTION_UP"])
        self.assertRegex(got[2], SOURCE)
        self.assertEqual(got[3:5], ["SYSTEMNAME: " + DEVICE_NAME, "PARAM: " + DEVICE_NAME])
        self.assertTrue(got[5].startswith("APPLICATION: ") and len(got[5]) > len("APPLICATION: "), got)
        self.assertEqual(got[6:], ["CATEGORY: COMM", "SAVESYSTEM: 1"])

    def test_records_of_a_connected_logger(self):
        c = self.client
        self.assertEqual(c.call(b"YN" + DEVICE_NAME.encode() + b"\r")[1], 0)
        # The settings: stored, read back, and the connection made on 'F' 'S' 'S' 1.
        self.assertEqual(c.call(b"FSA" + socket.inet_aton("127.0.0.1") + struct.pack(">H", LOG_PORT))[1], 0)
        self.assertEqual(c.call(b"FGA"), ([socket.inet_aton("127.0.0.1") + struct.pack(">H", LOG_PORT)], 0))
        self.assertEqual(c.call(b"FGS"), ([b"\x00"], 0))
        self.assertEqual(service_status(self, 4), b"\x03")
        self.assertEqual(c.call(b"FSS\x02")[1], 1)
        self.assertEqual(c.call(b"FSS\x01")[1], 0)
        self.assertEqual(c.call(b"FGS"), ([b"\x01"], 0))
        self.assert_connection_up(self.server.next())
        self.assertEqual(service_status(self, 4), b"\x02")

        # A terminal session's login, failed logins (one with a forged line in its name), logout.
        t = TerminalClient()
        self.assertTrue(t.greeted())
        self.assertEqual(login(t, "worker", "work")[1], 0)
        got = lines(self.server.next())
        self.assertEqual(got[0:3], ["MESSAGE: Event", "CATEGORY: AUTHENTICATION", "ID: USR_LOGIN"])
        self.assertRegex(got[3], SOURCE)
        self.assertRegex(got[4], r"^SESSION_ID: \d+$")
        session = got[4]
        self.assertEqual(got[5:], ["PARAM: worker", "PARAM:  ", "PARAM:  "])
        self.assertEqual(t.call(b"AO")[1], 0)
        got = lines(self.server.next())
        self.assertEqual(got[0:3], ["MESSAGE: Event", "CATEGORY: AUTHENTICATION", "ID: USR_LOGOUT"])
        self.assertTrue(got[3].startswith("APPLICATION: "))
        self.assertRegex(got[4], SOURCE)
        self.assertEqual(got[5:], [session, "PARAM: worker", "PARAM: unspecified_name"])
        for name, shown in (("worker", "worker"), ("x\nID: USR_LOGIN", "x ID: USR_LOGIN")):
            with self.subTest(name=name):
                login(t, name, "wrong")
                got = lines(self.server.next())
                self.assertEqual(got[0:4], ["MESSAGE: Event", "CATEGORY: AUTHENTICATION", "ID: UNSUCCESSFUL_LOGIN",
                                            "TYPE: WARNING_TYPE"])
                self.assertRegex(got[4], SOURCE)
                self.assertEqual(got[5:], [session, "PARAM: " + shown])
        t.close()

        # Custom and backup records need the logged-in user's password.
        password = scrambled("adminpw") + b"\t"
        self.assertEqual(c.call(b"FC" + scrambled("nope") + b"\tx\t")[1], 1)
        self.assertEqual(c.call(b"FC" + password + b"\t")[1], 0)  # empty text: nothing sent
        self.assertEqual(c.call(b"FC" + password + b"line test\tQA\tINFO\t")[1], 0)
        got = lines(self.server.next())
        self.assertEqual(got[0], "MESSAGE: Event")
        self.assertRegex(got[1], SOURCE)
        self.assertEqual(got[2:], ["CATEGORY: QA", "ID: CUSTOM", "PARAM: line test", "TYPE: INFO"])
        self.assertEqual(c.call(b"FC" + password + b"plain\t")[1], 0)
        self.assertEqual(lines(self.server.next())[2:], ["CATEGORY: CUSTOM_EVENTS", "ID: CUSTOM", "PARAM: plain"])
        self.assertEqual(c.call(b"FB" + scrambled("nope") + b"\t\x00note"), ([struct.pack(">I", 2)], 0))
        self.assertEqual(c.call(b"FB" + password + b"\x00before update"), ([struct.pack(">I", 0)], 0))
        keep_alive = self.server.next(skip_keep_alive=False)
        self.assertEqual(lines(keep_alive)[0], "MESSAGE: KeepAlive")
        got = lines(self.server.next())
        self.assertEqual(got[0], "MESSAGE: Event")
        self.assertRegex(got[1], SOURCE)
        self.assertEqual(got[2:6], ["CATEGORY: COMM", "ID: EXPLICIT_BACKUP", "SAVESYSTEM: 1", "PARAM: before update"])
        self.assertTrue(got[6].startswith("APPLICATION: "))

        # One keep-alive comes by itself within the 30 s period.
        got = lines(self.server.next(timeout=45.0, skip_keep_alive=False))
        self.assertEqual(got[0], "MESSAGE: KeepAlive")
        self.assertRegex(got[1], SOURCE)
        self.assertEqual(len(got), 2)

        # The session that changed settings logs out with the save flag; after a restart the logger
        # connects again by itself.
        c.close()
        got = lines(self.server.next())
        self.assertEqual(got[2], "ID: USR_LOGOUT")
        self.assertEqual(got[4], "SAVESYSTEM: 1")
        self.assertEqual(got[7:], ["PARAM: admin", "PARAM: unspecified_name"])
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertIsNone(self.server.next(skip_keep_alive=True))
        self.env.start()
        self.assert_connection_up(self.server.next())
        c = self.__class__.client = TerminalClient()
        self.assertTrue(c.greeted())
        self.assertEqual(c.call(b"FGS"), ([b"\x01"], 0))
        self.assertEqual(login(c, "admin", "adminpw")[1], 0)
        self.assertEqual(lines(self.server.next())[2], "ID: USR_LOGIN")

        # Switched off: the logging-stopped record, then the connection ends.
        self.assertEqual(c.call(b"FSS\x00")[1], 0)
        got = lines(self.server.next())
        self.assertEqual(got[0:2], ["MESSAGE: Event", "ID: LOGGING_STOPPED"])
        self.assertEqual(got[2], "TYPE: WARNING_TYPE")
        self.assertRegex(got[3], SOURCE)
        self.assertEqual(got[4], "CATEGORY: COMM")
        self.assertIsNone(self.server.next())


if __name__ == "__main__":
    unittest.main()
