"""What the end-to-end tests share: the emulator started in a fresh home and asked over its control
socket, a system terminal client that sends binary requests and parses their answers, and a home
whose profile points the image-file digitizer at a sequence of images."""
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

BUILD = os.environ.get("MORVANTIS_BUILD", "build/asan")
PROGRAM = os.path.join(BUILD, "host", "MorvantisEmulator")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SEQUENCE = os.path.join(ROOT, "testdata", "sequence")

PORT = 3246
DATA_LINK_PORT = 3247
GREETING = b"System Terminal Driver\r\n?"
# The last result of a failed inspection.
FAIL = 16
# Bounds for the program's start and end; each wait returns as soon as it is done, and under the
# sanitizers on a busy two-core machine both take many times their usual second.
STARTS_WITHIN = 60.0
ENDS_WITHIN = 60.0
# The bound on the pause inside one answer: a command may wait for a running inspection or write
# the flash, which under the sanitizers can take well over the usual milliseconds.
ANSWERS_WITHIN = 60.0


def query(sock_path, request, timeout=5.0):
    """One request on the emulator's control socket and the number it answers."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(sock_path)
        s.sendall(b"%s\n" % str(request).encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(64)
            if not chunk:
                break
            data += chunk
        return int(data.decode().strip())


class Emulator:
    """The emulator program running with the given home and command line."""

    def __init__(self, home, *args):
        self.home = home
        env = dict(os.environ, MORVANTIS_HOME=home)
        env.pop("XDG_RUNTIME_DIR", None)
        self.sock = os.path.join(home, "ZOREmulatorFrame.sock")
        self.proc = subprocess.Popen([PROGRAM, *args], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)

    def wait_socket(self, timeout=STARTS_WITHIN):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("emulator ended early: %s" % self.proc.stderr.read())
            try:
                return query(self.sock, 0)
            except OSError:
                time.sleep(0.05)
        raise AssertionError("control socket never answered")

    def wait_started(self, timeout=STARTS_WITHIN):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if query(self.sock, 3) == 1:
                return
            time.sleep(0.05)
        raise AssertionError("firmware never reported started")

    def finish(self, timeout=ENDS_WITHIN):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError("emulator did not end: %s" % err)
        return self.proc.returncode, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


class EmulatorHome:
    """A fresh home folder and the emulator started, stopped and killed in it."""

    def __init__(self, prefix="morvantis-term-", args=()):
        self.home = tempfile.mkdtemp(prefix=prefix)
        self.emulator = None
        self.args = tuple(args)  # the emulator's command line, e.g. ("Model=ZOR_Q12",)

    def start(self, *args):
        """Starts the emulator; args, when given, become its command line."""
        if args:
            self.args = args
        self.emulator = Emulator(self.home, *self.args)
        self.emulator.wait_socket()
        self.emulator.wait_started()
        return self.emulator

    def stop(self):
        """Asks the emulator to end; its exit status and what it wrote to stderr."""
        e, self.emulator = self.emulator, None
        query(e.sock, 2)
        return e.finish()

    def kill(self):
        """Ends the emulator with SIGKILL, as a power cut would."""
        e, self.emulator = self.emulator, None
        e.kill()

    def remove(self):
        if self.emulator:
            self.emulator.kill()
        shutil.rmtree(self.home, ignore_errors=True)


class RestartedTerminalMixin:
    """For a unittest.TestCase that starts and stops the emulator in its own home (home_prefix)
    within a test, with a greeted terminal session each time."""

    home_prefix = "morvantis-term-"

    def setUp(self):
        self.env = EmulatorHome(prefix=self.home_prefix)
        self.client = None

    def tearDown(self):
        if self.client:
            self.client.close()
        self.env.remove()

    def start(self):
        self.env.start()
        self.client = TerminalClient()
        self.assertTrue(self.client.greeted())
        return self.client

    def stop(self, hard=False):
        self.client.close()
        self.client = None
        if hard:
            self.env.kill()
            return
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)


def write_sequence_profile(home, folder, last, extension="BMP"):
    """Points the image-file digitizer at Image001.<extension> to the last image in folder."""
    with open(os.path.join(home, "MorvantisEmulator.INI"), "w") as profile:
        profile.write("[Image Sequence]\nSequence Type=0\nDirectory=%s/\nPrefix=Image\nExtension=%s\n"
                      "First Number=1\nLast Number=%d\nFileDigits=3\n" % (folder, extension, last))


def single_image_home(test, prefix, grey):
    """A fresh home whose camera plays one grey image (a uint8 array, H x W) again and again, and a
    scratch folder for the test's files; both go when the test ends. (the home, the scratch folder)"""
    from PIL import Image

    work = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, work, True)
    env = EmulatorHome(prefix=prefix)
    test.addCleanup(env.remove)
    folder = os.path.join(env.home, "images")
    os.makedirs(folder)
    Image.fromarray(grey, "L").save(os.path.join(folder, "Image001.BMP"))
    write_sequence_profile(env.home, folder, 1)
    return env, work


class SequenceHome(EmulatorHome):
    """A fresh home whose profile points the image-file digitizer at the bundled sequence."""

    def __init__(self):
        super().__init__()
        write_sequence_profile(self.home, os.path.realpath(SEQUENCE), 4)


