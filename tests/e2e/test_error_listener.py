"""ErrorListener end to end: real datagrams on UDP port 5000, what it prints,
what it logs, how it stops."""
import datetime
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.path.join(os.environ.get("MORVANTIS_BUILD", "build/asan"), "errlisten", "ErrorListener")
PORT = 5000
MARKER = b"SYSTEM ERROR!\n"
HEADER = rb"(\d\d/\d\d/\d\d : \d\d:\d\d:\d\d) : (\d+) bytes\n"


def port_bound():
    # Port 5000 is 0x1388; the local address is the second field of each row.
    with open("/proc/net/udp") as table:
        return any(line.split()[1].endswith(":1388") for line in list(table)[1:])


class Listener:
    """The program under test with its output collected as it arrives."""

    def __init__(self, *args, cwd=None):
        self.proc = subprocess.Popen([BINARY, *args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = bytearray()
        self.err = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while chunk := os.read(self.proc.stdout.fileno(), 65536):
            with self.lock:
                self.out += chunk

    def wait_bound(self):
        deadline = time.monotonic() + 30
        while not port_bound():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("listener did not bind: " + self.proc.stderr.read().decode(errors="replace"))
            time.sleep(0.02)

    def wait_output(self, needle):
        self.wait_until(lambda out: needle in out, f"{needle!r} printed")

    def wait_records(self, count):
        self.wait_until(lambda out: len(re.findall(HEADER, out)) >= count, f"{count} records printed")

    def wait_until(self, printed, what):
        deadline = time.monotonic() + 30
        while True:
            with self.lock:
                out = bytes(self.out)
            if printed(out):
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"never {what}; got {out[-300:]!r}")
            time.sleep(0.02)

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=10)
        self.reader.join(timeout=10)
        self.err = self.proc.stderr.read()
        self.close()
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def send(payload, address=("127.0.0.1", PORT), broadcast=False):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        if broadcast:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.sendto(payload, address)


def parse_records(output, expected):
    """Matches the whole output against the expected (size, text) records and
    returns the time stamps."""
    pattern = b"".join(HEADER.replace(rb"(\d+)", str(size).encode()) + re.escape(text) + b"\n"
                       for size, text in expected)
    match = re.fullmatch(pattern, bytes(output), re.DOTALL)
    if not match:
        shown = bytes(output) if len(output) < 600 else bytes(output[:300]) + b"..." + bytes(output[-300:])
        raise AssertionError(f"output does not match the expected records:\n{shown!r}")
    return [datetime.datetime.strptime(stamp.decode(), "%m/%d/%y : %H:%M:%S") for stamp in match.groups()]


class ErrorListenerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def start(self, *args):
        listener = Listener(*args, cwd=self.tmp.name)
        self.addCleanup(listener.close)
        listener.wait_bound()
        return listener

    def test_records_printed_and_logged(self):
        log_path = os.path.join(self.tmp.name, "errors.log")
        with open(log_path, "wb") as old:
            old.write(b"left over from an earlier run\n")
        listener = self.start(log_path)

        binary_tail = bytes(range(1, 256))
        datagrams = [
            # (payload, expected record as (size, text) or None when filtered out)
            (MARKER + b"Camera overheat", (29, MARKER + b"Camera overheat")),
            (b"SYSTEM", (6, b"SYSTEM")),
            (b"SYSTEMS FAILED", None),
            (b"system error!\nCamera overheat", None),
            (b"", (0, b"")),
            (MARKER + b"A" * 2986, (2048, MARKER + b"A" * 2034)),
            (MARKER + binary_tail + b"\0after zero", (14 + 255 + 1 + 10, MARKER + binary_tail)),
            (b"\x00\xff\x80SYSTEM ERROR!\n", None),
            (MARKER + b"B" * (65507 - len(MARKER)), (2048, MARKER + b"B" * 2034)),
            (MARKER + b"\xff" * 2034, (2048, MARKER + b"\xff" * 2034)),
        ]
        before = datetime.datetime.now().replace(microsecond=0)
        # Each record is printed before the next datagram goes, so the listener's receive queue never
        # overflows however slowly it runs; a filtered datagram is done once the next record shows.
        printed = 0
        for payload, record in datagrams:
            send(payload)
            if record:
                printed += 1
                listener.wait_records(printed)
        send(MARKER + b"last one")
        listener.wait_output(b"last one\n")
        after = datetime.datetime.now()
        self.assertEqual(listener.stop(), 0)

        expected = [record for _, record in datagrams if record] + [(22, MARKER + b"last one")]
        for stamp in parse_records(listener.out, expected):
            self.assertTrue(before - datetime.timedelta(seconds=1) <= stamp <= after, stamp)
        with open(log_path, "rb") as log:
            self.assertEqual(log.read(), bytes(listener.out))
        self.assertEqual(listener.err, b"")

    def test_without_log_file_prints_only(self):
        listener = self.start()
        send(MARKER + b"no log")
        listener.wait_output(b"no log\n")
        self.assertEqual(listener.stop(), 0)
        parse_records(listener.out, [(20, MARKER + b"no log")])
        self.assertEqual(os.listdir(self.tmp.name), [])

    def test_broadcast_is_received(self):
        listener = self.start()
        send(MARKER + b"to everyone", ("127.255.255.255", PORT), broadcast=True)
        listener.wait_output(b"to everyone\n")
        self.assertEqual(listener.stop(), 0)
        parse_records(listener.out, [(25, MARKER + b"to everyone")])

    def test_unopenable_log_file_is_reported_and_output_goes_on(self):
        log_path = os.path.join(self.tmp.name, "missing", "errors.log")
        listener = self.start(log_path)
        send(MARKER + b"still shown")
        listener.wait_output(b"still shown\n")
        self.assertEqual(listener.stop(), 0)
        parse_records(listener.out, [(25, MARKER + b"still shown")])
        self.assertIn(b"could not open log file " + log_path.encode(), listener.err)

    def test_stop_signals_end_it_without_another_datagram(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                listener = self.start()
                send(MARKER + b"before stop")
                listener.wait_output(b"before stop\n")
                self.assertEqual(listener.stop(sig), 0)
                # A datagram after the end finds nobody and changes nothing.
                send(MARKER + b"after stop")
                parse_records(listener.out, [(25, MARKER + b"before stop")])
                self.assertFalse(port_bound())

    def test_port_taken_without_address_reuse(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
            holder.bind(("0.0.0.0", PORT))
            proc = subprocess.run([BINARY], capture_output=True, timeout=10)
        self.assertEqual(proc.returncode, 1)
        self.assertRegex(proc.stderr, rb"\Aerror binding socket \d+\r\n\Z")
        self.assertEqual(proc.stdout, b"")


if __name__ == "__main__":
    unittest.main()
