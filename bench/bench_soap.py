"""SOAP calls per second on port 8080: SystemGetStatus and ProductGetList (10 products) posted by wrk
over kept-alive connections (the service closes each after 100 answers and wrk opens the next), with
1 and with 8 clients, each beside nginx answering the same POST with the reply our service gave
(a fixed file of the same bytes, nginx also closing a connection after 100 answers); and ProductBackup of a 1 MiB product file (a product file followed by 1 MiB of
padding, restored over SOAP so that it stays stored without changes) in MB/s; SensorGetParams and
SensorSetParams (name, time-out and rectangle of a Fiducial tool) over a kept-alive connection.

Run inside a network namespace of its own (port 8080), with a Release build:

    tests/e2e/netns.sh /usr/bin/python3 bench/bench_soap.py build/bench [seconds]

Prints one line per figure and TABLE rows (ratio = ours/nginx calls per second, higher is better)."""
import http.client
import struct
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench"))
SECONDS = int(float(sys.argv[2])) if len(sys.argv) > 2 else 10
os.environ["MORVANTIS_BUILD"] = BUILD
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from emulator_harness import TerminalClient, port_open, wait_for  # noqa: E402
from test_fiducial_line_tools import rectangle  # noqa: E402
from test_soap_service import SoapHome, dime_message, dime_records, enable_web, envelope, post, service  # noqa

LUA = """wrk.method = "POST"
wrk.body = [[%s]]
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
"""


NGINX_PORT = 8088


def wrk_run(body, clients, folder, url="http://127.0.0.1:8080/"):
    """Calls per second, and what went wrong in the run (None when nothing did)."""
    script = os.path.join(folder, "post.lua")
    with open(script, "w") as f:
        f.write(LUA % body.decode())
    out = subprocess.run(["wrk", "-t%d" % min(clients, 4), "-c%d" % clients, "-d%ds" % SECONDS, "-s", script,
                          url], capture_output=True, text=True, timeout=SECONDS + 60).stdout
    m = re.search(r"Requests/sec:\s*([\d.]+)", out)
    trouble = []
    bad = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", out)
    if bad:
        trouble.append("%s answers not 2xx" % bad.group(1))
    errors = re.search(r"Socket errors:([^\n]*)", out)
    if errors and re.search(r"[1-9]", errors.group(1)):
        trouble.append("socket errors:" + errors.group(1))
    if not m:
        trouble.append("wrk printed no rate")
    return (float(m.group(1)) if m else float("nan")), ("; ".join(trouble) or None)


def wrk(body, clients, folder):
    return wrk_run(body, clients, folder)[0]


def start_nginx(folder, replies):
    """nginx on NGINX_PORT answering a POST of /<name>.xml with the file's bytes."""
    docs = os.path.join(folder, "docs")
    os.makedirs(docs)
    for name, data in replies.items():
        with open(os.path.join(docs, name + ".xml"), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(docs, name + ".xml"), 0o644)
    # nginx's worker runs as its own user: the folders on the way must be open to it.
    os.chmod(folder, 0o755)
    os.chmod(docs, 0o755)
    conf = os.path.join(folder, "nginx.conf")
    # The static handler refuses a POST (405); the error page turns it into the file's answer.
    with open(conf, "w") as f:
        f.write("daemon off; worker_processes 1; pid %s/nginx.pid; error_log %s/error.log;\n"
                "events {} http { access_log off; keepalive_requests 100; types { text/xml xml; } "
                "server { listen 127.0.0.1:%d; root %s; location / { error_page 405 =200 $uri; } } }\n"
                % (folder, folder, NGINX_PORT, docs))
    return subprocess.Popen(["nginx", "-c", conf, "-p", folder])


def peer_post(name, body):
    h = http.client.HTTPConnection("127.0.0.1", NGINX_PORT, timeout=30)
    try:
        h.request("POST", "/%s.xml" % name, body, {"Content-Type": "text/xml; charset=utf-8"})
        r = h.getresponse()
        return r.status, r.read()
    except OSError:
        return None, b""
    finally:
        h.close()