class SharedEmulator:
    """Mixin for a test case whose tests share one emulator: started before the first test in a home
    of home_type, and after the last one asked to end, which it must do cleanly."""

    home_type = EmulatorHome

    @classmethod
    def setUpClass(cls):
        cls.env = cls.home_type()
        try:
            cls.env.start()
        except BaseException:
            cls.env.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            code, err = cls.env.stop()
            assert code == 0, err
            assert "AddressSanitizer" not in err and "runtime error" not in err, err
        finally:
            cls.env.remove()


def frame(payload):
    """A binary request: lead byte, length (payload and CR), payload, CR."""
    return b"\xa8" + struct.pack(">H", len(payload) + 1) + payload + b"\r"


def status(code):
    return b"\xa9\x00\x02" + bytes([code]) + b"\r"


def handle_bytes(handle):
    return struct.pack(">h", handle)


def connect(port=PORT, timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def answer(s, timeout=ANSWERS_WITHIN):
    """Bytes up to the session's closing '?' or '!' after a line end; b"<closed>"
    appended when the server closed the connection; what came when timeout seconds passed
    without a byte."""
    s.settimeout(timeout)
    got = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return got + b"<closed>"
            got += chunk
            if len(got) >= 2 and got[-2:-1] in (b"\r", b"\n") and got[-1:] in (b"?", b"!"):
                return got
    except socket.timeout:
        return got
    except ConnectionResetError:
        return got + b"<closed>"


def parse(answer):
    """(reply payloads, status byte) of one answer; status None when none came."""
    assert answer.startswith(b"\r\n"), answer
    replies, status, i = [], None, 2
    while i + 3 <= len(answer) and answer[i] in (0xA8, 0xA9):
        length = struct.unpack(">H", answer[i + 1:i + 3])[0]
        payload = answer[i + 3:i + 3 + length - 1]
        i += 3 + length
        if answer[i - 3 - length] == 0xA9:
            status = payload[0]
        else:
            replies.append(payload)
    return replies, status


class TerminalClient:
    """A session on the system terminal."""

    def __init__(self, port=PORT):
        self.sock = connect(port)

    def greeted(self):
        return answer(self.sock) == GREETING

    def line(self, text):
        self.sock.sendall(text.encode() + b"\r")
        return answer(self.sock)

    def request(self, payload):
        self.sock.sendall(frame(payload))
        return answer(self.sock)

    def call(self, payload):
        """(reply payloads, status byte) of a binary request."""
        return parse(self.request(payload))

    def close(self):
        self.sock.close()


def greeted_client(test):
    """A terminal session for one test, closed when the test ends; the greeting must come."""
    c = TerminalClient()
    test.addCleanup(c.close)
    test.assertTrue(c.greeted())
    return c


def wait_for(condition, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Session:
    """A terminal session whose requests must answer the expected status."""

    def __init__(self, test):
        self.test = test
        self.c = greeted_client(test)

    def call(self, payload, expect=0):
        replies, status = self.c.call(payload)
        self.test.assertEqual(status, expect, payload)
        return replies

    def add_product(self, name):
        """A new product, made the inspection product."""
        handle = struct.unpack(">h", self.call(b"PA" + name + b"\r")[0][:2])[0]
        self.call(b"PI" + handle_bytes(handle))
        return handle

    def counts(self, handle):
        """Pass count, fail count and last result of a product."""
        return struct.unpack(">IIb", self.call(b"Pq" + handle_bytes(handle))[0][:9])

    def status(self):
        """Run mode, trigger mode (internal True) and trigger period from 'Y' 'Q'."""
        r = self.call(b"YQ")[0]
        self.test.assertEqual(r[2:3], b"+")
        return r[0:1] == b"+", r[1:2] == b"+", struct.unpack(">i", r[3:7])[0]

    def input_lines(self):
        return struct.unpack(">I", self.call(b"Dq")[0][24:28])[0]


def port_open(port):
    """True when a TCP connection to the port on the loopback succeeds."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def scrambled(password):
    """A password in the scrambled form the user list carries."""
    return b"".join(b"%02X" % ((ord(c) ^ ((0x35 + 0x1B * i) & 0x7F)) & 0x7F) for i, c in enumerate(password))


def user_record(name, password, rights):
    """One user of an 'A' 'S' 'A' request."""
    return bytes([1]) + struct.pack(">I", rights) + name.encode() + b"\t\t" + scrambled(password)


class Console:
    """The console's file commands over a terminal session."""

    def __init__(self, client):
        self.c = client
        assert b"Entering Command Mode" in self.c.line("$cmd")

    def mkdir(self, path):
        self.c.line("mkdir " + path)

    def put(self, path, data):
        assert self.c.line("fopen -w " + path).endswith(b"?"), path
        # A console line holds 76 characters: the bytes go in small hex pieces.
        step = max(1, (76 - len("fwrite %s 1 99 " % path)) // 2)
        for i in range(0, len(data), step):
            piece = data[i:i + step]
            got = self.c.line("fwrite %s 1 %d %s" % (path, len(piece), piece.hex().upper()))
            assert b"Wrote %d bytes" % len(piece) in got, got
        assert self.c.line("fclose " + path).endswith(b"?")

    def leave(self):
        self.c.line("exit")
