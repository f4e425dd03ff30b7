"""Sessions under changing access control and hostile input: rights of open sessions follow a new
user list at once, the console is checked line by line and leaves a session that lost its right,
a console's directory is its session's alone (settings still land where they belong), console files
are the opening session's and never leak, failed logins slow the session's answers down, and an
over-long frame is answered rather than left waiting."""
import struct
import time
import unittest

from emulator_harness import EmulatorHome, TerminalClient, answer, status

ALL = 0xFFFFFFFF
SETTINGS, SAVE = 0x0001, 0x0080


def scrambled(password):
    """The password's wire form: each byte xor a position key, 7 bits, as hex digits."""
    return b"".join(b"%02X" % ((ord(c) ^ ((0x35 + 0x1B * i) & 0x7F)) & 0x7F) for i, c in enumerate(password))


def user_record(name, password, rights, kind=1):
    return bytes([kind]) + struct.pack(">I", rights) + name.encode() + b"\t\t" + scrambled(password)


def login_request(name, password):
    return b"AL" + name.encode() + b"\t" + scrambled(password) + b"\t"


class Client(TerminalClient):
    def __init__(self, test):
        super().__init__()
        test.addCleanup(self.close)
        test.assertTrue(self.greeted())

    def status_of(self, payload):
        return self.call(payload)[1]

    def login(self, name, password):
        replies, st = self.call(login_request(name, password))
        assert st == 0 and replies, (st, replies)
        return struct.unpack(">I", replies[0][:4])[0]


class Fixture(unittest.TestCase):
    def setUp(self):
        self.env = EmulatorHome()
        self.addCleanup(self.env.remove)
        self.env.start()

    def upload_users(self, c, users):
        self.assertEqual(c.status_of(b"ASI" + struct.pack(">I", len(users))), 0)
        for u in users:
            self.assertEqual(c.status_of(b"ASA" + user_record(*u)), 0)

    def stop_cleanly(self):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("Sanitizer", err)


USERS = [("admin", "secret", ALL), ("guest", "", 0), ("op", "pw1", SAVE)]


class AccessControlTest(Fixture):
    def test_sessions_open_before_access_control_get_only_their_identitys_rights(self):
        early, uploader = Client(self), Client(self)
        self.assertEqual(early.status_of(b"AQ"), 0)
        self.upload_users(uploader, USERS)
        # Neither session logged in: both have the default user's rights (none) at once.
        for c in (early, uploader):
            self.assertEqual(c.status_of(b"AQ"), 2)
            self.assertEqual(c.status_of(b"PFS"), 2)
        self.assertEqual(early.line("$cmd"), b"\r\n% 2 \r\n!")

    def test_console_lines_are_checked_each_time_and_a_logout_leaves_the_console(self):
        admin = Client(self)
        self.upload_users(admin, USERS)
        self.assertEqual(admin.login("admin", "secret"), 0)
        self.assertEqual(admin.line("$cmd"), b"\r\n\r\nEntering Command Mode...\r\n\n?")
        self.assertIn(b"Directory of", admin.line("dir"))
        self.assertEqual(admin.status_of(b"AO"), 0)
        # The logged-out identity holds no right: the console refuses the line and is left.
        self.assertEqual(admin.line("dir"), b"\r\n!")
        self.assertEqual(admin.login("admin", "secret"), 0)
        self.assertEqual(admin.line("dir"), b"\r\n!")  # left: plain lines are not console lines
        # An account whose rights are taken away while its session is in the console.
        self.assertEqual(admin.line("$cmd"), b"\r\n\r\nEntering Command Mode...\r\n\n?")
        self.upload_users(admin, [("admin", "secret", SAVE), ("guest", "", 0)])
        self.assertEqual(admin.line("dir"), b"\r\n!")
        self.assertEqual(admin.status_of(b"AQ"), 2)


class ConsoleTest(Fixture):
    def console(self):
        c = Client(self)
        self.assertEqual(c.line("$cmd"), b"\r\n\r\nEntering Command Mode...\r\n\n?")
        return c

    def test_a_consoles_directory_is_its_sessions_and_settings_stay_in_the_root(self):
        mover = self.console()
        self.assertTrue(mover.line("mkdir elsewhere").endswith(b"?"))
        self.assertTrue(mover.line("cd elsewhere").endswith(b"?"))
        self.assertIn(b"elsewhere", mover.line("pwd"))
        other = self.console()
        self.assertNotIn(b"elsewhere", other.line("pwd"))
        # A user list saved now lands in the root, where the next start reads it. Its default user
        # may use the console but not save.
        self.upload_users(Client(self), [("admin", "secret", ALL), ("guest", "", SETTINGS)])
        self.assertIn(b"elsewhere", mover.line("pwd"))
        self.assertNotIn(b"ACCESS_LIST", mover.line("dir"))
        self.assertIn(b"ACCESS_LIST.lst", other.line("dir"))
        for c in (mover, other):
            c.close()
        self.stop_cleanly()
        self.env.start()
        self.assertEqual(Client(self).status_of(b"PFS"), 2)

    def test_console_files_are_the_sessions_own_and_never_leak(self):
        owner = self.console()
        for i in range(1, 9):
            self.assertEqual(owner.line("fopen -w f%d.txt" % i), b"\r\n\r\n?")
        # The ninth does not fit: reported, and not left open.
        self.assertIn(b"Unrecoverable error", owner.line("fopen -w f9.txt"))
        self.assertEqual(owner.line("del f9.txt"), b"\r\n\r\n?")
        # Another session can neither write nor close the owner's files.
        other = self.console()
        self.assertTrue(other.line("fputs f1.txt intruder").endswith(b"!"))
        self.assertTrue(other.line("fclose f1.txt").endswith(b"!"))
        self.assertTrue(other.line("del f1.txt").endswith(b"!"))
        # The owner vanishes: its files are closed, so they can be deleted and the flash formatted.
        owner.close()
        deadline = time.monotonic() + 30
        while other.line("del f1.txt") != b"\r\n\r\n?":
            self.assertLess(time.monotonic(), deadline, "the vanished session's file stayed open")
            time.sleep(0.1)
        drive = other.line("pwd").split(b"is:\r\n")[1][:1].decode()
        while b"Done" not in other.line("format " + drive):
            self.assertLess(time.monotonic(), deadline, "the vanished session's files stayed open")
            time.sleep(0.1)


class HostileInputTest(Fixture):
    def test_failed_logins_are_answered_slowly(self):
        admin = Client(self)
        self.upload_users(admin, USERS)
        guesser = Client(self)
        started = time.monotonic()
        self.assertEqual(guesser.login("admin", "guess"), 3)
        self.assertEqual(guesser.login("op", "guess"), 3)
        # About one second after the first failure and two after the second.
        self.assertGreaterEqual(time.monotonic() - started, 2.7)
        self.assertEqual(guesser.login("op", "pw1"), 0)

    def test_a_frame_over_capacity_is_answered_and_the_session_closed(self):
        c = Client(self)
        payload = b"Pd" + b"\x00" * 3165
        c.sock.sendall(b"\xa8" + struct.pack(">H", len(payload) + 1) + payload + b"\r")
        self.assertEqual(answer(c.sock, 30.0), b"\r\n" + status(1) + b"!")
        # Closed; what the client still sends unread may turn the close into a reset.
        c.sock.settimeout(30.0)
        try:
            self.assertEqual(c.sock.recv(16), b"")
        except ConnectionResetError:
            pass
        fresh = Client(self)
        self.assertEqual(fresh.status_of(b"AQ"), 0)


if __name__ == "__main__":
    unittest.main()
