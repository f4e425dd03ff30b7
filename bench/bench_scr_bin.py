"""Requests per second of a background script answering through "/scr_bin" (its own header lines and
a small page, Print by Print) beside a static page of the same body size, both from the camera's web
server; wrk with one request per connection.

Run inside a network namespace of its own (port 80), with a Release build:

    tests/e2e/netns.sh /usr/bin/python3 bench/bench_scr_bin.py build/rel [seconds]

Prints one line per figure."""
import os
import re
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "rel"))
SECONDS = int(float(sys.argv[2])) if len(sys.argv) > 2 else 10
os.environ["MORVANTIS_BUILD"] = BUILD
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from emulator_harness import Console, EmulatorHome, Session  # noqa: E402
from test_background_scripts import compile_script  # noqa: E402
from test_web_server import enable, wait_port_open  # noqa: E402

# What scripts/Page.java prints for "GET" and no query: the body the static page copies.
BODY = b"page GET\n"


def wrk(url):
    args = ["wrk", "-t2", "-c8", "-d%ds" % SECONDS, "-H", "Connection: close", url]
    out = subprocess.run(args, capture_output=True, text=True, timeout=SECONDS + 60).stdout
    m = re.search(r"Requests/sec:\s*([\d.]+)", out)
    return float(m.group(1)) if m else float("nan")


class Bench(Session):
    def __init__(self):
        import unittest

        class Quiet(unittest.TestCase):
            def runTest(self):
                pass

        super().__init__(Quiet())


def main():
    work = tempfile.mkdtemp(prefix="bench-scr-")
    env = EmulatorHome()
    try:
        env.start()
        s = Bench()
        assert enable(s.c) == 0
        wait_port_open()
        program = compile_script(work, "Page")
        number = struct.unpack(">i", s.call(b"ZA")[0][:4])[0]
        n = struct.pack(">i", number)
        s.call(b"ZP" + n + b'\x00"Page"')
        s.call(b"ZP" + n + bytes([4, 0]) + struct.pack(">IB", len(program), 0))
        for i in range(0, len(program), 250):
            chunk = program[i:i + 250]
            s.call(b"ZP" + n + bytes([4, 4]) + struct.pack(">H", len(chunk)) + chunk)
        con = Console(s.c)
        con.put("/webs/page.txt", BODY)
        con.leave()
        print("scr_bin script page: %.0f requests/s" % wrk("http://127.0.0.1/scr_bin/Page"))
        print("static page, same body: %.0f requests/s" % wrk("http://127.0.0.1/page.txt"))
        s.c.close()
        env.stop()
    finally:
        env.remove()


if __name__ == "__main__":
    main()