def main():
    env = SoapHome()
    try:
        env.start()
        t = TerminalClient()
        assert t.greeted()
        assert enable_web(t) == 0
        wait_for(lambda: port_open(8080), "port 8080", 20.0)
        _, svc = service()
        for n in range(10):
            svc.ProductCreate(Product="Bench%d" % n, DefaultProduct=None)
        with tempfile.TemporaryDirectory() as folder:
            names = ["SystemGetStatus", "ProductGetList"]
            replies = {}
            for name in names:
                st, _, replies[name] = post(envelope("<z:%s/>" % name))
                assert st == 200 and replies[name], (name, st)
            nginx = start_nginx(folder, replies)
            try:
                for name in names:
                    wait_for(lambda: peer_post(name, envelope("<z:%s/>" % name)) == (200, replies[name]),
                             "nginx answering %s with the same bytes" % name)
                    for clients in (1, 8):
                        body = envelope("<z:%s/>" % name)
                        rate, trouble = wrk_run(body, clients, folder)
                        peer, peer_trouble = wrk_run(body, clients, folder,
                                                     "http://127.0.0.1:%d/%s.xml" % (NGINX_PORT, name))
                        st, _, again = post(body)
                        print("SOAP %s, %d client(s), kept alive: %.0f calls/s; nginx's fixed reply %.0f/s" % (
                            name, clients, rate, peer))
                        how = ("wrk -c%d %d s, kept alive, a connection closed after 100 answers on both; peer = "
                               "nginx POST answered with our reply's %d bytes%s; ratio = ours/nginx calls/s "
                               "(higher is better)" % (clients, SECONDS, len(replies[name]),
                                                       "" if len(again) == len(replies[name]) else
                                                       " (our reply is now %d bytes)" % len(again)))
                        trouble = "; ".join("%s: %s" % (who, what) for who, what in (
                            ("ours", trouble), ("nginx", peer_trouble)) if what)
                        if trouble or st != 200:
                            how += "; RUN NOT CLEAN: %s (status after %s)" % (trouble, st)
                        print("TABLE\tSOAP %s, %d client%s, calls/s\t%.0f\t%.0f\t%.2f\t%s" % (
                            name, clients, "s" if clients > 1 else "", rate, peer, rate / peer, how))
            finally:
                nginx.terminate()
                nginx.wait(timeout=30)
            handle = struct.unpack(">h", t.call(b"PATools\r")[0][0][:2])[0]
            t.call(b"PS" + struct.pack(">h", handle))
            box = struct.unpack(">h", t.call(b"SA" + struct.pack(">h", 45) + b"Box\r")[0][0][:2])[0]
            t.call(b"SP" + struct.pack(">h", box) + b"\x00" + rectangle(5, 6, 40, 30))
            target = "<z:Product>Tools</z:Product><z:Sensor>Box</z:Sensor>"
            corners = "".join("<z:item><z:X>%d</z:X><z:Y>%d</z:Y></z:item>" % p
                              for p in [(5, 6), (40, 6), (40, 30), (5, 30)])
            calls = [("SensorGetParams", "<z:SensorGetParams>%s</z:SensorGetParams>" % target),
                     ("SensorSetParams", "<z:SensorSetParams>%s<z:Params><z:Name>Box</z:Name><z:Timeout>500</z:Timeout>"
                                         "<z:BoundingRect>%s</z:BoundingRect></z:Params></z:SensorSetParams>"
                      % (target, corners))]
            for name, inner in calls:
                rate = wrk(envelope(inner), 1, folder)
                print("SOAP %s, 1 client, kept alive: %.0f calls/s" % (name, rate))

        backup = envelope("<z:ProductBackup><z:ProductName>Bench0</z:ProductName></z:ProductBackup>")
        st, _, data = post(backup)
        assert st == 200
        file_id, _, product_file = dime_records(data)[1]
        big = product_file + os.urandom(1024 * 1024 - len(product_file))
        st, _, data = post(dime_message([("", "http://schemas.xmlsoap.org/soap/envelope/", envelope("<z:ProductRestore/>")),
                                         (file_id, "application/octet-stream", big)]),
                           {"Content-Type": "application/dime"}, timeout=120)
        assert st == 200, data
        rates = []
        for _ in range(5):
            start = time.monotonic()
            st, _, data = post(backup, timeout=120)
            elapsed = time.monotonic() - start
            assert st == 200 and len(dime_records(data)[1][2]) == len(big)
            rates.append(len(big) / elapsed / 1e6)
        print("SOAP ProductBackup of a 1 MiB product file: %.2f MB/s" % statistics.median(rates))
        t.close()
        env.stop()
    finally:
        env.remove()


if __name__ == "__main__":
    main()
