"""Requests per second of the web side beside nginx serving the same bytes: a static page put into
/webs, image.cgi (the newest 640x480 grey image as BMP) beside nginx serving the file image.cgi
answered, and a set_param.cgi RegisterRead envelope beside nginx answering the same POST with the
reply our server gave. One request per connection for all of them ("CONNECTION: close" is on every
answer of ours, and nginx keeps no connection alive), 8 connections.

The client is http_load (built beside the benches): a blocking thread a connection that connects,
sends, reads to the server's close and checks the answer. wrk was the client before; an answer
that ends with the connection (ours for the CGI programs) costs wrk's event loop two reconnects and
several times the CPU of an answer with a length, so that wrk, not the server, set that row's rate
(its two threads were busy while our workers waited for requests).

Every URL is first fetched once and must answer 200 with exactly the expected body on both
servers; in the runs every answer is checked the same way, and a run with a wrong answer or a
failed connection makes its row say so.

Run inside a network namespace of its own (port 80), with a Release build:

    tests/e2e/netns.sh /usr/bin/python3 bench/bench_web.py build/bench [seconds]

Prints one line per figure and TABLE rows (ratio = ours/nginx requests per second, higher is
better)."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench"))
SECONDS = int(float(sys.argv[2])) if len(sys.argv) > 2 else 10
CONNECTIONS = 8
LOAD = os.path.join(BUILD, "bench", "http_load")
os.environ["MORVANTIS_BUILD"] = BUILD
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import numpy as np  # noqa: E402
import requests  # noqa: E402

from emulator_harness import Console, EmulatorHome, TerminalClient, handle_bytes, wait_for  # noqa: E402
from emulator_harness import write_sequence_profile  # noqa: E402
from test_fiducial_line_tools import bmp8  # noqa: E402
from test_web_server import enable, wait_port_open  # noqa: E402

NGINX_PORT = 8088
OURS = "http://127.0.0.1"
PEER = "http://127.0.0.1:%d" % NGINX_PORT
# A page of about 2 KiB, the size of a small status page.
PAGE = (b"<html><head><title>Camera</title></head><body>\n" +
        b"".join(b"<p id='r%02d'>Line %02d of the camera's status page, plain text.</p>\n" % (i, i)
                 for i in range(36)) + b"</body></html>\n")
REGISTER_READ = (b"<Envelope><Header><SystemRegister/></Header><Body><RegisterRead><Index>100</Index>"
                 b"<RegType>UINT32</RegType></RegisterRead></Body></Envelope>")


def load(port, path, expected, body, work):
    """Requests per second, and what went wrong in the run (None when nothing did)."""
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % ("POST" if body is not None else "GET", path)
    if body is not None:
        head += "Content-Length: %d\r\n" % len(body)
    request = os.path.join(work, "request")
    answer = os.path.join(work, "answer")
    with open(request, "wb") as f:
        f.write(head.encode() + b"\r\n" + (body or b""))
    with open(answer, "wb") as f:
        f.write(expected)
    out = subprocess.run([LOAD, str(port), str(CONNECTIONS), str(SECONDS), request, answer], capture_output=True,
                         text=True, timeout=SECONDS + 60)
    m = re.search(r"requests/s (\d+) answers (\d+) wrong (\d+) errors (\d+)", out.stdout)
    if not m:
        return float("nan"), "http_load printed no rate: " + (out.stderr.strip() or out.stdout.strip())
    trouble = []
    if int(m.group(3)):
        trouble.append("%s of %s answers not 200 with the expected body" % (m.group(3), m.group(2)))
    if int(m.group(4)):
        trouble.append("%s connections failed" % m.group(4))
    return float(m.group(1)), ("; ".join(trouble) or None)


def get(url, body=None):
    r = requests.post(url, data=body, timeout=30) if body is not None else requests.get(url, timeout=30)
    return r


def fetch(url, body=None):
    """(status, body), or (None, b"") while nothing listens."""
    try:
        r = get(url, body)
    except requests.ConnectionError:
        return None, b""
    return r.status_code, r.content


def check(url, expected, body=None):
    """The URL answers 200 with exactly these bytes; true when the answer carries no length (its
    end is the connection's)."""
    r = get(url, body)
    if r.status_code != 200 or r.content != expected:
        raise RuntimeError("%s answered %d with %d bytes, expected 200 with %d" % (
            url, r.status_code, len(r.content), len(expected)))
    return "content-length" not in r.headers


def main():
    work = tempfile.mkdtemp(prefix="bench-web-")
    # nginx's worker runs as its own user: the folders on the way to its files must be open to it.
    os.chmod(work, 0o755)
    image = np.tile(np.arange(640, dtype=np.uint8), (480, 1))
    env = EmulatorHome()
    nginx = None
    try:
        folder = os.path.join(env.home, "scenes")
        os.makedirs(folder)
        with open(os.path.join(folder, "Image001.BMP"), "wb") as f:
            f.write(bmp8(image))
        write_sequence_profile(env.home, folder, 1)
        env.start()
        t = TerminalClient()
        assert t.greeted()
        assert enable(t) == 0
        wait_port_open()
        con = Console(t)
        con.put("/webs/page.html", PAGE)
        con.leave()
        handle = struct.unpack(">h", t.call(b"PABench\r")[0][0][:2])[0]
        t.call(b"Yp-")
        t.call(b"PI" + handle_bytes(handle))
        t.call(b"Y+")
        t.call(b"YI")
        wait_for(lambda: len(fetch(OURS + "/cgi_bin/image.cgi")[1]) > 300000, "the newest image")
        status, bmp = fetch(OURS + "/cgi_bin/image.cgi")
        assert status == 200, status
        status, reply = fetch(OURS + "/cgi_bin/set_param.cgi", REGISTER_READ)
        assert status == 200 and reply, (status, reply)

        docs = os.path.join(work, "docs")
        os.makedirs(docs)
        for name, data in (("page.html", PAGE), ("image.bmp", bmp), ("set_param.xml", reply)):
            with open(os.path.join(docs, name), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(docs, name), 0o644)
        os.chmod(docs, 0o755)
        conf = os.path.join(work, "nginx.conf")
        # The static handler refuses a POST (405); the error page turns it into the file's answer.
        with open(conf, "w") as f:
            f.write("daemon off; worker_processes 1; pid %s/nginx.pid; error_log %s/error.log;\n"
                    "events {} http { access_log off; keepalive_timeout 0; server { listen 127.0.0.1:%d; "
                    "root %s; location = /set_param.xml { error_page 405 =200 $uri; } } }\n"
                    % (work, work, NGINX_PORT, docs))
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work])
        wait_for(lambda: fetch(PEER + "/page.html") == (200, PAGE), "nginx serving the page (200, its bytes)")

        cases = [
            ("static page %d B" % len(PAGE), "/page.html", "/page.html", PAGE, None),
            ("image.cgi 640x480 grey BMP (%d B)" % len(bmp), "/cgi_bin/image.cgi", "/image.bmp", bmp, None),
            ("set_param.cgi RegisterRead (%d B reply)" % len(reply), "/cgi_bin/set_param.cgi", "/set_param.xml",
             reply, REGISTER_READ),
        ]
        for work_name, ours_path, peer_path, expected, body in cases:
            ours_open = check(OURS + ours_path, expected, body)
            check(PEER + peer_path, expected, body)
            ours, ours_trouble = load(80, ours_path, expected, body, work)
            peer, peer_trouble = load(NGINX_PORT, peer_path, expected, body, work)
            check(OURS + ours_path, expected, body)  # still the same bytes after the run
            print("%s: ours %.0f requests/s, nginx %.0f requests/s" % (work_name, ours, peer))
            how = ("http_load %d connections (a blocking thread each) %d s, a connection a request read to the "
                   "server's close, every answer checked for 200 and the same body bytes on both; ratio = ours/nginx "
                   "requests/s (higher is better); nginx runs one worker process" % (CONNECTIONS, SECONDS))
            trouble = "; ".join("%s: %s" % (who, what) for who, what in (("ours", ours_trouble),
                                                                          ("nginx", peer_trouble)) if what)
            if ours_open:
                how += "; our answer has no Content-Length (ends with the connection)"
            if trouble:
                how += "; RUN NOT CLEAN: " + trouble
            print("TABLE\tweb %s, requests/s\t%.0f\t%.0f\t%.2f\t%s" % (work_name, ours, peer, ours / peer, how))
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
