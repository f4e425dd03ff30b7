"""Requests per second of the web side: image.cgi (the newest 640x480 grey image as BMP) beside
nginx serving a BMP of the same size, and a set_param.cgi RegisterRead envelope; wrk with one
request per connection for all of them ("CONNECTION: close" is on every answer of ours).

Run inside a network namespace of its own (port 80), with a Release build:

    tests/e2e/netns.sh /usr/bin/python3 bench/bench_web.py build/rel [seconds]

Prints one line per figure."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "rel"))
SECONDS = int(float(sys.argv[2])) if len(sys.argv) > 2 else 10
os.environ["MORVANTIS_BUILD"] = BUILD
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import numpy as np  # noqa: E402
import requests  # noqa: E402

from emulator_harness import EmulatorHome, TerminalClient, handle_bytes, wait_for, write_sequence_profile  # noqa
from test_fiducial_line_tools import bmp8  # noqa: E402
from test_web_server import enable, wait_port_open  # noqa: E402

NGINX_PORT = 8088


def wrk(url, script=None):
    args = ["wrk", "-t2", "-c8", "-d%ds" % SECONDS, "-H", "Connection: close", url]
    if script:
        args[1:1] = ["-s", script]
    out = subprocess.run(args, capture_output=True, text=True, timeout=SECONDS + 60).stdout
    m = re.search(r"Requests/sec:\s*([\d.]+)", out)
    return float(m.group(1)) if m else float("nan")


def main():
    work = tempfile.mkdtemp(prefix="bench-web-")
    image = np.tile(np.arange(640, dtype=np.uint8), (480, 1))
    bmp = bmp8(image)
    env = EmulatorHome()
    nginx = None
    try:
        folder = os.path.join(env.home, "scenes")
        os.makedirs(folder)
        with open(os.path.join(folder, "Image001.BMP"), "wb") as f:
            f.write(bmp)
        write_sequence_profile(env.home, folder, 1)
        env.start()
        t = TerminalClient()
        assert t.greeted()
        assert enable(t) == 0
        wait_port_open()
        handle = struct.unpack(">h", t.call(b"PABench\r")[0][0][:2])[0]
        t.call(b"Yp-")
        t.call(b"PI" + handle_bytes(handle))
        t.call(b"Y+")
        requests.get("http://127.0.0.1/cgi_bin/image.cgi", timeout=30)
        t.call(b"YI")
        wait_for(lambda: len(requests.get("http://127.0.0.1/cgi_bin/image.cgi", timeout=30).content) > 300000,
                 "the newest image")

        docs = os.path.join(work, "docs")
        os.makedirs(docs)
        with open(os.path.join(docs, "image.bmp"), "wb") as f:
            f.write(bmp8(image))
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off; worker_processes 1; pid %s/nginx.pid; error_log %s/error.log;\n"
                    "events {} http { access_log off; keepalive_timeout 0; server { listen 127.0.0.1:%d; "
                    "root %s; } }\n" % (work, work, NGINX_PORT, docs))
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work])
        wait_for(lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:%d/image.bmp"
                                         % NGINX_PORT]).returncode == 0, "nginx")

        post = os.path.join(work, "post.lua")
        with open(post, "w") as f:
            f.write('wrk.method = "POST"\nwrk.body = "<Envelope><Header><SystemRegister/></Header><Body>'
                    '<RegisterRead><Index>100</Index><RegType>UINT32</RegType></RegisterRead></Body></Envelope>"\n')
        print("image.cgi 640x480 grey, requests/s: %.0f" % wrk("http://127.0.0.1/cgi_bin/image.cgi"))
        print("nginx BMP of the same size, requests/s: %.0f" % wrk("http://127.0.0.1:%d/image.bmp" % NGINX_PORT))
        print("set_param.cgi RegisterRead, requests/s: %.0f" % wrk("http://127.0.0.1/cgi_bin/set_param.cgi", post))
        t.close()
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait(timeout=30)
        if env.emulator:
            env.stop()
        env.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
