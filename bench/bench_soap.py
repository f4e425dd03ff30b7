"""SOAP calls per second on port 8080: SystemGetStatus and ProductGetList (10 products) posted by wrk
over kept-alive connections (the service closes each after 100 answers and wrk opens the next), with
1 and with 8 clients; and ProductBackup of a 1 MiB product file (a product file followed by 1 MiB of
padding, restored over SOAP so that it stays stored without changes) in MB/s; SensorGetParams and
SensorSetParams (name, time-out and rectangle of a Fiducial tool) over a kept-alive connection.

Run inside a network namespace of its own (port 8080), with a Release build:

    tests/e2e/netns.sh /usr/bin/python3 bench/bench_soap.py build/rel [seconds]

Prints one line per figure."""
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
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "rel"))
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


def wrk(body, clients, folder):
    script = os.path.join(folder, "post.lua")
    with open(script, "w") as f:
        f.write(LUA % body.decode())
    out = subprocess.run(["wrk", "-t%d" % min(clients, 4), "-c%d" % clients, "-d%ds" % SECONDS, "-s", script,
                          "http://127.0.0.1:8080/"], capture_output=True, text=True, timeout=SECONDS + 60).stdout
    m = re.search(r"Requests/sec:\s*([\d.]+)", out)
    return float(m.group(1)) if m else float("nan")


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
            for name in ["SystemGetStatus", "ProductGetList"]:
                for clients in (1, 8):
                    rate = wrk(envelope("<z:%s/>" % name), clients, folder)
                    print("SOAP %s, %d client(s), kept alive: %.0f calls/s" % (name, clients, rate))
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
