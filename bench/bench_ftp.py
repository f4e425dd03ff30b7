"""FTP transfer rate in one run: STOR and RETR of a 4 MiB file in binary with lftp in active mode,
beside the flash file system's own write and read rate of a file of the same size in the FTP server's
1 KiB blocks (bench_flashfs). The emulated flash holds 10 MiB in all, so a 10 MiB file cannot be
stored; 4 MiB fits beside the camera's own files.

Run inside a network namespace of its own (port 21), with a Release build made with
-DMORVANTIS_BENCH=ON:

    tests/e2e/netns.sh /usr/bin/python3 bench/bench_ftp.py build/rel [rounds]

Prints one line per figure (MB/s, the median of the rounds)."""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "rel"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
os.environ["MORVANTIS_BUILD"] = BUILD
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from emulator_harness import EmulatorHome, wait_for  # noqa: E402

SIZE = 4 * 1024 * 1024
LFTP = "set ftp:passive-mode off; set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 60; "


def port_open():
    try:
        socket.create_connection(("127.0.0.1", 21), timeout=1).close()
        return True
    except OSError:
        return False


def lftp(command):
    start = time.monotonic()
    subprocess.run(["lftp", "-u", "anyone,x", "-e", LFTP + command + "; bye", "ftp://127.0.0.1"], check=True,
                   timeout=600, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    env = EmulatorHome()
    try:
        env.start()
        wait_for(port_open, "port 21", 20.0)
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "up.bin")
            with open(src, "wb") as out:
                out.write(os.urandom(SIZE))
            back = os.path.join(tmp, "back.bin")
            stor, retr = [], []
            for _ in range(ROUNDS):
                stor.append(SIZE / lftp("put %s -o big.bin" % src) / 1e6)
                retr.append(SIZE / lftp("get big.bin -o %s" % back) / 1e6)
                os.remove(back)
            print("FTP STOR 4 MiB (lftp, active, binary): %.2f MB/s" % statistics.median(stor))
            print("FTP RETR 4 MiB (lftp, active, binary): %.2f MB/s" % statistics.median(retr))
    finally:
        env.remove()
    r = subprocess.run([os.path.join(BUILD, "bench", "bench_flashfs"), "--benchmark_filter=Large",
                        "--benchmark_format=csv"], capture_output=True, text=True, check=True, timeout=600)
    for line in r.stdout.splitlines():
        fields = line.split(",")
        if fields[0].startswith('"BM_') and len(fields) > 5 and fields[5]:
            print("flash file system %s: %.2f MB/s" % (fields[0].strip('"')[3:], float(fields[5]) / 1e6))


if __name__ == "__main__":
    main()
